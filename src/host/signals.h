#pragma once
#include <atomic>
#include <csignal>
#include <exception>
#include <memory>

#include "machine/keyboard.h"

namespace host {

// While alive, SIGINT, SIGTERM and SIGHUP ask the program to quit, as its quit
// key does; the previous handlers come back when it is destroyed. A second
// SIGINT or SIGTERM while that quit is under way puts the terminal back and
// ends the process at once with status 128 + signal. SIGHUP never forces: a
// terminal that goes away may send it more than once, and the data file must
// still be closed. SIGQUIT, and an exception nothing catches, put the terminal
// back before their usual ending. A stop (Ctrl-Z) puts the terminal back while
// stopped; a continue in the foreground holds it raw again. One instance at a time.
class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  // From now until *started is set, the program is taken to be starting (it
  // may be waiting on a file, and has nothing to close yet): SIGINT, SIGTERM
  // and SIGHUP then put the terminal back and end the process at once, with
  // status 128 + signal.
  void endAtOnceUntil(const std::atomic<int>* started);
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct sigaction saved_[6] = {};
  std::terminate_handler savedTerminate_ = nullptr;
};

// The first signal that asked to quit, or 0.
int QuitSignal();

// After the clean shutdown of a run a signal asked to end: the signal raised
// again with its default action, so that the shell sees the process ended by
// it (status 130 for SIGINT; a loop of runs stops). Returns when there was no
// such signal. Call once QuitSignals is gone.
void EndAsSignalled();

// The keyboard the program sees: keys from `keys` until a quit is asked for,
// by a signal or by an interactive source that has gone for good (a terminal
// hung up). Then Esc, after the keys already waiting in the buffer, and
// nothing more from `keys`. `keys` may be null (no keyboard).
std::unique_ptr<machine::KeySource> QuitOnSignal(std::unique_ptr<machine::KeySource> keys);

}  // namespace host
