#pragma once
#include <cstdint>

#include "machine/pc/memory.h"

namespace machine {

// Text video memory as the program writes it: the colour segment 0xB800.
class TextScreen {
 public:
  explicit TextScreen(const Memory& memory) : memory_(memory) {}
  // The character of row 0, column col (0 outside the 80 columns).
  char cell(int col) const;

 private:
  const Memory& memory_;
};

// Shows part of the text screen outside the machine (on the host's terminal).
// Asked after every poll point; it draws only what changed.
class ScreenView {
 public:
  virtual ~ScreenView() = default;
  virtual void refresh(const TextScreen& screen) = 0;
};

}  // namespace machine
