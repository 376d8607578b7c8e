#pragma once
// A JACK client of the tests with one MIDI output port ("out"): a stand-in
// for a MIDI foot controller.
#include <jack/jack.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/live/live_ring.h"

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
  // Sends one message (at most kMaxMessage bytes) in the next period.
  void send(std::vector<std::uint8_t> message);
  // Closes the client: its port goes away.
  void close();

 private:
  static constexpr std::size_t kMaxMessage = 8;
  struct Message {
    std::uint8_t bytes[kMaxMessage];
    std::uint8_t size;
  };
  static int Process(jack_nframes_t frames, void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  // Between the test and the process callback. Not JACK's ring buffer: ThreadSanitizer
  // cannot see its barriers, and matching the suppression of its first report
  // symbolizes the stacks inside the callback, which then misses its periods and
  // the messages of that late period reach no one.
  adapters::SpscRing<Message> ring_{256};
};

}  // namespace testsupport
