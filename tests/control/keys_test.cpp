#include "control/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "files/disk.h"
#include "files/lut.h"
#include "frame/config.h"
#include "frame/delay.h"
#include "machine/gf1/gf1.h"
#include "machine/machine.h"
#include "platform/pc.h"
#include "platform/ultra.h"
#include "support/attached_machine.h"
#include "support/control_capture.h"
#include "voices/voices.h"

namespace {

using control_test::BeginCapture;
using control_test::EndCapture;
using control_test::WithoutClearScreen;

constexpr std::uint32_t kRingSize = 32768;
constexpr std::uint32_t kWritten = 20000;  // ring offset of the next download
constexpr std::int32_t kAbsMinDelay = 64;
constexpr int kRecordChannel = 5;
constexpr std::uint16_t kRecBuffCycles = 1000;

// The key is pressed before the expected text is built from the table (the
// arguments of EXPECT_EQ are evaluated in no fixed order).
#define EXPECT_PRINTS(press, expected)   \
  do {                                   \
    const std::string printed = (press); \
    EXPECT_EQ(printed, (expected));      \
  } while (0)

const char kNoVoices[] = "No active voices.\n";

// The listing line of a voice, as the table holds it now.
std::string Listing(int v) {
  char line[128];
  std::snprintf(line, sizeof line, "Voice %2d: Pan = %2d  Volume [%d] = %-+5d  Delay = %-6lu  %s", v, Balance[v],
                VolumeIndex[v], Volume[v][VolumeIndex[v] & 1],
                static_cast<unsigned long>(static_cast<std::uint32_t>(VoiceDelay[v])),
                VoiceDelay[v] < MinSafeDelay ? " *\n" : "\n");
  return line;
}

std::string Listings(std::initializer_list<int> voices) {
  std::string s;
  for (int v : voices) s += Listing(v);
  return s;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Key {
  const char* name;
  std::vector<std::uint8_t> bytes;  // the first byte goes to the dispatch, the rest wait in the keyboard
};

Key Ext(const char* name, std::uint8_t scan) { return Key{name, {0, scan}}; }
Key Plain(const char* name, char c) { return Key{name, {static_cast<std::uint8_t>(c)}}; }

// A machine with the card open, rings allocated and 14 realised voices, as the
// program has them once it runs.
class KeysTest : public testing::Test {
 protected:
  void SetUp() override {
    config_ = CardConfig{0x220, 1, kRecordChannel, 11, 7};
    ASSERT_EQ(UltraOpen(&config_, 14), 1);
    config = config_;  // the program's own register code goes through this port
    tmp_ = std::filesystem::temp_directory_path() / ("echotaps_keys_" + std::to_string(::getpid()) + "_" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(tmp_);
    SetupVoices(0, 0);
  }

  void TearDown() override {
    UltraClose();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // Mode (0 mono, 2 stereo) and active voices; every voice gets its defaults.
  void SetupVoices(int stereo, int used) {
    StereoMode = static_cast<std::int16_t>(stereo);
    MaxTracks = stereo ? 4 : 2;
    Frequency = 11025;
    AbsMinDelay = kAbsMinDelay;
    MinSafeDelay = kAbsMinDelay;
    SamplesPerCycle = 2;
    RecBuffCycles = kRecBuffCycles;
    TimerNum = 1;
    RecordFlag = 2;
    DiskWriteOn = 0;
    CurLUT = 0;
    std::strcpy(ConfigFileName, "");
    fxTakeRecordChannelPorts(kRecordChannel);
    // Record count standing at its start: nothing in flight.
    const UltraDmaChannel& ch = UltraDmaChannels[kRecordChannel];
    outp(ch.MaskPort, ch.OffMask);
    outp(ch.ClearFFPort, 0);
    outp(ch.CountPort, kRecBuffCycles & 0xFF);
    outp(ch.CountPort, kRecBuffCycles >> 8);
    for (int t = 0; t < 5; ++t) {
      Track[t] = TrackRecord{};
      if (t >= MaxTracks) continue;
      std::uint32_t loc = 0;
      if (rings_[t] == 0) {
        ASSERT_EQ(UltraMemAlloc(kRingSize, &loc), 1);
        rings_[t] = loc;
      }
      Track[t].RingStart = rings_[t];
      Track[t].RingSize = kRingSize;
      Track[t].RingWrite = rings_[t] + kWritten;
      Track[t].RingLeft = kRingSize - kWritten;
      Track[t].DlCount = 0;
    }
    for (int v = 0; v < 14; ++v) fxInitVoiceAttribs(v, Frequency);
    for (int v = 0; v < 14; ++v) fxRealizeVoiceAttribs(v);
    VoicesUsed = static_cast<std::int16_t>(used);
    CurVoice = static_cast<std::int16_t>(used > 0 ? 0 : -1);
  }

  // Unmutes a voice without any output, as a configuration would leave it.
  void Unmute(int v, std::int16_t volume = 3600) {
    Volume[v][1] = volume;
    VolumeIndex[v] = 1;
  }

  // Presses a key: its first byte goes to the dispatch, the rest into the keyboard.
  std::string Press(const std::vector<std::uint8_t>& bytes, bool diskOnly = false) {
    for (std::size_t i = 1; i < bytes.size(); ++i) m_->keyboard().push(bytes[i]);
    BeginCapture();
    if (diskOnly)
      DispatchKeyDiskOnly(bytes[0]);
    else
      DispatchKey(bytes[0]);
    return EndCapture();
  }
  std::string Press(const Key& k, bool diskOnly = false) { return Press(k.bytes, diskOnly); }
  std::string PressChar(char c) { return Press(std::vector<std::uint8_t>{static_cast<std::uint8_t>(c)}); }

  // A prompt key followed by the line typed at the prompt.
  std::string PressWithLine(char c, const std::string& line, bool enter = true) {
    for (char ch : line) m_->keyboard().push(static_cast<std::uint8_t>(ch));
    if (enter) m_->keyboard().push(13);
    return PressChar(c);
  }

  const machine::Gf1Card::Voice& CardVoice(int v) { return m_->card()->voice(v); }
  std::uint32_t CardAddress(int v) { return CardVoice(v).position >> 9; }

  std::string Path(const std::string& name) { return (tmp_ / name).string(); }

  testsupport::AttachedMachine m_;
  CardConfig config_{};
  std::uint32_t rings_[5] = {};
  std::filesystem::path tmp_;
};

// ---------------------------------------------------------------------------
// No current voice.

struct NoVoiceCase {
  Key key;
  int mono, stereo;  // how often "No active voices." is printed
};

class NoCurrentVoice : public KeysTest, public testing::WithParamInterface<NoVoiceCase> {};

TEST_P(NoCurrentVoice, ReportsAndChangesNothing) {
  for (int stereo : {0, 2}) {
    SetupVoices(stereo, 0);
    Volume[0][0] = 123;  // voice 0 must not be taken for the partner of "no voice"
    const std::int32_t delay0 = VoiceDelay[0];
    const std::int16_t pan0 = Balance[0];
    std::string expected;
    for (int i = 0; i < (stereo ? GetParam().stereo : GetParam().mono); ++i) expected += kNoVoices;
    EXPECT_EQ(Press(GetParam().key), expected) << (stereo ? "stereo" : "mono");
    EXPECT_EQ(Volume[0][0], 123);
    EXPECT_EQ(VoiceDelay[0], delay0);
    EXPECT_EQ(Balance[0], pan0);
    EXPECT_EQ(VoicesUsed, 0);
    EXPECT_EQ(CurVoice, -1);
    EXPECT_FALSE(m_->keyboard().hasKey());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NoCurrentVoice,
    testing::Values(NoVoiceCase{Ext("Up", 0x48), 1, 2}, NoVoiceCase{Ext("Down", 0x50), 1, 2},
                    NoVoiceCase{Ext("CtrlUp", 0x8D), 1, 2}, NoVoiceCase{Ext("CtrlDown", 0x91), 1, 2},
                    NoVoiceCase{Ext("Right", 0x4D), 1, 2}, NoVoiceCase{Ext("Left", 0x4B), 1, 2},
                    NoVoiceCase{Ext("CtrlRight", 0x74), 1, 2}, NoVoiceCase{Ext("CtrlLeft", 0x73), 1, 2},
                    NoVoiceCase{Plain("Plus", '+'), 1, 2}, NoVoiceCase{Plain("Minus", '-'), 1, 2},
                    NoVoiceCase{Plain("Star", '*'), 1, 2}, NoVoiceCase{Plain("Slash", '/'), 1, 2},
                    NoVoiceCase{Plain("Digit0", '0'), 1, 2}, NoVoiceCase{Plain("Digit7", '7'), 1, 2},
                    NoVoiceCase{Plain("PanLeft", '<'), 1, 1}, NoVoiceCase{Plain("PanRight", '>'), 1, 1},
                    NoVoiceCase{Plain("Mute", 'm'), 1, 1}, NoVoiceCase{Plain("MuteUpper", 'M'), 1, 1},
                    NoVoiceCase{Plain("PolarityForward", 'p'), 1, 1}, NoVoiceCase{Plain("PolarityBackward", 'P'), 1, 1},
                    NoVoiceCase{Ext("PageUp", 0x49), 1, 1}, NoVoiceCase{Ext("PageDown", 0x51), 1, 1},
                    NoVoiceCase{Ext("Delete", 0x53), 1, 1}),
    [](const testing::TestParamInfo<NoVoiceCase>& info) { return std::string(info.param.key.name); });

TEST_F(KeysTest, BindAndListWithoutVoices) {
  for (int stereo : {0, 2}) {
    SetupVoices(stereo, 0);
    EXPECT_PRINTS(PressChar('b'), "Not enough active voices to bind delays.\n");
    EXPECT_PRINTS(PressChar('B'), "Not enough active voices to bind delays.\n");
    EXPECT_PRINTS(PressChar(' '), "\nActive voices:\nNo active voices.\n");
  }
}

// ---------------------------------------------------------------------------
// Volume and delay steps act on the current voice, and on its partner in stereo.

struct StepCase {
  Key key;
  int delta;
};

class VolumeStep : public KeysTest, public testing::WithParamInterface<StepCase> {};

TEST_P(VolumeStep, ChangesPresetInForceAndLists) {
  SetupVoices(0, 3);
  CurVoice = 1;
  Unmute(1, 2000);
  std::string out = Press(GetParam().key);
  EXPECT_EQ(Volume[1][1], 2000 + GetParam().delta);
  EXPECT_EQ(Volume[1][0], 0);
  EXPECT_EQ(out, Listing(1));
  EXPECT_EQ(CardVoice(1).volume >> 4, fxCardLevel(Volume[1][1]));

  SetupVoices(2, 4);
  CurVoice = 2;
  Unmute(2, 2000);
  Unmute(3, 1000);
  out = Press(GetParam().key);
  EXPECT_EQ(Volume[2][1], 2000 + GetParam().delta);
  EXPECT_EQ(Volume[3][1], 1000 + GetParam().delta);
  EXPECT_EQ(Volume[0][0], 0);
  EXPECT_EQ(out, Listings({2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Keys, VolumeStep,
                         testing::Values(StepCase{Ext("Up", 0x48), 10}, StepCase{Ext("Down", 0x50), -10},
                                         StepCase{Ext("CtrlUp", 0x8D), 100}, StepCase{Ext("CtrlDown", 0x91), -100}),
                         [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.key.name); });

TEST_F(KeysTest, VolumeAtItsBoundPrintsNothing) {
  SetupVoices(0, 1);
  Unmute(0, 4095);
  EXPECT_PRINTS(Press({0, 0x48}), "");
  Volume[0][1] = -4095;
  EXPECT_PRINTS(Press({0, 0x91}), "");
}

TEST_F(KeysTest, MutedVoiceStepsItsMutePreset) {
  SetupVoices(0, 1);
  EXPECT_PRINTS(Press({0, 0x48}), Listing(0));
  EXPECT_EQ(Volume[0][0], 10);
  EXPECT_EQ(Volume[0][1], 3600);
  EXPECT_EQ(Listing(0), "Voice  0: Pan = 15  Volume [0] = +10    Delay = 2756    \n");
}

class DelayStep : public KeysTest, public testing::WithParamInterface<StepCase> {};

TEST_P(DelayStep, ChangesDelayAndLists) {
  SetupVoices(0, 2);
  CurVoice = 1;
  VoiceDelay[1] = 3000;
  std::string out = Press(GetParam().key);
  EXPECT_EQ(VoiceDelay[1], 3000 + GetParam().delta);
  EXPECT_EQ(VoiceDelay[0], 2756);
  EXPECT_EQ(out, Listing(1));

  SetupVoices(2, 4);
  CurVoice = 2;
  VoiceDelay[2] = 3000;
  VoiceDelay[3] = 4000;
  out = Press(GetParam().key);
  EXPECT_EQ(VoiceDelay[2], 3000 + GetParam().delta);
  EXPECT_EQ(VoiceDelay[3], 4000 + GetParam().delta);
  EXPECT_EQ(VoiceDelay[0], 2756);
  EXPECT_EQ(out, Listings({2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Keys, DelayStep,
                         testing::Values(StepCase{Ext("Right", 0x4D), 50}, StepCase{Ext("Left", 0x4B), -50},
                                         StepCase{Ext("CtrlRight", 0x74), 500}, StepCase{Ext("CtrlLeft", 0x73), -500},
                                         StepCase{Plain("Plus", '+'), 10}, StepCase{Plain("Minus", '-'), -10},
                                         StepCase{Plain("Star", '*'), 100}, StepCase{Plain("Slash", '/'), -100}),
                         [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.key.name); });

TEST_F(KeysTest, DelayStepPlacesTheCardVoice) {
  SetupVoices(0, 1);
  Press({0, 0x4D});
  ASSERT_EQ(VoiceDelay[0], 2806);
  EXPECT_EQ(CardAddress(0), Track[0].RingStart + kWritten - 2806);
}

TEST_F(KeysTest, DelayClampsAtItsBounds) {
  SetupVoices(0, 1);
  VoiceDelay[0] = kAbsMinDelay + 20;
  EXPECT_PRINTS(PressChar('/'), Listing(0));
  EXPECT_EQ(VoiceDelay[0], kAbsMinDelay);
  EXPECT_PRINTS(PressChar('/'), "");
}

// ---------------------------------------------------------------------------
// Digit keys set the last digit of the current voice's delay.

struct DigitCase {
  char key;
  std::int32_t cur, partner;  // delays before
  std::int32_t curAfter, partnerAfter;
};

class DigitKey : public KeysTest, public testing::WithParamInterface<DigitCase> {};

TEST_P(DigitKey, SetsLastDigitAndMovesPartnerAlike) {
  const DigitCase& c = GetParam();
  SetupVoices(0, 1);
  VoiceDelay[0] = c.cur;
  std::string out = PressChar(c.key);
  EXPECT_EQ(VoiceDelay[0], c.curAfter);
  EXPECT_EQ(out, c.curAfter == c.cur ? "" : Listing(0));

  SetupVoices(2, 2);
  VoiceDelay[0] = c.cur;
  VoiceDelay[1] = c.partner;
  out = PressChar(c.key);
  EXPECT_EQ(VoiceDelay[0], c.curAfter);
  EXPECT_EQ(VoiceDelay[1], c.partnerAfter);
}

INSTANTIATE_TEST_SUITE_P(Keys, DigitKey,
                         testing::Values(DigitCase{'5', 2753, 3001, 2755, 3003}, DigitCase{'0', 2753, 3001, 2750, 2998},
                                         DigitCase{'9', 2750, 3005, 2759, 3014},
                                         DigitCase{'3', 2753, 3001, 2753, 3001}));

TEST_F(KeysTest, DigitKeyPlacesTheCardVoice) {
  SetupVoices(0, 1);
  VoiceDelay[0] = 2753;
  PressChar('5');
  EXPECT_EQ(CardAddress(0), Track[0].RingStart + kWritten - 2755);
}

// ---------------------------------------------------------------------------
// Choosing, adding and removing voices.

TEST_F(KeysTest, PageUpAndDownWrap) {
  SetupVoices(0, 3);
  CurVoice = 2;
  EXPECT_PRINTS(Press({0, 0x49}), Listing(0));
  EXPECT_EQ(CurVoice, 0);
  EXPECT_PRINTS(Press({0, 0x51}), Listing(2));
  EXPECT_EQ(CurVoice, 2);
  EXPECT_PRINTS(Press({0, 0x51}), Listing(1));
  EXPECT_EQ(CurVoice, 1);

  SetupVoices(2, 6);
  CurVoice = 4;
  EXPECT_PRINTS(Press({0, 0x49}), Listings({0, 1}));
  EXPECT_EQ(CurVoice, 0);
  EXPECT_PRINTS(Press({0, 0x51}), Listings({4, 5}));
  EXPECT_EQ(CurVoice, 4);
  EXPECT_PRINTS(Press({0, 0x51}), Listings({2, 3}));
  EXPECT_EQ(CurVoice, 2);
}

TEST_F(KeysTest, InsertAddsAndStartsTheNewVoice) {
  SetupVoices(0, 3);
  EXPECT_PRINTS(Press({0, 0x52}), "Now using 4 voices (0 - 3).\n" + Listing(3));
  EXPECT_EQ(VoicesUsed, 4);
  EXPECT_EQ(CurVoice, 3);
  // The ring holds more than the voice's delay, so it starts at once.
  EXPECT_EQ(VoiceOn[3], 1);
  EXPECT_TRUE(CardVoice(3).running());

  SetupVoices(2, 12);
  EXPECT_PRINTS(Press({0, 0x52}), "Now using 14 voices (0 - 13).\n" + Listings({12, 13}));
  EXPECT_EQ(VoicesUsed, 14);
  EXPECT_EQ(CurVoice, 12);
  EXPECT_EQ(VoiceOn[12], 1);
  EXPECT_EQ(VoiceOn[13], 1);
}

TEST_F(KeysTest, InsertKeepsSettingsTheVoiceHadWhileIdle) {
  SetupVoices(0, 1);
  VoiceDelay[1] = 5000;
  Balance[1] = 3;
  EXPECT_PRINTS(Press({0, 0x52}), "Now using 2 voices (0 - 1).\n" + Listing(1));
  EXPECT_EQ(VoiceDelay[1], 5000);
  EXPECT_EQ(Balance[1], 3);
}

TEST_F(KeysTest, InsertAtFourteenRefuses) {
  for (int stereo : {0, 2}) {
    SetupVoices(stereo, 14);
    CurVoice = 4;
    EXPECT_PRINTS(Press({0, 0x52}), "No more voices available.\n");
    EXPECT_EQ(VoicesUsed, 14);
    EXPECT_EQ(CurVoice, 4);
  }
}

TEST_F(KeysTest, DeleteRemovesTheLastVoice) {
  SetupVoices(0, 3);
  CurVoice = 2;
  Unmute(2);
  VoiceDelay[2] = 5000;
  UpdateVoice(2);
  ASSERT_TRUE(CardVoice(2).running());
  std::string out = Press({0, 0x53});
  EXPECT_EQ(out, "Now using 2 voices  (0 - 1).\n" + Listing(1));
  EXPECT_EQ(VoicesUsed, 2);
  EXPECT_EQ(CurVoice, 1);
  // The voice that left is back at its defaults, stopped and silent.
  EXPECT_EQ(VoiceDelay[2], 2756);
  EXPECT_EQ(VolumeIndex[2], 0);
  EXPECT_FALSE(CardVoice(2).running());
  EXPECT_EQ(CardVoice(2).volume, 0);

  CurVoice = 0;
  EXPECT_PRINTS(Press({0, 0x53}), "Now using 1 voices  (0 - 0).\n" + Listing(0));
  EXPECT_EQ(CurVoice, 0);
  EXPECT_PRINTS(Press({0, 0x53}), "Now using 0 voices.\n");
  EXPECT_EQ(CurVoice, -1);
  EXPECT_EQ(VoicesUsed, 0);
  EXPECT_PRINTS(Press({0, 0x53}), kNoVoices);
}

TEST_F(KeysTest, DeleteInStereoRemovesThePair) {
  SetupVoices(2, 4);
  CurVoice = 2;
  Balance[3] = 9;
  EXPECT_PRINTS(Press({0, 0x53}), "Now using 2 voices  (0 - 1).\n" + Listings({0, 1}));
  EXPECT_EQ(CurVoice, 0);
  EXPECT_EQ(Balance[3], 15);
  EXPECT_PRINTS(Press({0, 0x53}), "Now using 0 voices.\n");
  EXPECT_EQ(CurVoice, -1);
}

// ---------------------------------------------------------------------------
// Listing, mute, polarity, pan, binding.

TEST_F(KeysTest, SpaceListsActiveAndCurrentVoices) {
  SetupVoices(0, 3);
  CurVoice = 1;
  EXPECT_PRINTS(PressChar(' '), "\nActive voices:\n" + Listings({0, 1, 2}) + "\nCurrent voice:\n" + Listing(1));
  SetupVoices(2, 4);
  CurVoice = 2;
  EXPECT_PRINTS(PressChar(' '),
                "\nActive voices:\n" + Listings({0, 1, 2, 3}) + "\nCurrent voice:\n" + Listings({2, 3}));
}

TEST_F(KeysTest, AltMMutesEveryVoice) {
  SetupVoices(0, 2);
  for (int v : {0, 1, 9}) Unmute(v);
  for (int v : {0, 1}) UpdateVoice(v);
  EXPECT_PRINTS(Press({0, 0x32}), "Muted all voices.\n");
  for (int v = 0; v < 14; ++v) EXPECT_EQ(VolumeIndex[v], 0) << v;
  EXPECT_EQ(CardVoice(0).volume, 0);
}

TEST_F(KeysTest, MuteTogglesAndListsOnce) {
  SetupVoices(0, 1);
  EXPECT_PRINTS(PressChar('m'), Listing(0));
  EXPECT_EQ(VolumeIndex[0], 1);
  EXPECT_EQ(CardVoice(0).volume >> 4, fxCardLevel(3600));
  EXPECT_EQ(Listing(0), "Voice  0: Pan = 15  Volume [1] = +3600  Delay = 2756    \n");
  EXPECT_PRINTS(PressChar('M'), Listing(0));
  EXPECT_EQ(VolumeIndex[0], 0);
  EXPECT_EQ(CardVoice(0).volume, 0);
}

TEST_F(KeysTest, MuteInStereoTogglesEachVoiceFromItsOwnState) {
  SetupVoices(2, 2);
  VolumeIndex[1] = 1;
  EXPECT_PRINTS(PressChar('m'), Listings({0, 1}));
  EXPECT_EQ(VolumeIndex[0], 1);
  EXPECT_EQ(VolumeIndex[1], 0);
}

TEST_F(KeysTest, MuteTogglesTrackWhenPresetsDifferInSign) {
  SetupVoices(0, 1);
  Volume[0][0] = -1000;
  fxRealizeVoiceAttribs(0);
  ASSERT_EQ(VoiceTrack[0], 1);
  PressChar('m');
  EXPECT_EQ(VoiceTrack[0], 0);
  PressChar('m');
  EXPECT_EQ(VoiceTrack[0], 1);
}

TEST_F(KeysTest, PolarityInMonoFlipsWithBothKeys) {
  SetupVoices(0, 1);
  Unmute(0);
  EXPECT_PRINTS(PressChar('p'), Listing(0));
  EXPECT_EQ(Volume[0][1], -3600);
  EXPECT_EQ(VoiceTrack[0], 1);
  EXPECT_PRINTS(PressChar('P'), Listing(0));
  EXPECT_EQ(Volume[0][1], 3600);
  EXPECT_EQ(VoiceTrack[0], 0);
  // A muted voice with preset 0 has no polarity: nothing happens.
  VolumeIndex[0] = 0;
  EXPECT_PRINTS(PressChar('p'), "");
}

TEST_F(KeysTest, PolarityInStereoStepsThePair) {
  SetupVoices(2, 2);
  Unmute(0);
  Unmute(1);
  EXPECT_PRINTS(PressChar('p'), Listing(1));  // (+,+) -> (+,-)
  EXPECT_EQ(Volume[0][1], 3600);
  EXPECT_EQ(Volume[1][1], -3600);
  EXPECT_PRINTS(PressChar('P'), Listing(1));  // back to (+,+)
  EXPECT_PRINTS(PressChar('P'), Listing(0));  // (+,+) -> (-,+)
  EXPECT_EQ(Volume[0][1], -3600);
  EXPECT_EQ(Volume[1][1], 3600);
  EXPECT_EQ(VoiceTrack[0], 2);
  EXPECT_EQ(VoiceTrack[1], 1);
}

struct PanCase {
  char key;
  int stereo;
  std::int16_t cur, partner;
  std::int16_t curAfter, partnerAfter;
};

class PanKey : public KeysTest, public testing::WithParamInterface<PanCase> {};

TEST_P(PanKey, MovesPanAndSetsTheCardEvenAtItsBound) {
  const PanCase& c = GetParam();
  SetupVoices(c.stereo, 2);
  Balance[0] = c.cur;
  Balance[1] = c.partner;
  UltraSetBalance(0, 7);
  UltraSetBalance(1, 7);
  const std::string out = PressChar(c.key);
  EXPECT_EQ(Balance[0], c.curAfter);
  EXPECT_EQ(CardVoice(0).pan, c.curAfter & 15) << "the card takes the low 4 bits";
  if (c.stereo) {
    EXPECT_EQ(Balance[1], c.partnerAfter);
    EXPECT_EQ(CardVoice(1).pan, c.partnerAfter);
    EXPECT_EQ(out, Listings({0, 1}));
  } else {
    EXPECT_EQ(Balance[1], c.partner);
    EXPECT_EQ(CardVoice(1).pan, 7);
    EXPECT_EQ(out, Listing(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PanKey,
                         testing::Values(PanCase{'<', 0, 8, 0, 7, 0}, PanCase{'>', 0, 8, 0, 9, 0},
                                         PanCase{'<', 0, 0, 0, 0, 0}, PanCase{'>', 0, 15, 0, 15, 0},
                                         PanCase{'<', 2, 0, 10, 0, 11}, PanCase{'>', 2, 0, 10, 1, 9},
                                         PanCase{'>', 2, 15, 0, 15, 0}, PanCase{'<', 2, 3, 15, 2, 15},
                                         // A pan stored out of range moves by one; only the bound it
                                         // moves towards stops it.
                                         PanCase{'<', 0, 20, 0, 19, 0}, PanCase{'>', 0, -4, 0, -3, 0},
                                         PanCase{'>', 0, 20, 0, 15, 0}, PanCase{'<', 0, -4, 0, 0, 0}));

TEST_F(KeysTest, BindInMono) {
  SetupVoices(0, 3);
  CurVoice = 2;
  EXPECT_PRINTS(PressChar('b'), "Not enough active voices to bind delays.\n");

  CurVoice = 1;
  VoiceDelay[1] = 4000;
  const std::string out = PressChar('B');
  EXPECT_EQ(VoiceDelay[0], 4000);
  EXPECT_EQ(out, Listings({0, 1}));
  EXPECT_TRUE(CardVoice(0).running());
  EXPECT_TRUE(CardVoice(1).running());
  EXPECT_EQ(CardVoice(0).position, CardVoice(1).position);
  EXPECT_EQ(CardAddress(0), Track[0].RingStart + kWritten - 4000);
}

TEST_F(KeysTest, BindInStereoBindsPairOfPairs) {
  SetupVoices(2, 6);
  CurVoice = 4;
  EXPECT_PRINTS(PressChar('b'), "Not enough active voices to bind delays.\n");

  CurVoice = 2;
  VoiceDelay[2] = 4000;
  VoiceDelay[3] = 4100;
  const std::string out = PressChar('b');
  EXPECT_EQ(out, Listings({0, 1, 2, 3}));
  EXPECT_EQ(VoiceDelay[0], 4000);
  EXPECT_EQ(VoiceDelay[1], 4100);
  EXPECT_EQ(VoiceDelay[4], 2756);
}

// ---------------------------------------------------------------------------
// Configuration files at the prompts.

const char kReadPrompt[] = "Enter the name of the configuration file to read: ";
const char kWritePrompt[] = "Enter the name of the configuration file to write: ";

TEST_F(KeysTest, WriteThenReadRestoresTheVoices) {
  SetupVoices(0, 3);
  CurVoice = 2;
  Unmute(1, -2500);
  fxRealizeVoiceAttribs(1);
  VoiceDelay[2] = 7000;
  Balance[0] = 4;
  const std::string name = Path("set.cfg");
  EXPECT_PRINTS(PressWithLine('C', name), kWritePrompt + ("Configuration file " + name + " written.\n"));
  EXPECT_STREQ(ConfigFileName, name.c_str());
  ASSERT_TRUE(std::filesystem::exists(name));

  SetupVoices(0, 1);
  CurVoice = 0;
  const std::string out = PressWithLine('c', name);
  EXPECT_EQ(VoicesUsed, 3);
  EXPECT_EQ(CurVoice, 0);
  EXPECT_EQ(Volume[1][1], -2500);
  EXPECT_EQ(VolumeIndex[1], 1);
  EXPECT_EQ(VoiceTrack[1], 1);
  EXPECT_EQ(VoiceDelay[2], 7000);
  EXPECT_EQ(Balance[0], 4);
  EXPECT_EQ(out, kReadPrompt + ("\nActive voices:\n" + Listings({0, 1, 2}) + "\nCurrent voice:\n" + Listing(0)));
  // Read voices wait, stopped and silent, for the loop to start them.
  for (int v = 0; v < 14; ++v) {
    EXPECT_EQ(VoiceOn[v], 0);
    EXPECT_FALSE(CardVoice(v).running());
  }
}

TEST_F(KeysTest, ReadInStereoListsThePair) {
  const std::string name = Path("pair.cfg");
  std::ofstream(name) << "V 0 N 1000 V 1 N 2000\n";
  SetupVoices(2, 0);
  EXPECT_PRINTS(PressWithLine('c', name),
                kReadPrompt + ("\nActive voices:\n" + Listings({0, 1}) + "\nCurrent voice:\n" + Listings({0, 1})));
  EXPECT_EQ(CurVoice, 0);
}

TEST_F(KeysTest, ReadingAFileWithoutVoicesLeavesNoCurrentVoice) {
  const std::string name = Path("empty.cfg");
  std::ofstream(name) << "";
  SetupVoices(0, 3);
  EXPECT_PRINTS(PressWithLine('c', name), kReadPrompt + std::string("\nNo active voices.\n"));
  EXPECT_EQ(VoicesUsed, 0);
  EXPECT_EQ(CurVoice, -1);
}

TEST_F(KeysTest, EmptyNameLineChangesNothing) {
  for (char key : {'c', 'C'}) {
    SetupVoices(0, 2);
    VoiceDelay[1] = 4444;
    std::strcpy(ConfigFileName, "old.cfg");
    const std::string prompt = key == 'c' ? kReadPrompt : kWritePrompt;
    EXPECT_PRINTS(PressWithLine(key, ""), prompt + "No file name specified.\n");
    // No line at all (the keyboard has nothing more to give) counts as empty.
    EXPECT_PRINTS(PressWithLine(key, "", false), prompt + "No file name specified.\n");
    EXPECT_STREQ(ConfigFileName, "old.cfg");
    EXPECT_EQ(VoiceDelay[1], 4444);
    EXPECT_EQ(VoicesUsed, 2);
  }
}

TEST_F(KeysTest, NameIsTheFirstWordAndBlanksKeepTheOldName) {
  SetupVoices(0, 1);
  const std::string name = Path("first.cfg");
  EXPECT_PRINTS(PressWithLine('C', "  " + name + "  second.cfg"),
                kWritePrompt + ("Configuration file " + name + " written.\n"));
  EXPECT_STREQ(ConfigFileName, name.c_str());
  EXPECT_FALSE(std::filesystem::exists(Path("second.cfg")));

  VoiceDelay[0] = 3333;
  EXPECT_PRINTS(PressWithLine('C', "   \t "), kWritePrompt + ("Configuration file " + name + " written.\n"));
  VoiceDelay[0] = 100;
  PressWithLine('c', "    ");
  EXPECT_EQ(VoiceDelay[0], 3333);
}

TEST_F(KeysTest, UnopenableFilesKeepTheVoices) {
  SetupVoices(0, 2);
  CurVoice = 1;
  VoiceDelay[1] = 4444;
  const std::string missing = Path("missing.cfg");
  EXPECT_PRINTS(PressWithLine('c', missing),
                kReadPrompt + ("Can't open configuration file " + missing + " for reading.\n"));
  // A directory opens for reading on this system, but holds no configuration: the reason comes first.
  EXPECT_PRINTS(PressWithLine('c', tmp_.string()),
                kReadPrompt + (tmp_.string() + " is a directory.\nCan't open configuration file " + tmp_.string() +
                               " for reading.\n"));
  const std::string nodir = Path("nodir/x.cfg");
  EXPECT_PRINTS(PressWithLine('C', nodir),
                kWritePrompt + ("Can't open configuration file " + nodir + " for writing.\n"));
  EXPECT_EQ(VoiceDelay[1], 4444);
  EXPECT_EQ(VoicesUsed, 2);
  EXPECT_EQ(CurVoice, 1);
}

// A write that fails (here: a full device) is reported instead of "written".
TEST_F(KeysTest, FailedWriteIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  SetupVoices(0, 3);
  const std::string out = PressWithLine('C', "/dev/full");
  EXPECT_EQ(out, kWritePrompt + std::string("Can't write configuration file /dev/full.\n"));
}

TEST_F(KeysTest, OverlongNameLineIsCutAt199Characters) {
  SetupVoices(0, 1);
  std::string line = tmp_.string() + "/";
  line += std::string(300 - line.size(), 'a');
  const std::string kept = line.substr(0, 199);
  EXPECT_PRINTS(PressWithLine('C', line), kWritePrompt + ("Configuration file " + kept + " written.\n"));
  EXPECT_STREQ(ConfigFileName, kept.c_str());
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(m_->keyboard().hasKey());
}

// ---------------------------------------------------------------------------
// Help, disk, LUT, quit, and keys that do nothing.

TEST_F(KeysTest, HelpKeysShowTheScreenOfTheMode) {
  for (char key : {'?', 'h', 'H'}) {
    const std::string delay = WithoutClearScreen(PressChar(key));
    EXPECT_EQ(Count(delay, "\n"), 24) << key;
    EXPECT_EQ(delay.rfind("EchoTaps - Version 1.0\n", 0), 0u);
    const std::string disk = WithoutClearScreen(Press({static_cast<std::uint8_t>(key)}, true));
    EXPECT_EQ(Count(disk, "\n"), 7) << key;
    EXPECT_EQ(disk.rfind("EchoTaps - Version 1.0\n", 0), 0u);
  }
}

TEST_F(KeysTest, DiskKeysSwitchDiskWriteInBothModes) {
  for (bool diskOnly : {false, true}) {
    DiskWriteOn = 0;
    EXPECT_PRINTS(Press({'d'}, diskOnly), "Disk write on.\n");
    EXPECT_EQ(DiskWriteOn, 1);
    EXPECT_PRINTS(Press({'D'}, diskOnly), "Disk write off.\n");
    EXPECT_EQ(DiskWriteOn, 0);
  }
}

TEST_F(KeysTest, NextLutWithTheBuiltInPairDoesNothing) {
  ASSERT_EQ(fxInitLUTs(""), 0);
  DlLUT[0] = LUTs[0];
  DlLUT[1] = LUTs[1];
  EXPECT_PRINTS(PressChar('l'), "");
  EXPECT_PRINTS(PressChar('L'), "");
  EXPECT_EQ(CurLUT, 0);
  EXPECT_EQ(DlLUT[0], LUTs[0]);
  EXPECT_EQ(DlLUT[1], LUTs[1]);
  fxFreeLUTs();
}

TEST_F(KeysTest, NextLutStepsThroughThePairsAndWraps) {
  const std::string name = Path("four.lut");
  std::ofstream(name) << "4 256 1\n";
  ASSERT_EQ(fxInitLUTs(name.c_str()), 0);
  DlLUT[0] = LUTs[0];
  DlLUT[1] = LUTs[1];
  EXPECT_PRINTS(PressChar('l'), "Now using LUT pair 1.\nPositive volume uses LUT 2.\nNegative volume uses LUT 3.\n");
  EXPECT_EQ(CurLUT, 2);
  EXPECT_EQ(DlLUT[0], LUTs[2]);
  EXPECT_EQ(DlLUT[1], LUTs[3]);
  EXPECT_EQ(PressChar('L').rfind("Now using LUT pair 0.\n", 0), 0u);
  EXPECT_EQ(CurLUT, 0);
  EXPECT_EQ(DlLUT[0], LUTs[0]);
  fxFreeLUTs();
}

TEST_F(KeysTest, QuitKeysRunTheQuitSequence) {
  for (bool diskOnly : {false, true}) {
    for (std::uint8_t key : {std::uint8_t{27}, std::uint8_t{'q'}, std::uint8_t{'Q'}}) {
      SetupVoices(0, diskOnly ? 0 : 2);
      Unmute(0);
      UpdateVoice(0);
      DiskWriteOn = 1;
      EXPECT_PRINTS(Press({key}, diskOnly), "Disk write off.\nQuit.\n");
      EXPECT_EQ(RecordFlag, 1);
      EXPECT_EQ(DiskWriteOn, 0);
      if (!diskOnly) {
        EXPECT_EQ(VolumeIndex[0], 0);
        EXPECT_FALSE(CardVoice(0).running());
      }
    }
  }
}

TEST_F(KeysTest, KeysWithoutCommandDoNothing) {
  SetupVoices(0, 2);
  const std::int32_t delay = VoiceDelay[0];
  for (int b : std::initializer_list<int>{'a', 'x', 'Z', '\r', 0x7F, 0x80, 0xFF}) {
    EXPECT_EQ(Press({static_cast<std::uint8_t>(b)}), "") << b;
  }
  // Extended keys without a command are read whole.
  for (std::uint8_t scan : {std::uint8_t{0x44}, std::uint8_t{0x47}, std::uint8_t{0x1B}, std::uint8_t{'q'}}) {
    EXPECT_EQ(Press({0, scan}), "") << int(scan);
    EXPECT_FALSE(m_->keyboard().hasKey());
  }
  EXPECT_EQ(VoiceDelay[0], delay);
  EXPECT_EQ(RecordFlag, 2);
}

TEST_F(KeysTest, DiskOnlyModeIgnoresEverythingElse) {
  SetupVoices(0, 0);
  for (int b : std::initializer_list<int>{' ', 'm', 'p', '+', '5', 'c', 'C', 'l', 'b', '<'}) {
    EXPECT_EQ(Press({static_cast<std::uint8_t>(b)}, true), "") << b;
  }
  EXPECT_FALSE(m_->keyboard().hasKey());
  // Page Down's scan code is 'Q', Up's is 'H', F10's is 'D': none of them acts here.
  for (std::uint8_t scan : {std::uint8_t{0x51}, std::uint8_t{0x48}, std::uint8_t{0x44}, std::uint8_t{0x49}}) {
    EXPECT_EQ(Press({0, scan}, true), "") << int(scan);
    EXPECT_FALSE(m_->keyboard().hasKey());
  }
  EXPECT_EQ(RecordFlag, 2);
  EXPECT_EQ(DiskWriteOn, 0);
}

}  // namespace
