#pragma once
// The host's MIDI events as the program's keys, through the MIDI map: each
// event typed at the card time of its frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "adapters/keys/midi_map.h"
#include "machine/keyboard.h"

namespace lv2host {

class HostMidiKeys final : public machine::KeySource {
 public:
  explicit HostMidiKeys(adapters::MidiMap map) : map_(std::move(map)) {}
  // From the host's cycle (the program's own thread): the keys of one message
  // at card time `at`. False when the keys have no room (they are dropped).
  bool message(machine::CardTime at, const std::uint8_t* bytes, std::size_t size);
  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override;
  bool exhausted(machine::CardTime) const override { return false; }

 private:
  struct Key {
    machine::CardTime at;
    std::uint8_t byte;
  };
  static constexpr std::size_t kRoom = 1024;
  adapters::MidiMap map_;
  std::array<Key, kRoom> keys_{};
  std::size_t head_ = 0, tail_ = 0;
};

}  // namespace lv2host
