#include "machine/pc/text_screen.h"

namespace machine {

char TextScreen::cell(int col) const {
  if (col < 0 || col >= 80) return 0;
  return static_cast<char>(memory_.at(Memory::kColourText + 2u * static_cast<std::uint32_t>(col)));
}

}  // namespace machine
