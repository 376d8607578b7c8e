#pragma once
// The terminal the program writes on, with its top row kept for a status line.
#include <memory>

#include "adapters/terminal/indicator.h"

namespace adapters {

// Takes over standard output, a terminal on fd. The program's text scrolls in
// the rows below the top one (a scroll region), and the status text sits at the
// top row's right end, so neither overwrites the other and the status never
// scrolls into the terminal's history. Starting, it moves the screen's top row
// into the history to make room, so nothing on the screen is overwritten.
//
// After a clear screen the program has the whole screen, as on the PC, until
// its text would scroll: then the row is taken again. A line end that would
// scroll the whole screen is held back until more text comes, so that a full
// screen of lines fits the terminal's rows.
//
// The size is read at start and after SIGWINCH; a stop gives the row back (see
// ReleaseTerminalScreenNow) and the next poll after the continue takes it again
// and redraws the line being typed. Destroyed, it gives the row back and puts
// standard output back as it was. Null when fd is not a terminal. A terminal
// whose terminfo entry cannot keep a status row (TERM dumb, vt100, unset)
// gets plain text instead: no status, no control sequences but its own clear.
std::unique_ptr<StatusLine> OpenTerminalScreen(int fd);

// Gives the top row back to the terminal: status cleared, scroll region reset.
// Async-signal-safe: for signal handlers and exit paths.
void ReleaseTerminalScreenNow();
// The terminal may have been used by others (the process was stopped): the
// screen takes its row again and redraws at its next poll. Async-signal-safe.
void RetakeTerminalScreenSoon();
// Ends the line the cursor stands on if the program left it open (a prompt),
// so that what the shell writes next starts a line of its own. For an exit
// that skips the program's own ending. Async-signal-safe.
void EndOpenLineNow();

}  // namespace adapters
