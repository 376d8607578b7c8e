// Voices: what a primed voice plays, at what rate, how loud, where, and how it loops.
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

constexpr std::uint32_t kRing = 0x1000;

class Gf1VoiceTest : public Gf1Fixture {
 protected:
  void SetUp() override {
    build();
    open();
  }
  // Output frame k (0-based) mixed and handed to the jack.
  void play(int frames) {
    card->runUntil(OutFrameTime(frames));
    card->flushOutput();
    ASSERT_EQ(jack.frames(), static_cast<std::size_t>(frames));
  }
  void fill(std::uint32_t at, int n, const std::function<int(int)>& value) {
    for (int i = 0; i < n; ++i) poke(at + i, static_cast<std::uint8_t>(value(i)));
  }
};

int RingValue(int i) { return (i * 37) % 200 - 100; }

struct RateCase {
  std::uint16_t frequency;
  const char* name;
};

class Gf1VoiceRateTest : public Gf1VoiceTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Gf1VoiceRateTest, PlaysInterpolatedSamplesAtItsRate) {
  fill(kRing, 256, RingValue);
  VoiceSetup s;
  s.begin = kRing;
  s.loopStart = kRing;
  s.loopEnd = kRing + 255;
  s.frequency = GetParam().frequency;
  startVoice(0, s);
  const int frames = 100;
  play(frames);
  const double g = Gain(4095) * 256.0;
  const std::int64_t step = GetParam().frequency / 2;
  for (int k = 0; k < frames; ++k) {
    const std::int64_t pos = k * step;  // from the ring's start, in 1/512 samples
    const int i = static_cast<int>(pos >> 9), f = static_cast<int>(pos & 511);
    const double a = RingValue(i), b = RingValue(i + 1);
    const double expected = (a + (b - a) * f / 512.0) * g;
    ASSERT_NEAR(jack.left(k), expected, 1.0) << "frame " << k;
    ASSERT_EQ(jack.right(k), 0) << "frame " << k;  // pan 0 is full left
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Gf1VoiceRateTest,
                         ::testing::Values(RateCase{1024, "one_sample_per_frame"}, RateCase{512, "half"},
                                           RateCase{1536, "one_and_a_half"}, RateCase{2048, "double"},
                                           RateCase{342, "fractional"}, RateCase{256, "quarter"},
                                           RateCase{640, "five_eighths"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A constant full-scale sample, so that the output is the gain itself.
class Gf1VoiceLevelTest : public Gf1VoiceTest {
 protected:
  void startConstant(int level, int pan, int value = 127) {
    fill(kRing, 64, [&](int) { return value; });
    VoiceSetup s;
    s.begin = kRing;
    s.loopStart = kRing;
    s.loopEnd = kRing + 32;
    s.level = level;
    s.pan = pan;
    startVoice(0, s);
    play(20);
  }
};

struct LevelCase {
  int level;
  double nominalDb;  // what the level is meant to give, roughly
};

class Gf1VolumeTest : public Gf1VoiceLevelTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Gf1VolumeTest, VolumeFollowsTheLogLawWithinATenthOfADecibel) {
  startConstant(GetParam().level, 0);
  const double measured = Db(jack.left(10) / (127.0 * 256.0));
  EXPECT_NEAR(measured, Db(Gain(GetParam().level)), 0.1);
  EXPECT_NEAR(measured, GetParam().nominalDb, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Levels, Gf1VolumeTest,
                         ::testing::Values(LevelCase{4095, 0.0}, LevelCase{3840, -6.0}, LevelCase{3600, -11.5},
                                           LevelCase{3000, -25.4}, LevelCase{2560, -36.1}));

TEST_F(Gf1VoiceLevelTest, LevelZeroIsSilence) {
  startConstant(0, 7);
  for (std::size_t k = 0; k < jack.frames(); ++k) {
    ASSERT_EQ(jack.left(k), 0);
    ASSERT_EQ(jack.right(k), 0);
  }
}

// A written level is heard from the frame the write lands in, with no ramp,
// however the mixer's blocks fall: in one stretch, or frame by frame.
struct LevelStepCase {
  int from, to;
  const char* name;
};

class Gf1LevelStepTest : public Gf1VoiceLevelTest, public ::testing::WithParamInterface<LevelStepCase> {};

TEST_P(Gf1LevelStepTest, TheNewLevelIsHeardFromTheFrameOfTheWrite) {
  const LevelStepCase& c = GetParam();
  std::vector<int> heard[2];
  for (int byFrame = 0; byFrame < 2; ++byFrame) {
    SCOPED_TRACE(byFrame ? "frame by frame" : "one stretch");
    build();
    open();
    fill(kRing, 64, [](int) { return 127; });
    VoiceSetup s;
    s.begin = kRing;
    s.loopStart = kRing;
    s.loopEnd = kRing + 32;
    s.level = c.from;
    startVoice(0, s);
    if (byFrame)
      for (int k = 1; k <= 100; ++k) card->runUntil(OutFrameTime(k));
    else
      card->runUntil(OutFrameTime(100));
    selectVoice(0);
    reg16(0x09, static_cast<std::uint16_t>(c.to << 4));  // lands at frame 100
    card->runUntil(OutFrameTime(300));
    card->flushOutput();
    ASSERT_EQ(jack.frames(), 300u);
    const double before = 127 * 256.0 * Gain(c.from), after = 127 * 256.0 * Gain(c.to);
    for (int k = 0; k < 100; ++k) ASSERT_NEAR(jack.left(k), before, 1.0) << "frame " << k;
    for (int k = 100; k < 300; ++k) ASSERT_NEAR(jack.left(k), after, 1.0) << "frame " << k;
    for (int k = 0; k < 300; ++k) heard[byFrame].push_back(jack.left(k));
  }
  EXPECT_EQ(heard[0], heard[1]);
}

INSTANTIATE_TEST_SUITE_P(Steps, Gf1LevelStepTest,
                         ::testing::Values(LevelStepCase{4095, 0, "mute"}, LevelStepCase{0, 4095, "unmute"},
                                           LevelStepCase{3600, 3610, "volume_up"},
                                           LevelStepCase{3600, 3500, "volume_down"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped voice's address stands still, but the card goes on summing it: the
// sample there at the volume register's level and pan, following that register
// and those DRAM bytes at once, wherever the mixer's blocks begin and end.
TEST_F(Gf1VoiceLevelTest, AStoppedVoiceHoldsTheSampleAtItsAddressAtItsLevel) {
  std::vector<int> heard[2];
  for (int byFrame = 0; byFrame < 2; ++byFrame) {
    SCOPED_TRACE(byFrame ? "frame by frame" : "one stretch");
    build();
    open();
    fill(kRing, 64, [](int i) { return 10 + i; });
    VoiceSetup s;
    s.begin = kRing;
    s.loopStart = kRing;
    s.loopEnd = kRing + 60;
    s.level = 4095;
    s.pan = 0;
    startVoice(0, s);  // one sample a frame
    int at = 0;
    const auto runTo = [&](int k) {
      if (byFrame)
        for (; at < k; ++at) card->runUntil(OutFrameTime(at + 1));
      card->runUntil(OutFrameTime(k));
    };
    runTo(5);
    selectVoice(0);
    reg8(0x00, 0x03);  // stopped at frame 5: the address holds sample 5
    runTo(50);
    poke(kRing + 5, 100);  // a write under the stopped voice is heard at once
    runTo(80);
    selectVoice(0);
    reg16(0x09, 3600 << 4);
    runTo(120);
    selectVoice(0);
    reg16(0x09, 0);  // level 0: silence, the address still held
    runTo(150);
    card->flushOutput();
    ASSERT_EQ(jack.frames(), 150u);
    const double full = 256.0 * Gain(4095), part = 256.0 * Gain(3600);
    for (int k = 0; k < 5; ++k) ASSERT_NEAR(jack.left(k), (10 + k) * full, 1.0) << "frame " << k;
    for (int k = 5; k < 50; ++k) ASSERT_NEAR(jack.left(k), 15 * full, 1.0) << "frame " << k;
    for (int k = 50; k < 80; ++k) ASSERT_NEAR(jack.left(k), 100 * full, 1.0) << "frame " << k;
    for (int k = 80; k < 120; ++k) ASSERT_NEAR(jack.left(k), 100 * part, 1.0) << "frame " << k;
    for (int k = 120; k < 150; ++k) ASSERT_EQ(jack.left(k), 0) << "frame " << k;
    for (int k = 0; k < 150; ++k) ASSERT_EQ(jack.right(k), 0) << "pan 0 is full left; frame " << k;
    for (int k = 0; k < 150; ++k) heard[byFrame].push_back(jack.left(k));
  }
  EXPECT_EQ(heard[0], heard[1]);
}

// A voice that does not loop stops at its end by itself, and holds the sample
// where it stopped from the next frame on, however the mixer's blocks fall
// (found by the card fuzzer, lazy against eager: the rest of a block was silent).
TEST_F(Gf1VoiceLevelTest, AVoiceThatStopsAtItsEndHoldsWhereItStopped) {
  std::vector<int> heard[2];
  for (int byFrame = 0; byFrame < 2; ++byFrame) {
    SCOPED_TRACE(byFrame ? "frame by frame" : "one stretch");
    build();
    open();
    fill(kRing, 64, [](int i) { return 10 + i; });
    VoiceSetup s;
    s.begin = kRing;
    s.loopStart = kRing;
    s.loopEnd = kRing + 20;
    s.control = 0x00;  // no loop
    startVoice(0, s);
    if (byFrame)
      for (int k = 1; k <= 100; ++k) card->runUntil(OutFrameTime(k));
    else
      card->runUntil(OutFrameTime(100));
    card->flushOutput();
    ASSERT_EQ(jack.frames(), 100u);
    EXPECT_FALSE(card->voice(0).running());
    const double full = 256.0 * Gain(4095);
    for (int k = 0; k < 20; ++k) ASSERT_NEAR(jack.left(k), (10 + k) * full, 1.0) << "frame " << k;
    const int held = jack.left(99);
    EXPECT_NE(held, 0) << "the stopped voice is still heard";
    for (int k = 22; k < 100; ++k) ASSERT_EQ(jack.left(k), held) << "frame " << k;
    for (int k = 0; k < 100; ++k) heard[byFrame].push_back(jack.left(k));
  }
  EXPECT_EQ(heard[0], heard[1]);
}

class Gf1PanTest : public Gf1VoiceLevelTest, public ::testing::WithParamInterface<int> {};

TEST_P(Gf1PanTest, EqualPowerPanWithinATenthOfADecibel) {
  const int p = GetParam();
  startConstant(4095, p);
  const double full = 127.0 * 256.0 * Gain(4095);
  const double wantL = std::sqrt((15.0 - p) / 15.0), wantR = std::sqrt(p / 15.0);
  const double l = jack.left(10), r = jack.right(10);
  if (wantL == 0.0)
    EXPECT_EQ(l, 0.0);
  else
    EXPECT_NEAR(Db(l / full), Db(wantL), 0.1);
  if (wantR == 0.0)
    EXPECT_EQ(r, 0.0);
  else
    EXPECT_NEAR(Db(r / full), Db(wantR), 0.1);
}

INSTANTIATE_TEST_SUITE_P(AllPans, Gf1PanTest, ::testing::Range(0, 16));

// The engine's ring: 32 bytes with the mirror byte in front, looped from the
// mirror byte to the ring's last byte.
class Gf1LoopTest : public Gf1VoiceTest {
 protected:
  static constexpr int kSize = 32;
  void SetUp() override {
    Gf1VoiceTest::SetUp();
    fill(kRing, kSize, [](int i) { return i + 1; });
    poke(kRing - 1, kSize);  // mirror of the last byte
  }
  int value(int k) const { return static_cast<int>(std::lround(jack.left(k) / (256.0 * Gain(4095)))); }
};

TEST_F(Gf1LoopTest, LoopsWithThePeriodOfTheRingInBothDirections) {
  struct Case {
    const char* name;
    std::uint8_t control;
    std::uint32_t begin;
    std::function<int(int)> expect;  // sample value heard at output frame k
  };
  const Case cases[] = {
      {"forward", 0x08, kRing, [](int k) { return k % kSize + 1; }},
      {"backward", 0x48, kRing + 20, [](int k) { return ((20 - k) % kSize + kSize) % kSize + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jack.samples.clear();
    VoiceSetup s;
    s.begin = c.begin;
    s.loopStart = kRing - 1;
    s.loopEnd = kRing + kSize - 1;
    s.control = c.control;
    startVoice(0, s);
    const std::size_t first = jack.frames();
    card->runUntil(card->now() + OutFrameTime(100));
    card->flushOutput();
    ASSERT_EQ(jack.frames() - first, 100u);
    for (int k = 0; k < 100; ++k) ASSERT_EQ(value(static_cast<int>(first) + k), c.expect(k)) << "frame " << k;
    selectVoice(0);
    reg8(0x00, 0x03);
  }
}

TEST_F(Gf1LoopTest, PositionReadsBackLiveWhileTheMixerLags) {
  VoiceSetup s;
  s.begin = kRing;
  s.loopStart = kRing - 1;
  s.loopEnd = kRing + kSize - 1;
  startVoice(0, s);
  // Between output frames 100 and 101, in slices the mixer may lag behind.
  for (CardTime t = kPollSlice; t < OutFrameTime(100); t += kPollSlice) card->runUntil(t);
  card->runUntil(OutFrameTime(100) + 10);
  // After 100 frames: the mirror byte plus (101 mod 32) samples.
  const std::uint32_t want = (kRing - 1 + (101 % kSize)) << 9;
  EXPECT_EQ(position(0), want);
}

TEST_F(Gf1LoopTest, WithoutTheLoopBitTheVoiceStopsAtTheEndAndHoldsThere) {
  struct Case {
    const char* name;
    std::uint8_t control;
    std::uint32_t begin;
    int first;  // first sample heard; then one per frame, up or down
    int heard;
  };
  const Case cases[] = {{"forward", 0x00, kRing, 1, 10}, {"backward", 0x40, kRing + 10, 11, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jack.samples.clear();
    VoiceSetup s;
    s.begin = c.begin;
    s.loopStart = kRing;
    s.loopEnd = kRing + 10;
    s.control = c.control;
    startVoice(0, s);
    const std::size_t first = jack.frames();
    card->runUntil(card->now() + OutFrameTime(30));
    card->flushOutput();
    const int dir = (c.control & 0x40) ? -1 : 1;
    for (int k = 0; k < 30; ++k) {
      // Stopped, it holds the sample where it stopped, at the loop's boundary.
      const int want = c.first + dir * (k < c.heard ? k : c.heard);
      ASSERT_EQ(value(static_cast<int>(first) + k), want) << "frame " << k;
    }
    selectVoice(0);
    EXPECT_EQ(read8(0x80) & 0x01, 0x01);
  }
}

TEST_F(Gf1VoiceTest, SixteenBitVoicePlaysWordsFromTheConvertedAddress) {
  // Words at byte address 0x44000 (bank 1); the registers hold the converted address.
  const std::int16_t words[] = {0x1000, 0x2000, -0x3000, 0x0400, 0x7000, -0x8000, 0x0001, 0x1234};
  const std::uint32_t bytes = 0x44000;
  for (int i = 0; i < 8; ++i) {
    const auto w = static_cast<std::uint16_t>(words[i]);
    poke(bytes + 2 * i, static_cast<std::uint8_t>(w & 0xFF));
    poke(bytes + 2 * i + 1, static_cast<std::uint8_t>(w >> 8));
  }
  const std::uint32_t converted = (bytes & 0xC0000) | ((bytes >> 1) & 0x1FFFF);
  VoiceSetup s;
  s.begin = converted;
  s.loopStart = converted;
  s.loopEnd = converted + 8;
  s.control = 0x0C;
  startVoice(0, s);
  play(16);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(jack.left(k), words[k % 8] * Gain(4095), 1.0) << "frame " << k;
}

TEST_F(Gf1VoiceTest, OnlyActiveVoicesAreMixed) {
  fill(kRing, 64, [](int) { return 100; });
  VoiceSetup s;
  s.begin = kRing;
  s.loopStart = kRing;
  s.loopEnd = kRing + 32;
  startVoice(20, s);  // beyond the 14 active voices
  play(10);
  EXPECT_EQ(jack.left(5), 0);
  reg8(0x0E, 0xC0 | 20);  // 21 active voices
  card->runUntil(card->now() + OutFrameTime(10, 21));
  card->flushOutput();
  EXPECT_NEAR(jack.left(jack.frames() - 1), 100 * 256 * Gain(4095), 1.0);
}

// What lets a DRAM transfer skip a voice (its whole loop elsewhere): a voice
// started inside a loop at least a step long never plays a position outside
// the loop widened by one step: forwards, backwards, bouncing, a loop of
// exactly one step, or not looping at all. (A shorter loop can throw a
// bouncing voice out: it is never skipped.)
TEST_F(Gf1VoiceTest, AVoiceInsideItsLoopStaysWithinItGiveOrTakeAStep) {
  struct Case {
    std::uint32_t begin, start, end;  // in samples
    std::uint16_t fraction;
    std::uint8_t control;
    std::uint16_t frequency;
  };
  const Case cases[] = {
      {0x1000, 0x1000, 0x1100, 0, 0x08, 1024},      {0x1080, 0x1000, 0x1100, 0x1FF, 0x48, 3000},
      {0x1010, 0x1000, 0x1020, 0, 0x18, 2048},      {0x1001, 0x1000, 0x1004, 0x100, 0x18, 4096},
      {0x1001, 0x1000, 0x1004, 0x1FF, 0x58, 4096},  {0x1020, 0x1000, 0x1040, 0, 0x18, 0xFFFE},
      {0x1050, 0x1000, 0x1100, 0, 0x00, 2000},      {0x1050, 0x1000, 0x1100, 0, 0x40, 2000},
      {0x1003, 0x1000, 0x1040, 0x80, 0x48, 0xFFFE}, {0x1000, 0x1000, 0x1002, 0, 0x18, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.begin << " in " << c.start << ".." << c.end << ", control "
                                      << int(c.control) << ", frequency " << c.frequency);
    build();
    open();
    selectVoice(0);
    reg8(0x00, 0x03);
    writeAddress(0x02, 0x03, c.start);
    writeAddress(0x04, 0x05, c.end);
    writeAddress(0x0A, 0x0B, c.begin, c.fraction);
    reg16(0x01, c.frequency);
    reg16(0x09, 0xF000);
    reg8(0x00, c.control);
    const std::int64_t step = c.frequency >> 1;
    const std::int64_t lo = (std::int64_t{c.start} << 9) - step, hi = (std::int64_t{c.end} << 9) + step;
    for (int k = 1; k <= 600; ++k) {
      card->runUntil(OutFrameTime(k));
      const std::int64_t p = position(0);  // mixes up to now: the next frame's position
      ASSERT_GE(p, lo) << "frame " << k;
      ASSERT_LE(p, hi) << "frame " << k;
    }
  }
}

}  // namespace
}  // namespace gf1test
