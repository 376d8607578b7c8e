// The voice table's defaults, its one-line listing and the card's rate
// arithmetic: nothing here touches the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voices_rig.h"

namespace voices_test {
namespace {

class VoiceTable : public testing::Test {
 protected:
  void SetUp() override {
    ResetVoiceTable();
    ResetEngine(0);
  }
};

struct StartedCase {
  const char* name;
  std::int16_t stereo, used;
  std::vector<int> waiting;  // voices not yet started; every other one is
  bool started;
};

// The foreground loop skips its pass over the voices on this answer, so it
// must be false whenever that pass could still start a voice.
TEST_F(VoiceTable, VoicesStartedCoversEveryVoiceThePassWouldStart) {
  const StartedCase cases[] = {
      {"mono all playing", 0, 3, {}, true},
      {"mono last one waiting", 0, 3, {2}, false},
      {"mono a voice beyond those in use waiting", 0, 3, {3}, true},
      {"mono none in use", 0, 0, {0}, true},
      {"mono all fourteen", 0, 14, {}, true},
      {"mono the fourteenth waiting", 0, 14, {13}, false},
      {"stereo pair's second voice waiting", 2, 4, {3}, false},
      {"stereo odd count: the voice past the count is not in use", 2, 3, {3}, true},
      {"stereo odd count all playing", 2, 3, {}, true},
      {"stereo beyond the pairs in use", 2, 4, {4, 5}, true},
      {"stereo all fourteen", 2, 14, {}, true},
      {"a count past the table", 0, 20, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StereoMode = c.stereo;
    VoicesUsed = c.used;
    for (auto& on : VoiceOn) on = 1;
    for (int v : c.waiting) VoiceOn[v] = 0;
    EXPECT_EQ(fxVoicesStarted(), c.started);
  }
}

struct ShowCase {
  const char* name;
  int voice;
  std::int16_t pan, index, preset0, preset1;
  std::int32_t delay, minSafe;
  const char* expected;
};

TEST_F(VoiceTable, ListingFormat) {
  const ShowCase cases[] = {
      {"unmuted default", 0, 15, 1, 0, 3600, 2756, 32, "Voice  0: Pan = 15  Volume [1] = +3600  Delay = 2756    \n"},
      {"fresh voice, muted", 3, 15, 0, 0, 3600, 2756, 32, "Voice  3: Pan = 15  Volume [0] = +0     Delay = 2756    \n"},
      {"negative, wide", 13, 0, 1, 0, -4095, 123456, 32, "Voice 13: Pan =  0  Volume [1] = -4095  Delay = 123456  \n"},
      {"delay at MinSafeDelay", 1, 7, 1, 0, 10, 100, 100, "Voice  1: Pan =  7  Volume [1] = +10    Delay = 100     \n"},
      {"one below MinSafeDelay", 1, 7, 1, 0, 10, 99, 100, "Voice  1: Pan =  7  Volume [1] = +10    Delay = 99       *\n"},
      {"negative delay: unsigned, starred", 2, 15, 1, 0, 1, -1, 32,
       "Voice  2: Pan = 15  Volume [1] = +1     Delay = 4294967295   *\n"},
      {"stored pan out of range", 4, 99, 0, -7, 1, 2756, 32, "Voice  4: Pan = 99  Volume [0] = -7     Delay = 2756    \n"},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Balance[c.voice] = c.pan;
    VolumeIndex[c.voice] = c.index;
    Volume[c.voice][0] = c.preset0;
    Volume[c.voice][1] = c.preset1;
    VoiceDelay[c.voice] = c.delay;
    MinSafeDelay = c.minSafe;
    BeginCapture();
    fxShowVoiceAttribs(c.voice);
    EXPECT_EQ(EndCapture(), c.expected);
  }
}

TEST_F(VoiceTable, NoCurrentVoiceListsNothingElse) {
  for (int v : {-1, -2, -32768}) {
    BeginCapture();
    fxShowVoiceAttribs(v);
    EXPECT_EQ(EndCapture(), "No active voices.\n") << v;
  }
}

TEST_F(VoiceTable, StoredSelectorBeyondOneNeverReadsPastThePresets) {
  Volume[5][0] = 11;
  Volume[5][1] = 22;
  Volume[6][0] = 33;  // what Volume[5][2] would read
  VolumeIndex[5] = 2;
  VoiceDelay[5] = 100;
  BeginCapture();
  fxShowVoiceAttribs(5);
  EXPECT_EQ(EndCapture(), "Voice  5: Pan =  0  Volume [2] = +11    Delay = 100     \n");
}

struct DefaultsCase {
  std::int16_t stereo;
  std::uint32_t frequency;
  std::int32_t delay;
};

TEST_F(VoiceTable, Defaults) {
  const DefaultsCase cases[] = {{0, 11025, 2756}, {0, 22050, 5512}, {0, 44100, 11025},
                                {2, 11025, 2756}, {2, 8018, 2004}};
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "stereo " << c.stereo << " at " << c.frequency);
    StereoMode = c.stereo;
    for (int v = 0; v < 14; ++v) {
      // Everything the defaults cover starts wrong; VoiceMode must be left alone.
      VoiceDelay[v] = -5;
      Volume[v][0] = Volume[v][1] = -99;
      VolumeIndex[v] = 1;
      Balance[v] = 7;
      VoiceTrack[v] = 3;
      VoiceFreq[v] = 1;
      VoiceOn[v] = 1;
      VoiceMode[v] = 0x48;
      fxInitVoiceAttribs(v, c.frequency);
      SCOPED_TRACE(testing::Message() << "voice " << v);
      EXPECT_EQ(VoiceFreq[v], c.frequency);
      EXPECT_EQ(VoiceOn[v], 0);
      EXPECT_EQ(VoiceTrack[v], c.stereo ? (v & 1) : 0);
      EXPECT_EQ(Volume[v][0], 0);
      EXPECT_EQ(Volume[v][1], 3600);
      EXPECT_EQ(VolumeIndex[v], 0);
      EXPECT_EQ(VoiceDelay[v], c.delay);
      EXPECT_EQ(Balance[v], (c.stereo && v % 2 == 0) ? 0 : 15);
      EXPECT_EQ(VoiceMode[v], 0x48);
    }
  }
}

TEST_F(VoiceTable, OutOfRangeVoiceNumbersTouchNothing) {
  VoiceDelay[13] = 1;
  Volume[0][0] = 1;
  fxInitVoiceAttribs(14, 11025);
  fxInitVoiceAttribs(-1, 11025);
  EXPECT_EQ(VoiceDelay[13], 1);
  EXPECT_EQ(Volume[0][0], 1);
}

struct RateCase {
  std::uint32_t requested;
  std::uint32_t actual;
  std::uint32_t sampleTime;
};

TEST(SampleRate, ActualRateAndSamplePeriod) {
  const RateCase cases[] = {
      {11025, 11025, 91}, {8000, 8018, 125}, {16000, 16247, 62}, {44100, 44100, 23}, {2402, 2402, 417},
      {22050, 22050, 46},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(fxGetActualSampleFrequency(c.requested), c.actual);
    EXPECT_EQ(fxGetActualSampleTime(0, c.requested), c.sampleTime);
    // The plan passes the actual rate on: it must give the same register.
    EXPECT_EQ(fxGetActualSampleFrequency(c.actual), c.actual);
    EXPECT_EQ(fxGetActualSampleTime(0, c.actual), c.sampleTime);
  }
}

TEST(SampleRate, LongerStretchesAndTheRegistersEightBits) {
  // 101 periods at r = 54: 56 x 160000 x 101 / 98784, truncated, plus one.
  EXPECT_EQ(fxGetActualSampleTime(100, 11025), 9161u);
  // Above 308700 Hz the register goes below 0 and keeps its low 8 bits.
  EXPECT_EQ(fxGetActualSampleFrequency(400000), 9878400u / (16u * 255u + 32u));
  EXPECT_EQ(fxGetActualSampleFrequency(700000), 9878400u / (16u * 254u + 32u));
  // A rate of 0 has no register value; it must not divide by zero.
  EXPECT_EQ(fxGetActualSampleFrequency(0), 2402u);
  EXPECT_EQ(fxGetActualSampleTime(0, 0), 417u);
}

}  // namespace
}  // namespace voices_test
