// The card's analogue stage: the coupling capacitors at its jacks, and how a
// voice's heard level follows its volume register.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/gf1/analogue.h"

namespace {

using namespace machine;

constexpr double kPi = 3.14159265358979323846;

// Steady-state gain of the filter at f, in dB: a sine run for two seconds, the
// last whole cycles measured against the input's own RMS.
double GainDb(double rate, double f) {
  CouplingFilter filter(rate);
  const auto n = static_cast<std::size_t>(2.0 * rate);
  const auto cycles = static_cast<std::size_t>(std::floor(f * 0.5));  // about half a second
  const auto window = static_cast<std::size_t>(std::lround(cycles * rate / f));
  double in = 0, out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = std::sin(2 * kPi * f * static_cast<double>(i) / rate);
    const double y = filter.step(x);
    if (i >= n - window) {
      in += x * x;
      out += y * y;
    }
  }
  return 10 * std::log10(out / in);
}

struct BandCase {
  double rate, f;
};

class CouplingBandTest : public ::testing::TestWithParam<BandCase> {};

// Two stages lie between an input and the output: each must keep within 0.05 dB
// from 20 Hz to the top of the band, at every rate the card runs its jacks at.
TEST_P(CouplingBandTest, FlatFromTwentyHertzUp) {
  const auto [rate, f] = GetParam();
  const double db = GainDb(rate, f);
  EXPECT_LT(db, 0.005) << rate << " Hz, " << f << " Hz";
  EXPECT_GT(db, -0.05) << rate << " Hz, " << f << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Rates, CouplingBandTest,
                         ::testing::Values(BandCase{44100, 20}, BandCase{44100, 1000}, BandCase{44100, 20000},
                                           BandCase{11025, 20}, BandCase{11025, 5000}, BandCase{22050, 20},
                                           BandCase{4000, 20}, BandCase{4000, 1800}));

TEST(CouplingFilterTest, CornerIsAFewHertzLowAndNoSteadyLevelCrosses) {
  EXPECT_NEAR(kCouplingCornerHz, 1.59, 0.01);
  EXPECT_NEAR(GainDb(44100, kCouplingCornerHz * 4), 10 * std::log10(16.0 / 17.0), 0.01) << "first order";
  CouplingFilter filter(11025);
  double y = 0;
  for (int i = 0; i < 11025 * 5; ++i) y = filter.step(0.75);
  EXPECT_LT(std::fabs(y), 1e-9);
}

TEST(CouplingFilterTest, ARateChangeCarriesTheStateOver) {
  CouplingFilter filter(11025);
  double before = 0;
  for (int i = 0; i < 100; ++i) before = filter.step(0.5);
  filter.setRate(44100);
  const double after = filter.step(0.5);
  EXPECT_GT(after, 0.99 * before) << "still charging from where it was, not from zero";
  EXPECT_LT(after, before);
  filter.setRate(0);  // ignored
  EXPECT_TRUE(std::isfinite(filter.step(0.5)));
}

// A stream that gives a constant level at whatever rate it is asked for.
class Constant final : public SignalStream {
 public:
  explicit Constant(double* rate) : rate_(rate) {}
  void setRate(double hz) override { *rate_ = hz; }
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i) {
      stereo[2 * i] = 0.5f;
      stereo[2 * i + 1] = -0.25f;
    }
  }
  bool ended() const override { return false; }
  double endsNoEarlierThan() const override { return 7.0; }

 private:
  double* rate_;
};

TEST(CoupledStreamTest, TakesTheSteadyLevelOffEachChannelAndPassesTheRest) {
  double rate = 0;
  CoupledStream s(std::make_unique<Constant>(&rate), 11025);
  s.setRate(22050);
  EXPECT_EQ(rate, 22050) << "the rate goes on to the source";
  EXPECT_EQ(s.endsNoEarlierThan(), 7.0);
  EXPECT_FALSE(s.ended());
  std::vector<float> buf(2 * 22050 * 5);
  s.pull(buf.data(), 22050 * 5);
  EXPECT_NEAR(buf[0], 0.5f, 1e-3f) << "a step crosses at once";
  EXPECT_NEAR(buf[1], -0.25f, 1e-3f);
  EXPECT_LT(std::fabs(buf[buf.size() - 2]), 1e-6f) << "and then decays";
  EXPECT_LT(std::fabs(buf[buf.size() - 1]), 1e-6f);
}

std::vector<std::int16_t> Frames(std::size_t n, std::int16_t l, std::int16_t r) {
  std::vector<std::int16_t> v(2 * n);
  for (std::size_t i = 0; i < n; ++i) v[2 * i] = l, v[2 * i + 1] = r;
  return v;
}

TEST(LineOutStageTest, SteadyLevelDecaysToExactSilenceAndTheSwitchStepsOnlyByWhatCrosses) {
  LineOutStage stage(44100);
  auto a = Frames(44100 * 2, 1300, -1300);  // an offset, two seconds
  stage.process(a.data(), 44100 * 2, true);
  EXPECT_EQ(a[0], 1300);
  EXPECT_EQ(a[a.size() - 2], 0) << "no steady level reaches the jack";
  EXPECT_EQ(a[a.size() - 1], 0);
  // The offset goes on behind an open switch: closing it again adds no step.
  auto b = Frames(4410, 1300, -1300);
  stage.process(b.data(), 4410, false);
  EXPECT_EQ(b[0], 0);
  auto c = Frames(10, 1300, -1300);
  stage.process(c.data(), 10, true);
  EXPECT_EQ(c[0], 0);
  // The DAC falling to zero while the switch is open charges the capacitor back unheard.
  auto d = Frames(44100 * 2, 0, 0);
  stage.process(d.data(), 44100 * 2, false);
  auto e = Frames(10, 0, 0);
  stage.process(e.data(), 10, true);
  EXPECT_EQ(e[0], 0);
}

TEST(LineOutStageTest, ClipsAndRoundsAndUncoupledOnlySwitches) {
  LineOutStage stage(44100);
  auto a = Frames(1, 32767, -32768);
  stage.process(a.data(), 1, true);
  auto b = Frames(1, -32768, 32767);  // a full swing: the filter overshoots, the jack clips
  stage.process(b.data(), 1, true);
  EXPECT_EQ(b[0], -32768);
  EXPECT_EQ(b[1], 32767);
  LineOutStage plain(44100, false);
  auto c = Frames(3, 1300, -7);
  plain.process(c.data(), 3, true);
  EXPECT_EQ(c, Frames(3, 1300, -7));
  plain.process(c.data(), 3, false);
  EXPECT_EQ(c, Frames(3, 0, 0));
}

// Blocks of every length the wide loops and their tails split differently.
constexpr std::size_t kBlocks[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 64, 1, 4, 6};

// A loud, offset noise in [-1.2, 1.2): it crosses the clip, and a steady part decays under it.
class Noise final : public SignalStream {
 public:
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) stereo[i] = Next();
  }
  bool ended() const override { return false; }
  float Next() {
    seed_ = seed_ * 1664525u + 1013904223u;
    return 0.3f + static_cast<float>(seed_ >> 8) / 16777216.0f * 1.8f - 0.9f;
  }

 private:
  std::uint32_t seed_ = 12345;
};

// The SSE2 lanes and the scalar loop (the portable kernels) each give the
// bytes of the filter's own step, frame by frame, however the frames are blocked.
class CouplingKernelsTest : public ::testing::TestWithParam<Kernels> {};

TEST_P(CouplingKernelsTest, AnInputsAnyBlockingGivesTheBytesOfOneStepAFrame) {
  CoupledStream s(std::make_unique<Noise>(), 44100, GetParam());
  Noise reference;
  CouplingFilter left(44100), right(44100);
  std::vector<float> buf(2 * 64);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t n : kBlocks) {
      s.pull(buf.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const float l = static_cast<float>(left.step(reference.Next()));
        const float r = static_cast<float>(right.step(reference.Next()));
        ASSERT_EQ(buf[2 * i], l) << "block of " << n << ", frame " << i;
        ASSERT_EQ(buf[2 * i + 1], r) << "block of " << n << ", frame " << i;
      }
    }
  }
}

TEST_P(CouplingKernelsTest, TheLineOutsAnyBlockingGivesTheBytesOfOneStepAFrame) {
  LineOutStage stage(44100, true, GetParam());
  Noise source;
  CouplingFilter left(44100), right(44100);
  const auto sample = [](float v) { return static_cast<std::int16_t>(std::lrint(v * 32000.0f)); };
  const auto jack = [](double y) { return static_cast<std::int16_t>(std::nearbyint(std::clamp(y, -32768.0, 32767.0))); };
  std::vector<std::int16_t> buf(2 * 64);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t n : kBlocks) {
      for (std::size_t i = 0; i < 2 * n; ++i) buf[i] = sample(source.Next());
      const std::vector<std::int16_t> dac(buf.begin(), buf.begin() + 2 * n);
      stage.process(buf.data(), n, true);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(buf[2 * i], jack(left.step(dac[2 * i]))) << "block of " << n << ", frame " << i;
        ASSERT_EQ(buf[2 * i + 1], jack(right.step(dac[2 * i + 1]))) << "block of " << n << ", frame " << i;
      }
    }
  }
}

// A file as the card's ADC sees it: frame k is made at the rate in force when
// it is pulled, so a frame given back and pulled again after a rate change
// differs; the frames end after `length`.
class RatedFile final : public SignalStream {
 public:
  explicit RatedFile(std::size_t length) : length_(length) {}
  void setRate(double hz) override { hz_ = hz; }
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i, ++pos_) {
      const bool real = pos_ < length_;
      stereo[2 * i] = real ? static_cast<float>(0.4 + 0.5 * std::sin(0.05 * pos_ + hz_ * 1e-3)) : 0.0f;
      stereo[2 * i + 1] = real ? static_cast<float>(-0.2 + 0.7 * std::cos(0.31 * pos_ - hz_ * 1e-3)) : 0.0f;
    }
  }
  bool ended() const override { return pos_ >= length_; }
  bool canReadAhead() const override { return true; }
  bool endedBefore(std::size_t unused) const override { return pos_ - unused >= length_; }
  void unread(std::size_t frames) override { pos_ -= frames; }

 private:
  std::size_t length_, pos_ = 0;
  double hz_ = 11025;
};

// Read ahead, a coupled input gives the frames and the end of one pulled only
// as far as it is used: its capacitor and a rate change act from the frame the
// card has reached, not from the frames read ahead.
TEST_P(CouplingKernelsTest, AnInputReadAheadGivesTheFramesAndTheEndOfOneReadAsUsed) {
  constexpr std::size_t kLength = 4300;  // the frames read ahead pass it well before those used
  CoupledStream ahead(std::make_unique<RatedFile>(kLength), 11025, GetParam(), true);
  CoupledStream used(std::make_unique<RatedFile>(kLength), 11025, GetParam());
  // (frames pulled, then the rate set; 0: none)
  const struct {
    std::size_t frames;
    double hz;
  } steps[] = {{6, 0},   {300, 44100}, {1, 0},    {0, 22050}, {0, 32000}, {255, 0},  {2, 11025},
               {700, 0}, {5, 44100},   {3000, 0}, {6, 0},     {2000, 0},  {9, 8000}, {40, 0}};
  std::vector<float> a(2 * 3000), b(2 * 3000);
  std::size_t at = 0;
  for (const auto& st : steps) {
    ahead.pull(a.data(), st.frames);
    used.pull(b.data(), st.frames);
    for (std::size_t i = 0; i < 2 * st.frames; ++i) ASSERT_EQ(a[i], b[i]) << "frame " << at + i / 2;
    at += st.frames;
    ASSERT_EQ(ahead.ended(), used.ended()) << "after frame " << at;
    if (st.hz > 0) {
      ahead.setRate(st.hz);
      used.setRate(st.hz);
    }
  }
  EXPECT_TRUE(ahead.ended());
}

INSTANTIATE_TEST_SUITE_P(Kernels, CouplingKernelsTest, ::testing::Values(Kernels::Best, Kernels::Portable),
                         [](const auto& info) { return info.param == Kernels::Best ? "Best" : "Portable"; });

}  // namespace
