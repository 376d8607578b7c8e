/*
 * Reads a text map into a table of entries and finds the keys for a MIDI message in it. Parse
 * checks each line and stores one Entry per mapping; keysFor scans the table and picks the most
 * specific match. In an Entry, -1 means any channel or any value, and both methods rely on that.
 */
#include "adapters/keys/midi_map.h"

#include <charconv>
#include <stdexcept>
#include <string_view>

#include "adapters/keys/key_script.h"

namespace adapters {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// No word returned is empty, which lets Parse look at the first character of a word without
// checking its length. The words are views into the line and last no longer than it does.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole word must be a number, so `60x` is refused. A failed conversion is caught by r.ec.
int Number(std::string_view word, int low, int high, const char* what) {
  int value = -1;
  const auto r = std::from_chars(word.data(), word.data() + word.size(), value, 10);
  if (r.ec != std::errc() || r.ptr != word.data() + word.size() || value < low || value > high)
    throw std::runtime_error("bad " + std::string(what) + " '" + std::string(word) + "' (" + std::to_string(low) +
                             " to " + std::to_string(high) + ")");
  return value;
}

}  // namespace

MidiMap MidiMap::Parse(const std::string& text) {
  MidiMap map;
  ForEachLine(text, [&](int lineNo, std::string_view line) {
    std::vector<std::string_view> w = Words(line);
    if (w.empty() || w[0][0] == '#') return;
    try {
      Entry e{Kind::Note, -1, 0, -1, lineNo, {}};
      std::size_t i = 0;
      if (w[0] == "ch") {
        if (w.size() < 2) throw std::runtime_error("missing channel after 'ch'");
        // Stored from 0, to compare directly with the low four bits of the status byte in keysFor.
        e.channel = Number(w[1], 1, 16, "channel") - 1;
        i = 2;
      }
      if (i == w.size()) throw std::runtime_error("missing mapping after the channel");
      std::size_t fields = 0;  // words after the kind, KEY included
      if (w[i] == "note") {
        e.kind = Kind::Note;
        fields = 2;
      } else if (w[i] == "cc") {
        e.kind = Kind::Cc;
        fields = 3;
      } else if (w[i] == "program") {
        e.kind = Kind::Program;
        fields = 2;
      } else {
        throw std::runtime_error("unknown word '" + std::string(w[i]) + "' (note, cc, program or ch)");
      }
      const std::string_view kind = w[i];
      if (w.size() < i + 1 + fields)
        throw std::runtime_error("'" + std::string(kind) + "' wants " +
                                 (e.kind == Kind::Cc ? "a number, a value and a key" : "a number and a key"));
      e.number = Number(w[i + 1], 0, 127,
                        e.kind == Kind::Program ? "program"
                        : e.kind == Kind::Cc    ? "controller"
                                                : "note");
      if (e.kind == Kind::Cc) e.value = w[i + 2] == "any" ? -1 : Number(w[i + 2], 0, 127, "value");
      // For `ch 2 cc 64 127 Space`, i is 2 and fields is 3, so the key is word 5. A `#` in this
      // place is the key `#`, not a comment.
      const std::string_view key = w[i + fields];
      try {
        e.keys = KeyBytes(key);
      } catch (const std::exception& err) {
        throw std::runtime_error(std::string(err.what()) + " (a key script's name for a key)");
      }
      const std::size_t after = i + 1 + fields;
      if (after < w.size() && w[after][0] != '#')
        throw std::runtime_error("trailing junk '" + std::string(w[after]) + "'");
      // Only an identical condition is a duplicate. `note 60 m` and `ch 1 note 60 n` may stand
      // together, and keysFor chooses between them.
      for (const Entry& o : map.entries_)
        if (o.kind == e.kind && o.channel == e.channel && o.number == e.number && o.value == e.value)
          throw std::runtime_error("mapped already on line " + std::to_string(o.line));
      map.entries_.push_back(std::move(e));
    } catch (const std::runtime_error& err) {
      throw std::runtime_error("line " + std::to_string(lineNo) + ": " + err.what());
    }
  });
  return map;
}

// The pointer returned leads into entries_, so it is good only while the map exists unchanged.
const std::vector<std::uint8_t>* MidiMap::keysFor(const std::uint8_t* message, std::size_t size) const {
  if (size < 2) return nullptr;
  const int status = message[0] & 0xF0, channel = message[0] & 0x0F;
  Kind kind;
  int value = -1;
  // A note-on with velocity 0 is MIDI's other way of saying note-off, so it types nothing.
  if (status == 0x90 && size >= 3 && message[2] > 0) {
    kind = Kind::Note;
  } else if (status == 0xB0 && size >= 3) {
    kind = Kind::Cc;
    value = message[2];
  } else if (status == 0xC0) {
    kind = Kind::Program;
  } else {
    return nullptr;
  }
  const int number = message[1];
  const Entry* best = nullptr;
  int bestScore = -1;
  for (const Entry& e : entries_) {
    if (e.kind != kind || e.number != number) continue;
    if (e.channel >= 0 && e.channel != channel) continue;
    if (e.value >= 0 && e.value != value) continue;
    // The channel weighs more than the value: on channel 1, `ch 1 cc 64 any` scores 2 and beats
    // `cc 64 127` with 1. Two matches cannot tie, since Parse refuses duplicates.
    const int score = (e.channel >= 0 ? 2 : 0) + (e.value >= 0 ? 1 : 0);
    if (score > bestScore) {
      best = &e;
      bestScore = score;
    }
  }
  return best ? &best->keys : nullptr;
}

}  // namespace adapters
