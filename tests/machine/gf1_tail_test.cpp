// The end of a mixer block in one pass: the very bytes of the separate steps
// it stands for, the kernels on their own and the card's output.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gf1_test_fixture.h"
#include "machine/gf1/analogue.h"
#include "machine/gf1/gf1_kernels.h"
#include "machine/gf1/gf1_tail.h"

namespace gf1test {
namespace {

using machine::gf1::AddInterleaved;
using machine::gf1::OnePassTail;
using machine::gf1::StoreFrames;
using machine::gf1::TailBlock;

std::uint32_t Next(std::uint32_t& seed) { return seed = seed * 1664525u + 1013904223u; }
// Uniform in [lo, hi).
float Uniform(std::uint32_t& seed, float lo, float hi) {
  return lo + static_cast<float>(Next(seed) >> 8) / 16777216.0f * (hi - lo);
}

// A loud line input with a steady part: the filter has something to take off,
// and at the dry gain it clips at both ends.
class LoudNoise final : public SignalStream {
 public:
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) stereo[i] = Uniform(seed_, -1.1f, 1.5f);
  }
  bool ended() const override { return false; }

 private:
  std::uint32_t seed_ = 777;
};

// A file on the line input as the ADC reads it ahead: frame k is made at the
// rate in force when it is pulled, so frames given back come again changed.
class RatedNoise final : public SignalStream {
 public:
  void setRate(double hz) override { salt_ = static_cast<std::uint32_t>(hz); }
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      std::uint32_t seed = static_cast<std::uint32_t>(2 * pos_ + i) * 2654435761u + salt_;
      stereo[i] = Uniform(seed, -0.8f, 1.2f);
    }
    pos_ += frames;
  }
  bool ended() const override { return false; }
  bool canReadAhead() const override { return true; }
  void unread(std::size_t frames) override { pos_ -= frames; }

 private:
  std::size_t pos_ = 0;
  std::uint32_t salt_ = 0;
};

// The left and right sums of a block as the voices left them: mostly inside
// the 16-bit range, some past either end, now and then a NaN or an infinity.
void Sums(std::uint32_t& seed, std::size_t n, std::vector<float>& left, std::vector<float>& right) {
  for (std::vector<float>* s : {&left, &right}) {
    s->assign(n + 1, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t pick = Next(seed) >> 24;
      (*s)[i] = pick == 0 ? NAN : pick == 1 ? INFINITY : pick == 2 ? -INFINITY : Uniform(seed, -45000.0f, 45000.0f);
    }
  }
}

// The plain steps, one after the other, as the mixer takes them for any line input.
struct Plain {
  CoupledStream line{std::make_unique<LoudNoise>(), 44100};
  CoupledStream adc{std::make_unique<RatedNoise>(), 11025};
  LineOutStage stage{44100};
  std::vector<float> dry = std::vector<float>(2 * 257);

  void block(const TailBlock& b, std::vector<float> left, std::vector<float> right) {
    const int n = static_cast<int>(b.frames);
    line.pull(dry.data(), b.frames);
    if (b.lineHeard) AddInterleaved(dry.data(), n, b.gain, left.data(), right.data());
    if (b.mic) AddInterleaved(b.mic, n, b.gain, left.data(), right.data());
    StoreFrames(left.data(), right.data(), n, b.out);
    stage.process(b.out, b.frames, b.connected);
  }
};

// The same through the one-pass kernel (the vector one, or the scalar one).
struct OnePass {
  explicit OnePass(bool portable) : portable(portable) {}
  bool portable;
  CoupledStream line{std::make_unique<LoudNoise>(), 44100};
  // The ADC's stream read ahead, which the vector kernel filters beside the others.
  CoupledStream adc{std::make_unique<RatedNoise>(), 11025, machine::Kernels::Best, true};
  LineOutStage stage{44100};
  std::vector<float> raw = std::vector<float>(2 * 257);

  void block(TailBlock b) {
    line.pullSource(raw.data(), b.frames);
    b.line = raw.data();
    if (portable) {
      OnePassTail::runPortable(line, stage, b);
    } else {
      OnePassTail::run(line, stage, b, &adc, b.frames / 2);
    }
  }
};

using TailCase = std::tuple<bool, bool, bool, float>;  // line heard, mic, line out connected, gain
class Gf1TailKernelTest : public ::testing::TestWithParam<TailCase> {};

// Blocks of every size the four-frame loop and its tail split differently, the
// state carried from block to block and across rate changes; after the last
// the plain steps go on from both states alike. Between blocks the ADC takes
// a few frames, as at interrupts, and its rate changes with frames filtered
// ahead: its frames are those of its stream filtered as they are used.
TEST_P(Gf1TailKernelTest, GivesTheBytesOfTheSeparateSteps) {
  const auto [heard, withMic, connected, gain] = GetParam();
  constexpr std::size_t kSizes[] = {0, 1, 3, 4, 5, 255, 256, 7, 2, 256, 1, 0, 4, 9, 255};
  const double rates[] = {44100, 19293, 617400.0 / 15, 44100};
  Plain plain;
  OnePass vector(false), scalar(true);
  std::uint32_t seed = 99;
  std::vector<float> left, right, mic(2 * 256);
  std::vector<std::int16_t> want(2 * 256 + 2), got(want.size()), gotScalar(want.size());
  int blocks = 0;
  constexpr std::size_t kAdcTakes[] = {6, 0, 1, 300, 5, 64, 7};
  std::vector<float> adcWant(2 * 300), adcGot(2 * 300);
  std::size_t takes = 0;
  for (const double rate : rates) {
    for (auto* adc : {&plain.adc, &vector.adc}) adc->setRate(rate / 4 + 1);
    for (auto* line : {&plain.line, &vector.line, &scalar.line}) line->setRate(rate);
    for (auto* stage : {&plain.stage, &vector.stage, &scalar.stage}) stage->setRate(rate);
    for (const std::size_t n : kSizes) {
      SCOPED_TRACE(testing::Message() << "block " << blocks++ << " of " << n << " frames at " << rate << " Hz");
      Sums(seed, n, left, right);
      for (float& m : mic) m = Uniform(seed, -0.9f, 0.9f);
      TailBlock b{.line = nullptr,
                  .lineHeard = heard,
                  .mic = withMic ? mic.data() : nullptr,
                  .gain = gain,
                  .left = left.data(),
                  .right = right.data(),
                  .out = nullptr,
                  .frames = n,
                  .connected = connected};
      b.out = want.data();
      plain.block(b, left, right);
      b.out = got.data();
      vector.block(b);
      b.out = gotScalar.data();
      scalar.block(b);
      ASSERT_EQ(got, want);
      ASSERT_EQ(gotScalar, want);
      const std::size_t m = kAdcTakes[takes++ % std::size(kAdcTakes)];
      plain.adc.pull(adcWant.data(), m);
      vector.adc.pull(adcGot.data(), m);
      ASSERT_EQ(adcGot, adcWant) << "the ADC's frames";
    }
  }
  // What the kernels handed back to the filters: the next block step by step.
  std::vector<float> a(2 * 100), c(2 * 100), d(2 * 100);
  plain.line.pull(a.data(), 100);
  vector.line.pull(c.data(), 100);
  scalar.line.pull(d.data(), 100);
  EXPECT_EQ(c, a) << "the input's filter state";
  EXPECT_EQ(d, a) << "the input's filter state (scalar)";
  Sums(seed, 100, left, right);
  std::vector<std::int16_t> x(200);
  StoreFrames(left.data(), right.data(), 100, x.data());
  std::vector<std::int16_t> y = x, z = x;
  plain.stage.process(x.data(), 100, true);
  vector.stage.process(y.data(), 100, true);
  scalar.stage.process(z.data(), 100, true);
  EXPECT_EQ(y, x) << "the line out's filter state";
  EXPECT_EQ(z, x) << "the line out's filter state (scalar)";
}

// A rate change at each place the frames used, filtered and read ahead can
// stand: the ADC's frames afterwards are those of its stream filtered as used.
TEST(Gf1TailAdcTest, ARateChangeWhereverTheFramesAheadStandKeepsTheBytes) {
  // (ADC frames taken, tail blocks run, frames taken again) before the change;
  // the blocks read a fresh 512 when the frames ahead are used up.
  const struct {
    std::size_t take, blocks, takeAgain;
  } cases[] = {{4, 1, 508}, {4, 2, 508}, {0, 1, 0}, {512, 1, 0}, {511, 3, 1}, {3, 0, 0}, {300, 1, 212}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.take << ", " << c.blocks << " blocks, " << c.takeAgain);
    Plain plain;
    OnePass vector(false);
    std::vector<float> left(257, 100.0f), right(257, -100.0f), want(2 * 600), got(2 * 600);
    std::vector<std::int16_t> out(2 * 256);
    const auto take = [&](std::size_t n) {
      plain.adc.pull(want.data(), n);
      vector.adc.pull(got.data(), n);
      ASSERT_EQ(got, want);
    };
    take(c.take);
    for (std::size_t k = 0; k < c.blocks; ++k) {
      vector.block({.line = nullptr,
                    .lineHeard = true,
                    .mic = nullptr,
                    .gain = 1000.0f,
                    .left = left.data(),
                    .right = right.data(),
                    .out = out.data(),
                    .frames = 256,
                    .connected = true});
      if (k == 0) take(c.takeAgain);
    }
    plain.adc.setRate(22050);
    vector.adc.setRate(22050);
    take(600);
  }
}

std::string CaseName(const ::testing::TestParamInfo<TailCase>& info) {
  const auto [heard, mic, connected, gain] = info.param;
  return std::string(heard ? "heard" : "unheard") + (mic ? "_mic" : "") + (connected ? "_connected" : "_open") +
         "_gain" + std::to_string(static_cast<int>(gain));
}

INSTANTIATE_TEST_SUITE_P(Cases, Gf1TailKernelTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(0.0f, 32768.0f, 0.3f * 32768.0f)),
                         CaseName);

// The card with a coupled line input and line out: the one-pass tail against
// the separate steps, with voices sounding, the mix switches moved and the
// output rate changed along the way, in stretches of odd lengths.
class Gf1TailCardTest : public Gf1Fixture {
 protected:
  std::vector<std::int16_t> render(bool onePass) {
    Gf1Config config;
    config.coupledLineOut = true;
    config.tailInOnePass = onePass;
    config.kernels = SuiteKernels();
    config.dry = 0.8;
    if (card) card->detach(bus);
    jack = CaptureJack();
    const auto wave = [](std::uint32_t salt) {
      return [salt](std::int64_t k, int ch) {
        std::uint32_t seed = static_cast<std::uint32_t>(k * 2 + ch) * 2654435761u + salt;
        return 0.2f + Uniform(seed, -1.2f, 1.2f);
      };
    };
    Gf1Analogue a;
    a.lineDry = std::make_unique<CoupledStream>(std::make_unique<ScriptedStream>(wave(1)), 44100);
    a.micDry = std::make_unique<CoupledStream>(std::make_unique<ScriptedStream>(wave(2)), 44100);
    a.lineOut = &jack;
    card = std::make_unique<Gf1Card>(config, dma, pic, std::move(a));
    card->attach(bus);
    open(1, 3, 0x04);  // line in, mic and line out on
    std::uint32_t seed = 5;
    for (std::uint32_t i = 0; i < 2048; ++i) poke(0x4000 + i, static_cast<std::uint8_t>(Next(seed) >> 24));
    for (int v = 0; v < 3; ++v)
      startVoice(
          v, {0x4000, 0x4000, 0x4000 + 2000, 0x08, static_cast<std::uint16_t>(700 + 300 * v), 4000 - 40 * v, 5 * v});
    const struct {
      std::uint8_t mix;
      int voices;  // active voices from here, or 0: as they are
      std::int64_t frames;
    } steps[] = {{0x04, 0, 1000}, {0x05, 0, 333}, {0x00, 0, 257},  {0x06, 0, 300},   {0x04, 0, 17},
                 {0x04, 20, 700}, {0x01, 0, 4},   {0x04, 32, 511}, {0x02, 14, 1000}, {0x04, 0, 600}};
    CardTime t = 0;
    int voices = 14;
    for (const auto& s : steps) {
      if (s.voices) reg8(0x0E, static_cast<std::uint8_t>(0xC0 | ((voices = s.voices) - 1)));
      out(0x000, s.mix);
      t += s.frames * kMasterClock * voices;
      card->runUntil(t);
    }
    card->flushOutput();
    return jack.samples;
  }
};

TEST_F(Gf1TailCardTest, TheOnePassTailGivesTheBytesOfTheSeparateSteps) {
  const std::vector<std::int16_t> steps = render(false);
  const std::vector<std::int16_t> onePass = render(true);
  ASSERT_GT(steps.size(), 2u * 4000);
  int loud = 0, clipped = 0;
  for (const std::int16_t s : steps) loud += std::abs(s) > 3000, clipped += s == 32767 || s == -32768;
  EXPECT_GT(loud, 1000) << "something to compare";
  EXPECT_GT(clipped, 0) << "the clip reached";
  ASSERT_EQ(onePass.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(onePass[i], steps[i]) << "sample " << i;
}

}  // namespace
}  // namespace gf1test
