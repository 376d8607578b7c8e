#pragma once
#include <csignal>

namespace host {

// While alive, no signal ends the process behind the program's back with the
// terminal left raw:
// - SIGPIPE and SIGXFSZ are ignored, so that a write to a pipe whose reader
//   has gone, or past the file-size limit (ulimit -f), fails with its error
//   (EPIPE, EFBIG), which the program reports and survives;
// - the signals whose default is to end the process (faults, abort, and the
//   rest not handled elsewhere) tidy up first (TidyForForcedExit), then take
//   their course as before: the handler that was there (a sanitizer's) or the default.
// The previous actions come back when it is destroyed. One instance at a time.
// What every forced exit leaves in order, from a signal handler too
// (async-signal-safe): the terminal as it was, and any file being written over
// cut to its new frames.
void TidyForForcedExit();

class ExitSignals {
 public:
  ExitSignals();
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;
};

}  // namespace host
