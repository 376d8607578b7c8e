#pragma once
// Text from files and settings, fit to be shown in a message.
#include <string>
#include <string_view>

namespace adapters {

// `text` with its control characters (C0, DEL and, as UTF-8, C1) written as
// \xNN, so that a name or a line quoted in a message cannot move the cursor,
// clear the screen or retitle the terminal. Everything else is kept as it is.
std::string Shown(std::string_view text);

}  // namespace adapters
