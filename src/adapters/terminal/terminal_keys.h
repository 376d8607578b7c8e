#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "machine/keyboard.h"

namespace adapters {

using machine::KeySource;

// Turns the bytes an xterm-like terminal sends into DOS key bytes: cursor and
// editing keys become 0 followed by the scan code, Enter 13, DEL backspace (8).
// Sequences it does not know are dropped whole, and so is a zero byte
// (Ctrl-Space): only a whole sequence gives the PC's extended-key prefix.
// A lone Esc is only known to be one once nothing has followed it for kEscWait;
// once a sequence is under way (Esc [ or Esc O) each further byte may take up
// to kSequenceWait, as a slow link (SSH) splits sequences. Esc and a key that
// came within kAltWait of it (sent together) are that key's Alt form; a key
// later than that, or a control key, is Esc and then that key.
class KeySequenceParser {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEscWait{200};
  static constexpr std::chrono::milliseconds kSequenceWait{1000};
  static constexpr std::chrono::milliseconds kAltWait{15};

  // One byte that arrived at `at`.
  void feed(std::uint8_t byte, Clock::time_point at, std::deque<std::uint8_t>& out);
  // Settles a pending sequence that has waited too long (a lone Esc gives 27).
  void settle(Clock::time_point now, std::deque<std::uint8_t>& out);
  // Settles whatever is pending at once, as at the end of input.
  void finish(std::deque<std::uint8_t>& out);
  bool pending() const { return !seq_.empty(); }

 private:
  void complete(std::deque<std::uint8_t>& out);
  void plain(std::uint8_t byte, std::deque<std::uint8_t>& out);

  bool overdue(Clock::time_point now) const;

  std::vector<std::uint8_t> seq_;  // an escape sequence under way, Esc included
  Clock::time_point last_{};       // when its last byte came
};

// Holds a terminal raw and unechoed (no line editing, no flow control; Ctrl-C
// still raises SIGINT, the host handles signals) and puts the saved settings
// back when destroyed. Throws std::runtime_error when fd is not a terminal.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Puts back the settings saved by the live RawTerminal, if any.
  // Async-signal-safe: meant for signal handlers and exit paths.
  static void RestoreTerminalNow();
};

// Keys from a terminal, read raw and unechoed. Holds the terminal in that mode
// for its lifetime (Ctrl-C still raises SIGINT) and restores it when destroyed.
// Throws std::runtime_error when fd is not a terminal.
std::unique_ptr<KeySource> MakeTerminalKeys(int fd);

// Puts the terminal back as it was: the screen's top row given back
// (ReleaseTerminalScreenNow), then RawTerminal::RestoreTerminalNow.
void RestoreTerminalNow();
// Holds the terminal raw again after a stop (job control), if a RawTerminal is
// alive and the process is in the terminal's foreground, and has the screen
// take its row again and redraw (RetakeTerminalScreenSoon). Async-signal-safe.
void ReapplyRawTerminal();

}  // namespace adapters
