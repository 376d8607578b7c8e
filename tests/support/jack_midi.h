#pragma once
// A JACK client of the tests with one MIDI output port ("out"): a stand-in
// for a MIDI foot controller.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class JackMidiSender {
 public:
  explicit JackMidiSender(const std::string& name);  // throws std::runtime_error
  ~JackMidiSender();
  JackMidiSender(const JackMidiSender&) = delete;
  JackMidiSender& operator=(const JackMidiSender&) = delete;

  std::string port() const;  // full name: client:out
  // MIDI input ports of other clients whose names start with prefix.
  std::vector<std::string> inputs(const std::string& prefix) const;
  // Waits until a MIDI input port whose name starts with prefix is there; returns its name or "".
  std::string waitInput(const std::string& prefix, std::chrono::milliseconds timeout) const;
  bool waitConnected(std::chrono::milliseconds timeout) const;
  void connectTo(const std::string& input);  // throws std::runtime_error
  // Sends one message in the next period.
  void send(std::vector<std::uint8_t> message);
  // Closes the client: its port goes away.
  void close();

 private:
  static int Process(jack_nframes_t frames, void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_ringbuffer_t* ring_ = nullptr;
};

}  // namespace testsupport
