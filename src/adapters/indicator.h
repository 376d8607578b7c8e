#pragma once
// The download indicator on the host's terminal.
#include <cstdio>
#include <memory>

#include "machine/text_screen.h"

namespace adapters {

// Draws `cells` cells of the text screen's top row, from column firstCol, at the
// same place on a terminal written through out, whenever they change.
std::unique_ptr<machine::ScreenView> MakeTerminalIndicator(int firstCol, int cells, std::FILE* out);

}  // namespace adapters
