#include "support/jack_midi.h"

#include <jack/midiport.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace testsupport {

JackMidiSender::JackMidiSender(const std::string& name) {
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!client_) throw std::runtime_error("cannot open a JACK client");
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (!out_) throw std::runtime_error("cannot register a JACK MIDI port");
  jack_set_process_callback(client_, &JackMidiSender::Process, this);
  if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the JACK client");
}

JackMidiSender::~JackMidiSender() { close(); }

void JackMidiSender::close() {
  if (!client_) return;
  jack_deactivate(client_);
  jack_client_close(client_);
  client_ = nullptr;
}

std::string JackMidiSender::port() const { return std::string(jack_get_client_name(client_)) + ":out"; }

std::vector<std::string> JackMidiSender::inputs(const std::string& prefix) const {
  std::vector<std::string> list;
  const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
  for (const char** n = names; n && *n; ++n)
    if (std::string(*n).rfind(prefix, 0) == 0) list.emplace_back(*n);
  if (names) jack_free(names);
  return list;
}

std::string JackMidiSender::waitInput(const std::string& prefix, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto found = inputs(prefix);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

bool JackMidiSender::waitConnected(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (jack_port_connected(out_) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void JackMidiSender::connectTo(const std::string& input) {
  if (jack_connect(client_, port().c_str(), input.c_str()) != 0)
    throw std::runtime_error("cannot connect " + port() + " to " + input);
}

void JackMidiSender::send(std::vector<std::uint8_t> message) {
  if (message.empty() || message.size() > kMaxMessage)
    throw std::runtime_error("MIDI sender: a message of 1 to 8 bytes");
  Message m{};
  std::copy(message.begin(), message.end(), m.bytes);
  m.size = static_cast<std::uint8_t>(message.size());
  if (ring_.push(&m, 1) != 1) throw std::runtime_error("MIDI sender ring full");
}

int JackMidiSender::Process(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackMidiSender*>(arg);
  void* buffer = jack_port_get_buffer(self->out_, frames);
  jack_midi_clear_buffer(buffer);
  Message m;
  while (self->ring_.pop(&m, 1) == 1)
    if (jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, m.size)) std::copy(m.bytes, m.bytes + m.size, data);
  return 0;
}

}  // namespace testsupport
