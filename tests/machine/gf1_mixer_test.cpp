// The output stage: dry signal, line out switch, clipping, output rate and the lazy mixer.
#include <cmath>
#include <cstdint>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

constexpr std::uint32_t kRing = 0x2000;

Inputs DryInputs() {
  Inputs in;
  in.lineDry = std::make_unique<ScriptedStream>([](std::int64_t, int ch) { return ch == 0 ? 0.25f : -0.125f; });
  in.micDry = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.5f; });
  return in;
}

struct DryCase {
  const char* name;
  std::uint8_t mix;
  double dry;
  int left, right;
};

class Gf1DryTest : public Gf1Fixture, public ::testing::WithParamInterface<DryCase> {};

TEST_P(Gf1DryTest, EnabledInputsAreHeardAtTheDryLevel) {
  Gf1Config config;
  config.dry = GetParam().dry;
  build(config, DryInputs());
  open(1, 3, GetParam().mix);
  card->runUntil(OutFrameTime(50));
  card->flushOutput();
  ASSERT_EQ(jack.frames(), 50u);
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(jack.left(k), GetParam().left) << k;
    ASSERT_EQ(jack.right(k), GetParam().right) << k;
  }
  // Both dry streams run with the output clock, heard or not.
  EXPECT_EQ(lineDry->pulled, 50);
  EXPECT_EQ(micDry->pulled, 50);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Gf1DryTest,
    ::testing::Values(DryCase{"line", 0x00, 1.0, 8192, -4096}, DryCase{"nothing", 0x01, 1.0, 0, 0},
                      DryCase{"line_and_mic", 0x04, 1.0, 8192 + 16384, -4096 + 16384},
                      DryCase{"mic", 0x05, 1.0, 16384, 16384}, DryCase{"half_level", 0x00, 0.5, 4096, -2048},
                      DryCase{"dry_off", 0x04, 0.0, 0, 0}, DryCase{"line_out_off", 0x06, 1.0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Every frame, whatever its place in a block, rounds to nearest (even on ties)
// and clips; a NaN comes out as -32768.
TEST_F(Gf1Fixture, DrySamplesRoundAndClipAlikeInEveryFramePosition) {
  const struct {
    float in;  // times 32768 at dry level 1
    std::int16_t out;
  } cases[] = {{0.5f, 0},      {1.5f, 2},      {2.5f, 2},          {-0.5f, 0},          {-1.5f, -2},
               {-2.5f, -2},    {100.49f, 100}, {32766.5f, 32766},  {32767.4f, 32767},   {40000, 32767},
               {-40000, -32768}, {-32768.6f, -32768}, {NAN, -32768}, {INFINITY, 32767}, {-INFINITY, -32768},
               {-0.0f, 0},     {0.25f, 0}};
  constexpr int kCases = sizeof cases / sizeof cases[0];
  Inputs in;
  in.lineDry = std::make_unique<ScriptedStream>([&](std::int64_t k, int ch) {
    // Left walks through the table, right through it one place on.
    return cases[(k + ch) % kCases].in / 32768.0f;
  });
  build(Gf1Config{}, std::move(in));
  open(1, 3, 0x00);
  constexpr int kFrames = 3 * kCases + 2;  // every case in every place of a 4-frame step, and a tail
  card->runUntil(OutFrameTime(kFrames));
  card->flushOutput();
  ASSERT_EQ(jack.frames(), static_cast<std::size_t>(kFrames));
  for (int k = 0; k < kFrames; ++k) {
    ASSERT_EQ(jack.left(k), cases[k % kCases].out) << "frame " << k << " of " << cases[k % kCases].in;
    ASSERT_EQ(jack.right(k), cases[(k + 1) % kCases].out) << "frame " << k;
  }
}

class Gf1MixerTest : public Gf1Fixture {
 protected:
  void startConstantVoices(int count, int value, int pan = 0) {
    for (int i = 0; i < 64; ++i) poke(kRing + i, static_cast<std::uint8_t>(value));
    for (int v = 0; v < count; ++v) {
      VoiceSetup s;
      s.begin = kRing;
      s.loopStart = kRing;
      s.loopEnd = kRing + 32;
      s.pan = pan;
      startVoice(v, s);
    }
  }
};

TEST_F(Gf1MixerTest, SumsClipInsteadOfWrapping) {
  struct Case {
    int voices, value;
    int left;
  };
  const Case cases[] = {{1, 100, 25550}, {2, 100, 32767}, {4, 127, 32767}, {2, -100, -32768}, {4, -128, -32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.voices << " voices of " << c.value);
    jack = CaptureJack();
    build();
    open();
    startConstantVoices(c.voices, c.value);
    card->runUntil(OutFrameTime(20));
    card->flushOutput();
    ASSERT_EQ(jack.frames(), 20u);
    EXPECT_NEAR(jack.left(10), c.left, 1);
    EXPECT_EQ(jack.right(10), 0);
  }
}

TEST_F(Gf1MixerTest, LineOutOffWritesSilenceAndTimeGoesOn) {
  build();
  open(1, 3, 0x03);
  startConstantVoices(1, 100, 7);
  card->runUntil(OutFrameTime(30));
  card->flushOutput();
  ASSERT_EQ(jack.frames(), 30u);
  for (std::int16_t s : jack.samples) ASSERT_EQ(s, 0);
  // The voice kept playing underneath: it is 30 samples on.
  EXPECT_EQ(position(0), (kRing + 30 % 32) << 9);
  out(0x000, 0x01);
  card->runUntil(OutFrameTime(40));
  card->flushOutput();
  EXPECT_NE(jack.left(35), 0);
}

TEST_F(Gf1MixerTest, OutputRateFollowsTheActiveVoices) {
  struct Case {
    std::uint8_t reg;
    int voices, rate;
  };
  const Case cases[] = {{0xCD, 14, 44100}, {0xD3, 20, 30870}, {0xDF, 32, 19293}, {0xC0, 14, 44100},
                        {0xC5, 14, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reg));
    jack = CaptureJack();
    build({}, DryInputs());
    open();
    reg8(0x0E, c.reg);
    EXPECT_EQ(card->outputRate(), c.rate);
    selectVoice(0);
    EXPECT_EQ(read8(0x8E), 0xC0 | (c.voices - 1));
    EXPECT_DOUBLE_EQ(lineDry->rates.back(), 617400.0 / c.voices);
    card->runUntil(kUnitsPerSecond / 10);
    card->flushOutput();
    // Frames at 0, 1, ... periods up to 0.1 s; the one at 0 went by with the opening.
    EXPECT_EQ(jack.frames(), static_cast<std::size_t>(kUnitsPerSecond / 10 / (kMasterClock * c.voices)));
    EXPECT_EQ(card->outputFramesWritten(), jack.frames() + 1);
  }
}

TEST_F(Gf1MixerTest, MixerLagsAtMostSixteenFramesAndFlushCatchesUp) {
  build({}, DryInputs());
  open();
  startConstantVoices(3, 50, 4);
  const CardTime period = OutFrameTime(1);
  for (CardTime t = 777; t < OutFrameTime(2000); t += 777 + t % 5000) {
    card->runUntil(t);
    const auto due = static_cast<std::uint64_t>(t / period + 1);
    ASSERT_LT(due - card->outputFramesWritten(), 16u) << "at " << t;
  }
  card->flushOutput();
  EXPECT_EQ(card->outputFramesWritten(), static_cast<std::uint64_t>(card->now() / period + 1));
  EXPECT_EQ(jack.frames() + 1, card->outputFramesWritten());
}

TEST_F(Gf1MixerTest, OutputDoesNotDependOnHowTimeIsSliced) {
  // Same voices, one run in a single step and one in uneven slices with register reads between.
  auto render = [&](bool sliced) {
    jack = CaptureJack();
    build();
    open();
    for (int i = 0; i < 256; ++i) poke(kRing + i, static_cast<std::uint8_t>(i * 7));
    for (int v = 0; v < 5; ++v) {
      VoiceSetup s;
      s.begin = kRing + 3 * v;
      s.loopStart = kRing;
      s.loopEnd = kRing + 200 + v;
      s.frequency = static_cast<std::uint16_t>(700 + 333 * v);
      s.pan = 3 * v;
      startVoice(v, s);
    }
    const CardTime end = OutFrameTime(3000);
    if (sliced) {
      for (CardTime t = 1; t < end; t += 1 + (t * 7919) % 40000) {
        card->runUntil(t);
        position(static_cast<int>(t % 5));
      }
    }
    card->runUntil(end);
    card->flushOutput();
    return jack.samples;
  };
  const auto whole = render(false);
  const auto sliced = render(true);
  ASSERT_EQ(whole.size(), 6000u);
  EXPECT_EQ(whole, sliced);
}

// The inputs' end is a matter of card time: the ADC's streams are read up to
// it, while the mixer, and with it the dry streams, may lag.
TEST_F(Gf1MixerTest, InputsEndWhenBothAdcStreamsHaveEndedByCardTime) {
  constexpr CardTime kAdcPeriod = 56 * kMasterClock;  // the opening rate, 11025 Hz
  Inputs in;
  in.lineAdc = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.0f; }, 100);
  in.micAdc = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.0f; }, 200);
  in.lineDry = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.0f; }, 400);
  in.micDry = std::make_unique<ScriptedStream>([](std::int64_t, int) { return 0.0f; }, 800);
  build({}, std::move(in));
  open();
  card->runUntil(150 * kAdcPeriod);
  EXPECT_FALSE(card->inputsEnded()) << "the mic still has frames to give";
  card->runUntil(200 * kAdcPeriod);
  EXPECT_TRUE(card->inputsEnded()) << "both ended, though the mixer has not read the dry streams to their end";
}

TEST_F(Gf1MixerTest, MissingStreamsCountAsEnded) {
  build();
  EXPECT_TRUE(card->inputsEnded());
}

}  // namespace
}  // namespace gf1test

namespace gf1test {
namespace {

// Voices that move whole samples every eight frames are mixed together in
// long blocks; every other kind one by one. Whatever the blocks, each output
// frame must be the same sum, in the same order: a run mixed frame by frame
// (a voice register read after every frame), or with every voice mixed on its
// own, or with the portable kernels, gives the very same bytes.
TEST_F(Gf1Fixture, VoicesSumAlikeInLongBlocksAndFrameByFrame) {
  constexpr std::uint32_t kTop = (1u << 20) - 40;  // a loop near the DRAM's end
  struct Setup {
    std::uint32_t begin, loopStart, loopEnd;
    std::uint8_t control;
    std::uint16_t frequency;
    int level, pan;
  };
  const Setup voices[] = {
      {0x1000, 0x1000, 0x5000, 0x08, 256, 4095, 0},    // a quarter sample a frame
      {0x6000, 0x6000, 0x9000, 0x08, 1024, 3000, 15},  // one sample a frame
      {0xA000, 0xA000, 0xA0C0, 0x08, 256, 4000, 7},    // a short loop: a boundary inside most blocks
      {0xB000, 0xB000, 0xD000, 0x48, 256, 3500, 3},    // backwards
      {0xE000, 0xE000, 0xF000, 0x0C, 512, 3900, 9},    // 16-bit, between steady ones
      {0x10000, 0x10000, 0x14000, 0x08, 300, 4095, 5}, // part of a sample every eight frames
      {0x15000, 0x15000, 0x15100, 0x18, 256, 3800, 12},// bouncing
      {0x16000, 0x16000, 0x1A000, 0x03, 256, 4095, 1}, // stopped
      {0x1B000, 0x1B000, 0x1F000, 0x08, 2048, 2500, 10},// two samples a frame
      {kTop - 200, kTop - 200, kTop, 0x08, 256, 4095, 6},
      {0x20000, 0x20000, 0x28000, 0x48, 1024, 3333, 14},
      {0x30, 0x2, 0x400, 0x48, 1024, 4095, 2},           // backwards, just above the DRAM's start
      {0x2E000, 0x2E000, 0x32000, 0x08, 256, 4095, 8},
      {0x33000, 0x33000, 0x37000, 0x08, 768, 3700, 11},
  };
  constexpr int kFrames = 1500;
  const auto render = [&](bool frameByFrame, bool together, Kernels kernels = Kernels::Best) {
    jack = CaptureJack();
    Gf1Config config;
    config.mixSteadyVoicesTogether = together;
    config.kernels = kernels;
    build(config);
    open();
    std::uint32_t seed = 12345;
    for (const Setup& s : voices) {
      const std::uint32_t from = s.loopStart >= 64 ? s.loopStart - 64 : 0;
      for (std::uint32_t a = from; a < std::min<std::uint32_t>(s.loopEnd + 64, 1u << 20) && a < from + 2048; ++a) {
        seed = seed * 1664525u + 1013904223u;
        poke(a, static_cast<std::uint8_t>(seed >> 24));
      }
    }
    for (int v = 0; v < 14; ++v) {
      const Setup& s = voices[v];
      VoiceSetup vs;
      vs.begin = s.begin;
      vs.loopStart = s.loopStart;
      vs.loopEnd = s.loopEnd;
      vs.control = s.control;
      vs.frequency = s.frequency;
      vs.level = s.level;
      vs.pan = s.pan;
      startVoice(v, vs);
    }
    if (frameByFrame) {
      for (int k = 1; k <= kFrames; ++k) {
        card->runUntil(OutFrameTime(k));
        position(0);  // a voice register read mixes up to now
      }
    } else {
      card->runUntil(OutFrameTime(kFrames));
    }
    card->flushOutput();
    std::vector<std::uint32_t> positions;
    for (int v = 0; v < 14; ++v) positions.push_back(position(v));
    return std::make_pair(jack.samples, positions);
  };
  const auto blocks = render(false, true);
  for (const Kernels kernels : {Kernels::Best, Kernels::Portable}) {
    for (const bool frameByFrame : {false, true})
      for (const bool together : {false, true}) {
        if (!frameByFrame && together && kernels == Kernels::Best) continue;
        SCOPED_TRACE(::testing::Message() << (frameByFrame ? "frame by frame" : "long blocks")
                                          << (together ? ", steady voices together" : ", one voice at a time")
                                          << (kernels == Kernels::Best ? "" : ", portable kernels"));
        const auto other = render(frameByFrame, together, kernels);
        ASSERT_EQ(blocks.first.size(), other.first.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < blocks.first.size(); ++i) differ += blocks.first[i] != other.first[i];
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(blocks.second, other.second);
      }
  }
  // Not a silent test: the voices are heard.
  std::size_t loud = 0;
  for (std::int16_t s : blocks.first) loud += s > 1000 || s < -1000;
  EXPECT_GT(loud, blocks.first.size() / 4);
}

}  // namespace
}  // namespace gf1test
