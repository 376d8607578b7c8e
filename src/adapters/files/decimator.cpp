#include "adapters/files/decimator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace adapters {

namespace {

constexpr double kPassEdge = 0.88;  // of the output's Nyquist frequency
constexpr double kStopEdge = 1.02;
constexpr double kStopDb = 70.0;
constexpr std::size_t kRoom = 2048;  // frames of input taken in beyond one window
constexpr std::size_t kBlock = 64;   // outputs the widest kernel makes at once

// The kernels. `x` is a channel's phase 0 at the first output's slot (phase r
// sits r * slots further on); consecutive outputs go to out[0], out[1], ...,
// one a lane. Each lane sums its products one at a time in the same order, so
// every block size, and the AVX2 kernel, give an output the same bits. That
// needs the compiler never to fuse a multiply and an add: GCC's C++ default
// does wherever the target has FMA, so the build pins -ffp-contract=off.
struct Phases {
  const float* h;              // taps by phase
  const std::uint32_t* start;  // factor + 1 entries
  std::size_t factor, slots;
};

// Four lanes as GCC's generic vectors (SSE2 on any x86-64, NEON on ARM, plain
// floats elsewhere), each lane a plain multiply then add; V of them, 4 V outputs.
using Lanes = float __attribute__((vector_size(16)));

template <int V>
void BlockPortable(const Phases& p, const float* x, float* out) {
  Lanes s[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) s[v] = Lanes{};
  for (std::size_t r = 0; r < p.factor; ++r, x += p.slots) {
    const float* h = p.h + p.start[r];
    const std::size_t n = p.start[r + 1] - p.start[r];
    for (std::size_t q = 0; q < n; ++q) {
      const Lanes c = Lanes{} + h[q];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        Lanes a;
        std::memcpy(&a, x + q + 4 * v, sizeof a);
        s[v] += c * a;
      }
    }
  }
  std::memcpy(out, s, sizeof s);
}

// History frames t, t + 1, ... (to phase t % factor, slot t / factor, on) from in[i * width].
void SpreadPortable(float* phase0, std::size_t slots, std::size_t factor, std::size_t t, const float* in,
                    std::size_t width, std::size_t n) {
  std::size_t r = t % factor, m = t / factor, i = 0;
  for (; i < n && r != 0; ++i) {
    phase0[r * slots + m] = in[i * width];
    if (++r == factor) r = 0, ++m;
  }
  for (; i + factor <= n; i += factor, ++m)
    for (std::size_t k = 0; k < factor; ++k) phase0[k * slots + m] = in[(i + k) * width];
  for (std::size_t k = 0; i < n; ++i, ++k) phase0[k * slots + m] = in[i * width];
}

#if defined(__x86_64__) && defined(__GNUC__)
// G times 8 outputs; no fused multiply-add, so that it rounds as the portable loop does.
// (The unroll pragmas keep the sums in registers: unrolled late, GCC leaves
// the array on the stack.)
template <int G>
__attribute__((target("avx2"))) void BlockAvx2(const Phases& p, const float* x, float* out) {
  __m256 s[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) s[g] = _mm256_setzero_ps();
  for (std::size_t r = 0; r < p.factor; ++r, x += p.slots) {
    const float* h = p.h + p.start[r];
    const std::size_t n = p.start[r + 1] - p.start[r];
    std::size_t q = 0;
    for (; q + 2 <= n; q += 2) {
      const __m256 c0 = _mm256_broadcast_ss(h + q), c1 = _mm256_broadcast_ss(h + q + 1);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(c0, _mm256_loadu_ps(x + q + 8 * g)));
        s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(c1, _mm256_loadu_ps(x + q + 1 + 8 * g)));
      }
    }
    if (q < n) {
      const __m256 c = _mm256_broadcast_ss(h + q);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) s[g] = _mm256_add_ps(s[g], _mm256_mul_ps(c, _mm256_loadu_ps(x + q + 8 * g)));
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, s[g]);
}

// The same with sixteen lanes a register: G times 16 outputs, each lane's sum
// in the same order, so the same bits. Only whole blocks of 16 come here.
template <int G>
__attribute__((target("avx2,avx512f"))) void BlockAvx512(const Phases& p, const float* x, float* out) {
  __m512 s[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) s[g] = _mm512_setzero_ps();
  for (std::size_t r = 0; r < p.factor; ++r, x += p.slots) {
    const float* h = p.h + p.start[r];
    const std::size_t n = p.start[r + 1] - p.start[r];
    std::size_t q = 0;
    for (; q + 2 <= n; q += 2) {
      const __m512 c0 = _mm512_set1_ps(h[q]), c1 = _mm512_set1_ps(h[q + 1]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        s[g] = _mm512_add_ps(s[g], _mm512_mul_ps(c0, _mm512_loadu_ps(x + q + 16 * g)));
        s[g] = _mm512_add_ps(s[g], _mm512_mul_ps(c1, _mm512_loadu_ps(x + q + 1 + 16 * g)));
      }
    }
    if (q < n) {
      const __m512 c = _mm512_set1_ps(h[q]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) s[g] = _mm512_add_ps(s[g], _mm512_mul_ps(c, _mm512_loadu_ps(x + q + 16 * g)));
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, s[g]);
}

// Mono at factor 4, from phase 0: 32 frames at a time into 8 slots of each phase.
__attribute__((target("avx2"))) std::size_t SpreadFour(float* phase0, std::size_t slots, std::size_t m, const float* in,
                                                       std::size_t n) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, m += 8) {
    const __m256 a0 = _mm256_loadu_ps(in + i), a1 = _mm256_loadu_ps(in + i + 8);
    const __m256 a2 = _mm256_loadu_ps(in + i + 16), a3 = _mm256_loadu_ps(in + i + 24);
    // Per 128-bit half, a 4 by 4 transpose; the halves then hold the even and
    // the odd slots, which the permute puts back in order.
    const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
    const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
    _mm256_storeu_ps(phase0 + m, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0x44), order));
    _mm256_storeu_ps(phase0 + slots + m, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t0, t2, 0xee), order));
    _mm256_storeu_ps(phase0 + 2 * slots + m, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0x44), order));
    _mm256_storeu_ps(phase0 + 3 * slots + m, _mm256_permutevar8x32_ps(_mm256_shuffle_ps(t1, t3, 0xee), order));
  }
  return i;
}

// Stereo at factor 4: each 32 frames split into left and right, then as mono.
__attribute__((target("avx2"))) std::size_t SpreadFourStereo(float* phase0, std::size_t channel, std::size_t slots,
                                                             std::size_t m, const float* in, std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, m += 8) {
    alignas(32) float left[32], right[32];
    for (std::size_t k = 0; k < 32; k += 8) {
      const __m256 a = _mm256_loadu_ps(in + 2 * (i + k)), b = _mm256_loadu_ps(in + 2 * (i + k) + 8);
      // Frames 0 1 4 5 | 2 3 6 7 of each side; the 64-bit permute puts them in order.
      const __m256d l = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88));
      const __m256d r = _mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd));
      _mm256_store_ps(left + k, _mm256_castpd_ps(_mm256_permute4x64_pd(l, 0xd8)));
      _mm256_store_ps(right + k, _mm256_castpd_ps(_mm256_permute4x64_pd(r, 0xd8)));
    }
    SpreadFour(phase0, slots, m, left, 32);
    SpreadFour(phase0 + channel, slots, m, right, 32);
  }
  return i;
}
#endif

}  // namespace

int Decimator::FactorFor(double ratio) {
  if (!(ratio > 0) || ratio >= 1) return 0;
  const double k = std::nearbyint(1.0 / ratio);
  if (k < 2 || k > kMaxFactor || 1.0 / k != ratio) return 0;
  return static_cast<int>(k);
}

Decimator::Decimator(int factor, int channels, Kernel kernel) : factor_(factor), channels_(channels) {
  if (factor < 2 || factor > kMaxFactor || channels < 1 || channels > 2)
    throw std::invalid_argument("decimator: unsupported factor or channel count");
  avx2_ = machine::RunsAvx2(kernel);
  avx512_ = machine::RunsAvx512(kernel);
  // Kaiser's estimates for the window's length and shape.
  const double nyquist = 0.5 / factor;  // in cycles per input frame
  const double width = 2 * std::numbers::pi * (kStopEdge - kPassEdge) * nyquist;
  const double beta = 0.1102 * (kStopDb - 8.7);
  auto length = static_cast<std::size_t>(std::ceil((kStopDb - 8.0) / (2.285 * width)));
  length |= 1;  // odd: the middle tap sits on the output frame
  taps_ = length;
  const double cutoff = (kPassEdge + kStopEdge) / 2 * nyquist;
  const double half = static_cast<double>(length - 1) / 2;
  std::vector<double> h(taps_);
  const double i0Beta = std::cyl_bessel_i(0.0, beta);
  double sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) - half;
    const double x = 2 * std::numbers::pi * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(x) / x;
    const double r = t / half;
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0Beta;
    h[i] = sinc * w;
    sum += h[i];
  }
  h_.resize(taps_);
  for (std::size_t i = 0; i < taps_; ++i) h_[i] = static_cast<float>(h[i] / sum);  // unit gain at 0 Hz
  const auto step = static_cast<std::size_t>(factor_);
  for (std::size_t r = 0; r < step; ++r) {
    start_.push_back(static_cast<std::uint32_t>(hp_.size()));
    for (std::size_t i = r; i < taps_; i += step) hp_.push_back(h_[i]);
  }
  start_.push_back(static_cast<std::uint32_t>(hp_.size()));
  lead_ = (length - 1) / 2;
  cap_ = (taps_ + kRoom + step - 1) / step * step;
  slots_ = cap_ / step;
  history_.resize(cap_ * static_cast<std::size_t>(channels_) + 8);  // + what a cut block's lanes may read
  reset();
}

void Decimator::reset() {
  std::fill(history_.begin(), history_.end(), 0.0f);
  have_ = lead_;  // silence before frame 0 fills the first window up to its middle tap
  pos_ = 0;
}

void Decimator::emit(std::size_t slot, std::size_t n, float* out) const {
  const Phases p{hp_.data(), start_.data(), static_cast<std::size_t>(factor_), slots_};
  // Up to kBlock outputs of one channel into `to`. Fewer than 8 are made as 8
  // and cut: the lanes beyond read history not yet filled (or the pad past its
  // end) and are dropped.
  auto block = [&](const float* x, std::size_t k, float* to) {
    float part[8];
#if defined(__x86_64__) && defined(__GNUC__)
    if (avx512_) {
      if (k == 64) return BlockAvx512<4>(p, x, to);
      for (; k >= 32; k -= 32, x += 32, to += 32) BlockAvx512<2>(p, x, to);
      for (; k >= 16; k -= 16, x += 16, to += 16) BlockAvx512<1>(p, x, to);
    }
    if (avx2_) {
      if (k == 64) return BlockAvx2<8>(p, x, to);
      for (; k >= 32; k -= 32, x += 32, to += 32) BlockAvx2<4>(p, x, to);
      for (; k >= 16; k -= 16, x += 16, to += 16) BlockAvx2<2>(p, x, to);
      for (; k >= 8; k -= 8, x += 8, to += 8) BlockAvx2<1>(p, x, to);
      if (k > 0) BlockAvx2<1>(p, x, part), std::copy_n(part, k, to);
      return;
    }
#endif
    for (; k >= 32; k -= 32, x += 32, to += 32) BlockPortable<8>(p, x, to);
    for (; k >= 8; k -= 8, x += 8, to += 8) BlockPortable<2>(p, x, to);
    if (k > 0) BlockPortable<2>(p, x, part), std::copy_n(part, k, to);
  };
  const float* x = history_.data() + slot;
  float left[kBlock], right[kBlock];
  while (n > 0) {
    const std::size_t k = std::min(n, kBlock);
    n -= k;
    if (channels_ == 1) {
      block(x, k, out);
      x += k;
      out += k;
      continue;
    }
    block(x, k, left);
    block(x + cap_, k, right);  // a channel's phases lie end to end
    for (std::size_t i = 0; i < k; ++i, out += 2) out[0] = left[i], out[1] = right[i];
    x += k;
  }
}

void Decimator::take(const float* in, std::size_t n) {
  const auto step = static_cast<std::size_t>(factor_);
  const auto width = static_cast<std::size_t>(channels_);
  std::size_t done = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2_ && step == 4) {
    // One frame at a time up to the start of a slot, then 32 at a time.
    done = std::min(n, (4 - have_ % 4) % 4);
    for (std::size_t c = 0; c < width; ++c)
      SpreadPortable(&history_[c * cap_], slots_, step, have_, in + c, width, done);
    const std::size_t m = (have_ + done) / 4;
    done += width == 1 ? SpreadFour(history_.data(), slots_, m, in + done, n - done)
                       : SpreadFourStereo(history_.data(), cap_, slots_, m, in + 2 * done, n - done);
  }
#endif
  for (std::size_t c = 0; c < width; ++c)
    SpreadPortable(&history_[c * cap_], slots_, step, have_ + done, in + done * width + c, width, n - done);
}

void Decimator::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  const auto width = static_cast<std::size_t>(channels_);
  const auto step = static_cast<std::size_t>(factor_);
  std::size_t used = 0, made = 0;
  while (true) {
    const std::size_t ready = have_ >= pos_ + taps_ ? (have_ - pos_ - taps_) / step + 1 : 0;
    const std::size_t n = std::min(ready, outFrames - made);
    emit(pos_ / step, n, out + made * width);
    made += n;
    pos_ += n * step;
    if (made == outFrames || used == inFrames) break;
    if (have_ + (inFrames - used) > cap_ && pos_ > 0) {
      // Keep what later windows still need at the front of each phase, before the
      // input runs out of room: outputs then come in the caller's whole blocks.
      const std::size_t from = pos_ / step;
      for (std::size_t k = 0; k < width * step; ++k) {
        float* phase = &history_[k * slots_];
        std::copy(phase + from, phase + (have_ + step - 1) / step, phase);
      }
      have_ -= pos_;
      pos_ = 0;
    }
    const std::size_t k = std::min(inFrames - used, cap_ - have_);
    take(in + used * width, k);
    have_ += k;
    used += k;
  }
  inFrames = used;
  outFrames = made;
}

double Decimator::gainAt(double hz, double rate) const {
  std::complex<double> s = 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  for (std::size_t i = 0; i < taps_; ++i)
    s += static_cast<double>(h_[i]) * std::polar(1.0, -w * static_cast<double>(i));
  return std::abs(s);
}

}  // namespace adapters
