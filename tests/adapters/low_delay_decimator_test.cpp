// The live input's low-delay decimator: the file path's band, little look-ahead,
// clicks in their place, and the same output however the calls split the input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "adapters/files/low_delay_decimator.h"

namespace {

using adapters::LowDelayDecimator;

double Db(double gain) { return 20 * std::log10(std::max(gain, 1e-12)); }

struct Case {
  int factor;
  std::size_t leadAtMost;  // input frames
};

class LowDelayDecimatorTest : public ::testing::TestWithParam<Case> {};

TEST_P(LowDelayDecimatorTest, KeepsTheBandOfTheFilePathWithLittleLookAhead) {
  const LowDelayDecimator d(GetParam().factor);
  const double rate = 44100, nyquist = rate / GetParam().factor / 2;
  EXPECT_NEAR(d.gainAt(0, rate), 1.0, 1e-4);
  for (double f = 0; f <= 0.88; f += 0.02) EXPECT_NEAR(Db(d.gainAt(f * nyquist, rate)), 0.0, 0.1) << f;
  // Everything that would fold into the band is under what the 8-bit ADC resolves.
  for (double f = 1.02; f * nyquist <= rate / 2; f += 0.01) EXPECT_LT(Db(d.gainAt(f * nyquist, rate)), -65.0) << f;
  EXPECT_LE(d.lead(), GetParam().leadAtMost) << "the linear-phase filter looks " << d.taps().size() / 2 << " ahead";
}

TEST_P(LowDelayDecimatorTest, AClickOnAnOutputFrameComesOutOnThatFrame) {
  LowDelayDecimator d(GetParam().factor);
  const std::size_t k = static_cast<std::size_t>(GetParam().factor);
  std::vector<float> in(2 * 400 * k, 0.0f);
  in[2 * (100 * k)] = 1.0f;      // left, on output frame 100
  in[2 * (250 * k) + 1] = 1.0f;  // right, on output frame 250
  std::vector<float> out(2 * 400, 0.0f);
  std::size_t inFrames = 400 * k, outFrames = 400;
  d.process(in.data(), inFrames, out.data(), outFrames);
  auto loudest = [&](int channel) {
    std::size_t at = 0;
    for (std::size_t j = 0; j < outFrames; ++j)
      if (std::fabs(out[2 * j + channel]) > std::fabs(out[2 * at + channel])) at = j;
    return at;
  };
  EXPECT_EQ(loudest(0), 100u);
  EXPECT_EQ(loudest(1), 250u);
}

TEST_P(LowDelayDecimatorTest, TakesNoMoreInputThanTheOutputsNeedAndSplitsChangeNothing) {
  const int k = GetParam().factor;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1, 1);
  std::vector<float> in(2 * 5000);
  for (auto& x : in) x = sample(rng);
  const std::size_t outputs = 5000 / static_cast<std::size_t>(k) - 20;

  LowDelayDecimator whole(k);
  std::vector<float> expected(2 * outputs);
  std::size_t inFrames = 5000, outFrames = outputs;
  whole.process(in.data(), inFrames, expected.data(), outFrames);
  ASSERT_EQ(outFrames, outputs);
  EXPECT_EQ(inFrames, (outputs - 1) * k + whole.lead() + 1) << "only what the last output reads";

  LowDelayDecimator split(k);
  std::vector<float> got;
  std::size_t pos = 0;
  std::uniform_int_distribution<std::size_t> size(0, 97);
  while (got.size() < 2 * outputs) {
    std::size_t n = std::min(size(rng), 5000 - pos), want = std::min(size(rng), outputs - got.size() / 2);
    std::vector<float> out(2 * want);
    split.process(in.data() + 2 * pos, n, out.data(), want);
    pos += n;
    got.insert(got.end(), out.begin(), out.begin() + 2 * static_cast<long>(want));
    ASSERT_LE(pos, 5000u);
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Factors, LowDelayDecimatorTest,
                         ::testing::Values(Case{2, 6}, Case{3, 8}, Case{4, 12}),
                         [](const auto& info) { return "By" + std::to_string(info.param.factor); });

}  // namespace
