#include "machine/decimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace machine {

namespace {

constexpr double kPassEdge = 0.88;  // of the output's Nyquist frequency
constexpr double kStopEdge = 1.06;
constexpr double kStopDb = 70.0;
constexpr std::size_t kRoom = 2048;  // frames of input taken in beyond one window

// Four times eight running sums, added up in one fixed order: the four sets
// pairwise, then the eight lanes (0+4)+(2+6) + (1+5)+(3+7), which is how the
// AVX2 version folds its registers.
float DotPortable(const float* x, const float* h, std::size_t n) {
  float s[4][8] = {};
  for (std::size_t k = 0; k < n; k += 32)
    for (int a = 0; a < 4; ++a)
      for (int l = 0; l < 8; ++l) s[a][l] += x[k + 8 * a + l] * h[k + 8 * a + l];
  float t[8];
  for (int l = 0; l < 8; ++l) t[l] = (s[0][l] + s[1][l]) + (s[2][l] + s[3][l]);
  return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
}

#if defined(__x86_64__) && defined(__GNUC__)
// No fused multiply-add, so that it rounds as the portable loop does.
__attribute__((target("avx2"))) float DotAvx2(const float* x, const float* h, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t k = 0; k < n; k += 32) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(h + k)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(x + k + 8), _mm256_loadu_ps(h + k + 8)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(x + k + 16), _mm256_loadu_ps(h + k + 16)));
    s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(x + k + 24), _mm256_loadu_ps(h + k + 24)));
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  const __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));  // 0+4 1+5 2+6 3+7
  const __m128 p = _mm_add_ps(q, _mm_movehl_ps(q, q));                                  // (0+4)+(2+6), (1+5)+(3+7)
  return _mm_cvtss_f32(_mm_add_ss(p, _mm_shuffle_ps(p, p, 1)));
}

using DotFn = float (*)(const float*, const float*, std::size_t);
DotFn PickDot() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? DotAvx2 : DotPortable;
}
const DotFn Dot = PickDot();
#else
constexpr auto Dot = DotPortable;
#endif

}  // namespace

float DecimatorDot(const float* x, const float* h, std::size_t n, bool portable) {
  return portable ? DotPortable(x, h, n) : Dot(x, h, n);
}

int Decimator::FactorFor(double ratio) {
  if (!(ratio > 0) || ratio >= 1) return 0;
  const double k = std::nearbyint(1.0 / ratio);
  if (k < 2 || k > kMaxFactor || 1.0 / k != ratio) return 0;
  return static_cast<int>(k);
}

Decimator::Decimator(int factor, int channels) : factor_(factor), channels_(channels) {
  if (factor < 2 || factor > kMaxFactor || channels < 1 || channels > 2)
    throw std::invalid_argument("decimator: unsupported factor or channel count");
  // Kaiser's estimates for the window's length and shape.
  const double nyquist = 0.5 / factor;  // in cycles per input frame
  const double width = 2 * std::numbers::pi * (kStopEdge - kPassEdge) * nyquist;
  const double beta = 0.1102 * (kStopDb - 8.7);
  auto length = static_cast<std::size_t>(std::ceil((kStopDb - 8.0) / (2.285 * width)));
  length |= 1;  // odd: the middle tap sits on the output frame
  taps_ = (length + 31) / 32 * 32;
  const std::size_t pad = taps_ - length;
  const double cutoff = (kPassEdge + kStopEdge) / 2 * nyquist;
  const double half = static_cast<double>(length - 1) / 2;
  std::vector<double> h(taps_, 0.0);
  double sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) - half;
    const double x = 2 * std::numbers::pi * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
    const double r = t / half;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) / std::cyl_bessel_i(0.0, beta);
    h[pad + i] = sinc * w;
    sum += h[pad + i];
  }
  h_.resize(taps_);
  for (std::size_t i = 0; i < taps_; ++i) h_[i] = static_cast<float>(h[i] / sum);  // unit gain at 0 Hz
  lead_ = pad + (length - 1) / 2;
  cap_ = taps_ + kRoom;
  history_.resize(cap_ * static_cast<std::size_t>(channels_));
  reset();
}

void Decimator::reset() {
  std::fill(history_.begin(), history_.end(), 0.0f);
  have_ = lead_;  // silence before frame 0 fills the first window up to its middle tap
  pos_ = 0;
}

float Decimator::dot(const float* x) const { return Dot(x, h_.data(), taps_); }

void Decimator::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  const auto width = static_cast<std::size_t>(channels_);
  const auto step = static_cast<std::size_t>(factor_);
  std::size_t used = 0, made = 0;
  while (true) {
    if (width == 1) {
      for (; made < outFrames && pos_ + taps_ <= have_; ++made, pos_ += step) out[made] = dot(&history_[pos_]);
    } else {
      for (; made < outFrames && pos_ + taps_ <= have_; ++made, pos_ += step) {
        out[2 * made] = dot(&history_[pos_]);
        out[2 * made + 1] = dot(&history_[cap_ + pos_]);
      }
    }
    if (made == outFrames || used == inFrames) break;
    if (have_ == cap_) {
      // Keep what later windows still need at the front.
      for (std::size_t c = 0; c < width; ++c)
        std::copy(history_.begin() + static_cast<std::ptrdiff_t>(c * cap_ + pos_),
                  history_.begin() + static_cast<std::ptrdiff_t>(c * cap_ + have_),
                  history_.begin() + static_cast<std::ptrdiff_t>(c * cap_));
      have_ -= pos_;
      pos_ = 0;
    }
    const std::size_t n = std::min(inFrames - used, cap_ - have_);
    if (width == 1) {
      std::copy_n(in + used, n, &history_[have_]);
    } else {
      float* left = &history_[have_];
      float* right = &history_[cap_ + have_];
      const float* from = in + used * 2;
      for (std::size_t i = 0; i < n; ++i) {
        left[i] = from[2 * i];
        right[i] = from[2 * i + 1];
      }
    }
    have_ += n;
    used += n;
  }
  inFrames = used;
  outFrames = made;
}

double Decimator::gainAt(double hz, double rate) const {
  std::complex<double> s = 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  for (std::size_t i = 0; i < taps_; ++i) s += static_cast<double>(h_[i]) * std::polar(1.0, -w * static_cast<double>(i));
  return std::abs(s);
}

}  // namespace machine
