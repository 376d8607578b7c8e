#pragma once
// Which MIDI messages type which keys: the map file of ECHOTAPS_MIDI_MAP.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace adapters {

class MidiMap {
 public:
  // One line a mapping, `#` starts a comment:
  //   [ch C] note N KEY          a note-on of note N (velocity above 0)
  //   [ch C] cc N VALUE|any KEY  controller N set to VALUE (or to anything)
  //   [ch C] program N KEY       program change N
  // C is 1 to 16 (no `ch`: any channel); N and VALUE 0 to 127; KEY a key
  // script's name for a key. Throws std::runtime_error "line N: problem".
  static MidiMap Parse(const std::string& text);
  // The map shipped in data/midi.map.
  static const std::string& DefaultText();

  // The bytes the message types, or null when nothing is mapped to it. Where
  // several mappings match, one for its channel (and for its value) wins.
  const std::vector<std::uint8_t>* keysFor(const std::uint8_t* message, std::size_t size) const;
  std::size_t size() const { return entries_.size(); }

 private:
  enum class Kind { Note, Cc, Program };
  struct Entry {
    Kind kind;
    int channel;  // 0..15, or -1: any
    int number;
    int value;  // cc only: 0..127, or -1: any
    int line;
    std::vector<std::uint8_t> keys;
  };
  std::vector<Entry> entries_;
};

}  // namespace adapters
