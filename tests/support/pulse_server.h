#pragma once
// A PulseAudio server of the tests' own: no sound card, two null sinks, a
// private runtime folder (so it runs as root in CI too), found through
// PULSE_SERVER of this process by the programs run from here.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class PulseServer {
 public:
  // PulseAudio itself, or PipeWire (with WirePlumber, under a session bus of its own)
  // answering as PulseAudio through pipewire-pulse.
  enum class Kind { PulseAudio, PipeWire };
  // The server, pacat and parec (and pactl, for PipeWire) on the PATH.
  static bool Installed(Kind kind = Kind::PulseAudio);
  // Sinks "line_in_feed" (its monitor is the default source: what plays into it is
  // the line in) and "line_out" (the default sink), both at `rate`.
  // Throws std::runtime_error when the server does not come up.
  explicit PulseServer(int rate, Kind kind = Kind::PulseAudio);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  const std::string& address() const { return address_; }  // unix:...
  // Ends the server now (SIGTERM), as a desktop's sound server that goes away.
  void stop();

 private:
  pid_t pid_ = -1;  // the leader of its own process group
  std::string dir_, address_;
};

// A child process (pacat, parec) with standard output to a file; stopped with the object.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stdoutPath);  // throws std::runtime_error
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for it to end by itself; returns its exit status.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Float samples of a raw little-endian float file, every `channels`th from `channel`.
std::vector<float> ReadRawFloats(const std::string& path, int channels, int channel);

}  // namespace testsupport
