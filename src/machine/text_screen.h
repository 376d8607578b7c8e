#pragma once
#include <cstdint>
#include <cstdio>

#include "machine/memory.h"

namespace machine {

// Shows what the program writes into text video memory: the four cells at the
// top right (row 0, columns 75-78) are drawn on the terminal when standard
// output is one. Reads the colour segment 0xB800.
class TextScreen {
 public:
  TextScreen(const Memory& memory, bool toTerminal, std::FILE* out);
  // Redraws the cells when they changed since the last call.
  void refresh();
  // The character of row 0, column col in the colour segment.
  char cell(int col) const;

 private:
  const Memory& memory_;
  bool toTerminal_;
  std::FILE* out_;
  std::uint8_t shown_[8] = {};
};

}  // namespace machine
