#include "machine/gf1.h"
#include "machine/analogue.h"
#include "machine/voice_level.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace machine {

namespace {

constexpr std::uint32_t kPositionMask = 0x1FFFFFFF;  // 20-bit address, 9-bit fraction
constexpr std::uint32_t kAddressMask = 0xFFFFF;
constexpr int kBlockFrames = 256;    // most frames mixed or sampled in one go
constexpr int kOutputFrames = 1024;  // frames gathered before a write to the jack
constexpr double kMasterRate = 617400.0;

// Latch codes to ISA lines and 8237 channels; DMA code 6 (channel 2) is ours.
constexpr int kIrqOfCode[8] = {-1, 2, 5, 3, 7, 11, 12, 15};
constexpr int kDmaOfCode[8] = {-1, 1, 3, 5, 6, 7, 2, -1};

// Mix control.
constexpr std::uint8_t kLineInOff = 0x01;
constexpr std::uint8_t kLineOutOff = 0x02;
constexpr std::uint8_t kMicOn = 0x04;
constexpr std::uint8_t kSelectIrqLatch = 0x40;

// Voice control.
constexpr std::uint8_t kVoiceStopped = 0x01;
constexpr std::uint8_t kVoiceWide = 0x04;
constexpr std::uint8_t kVoiceLoop = 0x08;
constexpr std::uint8_t kVoiceBounce = 0x10;
constexpr std::uint8_t kVoiceBackward = 0x40;

// Frames of a clock whose next tick is at `next` that fall in [next, t].
// Mostly 0 or 1 between poll points, which need no division.
CardTime Due(CardTime next, CardTime period, CardTime t) {
  if (next > t) return 0;
  const CardTime past = t - next;
  return past < period ? 1 : past / period + 1;
}

// Round to nearest (even on ties) for |x| < 2^22, without a library call.
inline int RoundToInt(float x) {
  constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23
  return static_cast<int>((x + kMagic) - kMagic);
}

// Registers reached through data low as one 16-bit value; all others are 8-bit at data high.
bool IsWide(std::uint8_t reg) {
  const std::uint8_t r = (reg >= 0x80 && reg <= 0x8F) ? reg & 0x0F : reg;
  switch (r) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
    case 0x09: case 0x0A: case 0x0B: case 0x42: case 0x43:
      return true;
    default:
      return false;
  }
}

std::uint8_t AdcByte(float x, std::uint8_t invert) {
  float v = x * 128.0f;
  v = v < 127.0f ? v : 127.0f;    // also catches NaN
  v = v > -128.0f ? v : -128.0f;
  // Half away from zero, as lround, without the library call: exact in double
  // for these magnitudes. The sign is applied by a select, not a branch: the
  // sign of a noisy input is anybody's guess.
  const double d = v;
  const int m = static_cast<int>(std::fabs(d) + 0.5);
  const int r = d < 0 ? -m : m;
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(r) ^ invert);
}

// The ADC's bytes for `frames` frames of the enabled inputs (interleaved
// stereo floats; null when off): both channels in stereo, their mean in mono.
// Four frames at a time with the same roundings as AdcByte: the clip (a NaN
// goes to 127), then half away from zero, the fraction taken exactly.
void AdcBytes(const float* line, const float* mic, bool stereo, int frames, std::uint8_t invert, std::uint8_t* out) {
  int f = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), hi = _mm_set1_ps(127.0f), lo = _mm_set1_ps(-128.0f);
  const __m128 scale = _mm_set1_ps(128.0f), half = _mm_set1_ps(0.5f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(invert));
  const auto level = [&](__m128 x) {
    __m128 v = _mm_mul_ps(x, scale);
    v = _mm_min_ps(v, hi);  // NaN: the second operand, 127
    v = _mm_max_ps(v, lo);
    const __m128 a = _mm_andnot_ps(sign, v);
    const __m128i t = _mm_cvttps_epi32(a);
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(a, _mm_cvtepi32_ps(t)), half);
    const __m128i m = _mm_sub_epi32(t, _mm_castps_si128(up));  // + 1 where the fraction is a half or more
    const __m128i neg = _mm_castps_si128(_mm_cmplt_ps(v, zero));
    return _mm_sub_epi32(_mm_xor_si128(m, neg), neg);
  };
  for (; f + 4 <= frames; f += 4) {
    __m128 l = zero, r = zero;
    const auto add = [&](const float* in) {
      const __m128 a = _mm_loadu_ps(in + 2 * f), b = _mm_loadu_ps(in + 2 * f + 4);
      l = _mm_add_ps(l, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      r = _mm_add_ps(r, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    };
    if (line) add(line);
    if (mic) add(mic);
    if (stereo) {
      const __m128i li = level(l), ri = level(r);
      const __m128i words = _mm_unpacklo_epi16(_mm_packs_epi32(li, li), _mm_packs_epi32(ri, ri));
      const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(words, words), flip);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * f), bytes);
    } else {
      const __m128i m = level(_mm_mul_ps(_mm_add_ps(l, r), half));
      const __m128i words = _mm_packs_epi32(m, m);
      const int four = _mm_cvtsi128_si32(_mm_xor_si128(_mm_packs_epi16(words, words), flip));
      std::memcpy(out + f, &four, 4);
    }
  }
#endif
  for (; f < frames; ++f) {
    float l = 0.0f, r = 0.0f;
    if (line) l += line[2 * f], r += line[2 * f + 1];
    if (mic) l += mic[2 * f], r += mic[2 * f + 1];
    if (stereo) {
      out[2 * f] = AdcByte(l, invert);
      out[2 * f + 1] = AdcByte(r, invert);
    } else {
      out[f] = AdcByte((l + r) * 0.5f, invert);
    }
  }
}

// 8-bit samples, all of them known to lie inside the DRAM: the hot loop of the
// mixer. The interpolated sample (512 times the value) goes straight into both
// sums, in the same float operations as a separate pan pass would make.
inline void Mix8Scalar(const std::int8_t* d, std::int32_t pos, std::int32_t step, int n, float gl, float gr,
                       float* __restrict left, float* __restrict right) {
  for (int k = 0; k < n; ++k) {
    const std::int32_t i = pos >> 9;
    const std::int32_t f = pos & 511;
    const std::int32_t a = d[i];
    const std::int32_t b = d[i + 1];
    const auto x = static_cast<float>(a * 512 + (b - a) * f);
    left[k] += x * gl;
    right[k] += x * gr;
    pos += step;
  }
}

void Mix8Portable(const std::int8_t* d, std::int32_t pos, std::int32_t step, int n, float gl, float gr,
                  float* __restrict left, float* __restrict right, std::int32_t) {
  Mix8Scalar(d, pos, step, n, gl, gr, left, right);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight frames at a time. At the usual rates (under two samples a frame) the
// eight frames' neighbours lie in one 16-byte window: a shuffle picks each
// pair (a, b) and one multiply-add gives a * (512 - f) + b * f, the same
// integer as a * 512 + (b - a) * f. Faster voices gather instead; the gather
// reads two bytes past b, the window up to 15, hence the margins at the end of
// the DRAM. No fused multiply-add: the sums must round as the scalar loop's do.
// Which window bytes each of eight frames interpolates between (rel, rel + 1)
// and with what weights (512 - f, f), from the frames' offsets into the window.
struct EightFrames {
  __m128i pick;
  __m256i weights;
};

__attribute__((target("avx2"), always_inline)) inline EightFrames FramesAt(std::int32_t first, __m128i lane) {
  // Offsets from the window start, 9 fraction bits; all below 15 * 512.
  const __m128i off = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(first)), lane);
  const __m128i rel = _mm_srli_epi16(off, 9);
  const __m128i f = _mm_and_si128(off, _mm_set1_epi16(511));
  const __m128i g = _mm_sub_epi16(_mm_set1_epi16(512), f);
  return {_mm_add_epi16(_mm_or_si128(rel, _mm_slli_epi16(rel, 8)), _mm_set1_epi16(0x0100)),
          _mm256_set_m128i(_mm_unpackhi_epi16(g, f), _mm_unpacklo_epi16(g, f))};
}

// The eight interpolated samples of a 16-byte window.
__attribute__((target("avx2"), always_inline)) inline __m256 EightAt(const std::int8_t* w, __m128i pick,
                                                                     __m256i weights) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_shuffle_epi8(bytes, pick)), weights));
}

// The same, added into both sums.
__attribute__((target("avx2"), always_inline)) inline void AddEight(const std::int8_t* window, const EightFrames& e,
                                                                    __m256 vl, __m256 vr, float* __restrict left,
                                                                    float* __restrict right) {
  const __m256 x = EightAt(window, e.pick, e.weights);
  _mm256_storeu_ps(left, _mm256_add_ps(_mm256_loadu_ps(left), _mm256_mul_ps(x, vl)));
  _mm256_storeu_ps(right, _mm256_add_ps(_mm256_loadu_ps(right), _mm256_mul_ps(x, vr)));
}

__attribute__((target("avx2"))) void Mix8Avx2(const std::int8_t* d, std::int32_t pos, std::int32_t step, int n,
                                              float gl, float gr, float* __restrict left, float* __restrict right,
                                              std::int32_t limit) {
  int k = 0;
  const std::int32_t highest = step >= 0 ? pos + step * (n - 1) : pos;
  const __m256 vl = _mm256_set1_ps(gl), vr = _mm256_set1_ps(gr);
  if (step >= -1024 && step <= 1024 && (highest >> 9) + 16 <= limit) {
    const __m128i lane = _mm_mullo_epi16(_mm_set1_epi16(static_cast<short>(step)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const std::int32_t back = step < 0 ? -7 * step : 0;  // from the first frame's position to the lowest
    if (step % 64 == 0) {
      // Eight frames move a whole number of samples (the usual rates: 11025 Hz
      // voices into 44100 Hz are 128): the picks and weights never change, only the window moves.
      const std::int32_t base = (pos - back) >> 9;
      const EightFrames e = FramesAt(pos - (base << 9), lane);
      const std::int8_t* w = d + base;
      for (; k + 8 <= n; k += 8, w += step / 64) AddEight(w, e, vl, vr, left + k, right + k);
      pos += step * k;
    }
    for (; k + 8 <= n; k += 8, pos += 8 * step) {
      const std::int32_t base = (pos - back) >> 9;
      AddEight(d + base, FramesAt(pos - (base << 9), lane), vl, vr, left + k, right + k);
    }
  } else if ((highest >> 9) + 3 < limit) {
    const __m256i lane = _mm256_mullo_epi32(_mm256_set1_epi32(step), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i stride = _mm256_set1_epi32(step * 8);
    const __m256i fracMask = _mm256_set1_epi32(511);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32(pos), lane);
    for (; k + 8 <= n; k += 8) {
      const __m256i i = _mm256_srai_epi32(p, 9);
      const __m256i f = _mm256_and_si256(p, fracMask);
      const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(d), i, 1);
      const __m256i a = _mm256_srai_epi32(_mm256_slli_epi32(w, 24), 24);
      const __m256i b = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 24);
      const __m256i s = _mm256_add_epi32(_mm256_slli_epi32(a, 9), _mm256_mullo_epi32(_mm256_sub_epi32(b, a), f));
      const __m256 x = _mm256_cvtepi32_ps(s);
      _mm256_storeu_ps(left + k, _mm256_add_ps(_mm256_loadu_ps(left + k), _mm256_mul_ps(x, vl)));
      _mm256_storeu_ps(right + k, _mm256_add_ps(_mm256_loadu_ps(right + k), _mm256_mul_ps(x, vr)));
      p = _mm256_add_epi32(p, stride);
    }
    pos += step * k;
  }
  Mix8Scalar(d, pos, step, n - k, gl, gr, left + k, right + k);
}

using Mix8Fn = void (*)(const std::int8_t*, std::int32_t, std::int32_t, int, float, float, float*, float*,
                        std::int32_t);
Mix8Fn PickMix8() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? Mix8Avx2 : Mix8Portable;
}
const Mix8Fn Mix8 = PickMix8();
#else
constexpr auto Mix8 = Mix8Portable;
#endif

// A voice that moves a whole number of samples every eight frames and meets no
// boundary in the block: what Mix8Avx2's constant-step loop needs of it.
struct SteadyVoice {
  const std::int8_t* window;  // the first eight frames' 16-byte window
  std::int32_t first;         // their offset into it, 9 fraction bits
  std::int32_t step;          // signed, a multiple of 64, at most 1024 either way
  float gl, gr;
};
constexpr int kMaxSteady = 32;

#if defined(__x86_64__) && defined(__GNUC__)
// Several steady voices at once, eight frames at a time, each voice added in
// its turn: every frame gets the very float operations, in the very order,
// that one Mix8Avx2 call per voice would give it, but the sums stay in
// registers across the voices.
__attribute__((target("avx2"))) void MixSteadyAvx2(const SteadyVoice* v, int count, int n, float* __restrict left,
                                                  float* __restrict right) {
  __m128i pick[kMaxSteady];
  __m256i weights[kMaxSteady];
  __m256 vl[kMaxSteady], vr[kMaxSteady];
  std::ptrdiff_t advance[kMaxSteady];
  const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  for (int i = 0; i < count; ++i) {
    const EightFrames e = FramesAt(v[i].first, _mm_mullo_epi16(_mm_set1_epi16(static_cast<short>(v[i].step)), lanes));
    pick[i] = e.pick;
    weights[i] = e.weights;
    vl[i] = _mm256_set1_ps(v[i].gl);
    vr[i] = _mm256_set1_ps(v[i].gr);
    advance[i] = v[i].step / 64;
  }
  int k = 0;
  for (; k + 32 <= n; k += 32) {
    __m256 l0 = _mm256_loadu_ps(left + k), l1 = _mm256_loadu_ps(left + k + 8);
    __m256 l2 = _mm256_loadu_ps(left + k + 16), l3 = _mm256_loadu_ps(left + k + 24);
    __m256 r0 = _mm256_loadu_ps(right + k), r1 = _mm256_loadu_ps(right + k + 8);
    __m256 r2 = _mm256_loadu_ps(right + k + 16), r3 = _mm256_loadu_ps(right + k + 24);
    for (int i = 0; i < count; ++i) {
      const std::ptrdiff_t a = advance[i];
      const std::int8_t* w = v[i].window + (k / 8) * a;
      const __m256 x0 = EightAt(w, pick[i], weights[i]), x1 = EightAt(w + a, pick[i], weights[i]);
      const __m256 x2 = EightAt(w + 2 * a, pick[i], weights[i]), x3 = EightAt(w + 3 * a, pick[i], weights[i]);
      l0 = _mm256_add_ps(l0, _mm256_mul_ps(x0, vl[i]));
      r0 = _mm256_add_ps(r0, _mm256_mul_ps(x0, vr[i]));
      l1 = _mm256_add_ps(l1, _mm256_mul_ps(x1, vl[i]));
      r1 = _mm256_add_ps(r1, _mm256_mul_ps(x1, vr[i]));
      l2 = _mm256_add_ps(l2, _mm256_mul_ps(x2, vl[i]));
      r2 = _mm256_add_ps(r2, _mm256_mul_ps(x2, vr[i]));
      l3 = _mm256_add_ps(l3, _mm256_mul_ps(x3, vl[i]));
      r3 = _mm256_add_ps(r3, _mm256_mul_ps(x3, vr[i]));
    }
    _mm256_storeu_ps(left + k, l0);
    _mm256_storeu_ps(left + k + 8, l1);
    _mm256_storeu_ps(left + k + 16, l2);
    _mm256_storeu_ps(left + k + 24, l3);
    _mm256_storeu_ps(right + k, r0);
    _mm256_storeu_ps(right + k + 8, r1);
    _mm256_storeu_ps(right + k + 16, r2);
    _mm256_storeu_ps(right + k + 24, r3);
  }
  for (; k + 8 <= n; k += 8) {
    __m256 l = _mm256_loadu_ps(left + k), r = _mm256_loadu_ps(right + k);
    for (int i = 0; i < count; ++i) {
      const __m256 x = EightAt(v[i].window + (k / 8) * advance[i], pick[i], weights[i]);
      l = _mm256_add_ps(l, _mm256_mul_ps(x, vl[i]));
      r = _mm256_add_ps(r, _mm256_mul_ps(x, vr[i]));
    }
    _mm256_storeu_ps(left + k, l);
    _mm256_storeu_ps(right + k, r);
  }
  if (k < n) {
    // The last few frames: all eight lanes are worked out (their window is
    // inside the DRAM, see steady()) and only the real frames are stored.
    const __m256i real = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 l = _mm256_maskload_ps(left + k, real), r = _mm256_maskload_ps(right + k, real);
    for (int i = 0; i < count; ++i) {
      const __m256 x = EightAt(v[i].window + (k / 8) * advance[i], pick[i], weights[i]);
      l = _mm256_add_ps(l, _mm256_mul_ps(x, vl[i]));
      r = _mm256_add_ps(r, _mm256_mul_ps(x, vr[i]));
    }
    _mm256_maskstore_ps(left + k, real, l);
    _mm256_maskstore_ps(right + k, real, r);
  }
}
const bool kHaveSteady = __builtin_cpu_supports("avx2");
#else
void MixSteadyAvx2(const SteadyVoice*, int, int, float*, float*) {}  // never called: kHaveSteady
constexpr bool kHaveSteady = false;
#endif

// left += s * gl, right += s * gr (16-bit voices and boundary samples).
void Pan(const std::int32_t* __restrict s, int n, float gl, float gr, float* __restrict left,
         float* __restrict right) {
  for (int j = 0; j < n; ++j) {
    const auto x = static_cast<float>(s[j]);
    left[j] += x * gl;
    right[j] += x * gr;
  }
}

// left += stereo's left * g, right += its right * g.
void AddInterleaved(const float* __restrict stereo, int n, float g, float* __restrict left, float* __restrict right) {
  int i = 0;
#if defined(__SSE2__)
  const __m128 gv = _mm_set1_ps(g);
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_loadu_ps(stereo + 2 * i), b = _mm_loadu_ps(stereo + 2 * i + 4);
    const __m128 l = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 r = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(l, gv)));
    _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(r, gv)));
  }
#endif
  for (; i < n; ++i) {
    left[i] += stereo[2 * i] * g;
    right[i] += stereo[2 * i + 1] * g;
  }
}

// The sums as 16-bit frames: clipped, never wrapped, rounded to nearest (even
// on ties); a NaN ends up at -32768.
inline std::int16_t Clip16(float x) {
  return static_cast<std::int16_t>(RoundToInt(std::max(-32768.0f, std::min(x, 32767.0f))));
}
void StoreFrames(const float* left, const float* right, int n, std::int16_t* out) {
  int i = 0;
#if defined(__SSE2__)
  // The conversion rounds to nearest even as RoundToInt does; min(limit, x)
  // passes a NaN on as the scalar clip does, and converts to INT_MIN, which
  // the pack saturates to -32768.
  const __m128 hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
  for (; i + 4 <= n; i += 4) {
    const __m128i l = _mm_cvtps_epi32(_mm_max_ps(lo, _mm_min_ps(hi, _mm_loadu_ps(left + i))));
    const __m128i r = _mm_cvtps_epi32(_mm_max_ps(lo, _mm_min_ps(hi, _mm_loadu_ps(right + i))));
    const __m128i l16 = _mm_packs_epi32(l, l), r16 = _mm_packs_epi32(r, r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(l16, r16));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = Clip16(left[i]);
    out[2 * i + 1] = Clip16(right[i]);
  }
}

}  // namespace

struct Gf1Card::Impl {
  Impl(Gf1Card& card, const Gf1Config& cfg, Dma8237& d, Pic& p, Gf1Analogue a)
      : c(card), config(cfg), dma(d), pic(p), io(std::move(a)) {
    mixBuffer.resize(2 * kBlockFrames);  // left block, then right block
    levelBuffer.resize(2 * kBlockFrames);
    voiceBuffer.resize(kBlockFrames);
    lineDryBuffer.resize(2 * kBlockFrames);
    micDryBuffer.resize(2 * kBlockFrames);
    lineAdcBuffer.resize(2 * kBlockFrames);
    micAdcBuffer.resize(2 * kBlockFrames);
    output.resize(2 * (kOutputFrames + kBlockFrames));
    levelGain[0] = 0.0f;
    for (int level = 1; level < 4096; ++level) {
      const int e = level >> 8, m = level & 0xFF;
      levelGain[level] = static_cast<float>((256.0 + m) * std::ldexp(1.0, e) / 16777216.0);
    }
    for (int p = 0; p < 16; ++p) {
      panLeft[p] = static_cast<float>(std::sqrt((15.0 - p) / 15.0));
      panRight[p] = static_cast<float>(std::sqrt(p / 15.0));
    }
    // Frame k of either clock sits at k periods: a sample taken at time t is the
    // signal at t, and output frame k is heard at k periods.
    adcNext = 0;
    outNext = 0;
    rateAdcStreams();
    rateDryStreams();
  }

  Gf1Card& c;
  Gf1Config config;
  Dma8237& dma;
  Pic& pic;
  Gf1Analogue io;

  std::uint8_t irqLatch = 0, dmaLatch = 0;
  std::uint8_t voiceSelect = 0, registerSelect = 0, dataLow = 0;
  std::uint32_t dramAddress = 0;
  // Out of reset with the DAC on and IRQs off, so that a bare card answers at once.
  std::uint8_t reset = 0x03;
  int activeVoices = 14;

  // DRAM DMA.
  std::uint8_t dmaControl = 0;
  std::uint16_t dmaStart = 0;
  bool dmaBusy = false, dramTc = false;
  std::uint32_t dmaAddress = 0;
  CardTime dmaNext = kNever;

  // Sampling.
  std::uint8_t rate = 54, samplingControl = 0;
  bool recordTc = false;
  int heldByte = -1;  // low byte of a word for a 16-bit record channel
  CardTime adcNext = 0;  // card time of the next ADC frame

  // Timers.
  std::uint8_t timerControl = 0, timerSelect = 0;
  std::uint8_t preload[2] = {0, 0};
  bool timerRun[2] = {false, false}, timerPending[2] = {false, false};
  CardTime timerExpiry[2] = {kNever, kNever};

  // Mixer.
  CardTime outNext = 0;  // card time of the next output frame
  std::vector<std::int32_t> voiceBuffer;  // one voice's block, 512 times the samples
  std::array<VoiceLevel, 32> levels{};  // what each voice is heard at
  LineOutStage lineOutStage{617400.0 / 14, config.coupledLineOut};
  std::vector<float> mixBuffer, levelBuffer, lineDryBuffer, micDryBuffer, lineAdcBuffer, micAdcBuffer;
  std::vector<std::int16_t> output;
  int outputCount = 0;
  std::array<float, 4096> levelGain{};
  std::array<float, 16> panLeft{}, panRight{};

  // ---- small helpers ----

  bool running() const { return reset & 0x01; }
  CardTime outPeriod() const { return kMasterClock * activeVoices; }
  CardTime adcPeriod() const { return kMasterClock * (rate + 2); }
  CardTime timerPeriod(int i) const {
    return static_cast<CardTime>(256 - preload[i]) * (i == 0 ? kTimer1Tick : kTimer2Tick);
  }
  int playbackChannel() const { return kDmaOfCode[dmaLatch & 7]; }
  int recordChannel() const { return (dmaLatch & 0x40) ? playbackChannel() : kDmaOfCode[(dmaLatch >> 3) & 7]; }
  bool sampling() const { return running() && (samplingControl & 0x01); }
  bool toDram() const { return (dmaControl & 0x02) == 0; }
  CardTime dmaSlot() const {
    const int ch = playbackChannel();
    return (ch >= 0 && Dma8237::isWordChannel(ch)) ? 2 * kMasterClock : kMasterClock;
  }

  void rateAdcStreams() {
    const double hz = kMasterRate / (rate + 2);
    if (io.lineAdc) io.lineAdc->setRate(hz);
    if (io.micAdc) io.micAdc->setRate(hz);
  }
  void rateDryStreams() {
    const double hz = kMasterRate / activeVoices;
    if (io.lineDry) io.lineDry->setRate(hz);
    if (io.micDry) io.micDry->setRate(hz);
  }

  // A cause has just become pending.
  void raise(bool interruptEnabled) {
    if (!interruptEnabled || !(reset & 0x04)) return;
    const int line = c.irqLine();
    if (line >= 0) pic.request(line);
  }
  void setDramTc() {
    if (dramTc) return;
    dramTc = true;
    raise(dmaControl & 0x20);
  }
  void setRecordTc() {
    if (recordTc) return;
    recordTc = true;
    raise(samplingControl & 0x20);
  }
  void setTimerPending(int i) {
    if (timerPending[i] || !(timerControl & (i == 0 ? 0x04 : 0x08))) return;
    timerPending[i] = true;
    raise(true);
  }

  std::uint8_t dramByte(std::uint32_t a) const { return a < c.dram_.size() ? c.dram_[a] : 0; }
  void putDram(std::uint32_t a, std::uint8_t v) {
    a &= kAddressMask;
    if (a < c.dram_.size()) c.dram_[a] = v;
  }

  // ---- timers ----

  void setTimerRun(int i, bool on) {
    if (on && !running()) on = false;
    if (on == timerRun[i]) return;
    timerRun[i] = on;
    timerExpiry[i] = on && config.timersWork ? c.now_ + timerPeriod(i) : kNever;
  }

  void runTimers(CardTime t) {
    for (int i = 0; i < 2; ++i) {
      if (timerExpiry[i] > t) continue;
      setTimerPending(i);
      // The preload in force at the first expiry is the one every reload takes until t.
      const CardTime period = timerPeriod(i);
      timerExpiry[i] += period;
      timerExpiry[i] += Due(timerExpiry[i], period, t) * period;
    }
  }

  // ---- sampling ----

  static void pull(SignalStream* s, std::vector<float>& buffer, int frames) {
    if (s)
      s->pull(buffer.data(), static_cast<std::size_t>(frames));
    else
      std::fill_n(buffer.begin(), 2 * frames, 0.0f);
  }

  // Cycles into memory; after an auto-initialised terminal count the channel
  // goes on taking them. What the channel refuses is lost, as single cycles would be.
  void recordCycles(int ch, const std::uint8_t* bytes, std::uint32_t cycles) {
    const std::uint32_t width = Dma8237::isWordChannel(ch) ? 2 : 1;
    while (cycles > 0) {
      bool tc = false;
      const std::uint32_t done = dma.deviceWriteBlock(ch, bytes, cycles, &tc);
      if (tc) setRecordTc();
      if (done == 0 || !tc) return;
      bytes += done * width;
      cycles -= done;
    }
  }

  void recordFrames(int frames) {
    const int ch = recordChannel();
    if (ch < 0) return;
    const bool line = !(c.mix_ & kLineInOff), mic = (c.mix_ & kMicOn) != 0;
    const bool stereo = (samplingControl & 0x02) != 0;
    const std::uint8_t invert = (samplingControl & 0x80) ? 0x80 : 0x00;
    // A 16-bit channel takes bytes in pairs, low first; an odd one waits for the next frame.
    std::uint8_t bytes[2 * kBlockFrames + 1];
    std::uint32_t n = 0;
    const bool word = Dma8237::isWordChannel(ch);
    if (word && heldByte >= 0) bytes[n++] = static_cast<std::uint8_t>(heldByte);
    heldByte = -1;
    AdcBytes(line ? lineAdcBuffer.data() : nullptr, mic ? micAdcBuffer.data() : nullptr, stereo, frames, invert,
             bytes + n);
    n += static_cast<std::uint32_t>(stereo ? 2 * frames : frames);
    if (word && (n & 1)) heldByte = bytes[--n];
    recordCycles(ch, bytes, word ? n / 2 : n);
  }

  // The ADC clock never stops, so the input streams stay aligned with card time.
  void sampleUntil(CardTime t) {
    const CardTime period = adcPeriod();
    CardTime due = Due(adcNext, period, t);
    if (!io.lineAdc && !io.micAdc && !sampling()) {
      adcNext += due * period;  // nothing to pull and nothing to record
      return;
    }
    while (due > 0) {
      const int frames = static_cast<int>(std::min<CardTime>(due, kBlockFrames));
      pull(io.lineAdc.get(), lineAdcBuffer, frames);
      pull(io.micAdc.get(), micAdcBuffer, frames);
      if (sampling()) recordFrames(frames);
      adcNext += frames * period;
      due -= frames;
    }
  }

  CardTime recordTcTime() const {
    if (!sampling()) return kNever;
    const int ch = recordChannel();
    if (ch < 0 || !dma.writesMemory(ch)) return kNever;
    const std::int64_t cycles = dma.cyclesToTerminalCount(ch);
    if (cycles == 0) return kNever;
    const bool word = Dma8237::isWordChannel(ch);
    const std::int64_t bytes = cycles * (word ? 2 : 1) - ((word && heldByte >= 0) ? 1 : 0);
    const std::int64_t frame = (bytes - 1) / ((samplingControl & 0x02) ? 2 : 1);
    return adcNext + frame * adcPeriod();
  }

  // ---- DRAM DMA ----

  bool dmaCanMove(int ch) const {
    if (ch < 0 || dma.masked(ch)) return false;
    return toDram() ? dma.readsMemory(ch) : dma.writesMemory(ch);
  }

  CardTime dmaEndTime() const {
    if (!dmaBusy) return kNever;
    const int ch = playbackChannel();
    if (!dmaCanMove(ch)) return kNever;
    const std::uint32_t cycles = dma.cyclesToTerminalCount(ch);
    if (cycles == 0) return kNever;
    return dmaNext + static_cast<CardTime>(cycles - 1) * dmaSlot();
  }

  void startDma() {
    std::uint32_t a = static_cast<std::uint32_t>(dmaStart) << 4;
    if (dmaControl & 0x04) a = (a & 0xC0000) | ((a & 0x1FFFF) << 1);
    dmaAddress = a & kAddressMask;
    dmaBusy = true;
    dmaNext = c.now_ + dmaSlot();
  }

  void finishDma() {
    dmaBusy = false;
    dmaControl &= static_cast<std::uint8_t>(~0x01);
    dmaNext = kNever;
    setDramTc();
  }

  // Slots up to `upto`; false when the channel refused a cycle (the transfer stalls).
  bool dmaSlots(CardTime upto) {
    const int ch = playbackChannel();
    if (ch < 0) return false;
    const bool word = Dma8237::isWordChannel(ch);
    const int width = word ? 2 : 1;
    const CardTime slot = dmaSlot();
    const std::uint8_t invert = (dmaControl & 0x80) ? 0x80 : 0x00;
    std::uint8_t bytes[2 * kBlockFrames];
    CardTime due = Due(dmaNext, slot, upto);
    while (due > 0 && dmaBusy) {
      const auto cycles = static_cast<std::uint32_t>(std::min<CardTime>(due, kBlockFrames));
      bool tc = false;
      std::uint32_t done = 0;
      if (toDram()) {
        done = dma.deviceReadBlock(ch, bytes, cycles, &tc);
        const std::uint32_t n = done * width;
        if (dmaAddress + n <= c.dram_.size()) {
          std::uint8_t* to = c.dram_.data() + dmaAddress;
          for (std::uint32_t i = 0; i < n; ++i) to[i] = bytes[i] ^ invert;
          dmaAddress += n;
        } else {
          for (std::uint32_t i = 0; i < n; ++i) putDram(dmaAddress++, bytes[i] ^ invert);
        }
      } else {
        const std::uint32_t n = cycles * width;
        if (dmaAddress + n <= c.dram_.size()) {
          const std::uint8_t* from = c.dram_.data() + dmaAddress;
          for (std::uint32_t i = 0; i < n; ++i) bytes[i] = from[i] ^ invert;
        } else {
          for (std::uint32_t i = 0; i < n; ++i) bytes[i] = dramByte((dmaAddress + i) & kAddressMask) ^ invert;
        }
        done = dma.deviceWriteBlock(ch, bytes, cycles, &tc);
        dmaAddress += done * width;
      }
      dmaAddress &= kAddressMask;
      dmaNext += static_cast<CardTime>(done) * slot;
      due -= done;
      if (tc) {
        finishDma();
        return true;
      }
      if (done < cycles) return false;
    }
    return true;
  }

  // True when the DRAM bytes the transfer may write by t lie outside everything
  // the running voices may read in the frames mixed up to t. Conservative: any
  // doubt (16-bit voices, odd loops, wrap-around) answers false.
  bool dmaApartFromVoices(CardTime t) const {
    if (!toDram() || !running()) return true;  // reading DRAM, or silent voices: order does not matter
    const int ch = playbackChannel();
    if (ch < 0) return false;
    const CardTime slots = Due(dmaNext, dmaSlot(), t);
    const std::int64_t bytes = slots * (Dma8237::isWordChannel(ch) ? 2 : 1);
    const std::int64_t lo = dmaAddress, hi = lo + bytes;  // [lo, hi)
    if (hi > static_cast<std::int64_t>(kAddressMask) + 1) return false;
    const std::int64_t frames = Due(outNext, outPeriod(), t) + 1;
    for (int n = 0; n < activeVoices; ++n) {
      const Voice& v = c.voices_[n];
      if (!v.running()) continue;
      if (v.control & kVoiceWide) return false;
      const std::int64_t pos = v.position & kPositionMask, start = v.loopStart, end = v.loopEnd;
      if (start > end) return false;
      const std::int64_t reach = static_cast<std::int64_t>(v.frequency >> 1) * frames;
      std::int64_t first = pos - reach, last = pos + reach;
      const bool back = (v.control & kVoiceBackward) != 0;
      if ((back ? pos - start : end - pos) <= reach) {
        // A boundary may fire: the voice stays within its loop, give or take a step.
        first = std::min(first, start - reach);
        last = std::max(last, end + reach);
      }
      if (first < 0 || last > static_cast<std::int64_t>(kPositionMask)) return false;
      const std::int64_t readLo = first >> 9, readHi = (last >> 9) + 2;  // [readLo, readHi)
      if (readLo < hi && lo < readHi) return false;
    }
    return true;
  }

  // DRAM DMA interleaved with the mixer, so that each output frame hears DRAM
  // exactly as the transfer has left it at that time.
  void dmaUntil(CardTime t) {
    if (dmaBusy && dmaNext <= t && dmaApartFromVoices(t)) {
      // No voice reads what the slots up to t write: the mixer may follow later, unsplit.
      if (!dmaSlots(t)) dmaNext += Due(dmaNext, dmaSlot(), t) * dmaSlot();
      return;
    }
    while (dmaBusy && dmaNext <= t) {
      mixUntil(dmaNext - 1);
      if (!dmaSlots(std::min(t, outNext))) {
        // Nothing moves until a port write changes the channel: skip the refused slots.
        dmaNext += Due(dmaNext, dmaSlot(), t) * dmaSlot();
        break;
      }
    }
  }

  // ---- mixer ----

  std::int32_t fetch(std::int64_t pos, bool wide) const {
    const auto i = static_cast<std::uint32_t>(pos >> 9) & kAddressMask;
    const auto j = (i + 1) & kAddressMask;
    const int f = static_cast<int>(pos & 511);
    int a, b;
    if (wide) {
      a = word(i);
      b = word(j);
    } else {
      a = static_cast<std::int8_t>(dramByte(i));
      b = static_cast<std::int8_t>(dramByte(j));
    }
    return a * 512 + (b - a) * f;
  }

  int word(std::uint32_t w) const {
    const std::uint32_t a = (w & 0xC0000) | ((w & 0x1FFFF) << 1);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(dramByte(a) | (dramByte(a + 1) << 8)));
  }

  // What the voice does once its position has passed a loop boundary.
  static void boundary(Voice& v, std::int64_t& pos, bool back) {
    if (!(v.control & kVoiceLoop)) {
      v.control |= kVoiceStopped;
      return;
    }
    const std::int64_t start = v.loopStart, end = v.loopEnd;
    if (v.control & kVoiceBounce) {
      if (back) {
        pos = start + (start - pos);
        v.control &= static_cast<std::uint8_t>(~kVoiceBackward);
      } else {
        pos = end - (pos - end);
        v.control |= kVoiceBackward;
      }
    } else {
      pos += back ? end - start : start - end;
    }
    pos &= kPositionMask;
  }

  // A voice's gains into the left and right sums, for 512 times its samples:
  // an 8-bit sample of 127 at gain 1 gives 127 * 256.
  void gains(const Voice& v, float& gl, float& gr, float level = -1.0f) const {
    if (level < 0.0f) level = levelGain[(v.volume >> 4) & 0xFFF];
    const float g = level * ((v.control & kVoiceWide) ? 1.0f / 512.0f : 0.5f);
    gl = g * panLeft[v.pan & 15];
    gr = g * panRight[v.pan & 15];
  }

  void mixVoice(Voice& v, int frames, float* left, float* right, float level = -1.0f) {
    const auto size = static_cast<std::int64_t>(c.dram_.size());
    const bool wide = (v.control & kVoiceWide) != 0;
    float gl, gr;
    gains(v, gl, gr, level);
    const std::int64_t step = v.frequency >> 1;
    const std::int64_t start = v.loopStart, end = v.loopEnd;
    const auto* d = reinterpret_cast<const std::int8_t*>(c.dram_.data());
    std::int64_t pos = v.position & kPositionMask;
    int k = 0;
    while (k < frames) {
      const bool back = (v.control & kVoiceBackward) != 0;
      // Samples up to and including the one after which the boundary test fires.
      const std::int64_t room = back ? pos - start : end - pos;
      std::int64_t untilBoundary;
      if (room <= 0)
        untilBoundary = 1;
      else if (room > step * (frames - k))  // the usual case: no boundary in this block
        untilBoundary = std::numeric_limits<std::int64_t>::max();
      else
        untilBoundary = (room + step - 1) / step;
      const int span = static_cast<int>(std::min<std::int64_t>(untilBoundary, frames - k));
      const std::int64_t dir = back ? -step : step;
      const std::int64_t highest = back ? pos : pos + dir * (span - 1);
      if (!wide && (highest >> 9) + 1 < size) {
        Mix8(d, static_cast<std::int32_t>(pos), static_cast<std::int32_t>(dir), span, gl, gr, left + k, right + k,
             static_cast<std::int32_t>(size));
        pos += dir * span;
      } else {
        std::int32_t* s = voiceBuffer.data();
        for (int j = 0; j < span; ++j, pos += dir) s[j] = fetch(pos, wide);
        Pan(s, span, gl, gr, left + k, right + k);
      }
      k += span;
      if (span == untilBoundary) {
        boundary(v, pos, back);
        if (v.control & kVoiceStopped) break;
      }
    }
    v.position = static_cast<std::uint32_t>(pos & kPositionMask);
  }

  // What a steady voice needs for this block, or false: a boundary, a 16-bit
  // voice, a step that moves the window by part of a sample, the DRAM's end.
  bool steady(const Voice& v, int frames, SteadyVoice& out) const {
    if (v.control & kVoiceWide) return false;
    const std::int64_t step = v.frequency >> 1;
    if (step % 64 != 0 || step > 1024) return false;
    const bool back = (v.control & kVoiceBackward) != 0;
    const std::int64_t pos = v.position & kPositionMask;
    const std::int64_t room = back ? pos - static_cast<std::int64_t>(v.loopStart) : static_cast<std::int64_t>(v.loopEnd) - pos;
    if (room <= 0 || room <= step * frames) return false;
    const std::int64_t dir = back ? -step : step;
    const std::int64_t highest = back ? pos : pos + dir * (frames - 1);
    if ((highest >> 9) + 16 > static_cast<std::int64_t>(c.dram_.size())) return false;
    // The last eight frames are worked out whole: going backwards, their window must not start below 0.
    if (back && pos + dir * (frames + 7) < 0) return false;
    const std::int64_t base = (pos - (back ? -7 * dir : 0)) >> 9;
    out.window = reinterpret_cast<const std::int8_t*>(c.dram_.data()) + base;
    out.first = static_cast<std::int32_t>(pos - (base << 9));
    out.step = static_cast<std::int32_t>(dir);
    gains(v, out.gl, out.gr);
    return true;
  }

  // Voices in order; runs of steady voices are mixed together, which gives the
  // same sums as mixing them one by one.
  void mixVoices(int frames, float* left, float* right) {
    int n = 0;
    while (n < activeVoices) {
      SteadyVoice run[kMaxSteady];
      int members[kMaxSteady];
      int count = 0;
      if (kHaveSteady && config.mixSteadyVoicesTogether) {
        for (; n < activeVoices && count < kMaxSteady; ++n) {
          const Voice& v = c.voices_[n];
          if (!v.running() && !levels[n].holding()) continue;
          if (!levels[n].steady(levelGain[(v.volume >> 4) & 0xFFF]) || !steady(v, frames, run[count])) break;
          members[count++] = n;
        }
      }
      if (count > 0) {
        MixSteadyAvx2(run, count, frames, left, right);
        for (int i = 0; i < count; ++i) {
          Voice& v = c.voices_[members[i]];
          v.position = static_cast<std::uint32_t>(((v.position & kPositionMask) + std::int64_t{run[i].step} * frames) &
                                                  kPositionMask);
        }
      }
      if (n < activeVoices) mixOne(n++, frames, left, right);
    }
  }

  // One voice on its own; while its heard level moves (or it fades out after a
  // stop) it is mixed at unit level and weighted frame by frame.
  void mixOne(int n, int frames, float* left, float* right) {
    Voice& v = c.voices_[n];
    VoiceLevel& level = levels[n];
    const float target = levelGain[(v.volume >> 4) & 0xFFF];
    if (v.running() && level.steady(target)) return mixVoice(v, frames, left, right);
    if (!v.running() && !level.holding()) return;
    float* l = levelBuffer.data();
    float* r = l + kBlockFrames;
    if (v.running()) {
      std::fill_n(l, frames, 0.0f);
      std::fill_n(r, frames, 0.0f);
      mixVoice(v, frames, l, r, 1.0f);
    } else {
      float gl, gr;
      gains(v, gl, gr, 1.0f);
      std::fill_n(l, frames, static_cast<float>(level.held()) * gl);
      std::fill_n(r, frames, static_cast<float>(level.held()) * gr);
    }
    for (int k = 0; k < frames; ++k) {
      const float h = level.next(target);
      left[k] += l[k] * h;
      right[k] += r[k] * h;
    }
  }

  void mixBlock(int frames) {
    float* left = mixBuffer.data();
    float* right = left + kBlockFrames;
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    if (running()) mixVoices(frames, left, right);
    // The dry streams run with the output clock whether or not they are heard.
    const float dry = static_cast<float>(config.dry * 32768.0);
    if (io.lineDry) {
      io.lineDry->pull(lineDryBuffer.data(), static_cast<std::size_t>(frames));
      if (dry != 0.0f && !(c.mix_ & kLineInOff)) AddInterleaved(lineDryBuffer.data(), frames, dry, left, right);
    }
    if (io.micDry) {
      io.micDry->pull(micDryBuffer.data(), static_cast<std::size_t>(frames));
      if (dry != 0.0f && (c.mix_ & kMicOn)) AddInterleaved(micDryBuffer.data(), frames, dry, left, right);
    }
    std::int16_t* out = output.data() + 2 * outputCount;
    StoreFrames(left, right, frames, out);
    // The line out switch sits behind the coupling capacitor, which goes on charging while it is open.
    lineOutStage.process(out, static_cast<std::size_t>(frames), !(c.mix_ & kLineOutOff));
    outputCount += frames;
    if (outputCount >= kOutputFrames) writeOutput();
  }

  void mixUntil(CardTime t) {
    const CardTime period = outPeriod();
    CardTime due = Due(outNext, period, t);
    while (due > 0) {
      const int frames = static_cast<int>(std::min<CardTime>(due, kBlockFrames));
      mixBlock(frames);
      outNext += frames * period;
      due -= frames;
    }
  }

  void writeOutput() {
    if (outputCount == 0) return;
    const int frames = outputCount;
    outputCount = 0;
    c.framesOut_ += static_cast<std::uint64_t>(frames);
    if (io.lineOut) io.lineOut->write(output.data(), static_cast<std::size_t>(frames));
  }

  // ---- the whole card ----

  void runUntil(CardTime t) {
    if (t < c.now_) t = c.now_;
    runTimers(t);
    sampleUntil(t);
    if (dmaBusy) dmaUntil(t);
    c.now_ = t;
    if (Due(outNext, outPeriod(), t) >= static_cast<CardTime>(config.maxLagFrames)) {
      mixUntil(t);
      writeOutput();
    }
  }

  CardTime nextEventTime() const {
    CardTime t = std::min(dmaEndTime(), recordTcTime());
    for (int i = 0; i < 2; ++i)
      if (timerRun[i] && (timerControl & (i == 0 ? 0x04 : 0x08))) t = std::min(t, timerExpiry[i]);
    return t;
  }

  void holdInReset() {
    for (Voice& v : c.voices_) {
      v.control = 0x03;
      v.volume = 0;
    }
    for (VoiceLevel& level : levels) level.reset();
    dmaBusy = false;
    dmaControl &= static_cast<std::uint8_t>(~0x01);
    dmaNext = kNever;
    samplingControl &= static_cast<std::uint8_t>(~0x01);
    heldByte = -1;
    for (int i = 0; i < 2; ++i) {
      timerRun[i] = false;
      timerExpiry[i] = kNever;
      timerPending[i] = false;
    }
    dramTc = recordTc = false;
  }

  // ---- registers ----

  void writeVoice(std::uint8_t reg, std::uint16_t value) {
    mixUntil(c.now_);
    Voice& v = c.voices_[voiceSelect & 31];
    auto high = [&](std::uint32_t& r) { r = (r & 0xFFFF) | (static_cast<std::uint32_t>(value & 0x1FFF) << 16); };
    auto low = [&](std::uint32_t& r) { r = (r & ~0xFFFFu) | value; };
    switch (reg) {
      case 0x00: {
        const bool was = v.running();
        v.control = static_cast<std::uint8_t>(value);
        VoiceLevel& level = levels[voiceSelect & 31];
        if (!was && v.running()) level.started(levelGain[(v.volume >> 4) & 0xFFF]);
        if (was && !v.running()) level.stopped(fetch(v.position & kPositionMask, (v.control & kVoiceWide) != 0));
        break;
      }
      case 0x01: v.frequency = value; break;
      case 0x02: high(v.loopStart); break;
      case 0x03: low(v.loopStart); break;
      case 0x04: high(v.loopEnd); break;
      case 0x05: low(v.loopEnd); break;
      case 0x06: v.rampRate = static_cast<std::uint8_t>(value); break;
      case 0x07: v.rampStart = static_cast<std::uint8_t>(value); break;
      case 0x08: v.rampEnd = static_cast<std::uint8_t>(value); break;
      case 0x09: v.volume = value; break;
      case 0x0A: high(v.position); break;
      case 0x0B: low(v.position); break;
      case 0x0C: v.pan = static_cast<std::uint8_t>(value & 0x0F); break;
      case 0x0D: v.volumeControl = static_cast<std::uint8_t>(value); break;
      default: break;
    }
  }

  std::uint16_t readVoice(std::uint8_t reg) {
    mixUntil(c.now_);
    const Voice& v = c.voices_[voiceSelect & 31];
    switch (reg) {
      case 0x00: return v.control;
      case 0x01: return v.frequency;
      case 0x02: return static_cast<std::uint16_t>((v.loopStart >> 16) & 0x1FFF);
      case 0x03: return static_cast<std::uint16_t>(v.loopStart & 0xFFFF);
      case 0x04: return static_cast<std::uint16_t>((v.loopEnd >> 16) & 0x1FFF);
      case 0x05: return static_cast<std::uint16_t>(v.loopEnd & 0xFFFF);
      case 0x06: return v.rampRate;
      case 0x07: return v.rampStart;
      case 0x08: return v.rampEnd;
      case 0x09: return v.volume;
      case 0x0A: return static_cast<std::uint16_t>((v.position >> 16) & 0x1FFF);
      case 0x0B: return static_cast<std::uint16_t>(v.position & 0xFFFF);
      case 0x0C: return v.pan;
      case 0x0D: return v.volumeControl;
      case 0x0E: return static_cast<std::uint16_t>(0xC0 | (activeVoices - 1));
      default: return 0xE0;  // 0x0F, wave-table IRQ source: nothing pending
    }
  }

  void writeRegister(std::uint8_t reg, std::uint16_t value) {
    const auto byte = static_cast<std::uint8_t>(value);
    if (reg <= 0x0D) return writeVoice(reg, value);
    switch (reg) {
      case 0x0E: {
        mixUntil(c.now_);
        const int n = std::clamp((byte & 0x1F) + 1, 14, 32);
        if (n != activeVoices) {
          activeVoices = n;
          lineOutStage.setRate(617400.0 / n);
          rateDryStreams();
        }
        break;
      }
      case 0x41:
        // No mixing needed here: dmaUntil mixes ahead of any slot that a voice might hear.
        dmaControl = byte;
        if ((byte & 0x01) && running()) {
          startDma();
        } else {
          dmaBusy = false;
          dmaNext = kNever;
        }
        break;
      case 0x42: dmaStart = value; break;
      case 0x43: dramAddress = (dramAddress & 0xF0000) | value; break;
      case 0x44: dramAddress = (dramAddress & 0xFFFF) | (static_cast<std::uint32_t>(byte & 0x0F) << 16); break;
      case 0x45:
        timerControl = byte;
        if (!(byte & 0x04)) timerPending[0] = false;
        if (!(byte & 0x08)) timerPending[1] = false;
        break;
      case 0x46: preload[0] = byte; break;
      case 0x47: preload[1] = byte; break;
      case 0x48:
        // The frame already scheduled keeps its time; the new period follows it.
        if (byte != rate) {
          rate = byte;
          rateAdcStreams();
        }
        break;
      case 0x49:
        if ((byte ^ samplingControl) & 0x01) heldByte = -1;
        samplingControl = static_cast<std::uint8_t>(byte & ~0x40);
        break;
      case 0x4C:
        mixUntil(c.now_);
        reset = byte;
        if (!(byte & 0x01)) holdInReset();
        break;
      default: break;
    }
  }

  std::uint16_t readRegister(std::uint8_t reg) {
    if (reg >= 0x80 && reg <= 0x8F) return readVoice(reg & 0x0F);
    if (reg <= 0x0E) return readVoice(reg);
    switch (reg) {
      case 0x41: {
        const auto v = static_cast<std::uint8_t>((dmaControl & ~0x41) | (dmaBusy ? 0x01 : 0) | (dramTc ? 0x40 : 0));
        dramTc = false;
        return v;
      }
      case 0x42: return dmaStart;
      case 0x43: return static_cast<std::uint16_t>(dramAddress & 0xFFFF);
      case 0x44: return static_cast<std::uint16_t>(dramAddress >> 16);
      case 0x45: return timerControl;
      case 0x46: return preload[0];
      case 0x47: return preload[1];
      case 0x48: return rate;
      case 0x49: {
        const auto v = static_cast<std::uint8_t>((samplingControl & ~0x40) | (recordTc ? 0x40 : 0));
        recordTc = false;
        return v;
      }
      case 0x4C: return reset;
      default: return 0xFF;
    }
  }

  std::uint8_t irqStatus() const {
    return static_cast<std::uint8_t>(((dramTc || recordTc) ? 0x80 : 0) | (timerPending[0] ? 0x04 : 0) |
                                     (timerPending[1] ? 0x08 : 0));
  }

  std::uint8_t timerStatus() const {
    return static_cast<std::uint8_t>(((timerPending[0] || timerPending[1]) ? 0x80 : 0) |
                                     (timerRun[0] ? 0 : 0x40) | (timerRun[1] ? 0 : 0x20));
  }

  void writeTimerData(std::uint8_t value) {
    if (timerSelect != 4) return;
    // As on the AdLib: a write with bit 7 only resets the flags and leaves the timers alone.
    if (value & 0x80) {
      timerPending[0] = timerPending[1] = false;
      return;
    }
    setTimerRun(0, value & 0x01);
    setTimerRun(1, value & 0x02);
  }

  std::uint8_t in8(std::uint16_t offset) {
    switch (offset) {
      case 0x000: return c.mix_;
      case 0x006: return irqStatus();
      case 0x008: return timerStatus();
      case 0x102: return voiceSelect;
      case 0x103: return registerSelect;
      case 0x104:  // an 8-bit register has nothing at data low; its read (and side effect) is at data high
        return IsWide(registerSelect) ? static_cast<std::uint8_t>(readRegister(registerSelect) & 0xFF) : 0;
      case 0x105: {
        const std::uint16_t v = readRegister(registerSelect);
        return static_cast<std::uint8_t>(IsWide(registerSelect) ? v >> 8 : v);
      }
      case 0x107: return dramAddress < c.dram_.size() ? c.dram_[dramAddress] : 0;
      default: return 0xFF;
    }
  }

  void out8(std::uint16_t offset, std::uint8_t value) {
    switch (offset) {
      case 0x000:
        mixUntil(c.now_);  // the dry signal and the output switch take effect from now
        c.mix_ = value;
        break;
      case 0x008: timerSelect = value; break;
      case 0x009: writeTimerData(value); break;
      case 0x00B:
        if (c.mix_ & kSelectIrqLatch)
          irqLatch = value;
        else
          dmaLatch = value;
        break;
      case 0x102: voiceSelect = value; break;
      case 0x103: registerSelect = value; break;
      case 0x104: dataLow = value; break;
      case 0x105:
        if (IsWide(registerSelect))
          writeRegister(registerSelect, static_cast<std::uint16_t>(dataLow | (value << 8)));
        else
          writeRegister(registerSelect, value);
        break;
      case 0x107:
        mixUntil(c.now_);
        putDram(dramAddress, value);
        break;
      default: break;
    }
  }
};

Gf1Card::Gf1Card(const Gf1Config& config, Dma8237& dma, Pic& pic, Gf1Analogue analogue)
    : dram_(std::min<std::uint32_t>(config.dramBytes, 1u << 20)) {
  impl_ = std::make_unique<Impl>(*this, config, dma, pic, std::move(analogue));
}

Gf1Card::~Gf1Card() = default;

void Gf1Card::attach(PortBus& bus) {
  const std::uint16_t base = impl_->config.port;
  bus.map(base, static_cast<std::uint16_t>(base + 0x0F), this);
  bus.map(static_cast<std::uint16_t>(base + 0x100), static_cast<std::uint16_t>(base + 0x10F), this);
}

void Gf1Card::detach(PortBus& bus) {
  const std::uint16_t base = impl_->config.port;
  bus.unmap(base, static_cast<std::uint16_t>(base + 0x0F));
  bus.unmap(static_cast<std::uint16_t>(base + 0x100), static_cast<std::uint16_t>(base + 0x10F));
}

CardTime Gf1Card::nextEventTime() const { return impl_->nextEventTime(); }
void Gf1Card::runUntil(CardTime t) { impl_->runUntil(t); }

void Gf1Card::flushOutput() {
  impl_->mixUntil(now_);
  impl_->writeOutput();
}

std::uint8_t Gf1Card::in8(std::uint16_t port) {
  return impl_->in8(static_cast<std::uint16_t>(port - impl_->config.port));
}

void Gf1Card::out8(std::uint16_t port, std::uint8_t value) {
  impl_->out8(static_cast<std::uint16_t>(port - impl_->config.port), value);
}

std::uint16_t Gf1Card::in16(std::uint16_t port) {
  const auto offset = static_cast<std::uint16_t>(port - impl_->config.port);
  if (offset != 0x104) return PortDevice::in16(port);
  const std::uint8_t reg = impl_->registerSelect;
  const std::uint16_t v = impl_->readRegister(reg);
  return IsWide(reg) ? v : static_cast<std::uint16_t>(v << 8);
}

void Gf1Card::out16(std::uint16_t port, std::uint16_t value) {
  const auto offset = static_cast<std::uint16_t>(port - impl_->config.port);
  if (offset != 0x104) return PortDevice::out16(port, value);
  const std::uint8_t reg = impl_->registerSelect;
  impl_->dataLow = static_cast<std::uint8_t>(value & 0xFF);
  // As with two byte writes: an 8-bit register takes the byte that lands at data high.
  impl_->writeRegister(reg, IsWide(reg) ? value : static_cast<std::uint16_t>(value >> 8));
}

int Gf1Card::irqLine() const { return kIrqOfCode[impl_->irqLatch & 7]; }
int Gf1Card::playbackDmaChannel() const { return impl_->playbackChannel(); }
int Gf1Card::recordDmaChannel() const { return impl_->recordChannel(); }
int Gf1Card::outputRate() const { return 617400 / impl_->activeVoices; }

// Judged on the ADC's streams, which are read up to the card's time: the dry
// ones are read by the mixer, which may lag, and how far it has got is no measure of time.
bool Gf1Card::inputsEnded() const {
  const auto ended = [](const std::unique_ptr<SignalStream>& s) { return !s || s->ended(); };
  return ended(impl_->io.lineAdc) && ended(impl_->io.micAdc);
}

double Gf1Card::inputsEndNoEarlierThan() const {
  const auto bound = [](const std::unique_ptr<SignalStream>& s) { return s ? s->endsNoEarlierThan() : 0.0; };
  return std::max(bound(impl_->io.lineAdc), bound(impl_->io.micAdc));
}

}  // namespace machine
