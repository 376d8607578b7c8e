#pragma once
// PortAudio, ALSA, JACK and RtMidi print their probing and their complaints to
// standard error, where our own messages must stand alone: while one of these
// lives, standard error goes to /dev/null. What we print meanwhile goes there
// too, so say it after.
//
// In a leak-checked build it also keeps the leak checker off what is allocated
// meanwhile: ALSA's plug-ins (the JACK and PulseAudio ones) leak what they
// allocate when PortAudio probes or opens them, and by the end of the run they
// are unloaded, past telling whose it was.
#include <string>

namespace adapters {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

// While PortAudio runs, its ALSA layer prints failed calls ("Expression '...' failed
// in 'src/hostapi/alsa/pa_linux_alsa.c'") from its own threads, and ALSA its "ALSA
// lib ..." lines. Between these two calls standard error is a pipe that a worker
// thread drains: our lines pass whole and in order, the libraries' are kept off the
// screen, and the first of them is said once, in one line of ours. Nothing on an
// audio callback writes there, so nothing there waits on the worker. Stopped at
// exit too, where what is still in the pipe is passed on first.
void StartLibraryLineFilter();
void StopLibraryLineFilter();
// Whether a line on standard error is one of the libraries' (and what failed, for ours).
bool IsLibraryLine(const std::string& line, std::string* what = nullptr);

}  // namespace adapters
