// The MIDI map: which messages type which keys, and the lines it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/keys/midi_map.h"

namespace adapters {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the message types under the map: the bytes, or "nothing".
std::string Typed(const MidiMap& map, const Bytes& message) {
  const auto* keys = map.keysFor(message.data(), message.size());
  if (!keys) return "nothing";
  std::string s;
  for (std::uint8_t b : *keys) s += (s.empty() ? "" : " ") + std::to_string(b);
  return s;
}

TEST(MidiMap, MatchesNotesControllersAndProgramsByChannel) {
  const MidiMap map = MidiMap::Parse(
      "# a comment\n"
      "\n"
      "note 60 m\n"
      "  ch 2 note 60 Alt-M   # the same note on channel 2 is another key\n"
      "cc 64 127 PgUp\r\n"
      "cc 64 any p\n"
      "ch 16 program 0 q\n"
      "note 61 #\n");
  EXPECT_EQ(map.size(), 6u);
  struct Case {
    Bytes message;
    const char* typed;
  } cases[] = {
      {{0x90, 60, 100}, "109"},         // m, any channel
      {{0x9F, 60, 1}, "109"},           // channel 16, softest touch
      {{0x91, 60, 100}, "0 50"},        // channel 2: its own mapping wins
      {{0x90, 60, 0}, "nothing"},       // velocity 0 is a note-off
      {{0x80, 60, 100}, "nothing"},     // note-off
      {{0xA0, 60, 100}, "nothing"},     // aftertouch on the note
      {{0x90, 59, 100}, "nothing"},
      {{0xB0, 64, 127}, "0 73"},        // the exact value wins
      {{0xB0, 64, 0}, "112"},           // any other value
      {{0xB5, 64, 3}, "112"},
      {{0xB0, 65, 127}, "nothing"},
      {{0xCF, 0}, "113"},               // program 0 on channel 16
      {{0xC0, 0}, "nothing"},           // on channel 1
      {{0xE0, 0, 64}, "nothing"},       // pitch bend
      {{0x90, 61, 64}, "35"},           // the key '#'
      {{0x90}, "nothing"},              // too short to be anything
      {{}, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message));
    EXPECT_EQ(Typed(map, c.message), c.typed);
  }
}

TEST(MidiMap, RefusesBadLinesNamingLineAndProblem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"note 60 m\nnote 128 m\n", "line 2: bad note '128' (0 to 127)"},
      {"note -1 m\n", "line 1: bad note '-1' (0 to 127)"},
      {"ch 0 note 1 m\n", "line 1: bad channel '0' (1 to 16)"},
      {"ch 17 note 1 m\n", "line 1: bad channel '17' (1 to 16)"},
      {"ch\n", "line 1: missing channel after 'ch'"},
      {"ch 3\n", "line 1: missing mapping after the channel"},
      {"note 60\n", "line 1: 'note' wants a number and a key"},
      {"cc 1 m\n", "line 1: 'cc' wants a number, a value and a key"},
      {"cc 1 200 m\n", "line 1: bad value '200' (0 to 127)"},
      {"cc 1 some m\n", "line 1: bad value 'some' (0 to 127)"},
      {"program 1x q\n", "line 1: bad program '1x' (0 to 127)"},
      {"pitch 1 m\n", "line 1: unknown word 'pitch' (note, cc, program or ch)"},
      {"note 60 Mute\n", "line 1: unknown key 'Mute' (a key script's name for a key)"},
      {"note 60 m m\n", "line 1: trailing junk 'm'"},
      {"# ok\nnote 60 m\n\nnote 60 l\n", "line 4: mapped already on line 2"},
      {"cc 7 any m\ncc 7 any l\n", "line 2: mapped already on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      MidiMap::Parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Not duplicates: another channel, another value.
  EXPECT_NO_THROW(MidiMap::Parse("note 1 m\nch 1 note 1 l\ncc 7 any m\ncc 7 0 l\n"));
}

// The shipped map: every key a foot controller wants, as a note, a switch and a program.
TEST(MidiMap, TheDefaultMapCoversTheFootControllersKeys) {
  const MidiMap map = MidiMap::Parse(MidiMap::DefaultText());
  const struct {
    int note;
    const char* typed;  // next voice, previous voice, mute, mute all, polarity, next LUT pair, disk, quit
  } keys[] = {{60, "0 73"}, {62, "0 81"}, {64, "109"}, {65, "0 50"}, {67, "112"}, {69, "108"}, {71, "100"}, {72, "113"}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Typed(map, {0x90, static_cast<std::uint8_t>(keys[i].note), 100}), keys[i].typed);
    EXPECT_EQ(Typed(map, {0xB0, static_cast<std::uint8_t>(80 + i), 127}), keys[i].typed);
    EXPECT_EQ(Typed(map, {0xB0, static_cast<std::uint8_t>(80 + i), 0}), "nothing") << "a release does nothing";
    EXPECT_EQ(Typed(map, {0xC0, static_cast<std::uint8_t>(i)}), keys[i].typed);
  }
}

}  // namespace
}  // namespace adapters
