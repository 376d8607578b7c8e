// The live path's low-delay rate converter (a 48 kHz device): flat to 88% of the
// lower Nyquist frequency, 70 dB down from 102% of it, measured on tones through
// the converter itself; a few frames of look-ahead; clicks in their place; the
// same output however the calls split the input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "adapters/files/low_delay_resampler.h"

namespace {

using adapters::LowDelayResampler;

double Db(double gain) { return 20 * std::log10(std::max(gain, 1e-12)); }

// Runs `seconds` of a unit sine at `hz` through, in blocks; the left channel of what came out.
std::vector<float> Tone(double inRate, double outRate, double hz, double seconds = 0.5) {
  LowDelayResampler r(outRate / inRate);
  const auto frames = static_cast<std::size_t>(seconds * inRate);
  std::vector<float> in(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    in[2 * i] = in[2 * i + 1] =
        static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / inRate));
  std::vector<float> out, block(2 * 300);
  std::size_t pos = 0;
  while (pos < frames) {
    std::size_t n = std::min<std::size_t>(256, frames - pos), made = 300;
    r.process(in.data() + 2 * pos, n, block.data(), made);
    pos += n;
    for (std::size_t j = 0; j < made; ++j) out.push_back(block[2 * j]);
    if (n == 0 && made == 0) break;
  }
  return out;
}

// The amplitude at `hz` of what follows the first tenth of a second (past the filter's start), Hann-windowed.
double Amplitude(const std::vector<float>& x, double rate, double hz) {
  const auto from = static_cast<std::size_t>(0.1 * rate);
  std::complex<double> sum = 0;
  double weights = 0;
  const std::size_t n = x.size() - from;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    sum += w * static_cast<double>(x[from + i]) *
           std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    weights += w;
  }
  return 2 * std::abs(sum) / weights;
}

struct ToneCase {
  const char* name;
  double inRate, outRate, hz;
  double heardAt;  // where the tone, or what it folds or mirrors to, lies in the output
  double atLeastDb, atMostDb;
};

class LowDelayResamplerTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(LowDelayResamplerTone, PassesTheBandAndStopsWhatWouldFoldIntoIt) {
  const ToneCase& c = GetParam();
  const double db = Db(Amplitude(Tone(c.inRate, c.outRate, c.hz), c.outRate, c.heardAt));
  EXPECT_GE(db, c.atLeastDb);
  EXPECT_LE(db, c.atMostDb);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowDelayResamplerTone,
    ::testing::Values(
        // The card's output to a 48 kHz device: flat to 19.4 kHz; the images of the band (at 44.1 kHz less
        // the tone, folded about 24 kHz) 70 dB down.
        ToneCase{"Out1k", 44100, 48000, 1000, 1000, -0.1, 0.1},
        ToneCase{"Out10k", 44100, 48000, 10000, 10000, -0.1, 0.1},
        ToneCase{"Out19k4", 44100, 48000, 19400, 19400, -0.1, 0.1},
        ToneCase{"Out19k4Edge", 44100, 48000, 19404, 19404, -0.1, 0.1},
        ToneCase{"Out22k5StopbandStart", 44100, 48000, 44100 - 22491, 22491, -300, -65},
        ToneCase{"Out19k4Image", 44100, 48000, 19400, 48000 - (44100 - 19400), -300, -65},
        ToneCase{"Out21k6Image", 44100, 48000, 21600, 44100 - 21600, -300, -65},
        ToneCase{"Out12kImage", 44100, 48000, 12000, 48000 - (44100 - 12000), -300, -65},
        // A 48 kHz device to the card's 11025 Hz input: flat to 4.85 kHz; from 5.62 kHz up nothing folds back.
        ToneCase{"In1k", 48000, 11025, 1000, 1000, -0.1, 0.1}, ToneCase{"In4k8", 48000, 11025, 4800, 4800, -0.1, 0.1},
        ToneCase{"In6kFolded", 48000, 11025, 6000, 11025 - 6000, -300, -65},
        ToneCase{"In15kFolded", 48000, 11025, 15000, 15000 - 11025, -300, -65},
        // A 48 kHz device to the card's 44100 Hz input (the dry path): flat to the band's edge at
        // 19404 Hz, 70 dB down from 22491 Hz, where the stopband starts.
        ToneCase{"In19k", 48000, 44100, 19000, 19000, -0.1, 0.1},
        ToneCase{"In19k4Edge", 48000, 44100, 19404, 19404, -0.1, 0.1},
        ToneCase{"In22k5StopbandStart", 48000, 44100, 22491, 44100 - 22491, -300, -65},
        ToneCase{"In22k6Folded", 48000, 44100, 22600, 44100 - 22600, -300, -65},
        ToneCase{"In23kFolded", 48000, 44100, 23000, 44100 - 23000, -300, -65}),
    [](const auto& info) { return std::string(info.param.name); });

struct LeadCase {
  double ratio;
  double leadAtMost;  // input frames
};

class LowDelayResamplerLead : public ::testing::TestWithParam<LeadCase> {};

TEST_P(LowDelayResamplerLead, LooksAFewFramesAheadAndAClickKeepsItsPlace) {
  const double ratio = GetParam().ratio;
  LowDelayResampler r(ratio);
  EXPECT_LE(r.lead(), GetParam().leadAtMost);
  // A click on the instant of output frame 300 comes out loudest on that frame.
  const auto at = static_cast<std::size_t>(std::lround(300 / ratio));
  const auto frames = static_cast<std::size_t>(900 / ratio);
  std::vector<float> in(2 * frames, 0.0f);
  in[2 * at] = 1.0f;
  in[2 * at + 1] = -1.0f;
  std::vector<float> out(2 * 800, 0.0f);
  std::size_t inFrames = frames, outFrames = 800;
  r.process(in.data(), inFrames, out.data(), outFrames);
  ASSERT_EQ(outFrames, 800u);
  std::size_t loudest = 0;
  for (std::size_t j = 0; j < outFrames; ++j)
    if (std::fabs(out[2 * j]) > std::fabs(out[2 * loudest])) loudest = j;
  EXPECT_NEAR(static_cast<double>(loudest), 300.0, 1.0);
  EXPECT_LT(out[2 * loudest + 1], 0.0f) << "the right channel is its own";
}

INSTANTIATE_TEST_SUITE_P(Ratios, LowDelayResamplerLead,
                         ::testing::Values(LeadCase{48000.0 / 44100, 4}, LeadCase{44100.0 / 48000, 4},
                                           LeadCase{11025.0 / 48000, 14}, LeadCase{22050.0 / 48000, 7},
                                           LeadCase{96000.0 / 44100, 4}));

TEST(LowDelayResampler, TakesNoMoreInputThanTheOutputsNeedAndSplitsChangeNothing) {
  for (const double ratio : {48000.0 / 44100, 11025.0 / 48000}) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> sample(-1, 1);
    std::vector<float> in(2 * 8000);
    for (auto& x : in) x = sample(rng);
    const auto outputs = static_cast<std::size_t>(7000 * ratio);

    LowDelayResampler whole(ratio);
    std::vector<float> expected(2 * outputs);
    std::size_t inFrames = 8000, outFrames = outputs;
    whole.process(in.data(), inFrames, expected.data(), outFrames);
    ASSERT_EQ(outFrames, outputs);
    EXPECT_EQ(static_cast<double>(inFrames), std::floor(static_cast<double>(outputs - 1) / ratio + whole.lead()) + 1)
        << "only what the last output reads";

    LowDelayResampler split(ratio);
    std::vector<float> got;
    std::size_t pos = 0;
    std::uniform_int_distribution<std::size_t> size(0, 97);
    while (got.size() < 2 * outputs) {
      std::size_t n = std::min(size(rng), 8000 - pos), want = std::min(size(rng), outputs - got.size() / 2);
      std::vector<float> out(2 * want);
      split.process(in.data() + 2 * pos, n, out.data(), want);
      pos += n;
      got.insert(got.end(), out.begin(), out.begin() + 2 * static_cast<long>(want));
      ASSERT_LE(pos, 8000u);
    }
    EXPECT_EQ(got, expected) << ratio;
  }
}

TEST(LowDelayResampler, RatiosOutsideItsRangeAreRefused) {
  for (const double ratio : {1.0, 1.0 / 9, 9.0, 0.0, -1.0, std::nan("")})
    EXPECT_THROW(LowDelayResampler{ratio}, std::invalid_argument) << ratio;
}

}  // namespace
