#pragma once
// A JACK server of the tests' own (the dummy backend, no sound card needed) and
// a small JACK client that plays a signal into ports and records others.
#include <jack/jack.h>

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Standard error without the lines that pass on the server's own reports of
// cycles it ran late (JACK xruns): those are the machine's load, not the program's.
std::string WithoutServerXruns(const std::string& err);

// jackd started as a child process under a server name no other test uses; it
// is killed with the object. The name goes into JACK_DEFAULT_SERVER of this
// process, so clients opened here and programs run from here find it.
class JackServer {
 public:
  static bool Installed();
  // Throws std::runtime_error when the server does not come up. `captures`: how many
  // capture ports the server has (system:capture_1 ...), none for a playback-only card.
  JackServer(int rate, int period, int captures = 2);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  const std::string& name() const { return name_; }

 private:
  void Stop();
  pid_t pid_ = -1;
  std::string name_, log_;
};

// One mono output port ("out") and two input ports ("in_1", "in_2"). From
// start() on, it plays the signal from frame 0 and records both inputs, frame
// for frame on the same clock.
class JackProbe {
 public:
  JackProbe(const std::string& name, double maxSeconds);  // throws std::runtime_error
  ~JackProbe();
  JackProbe(const JackProbe&) = delete;
  JackProbe& operator=(const JackProbe&) = delete;

  int rate() const;
  int period() const;
  std::string port(const char* shortName) const;  // full name: client:port
  // Ports of other clients whose names start with prefix ("echotaps:in_").
  std::vector<std::string> ports(const std::string& prefix) const;
  // Waits until `port` has at least one connection (the program has started its stream).
  bool waitConnected(const std::string& port, std::chrono::milliseconds timeout) const;
  void disconnectAll(const std::string& port);
  // What `port` is connected to, sorted; empty for none (or no such port).
  std::vector<std::string> connections(const std::string& port) const;
  void connect(const std::string& from, const std::string& to);  // throws std::runtime_error

  void start(std::vector<float> signal);
  // Frames recorded so far, per input.
  std::vector<float> recorded(int input) const;
  std::int64_t framesDone() const { return done_.load(); }
  // Xruns the server has reported since start(): a cycle in which some client (this one,
  // the program) was not done in time, or not run at all.
  std::int64_t serverXruns() const { return xruns_.load(); }
  // While set, each cycle of this client takes two periods: the server runs late (xruns).
  void setLate(bool late) { late_.store(late); }
  // Every client that joined the server since this one opened, by name.
  std::vector<std::string> clientsSeen() const;

 private:
  static int Process(jack_nframes_t frames, void* self);
  static int Xrun(void* self);
  static void Client(const char* name, int registered, void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_[2] = {nullptr, nullptr};
  std::vector<float> signal_;
  std::vector<float> rec_[2];
  std::atomic<bool> running_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<bool> late_{false};
  std::atomic<std::int64_t> done_{0};
  std::atomic<std::int64_t> xruns_{0};
  mutable std::mutex clientsMutex_;
  std::vector<std::string> clients_;
};

}  // namespace testsupport
