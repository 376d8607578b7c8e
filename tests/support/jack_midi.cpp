#include "support/jack_midi.h"

#include <jack/midiport.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

JackMidiSender::JackMidiSender(const std::string& name) {
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!client_) throw std::runtime_error("cannot open a JACK client");
  out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  ring_ = jack_ringbuffer_create(4096);
  if (!out_ || !ring_) throw std::runtime_error("cannot register a JACK MIDI port");
  jack_set_process_callback(client_, &JackMidiSender::Process, this);
  if (jack_activate(client_) != 0) throw std::runtime_error("cannot activate the JACK client");
}

JackMidiSender::~JackMidiSender() {
  close();
  if (ring_) jack_ringbuffer_free(ring_);
}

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
  const auto size = static_cast<std::uint8_t>(message.size());
  if (jack_ringbuffer_write_space(ring_) < 1u + size) throw std::runtime_error("MIDI sender ring full");
  // The size and then the bytes, so that the process callback reads whole messages only.
  char buf[256];
  buf[0] = static_cast<char>(size);
  for (std::size_t i = 0; i < message.size(); ++i) buf[1 + i] = static_cast<char>(message[i]);
  jack_ringbuffer_write(ring_, buf, 1u + size);
}

int JackMidiSender::Process(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackMidiSender*>(arg);
  void* buffer = jack_port_get_buffer(self->out_, frames);
  jack_midi_clear_buffer(buffer);
  while (jack_ringbuffer_read_space(self->ring_) > 0) {
    unsigned char size = 0;
    jack_ringbuffer_peek(self->ring_, reinterpret_cast<char*>(&size), 1);
    if (jack_ringbuffer_read_space(self->ring_) < 1u + size) break;
    jack_ringbuffer_read_advance(self->ring_, 1);
    jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, size);
    if (data)
      jack_ringbuffer_read(self->ring_, reinterpret_cast<char*>(data), size);
    else
      jack_ringbuffer_read_advance(self->ring_, size);
  }
  return 0;
}

}  // namespace testsupport
