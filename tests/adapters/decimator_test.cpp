// The whole-factor rate converter of the file jacks: its response as measured
// through process(), its timing, and that its output does not depend on how
// the calls split the input.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "adapters/files/decimator.h"

namespace adapters {
namespace {

// All of `in` (interleaved), then silence to push the last frames out.
std::vector<float> Decimate(Decimator& d, const std::vector<float>& in, int channels) {
  const auto width = static_cast<std::size_t>(channels);
  std::vector<float> padded = in;
  padded.resize(in.size() + d.taps() * width, 0.0f);
  const std::size_t frames = in.size() / width;
  const std::size_t want = (frames + static_cast<std::size_t>(d.factor()) - 1) / static_cast<std::size_t>(d.factor());
  std::vector<float> out(want * width);
  std::size_t inN = padded.size() / width, outN = want;
  d.process(padded.data(), inN, out.data(), outN);
  EXPECT_EQ(outN, want);
  return out;
}

// The same through calls of random sizes (input up to maxIn frames, output up
// to maxOut): `frames` output frames of all of `in`, then silence.
std::vector<float> DecimateInPieces(Decimator& d, const std::vector<float>& in, int channels, std::size_t frames,
                                    unsigned seed, std::size_t maxIn, std::size_t maxOut) {
  const auto width = static_cast<std::size_t>(channels);
  std::vector<float> padded = in;
  padded.resize(in.size() + d.taps() * width, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> inSize(0, maxIn), outSize(0, maxOut);
  std::vector<float> got;
  std::size_t at = 0;
  for (int calls = 0; got.size() < frames * width; ++calls) {
    if (calls == 1000000) {
      ADD_FAILURE() << "no progress after a million calls";
      break;
    }
    std::size_t inN = std::min(inSize(rng), padded.size() / width - at);
    std::size_t outN = std::min(outSize(rng), frames - got.size() / width);
    std::vector<float> out(outN * width);
    d.process(padded.data() + at * width, inN, out.data(), outN);
    at += inN;
    got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outN * width));
  }
  return got;
}

std::vector<float> Tone(double hz, double rate, std::size_t frames, double amplitude = 0.5) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

// Level of the middle half of `v` relative to a sine of the given amplitude, in dB.
double LevelDb(const std::vector<float>& v, double amplitude = 0.5) {
  double sum = 0;
  const std::size_t from = v.size() / 4, to = v.size() * 3 / 4;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  const double rms = std::sqrt(sum / static_cast<double>(to - from));
  return 20 * std::log10(std::max(rms, 1e-12) / (amplitude / std::sqrt(2.0)));
}

struct ResponseCase {
  int factor;
  double hz;        // into a 44.1 kHz input
  double minDb, maxDb;
};

class DecimatorResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(DecimatorResponse, KeepsTheBandAndStopsWhatWouldFold) {
  const ResponseCase c = GetParam();
  Decimator d(c.factor, 1);
  const double level = LevelDb(Decimate(d, Tone(c.hz, 44100, 44100), 1));
  EXPECT_GE(level, c.minDb) << c.hz << " Hz";
  EXPECT_LE(level, c.maxDb) << c.hz << " Hz";
}

// Into 11025 Hz (Nyquist 5512.5): flat to 4.85 kHz, stopped from 5.62 kHz (a
// little less at the very edge), so nothing folds below 5.40 kHz; likewise at
// the other factors.
INSTANTIATE_TEST_SUITE_P(
    Bands, DecimatorResponse,
    ::testing::Values(ResponseCase{4, 100, -0.05, 0.05}, ResponseCase{4, 1000, -0.05, 0.05},
                      ResponseCase{4, 4500, -0.1, 0.1}, ResponseCase{4, 4850, -0.1, 0.1},
                      ResponseCase{4, 5000, -1.0, 0.1}, ResponseCase{4, 5300, -10.0, 0.1},
                      ResponseCase{4, 5625, -200, -66}, ResponseCase{4, 5840, -200, -68},
                      ResponseCase{4, 6500, -200, -68},
                      ResponseCase{4, 10000, -200, -68}, ResponseCase{4, 20000, -200, -68},
                      ResponseCase{2, 9700, -0.1, 0.1}, ResponseCase{2, 11250, -200, -66},
                      ResponseCase{2, 15000, -200, -68}, ResponseCase{3, 6400, -0.1, 0.1},
                      ResponseCase{3, 7500, -200, -66}, ResponseCase{16, 1200, -0.1, 0.1},
                      ResponseCase{16, 1410, -200, -66}));

// Output frame j is the input at frame j * factor, with no delay.
TEST(Decimator, OutputFrameJIsTheInputAtFrameJTimesTheFactor) {
  for (int factor : {2, 3, 4, 7}) {
    Decimator d(factor, 1);
    const std::vector<float> in = Tone(200, 44100, 8820);
    const std::vector<float> out = Decimate(d, in, 1);
    for (std::size_t j = out.size() / 4; j < out.size() * 3 / 4; ++j)
      ASSERT_NEAR(out[j], in[j * static_cast<std::size_t>(factor)], 1e-4) << "factor " << factor << " frame " << j;
    // An impulse peaks where it was, and the filter is symmetric about it.
    std::vector<float> click(4000, 0.0f);
    click[static_cast<std::size_t>(factor) * 100] = 1.0f;
    Decimator e(factor, 1);
    const std::vector<float> o = Decimate(e, click, 1);
    const auto peak = std::max_element(o.begin(), o.end()) - o.begin();
    EXPECT_EQ(peak, 100) << "factor " << factor;
    EXPECT_FLOAT_EQ(o[99], o[101]);
  }
}

TEST(Decimator, SilenceBeforeTheFirstFrameAndUnitGainAtZeroHertz) {
  Decimator d(4, 1);
  const std::vector<float> out = Decimate(d, std::vector<float>(4410, 0.25f), 1);
  // About half of the first window is before the file (the middle tap is in it).
  EXPECT_GT(out[0], 0.125f);
  EXPECT_LT(out[0], 0.17f);
  EXPECT_NEAR(out[500], 0.25f, 1e-6f);
}

// However the calls split input and output, the frames are the same, to the bit.
TEST(Decimator, OutputDoesNotDependOnHowCallsSplitTheStream) {
  for (int channels : {1, 2}) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> sample(-1, 1);
    std::vector<float> in(static_cast<std::size_t>(20000 * channels));
    for (float& x : in) x = sample(rng);
    Decimator whole(4, channels), pieces(4, channels);
    const std::vector<float> expected = Decimate(whole, in, channels);
    const std::size_t frames = expected.size() / static_cast<std::size_t>(channels);
    EXPECT_EQ(DecimateInPieces(pieces, in, channels, frames, 8, 3000, 375), expected) << channels << " channels";
  }
}

TEST(Decimator, StereoChannelsStayApartAndResetStartsAfresh) {
  std::vector<float> in(2 * 8000, 0.0f);
  const std::vector<float> tone = Tone(440, 44100, 8000);
  for (std::size_t i = 0; i < 8000; ++i) in[2 * i] = tone[i];
  Decimator d(2, 2);
  const std::vector<float> first = Decimate(d, in, 2);
  for (std::size_t j = 0; j < first.size() / 2; ++j) ASSERT_EQ(first[2 * j + 1], 0.0f);
  Decimator mono(2, 1);
  const std::vector<float> left = Decimate(mono, tone, 1);
  for (std::size_t j = 0; j < left.size(); ++j) ASSERT_EQ(first[2 * j], left[j]);
  d.reset();
  EXPECT_EQ(Decimate(d, in, 2), first);
}

std::vector<float> Noise(std::size_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> sample(-1, 1);
  std::vector<float> v(samples);
  for (float& x : v) x = sample(rng);
  return v;
}

// The filter as the decimator applies it, read back from impulses: an impulse at
// input frame s gives output j the tap i = lead + s - j * factor, lead being
// the middle tap. Every tap comes out exactly (one product, the rest zeros).
std::vector<double> TapsOf(int factor) {
  const auto f = static_cast<std::size_t>(factor);
  const std::size_t taps = Decimator(factor, 1).taps(), lead = (taps - 1) / 2;
  std::vector<double> h(taps, NAN);
  for (std::size_t d = 0; d < f; ++d) {
    const std::size_t s = 40 * f + d;  // well clear of the start
    std::vector<float> click(s + 2 * taps, 0.0f);
    click[s] = 1.0f;
    Decimator dec(factor, 1);
    const std::vector<float> o = Decimate(dec, click, 1);
    for (std::size_t j = 0; j < o.size(); ++j) {
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(lead + s) - static_cast<std::ptrdiff_t>(j * f);
      if (i >= 0 && i < static_cast<std::ptrdiff_t>(taps)) h[static_cast<std::size_t>(i)] = o[j];
      else EXPECT_EQ(o[j], 0.0f) << "factor " << factor << " output " << j << " is outside the filter";
    }
  }
  return h;
}

// Every factor, both channel counts, against the plain convolution in double:
// each phase and tap of the split filter lands where it belongs.
TEST(Decimator, MatchesThePlainConvolutionAtEveryFactor) {
  for (int factor = 2; factor <= Decimator::kMaxFactor; ++factor) {
    const std::vector<double> h = TapsOf(factor);
    const std::size_t taps = h.size(), lead = (taps - 1) / 2;
    double sum = 0;
    for (std::size_t i = 0; i < taps; ++i) {
      ASSERT_FALSE(std::isnan(h[i])) << "factor " << factor << " tap " << i;
      EXPECT_EQ(h[i], h[taps - 1 - i]) << "factor " << factor << " tap " << i;
      sum += h[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5) << "factor " << factor;
    EXPECT_NEAR(Decimator(factor, 1).gainAt(0, 44100), sum, 1e-9);
    for (int channels : {1, 2}) {
      const auto width = static_cast<std::size_t>(channels), f = static_cast<std::size_t>(factor);
      const std::vector<float> in = Noise(3001 * width, static_cast<unsigned>(factor));
      Decimator d(factor, channels);
      const std::vector<float> out = Decimate(d, in, channels);
      const std::size_t frames = in.size() / width;
      for (std::size_t j = 0; j < out.size() / width; ++j)
        for (std::size_t c = 0; c < width; ++c) {
          double want = 0;
          for (std::size_t i = 0; i < taps; ++i) {
            const std::size_t t = j * f + i;  // input frame t - lead
            if (t >= lead && t - lead < frames) want += h[i] * in[(t - lead) * width + c];
          }
          ASSERT_NEAR(out[j * width + c], want, 2e-6) << "factor " << factor << " channels " << channels << " frame " << j;
        }
    }
  }
}

// The AVX2 and AVX-512 kernels (where the CPU has them) and the portable one
// give the same bits, whatever the factor, and whether an output falls in a
// block of 64, 32, 16, 8 or on its own: the random splits make every kind of
// block at both.
TEST(Decimator, BothKernelsGiveTheSameBits) {
  for (int factor : {2, 3, 4, 5, 8, 13, 16})
    for (int channels : {1, 2}) {
      const auto width = static_cast<std::size_t>(channels);
      std::vector<float> in = Noise(9000 * width, 11);
      in[100] = 1e-40f;  // a denormal, and a full-scale click
      in[200] = -1.0f;
      Decimator best(factor, channels), portable(factor, channels, Decimator::Kernel::Portable);
      const std::vector<float> expected = Decimate(best, in, channels);
      EXPECT_EQ(Decimate(portable, in, channels), expected) << "factor " << factor << " channels " << channels;
      portable.reset();
      EXPECT_EQ(DecimateInPieces(portable, in, channels, expected.size() / width,
                                 static_cast<unsigned>(factor * 3 + channels), 200, 50),
                expected)
          << "factor " << factor << " channels " << channels << ", split";
      best.reset();
      EXPECT_EQ(DecimateInPieces(best, in, channels, expected.size() / width,
                                 static_cast<unsigned>(factor * 5 + channels), 200, 50),
                expected)
          << "factor " << factor << " channels " << channels << ", vector kernels split";
    }
}

TEST(Decimator, FactorForTakesOnlyExactWholeFactors) {
  struct Case {
    double ratio;
    int factor;
  } cases[] = {{0.25, 4}, {0.5, 2}, {1.0 / 3, 3}, {617400.0 / 56 / 44100, 4}, {1.0 / 16, 16}, {1.0 / 17, 0},
               {0.3, 0},  {1.0, 0}, {2.0, 0},     {0.0, 0},                  {-0.5, 0},     {NAN, 0},
               {0.2500001, 0}};
  for (const Case& c : cases) EXPECT_EQ(Decimator::FactorFor(c.ratio), c.factor) << c.ratio;
  EXPECT_THROW(Decimator(1, 1), std::invalid_argument);
  EXPECT_THROW(Decimator(4, 3), std::invalid_argument);
}

}  // namespace
}  // namespace adapters
