#pragma once
// The plain decimal numbers people write in key scripts and settings.
#include <optional>
#include <string_view>

namespace adapters {

// Digits with an optional fraction ("2", "0.25", "1.", ".5"): no sign, no
// exponent, no blanks. Nothing for anything else, or a number too large for a double.
std::optional<double> ParseDecimal(std::string_view text);

}  // namespace adapters
