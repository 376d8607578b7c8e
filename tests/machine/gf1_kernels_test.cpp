// The mixer's AVX2 kernels against the portable per-voice loop they are held
// to, on this machine: the same sums to the bit for every kind of step (the
// steady ones, the shuffled window, the gather, backwards), every block
// length around the eight-frame groups, and at the DRAM's end, where the
// vector paths must give way to the plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machine/gf1/gf1_kernels.h"
#include "machine/kernels.h"

namespace machine::gf1 {
namespace {

struct Lcg {
  std::uint32_t s = 0x1234567u;
  std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
  float unit() { return static_cast<float>(next() >> 8) / 16777216.0f; }  // [0, 1)
};

// Sums that already hold something, so that the order of the additions shows.
std::vector<float> StartingSums(Lcg& rng, int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = (rng.unit() - 0.5f) * 30000.0f;
  return v;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class Gf1Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RunsAvx2(Kernels::Best)) GTEST_SKIP() << "this CPU runs no AVX2 kernels";
    Lcg rng;
    dram.resize(kDram);
    for (std::int8_t& b : dram) b = static_cast<std::int8_t>(rng.next() >> 24);
  }
  static constexpr std::int32_t kDram = 1 << 16;
  std::vector<std::int8_t> dram;
};

TEST_F(Gf1Kernels, PerVoiceAvx2GivesThePortableSums) {
  // Steps with 9 fraction bits: steady (multiples of 64 up to 1024), the
  // shuffled window with a fractional step, the gather beyond two samples a frame.
  const std::int32_t steps[] = {64, 128, 256, 100, 300, 511, 640, 1024, 1025, 1088, 2048, 4000, 0,
                                -64, -128, -300, -1024, -1100, -2048};
  const int lengths[] = {1, 7, 8, 9, 15, 16, 31, 32, 33, 100, 255, 256};
  Lcg rng;
  int cases = 0;
  for (const std::int32_t step : steps)
    for (const int n : lengths)
      for (const bool atTheEnd : {false, true}) {
        // The positions the n frames read must lie inside the DRAM: at the end,
        // the highest sample read is its last byte but one or nearly so.
        const std::int64_t span = static_cast<std::int64_t>(step) * (n - 1);
        const std::int64_t frac = rng.next() & 511;
        std::int64_t pos;
        if (!atTheEnd)
          pos = (std::int64_t{kDram} / 2 << 9) + frac;
        else if (step >= 0)
          pos = (std::int64_t{kDram - 2 - static_cast<std::int32_t>(rng.next() % 12)} << 9) - span + frac - 512;
        else
          pos = (std::int64_t{kDram - 2 - static_cast<std::int32_t>(rng.next() % 12)} << 9) + frac - 512;
        const std::int64_t lowest = step >= 0 ? pos : pos + span;
        const std::int64_t highest = step >= 0 ? pos + span : pos;
        if (lowest < 0 || (highest >> 9) + 1 >= kDram) continue;
        SCOPED_TRACE(::testing::Message() << "step " << step << ", " << n << " frames"
                                          << (atTheEnd ? ", at the DRAM's end" : ""));
        const float gl = rng.unit() * 0.7f, gr = -rng.unit() * 0.4f;
        std::vector<float> left = StartingSums(rng, n), right = StartingSums(rng, n);
        std::vector<float> left2 = left, right2 = right;
        Mix8Portable(dram.data(), static_cast<std::int32_t>(pos), step, n, gl, gr, left.data(), right.data(), kDram);
        Mix8Avx2(dram.data(), static_cast<std::int32_t>(pos), step, n, gl, gr, left2.data(), right2.data(), kDram);
        EXPECT_TRUE(SameBits(left, left2));
        EXPECT_TRUE(SameBits(right, right2));
        ++cases;
      }
  EXPECT_GT(cases, 400);
}

// Several steady voices at once (AVX2, and AVX-512 where the CPU has it) give
// what one portable call per voice, in that order, gives.
TEST_F(Gf1Kernels, SteadyVoicesTogetherGiveThePortableSums) {
  const std::int32_t steps[] = {128, -128, 64, 1024, -1024, 256, -64, 512};
  Lcg rng;
  for (const int count : {1, 2, 5, 14, kMaxSteady})
    for (const int n : {1, 8, 13, 32, 33, 48, 64, 100, 255, 256}) {
      SCOPED_TRACE(::testing::Message() << count << " voices, " << n << " frames");
      std::vector<SteadyVoice> voices;
      std::vector<std::int32_t> positions;
      for (int i = 0; i < count; ++i) {
        const std::int32_t step = steps[i % 8];
        // Well inside the DRAM, so that every window (and the last group's, whole) is.
        const std::int32_t pos = ((2048 + 1800 * i) << 9) + static_cast<std::int32_t>(rng.next() & 511);
        // The window as the mixer finds it: from the eighth frame's position going backwards.
        const std::int32_t base = (pos - (step < 0 ? -7 * step : 0)) >> 9;
        voices.push_back({dram.data() + base, pos - (base << 9), step, rng.unit(), rng.unit() - 0.5f});
        positions.push_back(pos);
      }
      std::vector<float> left = StartingSums(rng, n), right = StartingSums(rng, n);
      std::vector<float> left2 = left, right2 = right, left3 = left, right3 = right;
      for (int i = 0; i < count; ++i)
        Mix8Portable(dram.data(), positions[i], voices[i].step, n, voices[i].gl, voices[i].gr, left.data(),
                     right.data(), kDram);
      MixSteadyAvx2(voices.data(), count, n, left2.data(), right2.data());
      EXPECT_TRUE(SameBits(left, left2));
      EXPECT_TRUE(SameBits(right, right2));
      if (RunsAvx512(Kernels::Best)) {
        MixSteadyAvx512(voices.data(), count, n, left3.data(), right3.data());
        EXPECT_TRUE(SameBits(left, left3)) << "AVX-512";
        EXPECT_TRUE(SameBits(right, right3)) << "AVX-512";
      }
    }
}

// The ADC's bytes, every count of frames around the groups of four, each
// input alone and both, mono and stereo, inverted or not: each byte is the sum
// clipped and rounded half away from zero, and nothing past the frames is written.
TEST(AdcBytesTest, EveryFrameCountGivesTheRoundedSums) {
  Lcg rng;
  std::vector<float> line(2 * 16), mic(2 * 16);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Some on a half step exactly, some beyond full scale.
    line[i] = i % 5 == 0 ? (static_cast<float>(rng.next() % 200) - 100.5f) / 128.0f : (rng.unit() - 0.5f) * 2.6f;
    mic[i] = (rng.unit() - 0.5f) * 0.8f;
  }
  const auto byteOf = [](float x, std::uint8_t invert) {
    const long r = std::lround(static_cast<double>(x) * 128.0);
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(std::clamp<long>(r, -128, 127)) ^ invert);
  };
  for (int frames = 0; frames <= 13; ++frames)
    for (int inputs = 1; inputs <= 3; ++inputs)
      for (bool stereo : {false, true})
        for (std::uint8_t invert : {std::uint8_t{0}, std::uint8_t{0x80}}) {
          SCOPED_TRACE(testing::Message() << frames << " frames, inputs " << inputs << (stereo ? ", stereo" : ", mono")
                                          << (invert ? ", inverted" : ""));
          const float* l = inputs & 1 ? line.data() : nullptr;
          const float* m = inputs & 2 ? mic.data() : nullptr;
          std::vector<std::uint8_t> out(2 * 16 + 1, 0xA5);
          AdcBytes(l, m, stereo, frames, invert, out.data());
          const std::size_t n = static_cast<std::size_t>(stereo ? 2 * frames : frames);
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t f = stereo ? i / 2 : i;
            const float left = (l ? l[2 * f] : 0.0f) + (m ? m[2 * f] : 0.0f);
            const float right = (l ? l[2 * f + 1] : 0.0f) + (m ? m[2 * f + 1] : 0.0f);
            const float x = stereo ? (i % 2 ? right : left) : (left + right) * 0.5f;
            ASSERT_EQ(out[i], byteOf(x, invert)) << "byte " << i;
          }
          for (std::size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i << " past the frames";
        }
}

}  // namespace
}  // namespace machine::gf1
