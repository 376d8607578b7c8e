#pragma once
// What the terminal named by TERM can do, from its terminfo entry.
#include <string>

namespace adapters {

struct TerminalCaps {
  // It can keep a status row: place the cursor, save and restore it, set a
  // scroll region, insert a line and erase to a line's end.
  bool keepsStatusRow = false;
  // What clears its screen, padding left out; empty when it cannot.
  std::string clear;
};

// The capabilities of the terminal on fd as TERM names it. An unset TERM, or
// one terminfo does not know, can do nothing.
TerminalCaps ReadTerminalCaps(int fd);

}  // namespace adapters
