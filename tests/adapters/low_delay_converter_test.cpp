// The low-delay converter at any ratio, its chains of stages included: no
// further ahead than its budget, a click in its place (or as much later as the
// budget asks), the band kept and what would fold into it stopped, and the same
// output however the calls split the input and the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/files/low_delay_converter.h"

namespace {

using adapters::LowDelayConverter;

struct Case {
  const char* name;
  double inRate, outRate;
};

const Case kCases[] = {
    {"ADC at a quarter", 44100, 11025},         // one decimator
    {"ADC from 48 kHz", 48000, 11025},          // one resampler
    {"ADC from 96 kHz", 96000, 11025},          // below the resampler's range: a decimator first
    {"slowest ADC", 44100, 2402},               // a chain past the budget: delayed
    {"dry from 48 kHz", 48000, 44100},          // near 1:1
    {"line out to 96 kHz", 44100, 96000},       // up
    {"a 1000 Hz file", 1000, 44100},            // past the resampler's range up: two stages
    {"the fastest file to ADC", 614912, 2402},  // two decimators of 16
};

std::vector<float> Convert(LowDelayConverter& c, const std::vector<float>& in, std::size_t outFrames) {
  std::vector<float> out(2 * outFrames);
  std::size_t inFrames = in.size() / 2, made = outFrames;
  c.process(in.data(), inFrames, out.data(), made);
  out.resize(2 * made);
  return out;
}

class LowDelayConverterTest : public ::testing::TestWithParam<Case> {
 protected:
  double ratio() const { return GetParam().outRate / GetParam().inRate; }
  double budget() const {
    return static_cast<double>(adapters::LowDelayLookAheadFrames(static_cast<int>(GetParam().inRate)));
  }
};

TEST_P(LowDelayConverterTest, ReadsNoFurtherAheadThanItsBudget) {
  LowDelayConverter c(ratio(), budget());
  EXPECT_LE(c.lookAhead(), budget() + 1e-9);
  std::vector<float> in(2 * 200000, 0.25f);
  std::size_t taken = 0;
  const std::size_t outputs = std::min<std::size_t>(400, static_cast<std::size_t>(150000 * ratio()));
  for (std::size_t j = 0; j < outputs; ++j) {
    std::size_t n = in.size() / 2 - taken, made = 1;
    float out[2];
    c.process(in.data() + 2 * taken, n, out, made);
    ASSERT_EQ(made, 1u);
    taken += n;
    // Frames 0 .. taken-1 read: the newest no further than the budget past the
    // instant this output stands for (a delayed chain's output is older than that).
    const double instant = static_cast<double>(j) / ratio();
    ASSERT_LE(static_cast<double>(taken) - 1, instant + budget() + 1e-6) << "output " << j;
  }
}

TEST_P(LowDelayConverterTest, AClickComesOutAtItsInstantAndTheDelay) {
  LowDelayConverter c(ratio(), budget());
  const auto click = static_cast<std::size_t>(std::ceil(0.05 * GetParam().inRate));
  std::vector<float> in(2 * (click + static_cast<std::size_t>(0.05 * GetParam().inRate)), 0.0f);
  in[2 * click] = in[2 * click + 1] = 1.0f;
  const std::vector<float> out = Convert(c, in, static_cast<std::size_t>(0.09 * GetParam().outRate));
  std::size_t peak = 0;
  for (std::size_t j = 0; 2 * j < out.size(); ++j)
    if (std::fabs(out[2 * j]) > std::fabs(out[2 * peak])) peak = j;
  const double want = (static_cast<double>(click) + static_cast<double>(c.delay())) * ratio();
  EXPECT_NEAR(static_cast<double>(peak), want, std::max(1.0, ratio())) << "delay " << c.delay();
}

TEST_P(LowDelayConverterTest, SplitsChangeNothing) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  std::vector<float> in(2 * static_cast<std::size_t>(0.06 * GetParam().inRate));
  for (float& s : in) s = sample(random);
  LowDelayConverter whole(ratio(), budget());
  const std::size_t outFrames = static_cast<std::size_t>(0.05 * GetParam().outRate);
  const std::vector<float> want = Convert(whole, in, outFrames);
  ASSERT_EQ(want.size(), 2 * outFrames);

  LowDelayConverter split(ratio(), budget());
  std::vector<float> got;
  std::size_t taken = 0;
  while (got.size() < want.size()) {
    std::size_t n = std::min<std::size_t>(random() % 300, in.size() / 2 - taken), made = 1 + random() % 40;
    std::vector<float> out(2 * made);
    split.process(in.data() + 2 * taken, n, out.data(), made);
    taken += n;
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * made));
  }
  got.resize(want.size());
  EXPECT_TRUE(got == want);
}

// The amplitude at `hz` of x (at `rate`) past its first tenth of a second, Hann-windowed.
double Amplitude(const std::vector<float>& x, double rate, double hz) {
  const auto from = static_cast<std::size_t>(0.1 * rate);
  std::complex<double> sum = 0;
  double weights = 0;
  const std::size_t n = x.size() / 2 - from;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    sum += w * static_cast<double>(x[2 * (from + i)]) *
           std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    weights += w;
  }
  return 2 * std::abs(sum) / weights;
}

TEST_P(LowDelayConverterTest, KeepsTheBandAndStopsWhatWouldFoldIntoIt) {
  const double in = GetParam().inRate, out = GetParam().outRate, nyquist = std::min(in, out) / 2;
  auto through = [&](double hz) {
    LowDelayConverter c(ratio(), budget());
    std::vector<float> x(2 * static_cast<std::size_t>(0.4 * in));
    for (std::size_t i = 0; 2 * i < x.size(); ++i)
      x[2 * i] = x[2 * i + 1] = static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / in));
    return Convert(c, x, static_cast<std::size_t>(0.35 * out));
  };
  const double band = 0.5 * nyquist;
  EXPECT_NEAR(Amplitude(through(band), out, band), 1.0, 0.01);
  if (out < in) {
    // A tone past the new Nyquist frequency, where it folds to.
    const double above = 1.5 * nyquist, folded = 2 * nyquist - above;
    EXPECT_LT(Amplitude(through(above), out, folded), 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, LowDelayConverterTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(LowDelayConverter, RatiosOutsideItsRangeAreRefused) {
  for (double ratio : {1.0, 0.0, -1.0, 1.0 / 300, 300.0, std::nan("")})
    EXPECT_THROW(LowDelayConverter(ratio, 10), std::invalid_argument) << ratio;
}

}  // namespace
