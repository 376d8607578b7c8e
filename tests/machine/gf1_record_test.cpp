// Sampling: the ADC clock, the bytes it makes, and record DMA into PC memory.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

constexpr std::uint32_t kBuffer = 0x31000;
constexpr CardTime kPeriod = 56 * kMasterClock;  // r = 54: 11025 Hz

// Known values in steps of 1/128, so that every byte is exact; mono is their exact mean.
int LeftValue(std::int64_t f) { return 2 * static_cast<int>(f % 40) - 40; }
int RightValue(std::int64_t f) { return 20 - 2 * static_cast<int>(f % 20); }

Inputs KnownLine() {
  Inputs in;
  in.lineAdc = std::make_unique<ScriptedStream>(
      [](std::int64_t f, int ch) { return (ch == 0 ? LeftValue(f) : RightValue(f)) / 128.0f; });
  in.micAdc = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.0f; });
  return in;
}

class Gf1RecordTest : public Gf1Fixture {
 protected:
  void startRecord(int channel, std::uint32_t cycles, std::uint8_t control) {
    programDma(channel, kDmaToMemory, kBuffer, cycles);
    reg8(0x49, static_cast<std::uint8_t>(control | (channel >= 4 ? 0x04 : 0)));
  }
};

struct LayoutCase {
  const char* name;
  int channel;
  bool stereo, invert;
  std::uint32_t cycles;
  int tcFrame;  // ADC frame (1-based) whose byte completes the last cycle
};

class Gf1RecordLayoutTest : public Gf1RecordTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Gf1RecordLayoutTest, SamplesLandInPcMemoryAndEndWithOneTerminalCount) {
  const LayoutCase c = GetParam();
  build({}, KnownLine());
  open(1, c.channel, 0x00);
  startRecord(c.channel, c.cycles,
              static_cast<std::uint8_t>(0x21 | (c.stereo ? 0x02 : 0) | (c.invert ? 0x80 : 0)));
  const CardTime tc = c.tcFrame * kPeriod;
  ASSERT_EQ(card->nextEventTime(), tc);
  card->runUntil(tc - 1);
  EXPECT_EQ(read8(0x49) & 0x40, 0);
  EXPECT_FALSE(takeIrq11());
  card->runUntil(tc);
  EXPECT_EQ(in(0x006) & 0x80, 0x80);
  EXPECT_TRUE(takeIrq11());
  EXPECT_EQ(read8(0x49) & 0x40, 0x40);
  EXPECT_EQ(read8(0x49) & 0x40, 0);
  EXPECT_EQ(in(0x006) & 0x80, 0);

  std::vector<int> want;
  for (int f = 0; f < c.tcFrame; ++f) {
    if (c.stereo) {
      want.push_back(LeftValue(f));
      want.push_back(RightValue(f));
    } else {
      want.push_back((LeftValue(f) + RightValue(f)) / 2);
    }
  }
  const std::uint8_t invert = c.invert ? 0x80 : 0x00;
  ASSERT_EQ(want.size(), c.cycles * (c.channel >= 4 ? 2 : 1));
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(mem.at(kBuffer + static_cast<std::uint32_t>(i)), static_cast<std::uint8_t>(want[i]) ^ invert)
        << "byte " << i;
  // The channel masked itself at terminal count: nothing more arrives.
  card->runUntil(tc + 50 * kPeriod);
  EXPECT_EQ(mem.at(kBuffer + static_cast<std::uint32_t>(want.size())), 0);
  EXPECT_EQ(card->nextEventTime(), kNever);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Gf1RecordLayoutTest,
    ::testing::Values(LayoutCase{"mono_8bit_inverted", 1, false, true, 100, 100},
                      LayoutCase{"mono_8bit_signed", 3, false, false, 37, 37},
                      LayoutCase{"stereo_8bit", 3, true, true, 100, 50},
                      LayoutCase{"mono_16bit", 5, false, true, 50, 100},
                      LayoutCase{"stereo_16bit", 6, true, false, 50, 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gf1RecordTest, SilenceRecordsAsTheMidpointWhenInverted) {
  build();  // nothing plugged in
  open(1, 3, 0x00);
  std::fill_n(mem.data() + kBuffer, 64, 0x55);
  startRecord(3, 64, 0xA1);
  runToNextEvent();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(mem.at(kBuffer + i), 0x80) << i;
}

TEST_F(Gf1RecordTest, EnabledInputsAreSummedAndClipped) {
  struct Case {
    const char* name;
    float line, mic;
    std::uint8_t mix;
    int want;
  };
  const Case cases[] = {
      {"line", 0.25f, -0.5f, 0x00, 32},     {"mic", 0.25f, -0.5f, 0x05, -64},
      {"both", 0.25f, -0.5f, 0x04, -32},    {"neither", 0.25f, -0.5f, 0x01, 0},
      {"clip_high", 0.75f, 0.75f, 0x04, 127}, {"clip_low", -1.5f, 0.0f, 0x00, -128},
      // Rounding: half away from zero, on either side.
      {"half_up", 0.5f / 128, 0.0f, 0x00, 1},   {"half_down", -0.5f / 128, 0.0f, 0x00, -1},
      {"two_and_a_half", -2.5f / 128, 0.0f, 0x00, -3}, {"just_below_half", 0.49999997f / 128, 0.0f, 0x00, 0},
      {"just_above_minus_half", -0.49999997f / 128, 0.0f, 0x00, 0}, {"minus_zero", -0.0f, 0.0f, 0x00, 0},
      {"nan", NAN, 0.0f, 0x00, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.lineAdc = std::make_unique<ScriptedStream>([v = c.line](std::int64_t, int) { return v; });
    in.micAdc = std::make_unique<ScriptedStream>([v = c.mic](std::int64_t, int) { return v; });
    build({}, std::move(in));
    open(1, 3, c.mix);
    startRecord(3, 10, 0x21);
    runToNextEvent();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(mem.at(kBuffer + i), static_cast<std::uint8_t>(c.want)) << i;
  }
}

TEST_F(Gf1RecordTest, MaskedChannelLosesBytesButTheAdcGoesOn) {
  build({}, KnownLine());
  open(1, 3, 0x00);
  startRecord(3, 100, 0x21);
  maskDma(3, true);
  EXPECT_EQ(card->nextEventTime(), kNever);
  card->runUntil(20 * kPeriod);
  EXPECT_EQ(lineAdc->pulled, 20);
  EXPECT_EQ(micAdc->pulled, 20);
  EXPECT_EQ(mem.at(kBuffer), 0);
  maskDma(3, false);
  EXPECT_EQ(card->nextEventTime(), 120 * kPeriod);
  card->runUntil(30 * kPeriod);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(static_cast<std::int8_t>(mem.at(kBuffer + i)), (LeftValue(20 + i) + RightValue(20 + i)) / 2) << i;
}

TEST_F(Gf1RecordTest, RetargetedChannelMovesTheTerminalCount) {
  build({}, KnownLine());
  open(1, 3, 0x00);
  startRecord(3, 100, 0x21);
  card->runUntil(30 * kPeriod + 5);
  // The engine's switch: masked, new count and address, unmasked.
  programDma(3, kDmaToMemory, kBuffer + 0x1000, 200);
  EXPECT_EQ(card->nextEventTime(), 230 * kPeriod);
  runToNextEvent();
  EXPECT_TRUE(takeIrq11());
  EXPECT_EQ(static_cast<std::int8_t>(mem.at(kBuffer + 0x1000)), (LeftValue(30) + RightValue(30)) / 2);
}

TEST_F(Gf1RecordTest, AdcRunsAtTheSamplingRateWhetherOrNotItRecords) {
  build({}, KnownLine());
  open();
  EXPECT_DOUBLE_EQ(lineAdc->rates.back(), 11025.0);
  card->runUntil(100 * kPeriod);
  EXPECT_EQ(lineAdc->pulled, 100);
  reg8(0x48, 75);  // 8018 Hz
  EXPECT_DOUBLE_EQ(lineAdc->rates.back(), 617400.0 / 77);
  EXPECT_DOUBLE_EQ(micAdc->rates.back(), 617400.0 / 77);
  EXPECT_EQ(read8(0x48), 75);
  // The frame already due keeps its time; the new period runs from it.
  card->runUntil(101 * kPeriod + 50 * 77 * kMasterClock);
  EXPECT_EQ(lineAdc->pulled, 151);
  EXPECT_EQ(micAdc->pulled, 151);
}

TEST_F(Gf1RecordTest, TerminalCountWithoutItsInterruptBitRaisesNothing) {
  build({}, KnownLine());
  open(1, 3, 0x00);
  startRecord(3, 10, 0x01);
  runToNextEvent();
  EXPECT_FALSE(takeIrq11());
  EXPECT_EQ(read8(0x49) & 0x40, 0x40);
}

}  // namespace
}  // namespace gf1test

namespace gf1test {
namespace {

// Noisy inputs, line and mic together, in mono and stereo: every byte is the
// sum clipped and rounded half away from zero, whatever its place in a block.
TEST_F(Gf1Fixture, AdcBytesRoundHalfAwayFromZeroForAnyLevel) {
  const auto noise = [](std::int64_t f, int ch, std::uint32_t salt) {
    std::uint32_t x = static_cast<std::uint32_t>(f) * 2654435761u + static_cast<std::uint32_t>(ch) * 40503u + salt;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // Mostly in range, some beyond full scale; every so often exactly on a half step.
    if (x % 7 == 0) return (static_cast<int>(x % 300) - 150 + 0.5f) / 128.0f;
    return (static_cast<float>(x % 100000) / 100000.0f - 0.5f) * 2.6f;
  };
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    Inputs in;
    in.lineAdc = std::make_unique<ScriptedStream>([&](std::int64_t f, int ch) { return noise(f, ch, 1); });
    in.micAdc = std::make_unique<ScriptedStream>([&](std::int64_t f, int ch) { return noise(f, ch, 2) / 3; });
    build({}, std::move(in));
    open(1, 3, 0x04);  // line and mic
    constexpr std::uint32_t kBytes = 202;
    programDma(3, kDmaToMemory, 0x31000, kBytes);
    reg8(0x49, static_cast<std::uint8_t>(0x21 | (stereo ? 0x02 : 0)));
    runToNextEvent();
    const auto byteOf = [](float x) {
      const long r = std::lround(static_cast<double>(x) * 128.0);
      return static_cast<std::uint8_t>(std::clamp<long>(r, -128, 127));
    };
    for (std::uint32_t i = 0; i < kBytes; ++i) {
      const std::int64_t f = stereo ? i / 2 : i;
      const float l = noise(f, 0, 1) + noise(f, 0, 2) / 3, r = noise(f, 1, 1) + noise(f, 1, 2) / 3;
      const std::uint8_t want = stereo ? byteOf(i % 2 ? r : l) : byteOf((l + r) * 0.5f);
      ASSERT_EQ(mem.at(0x31000 + i), want) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace gf1test
