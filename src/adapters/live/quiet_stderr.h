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
namespace adapters {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace adapters
