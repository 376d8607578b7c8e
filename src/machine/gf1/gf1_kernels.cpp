#include "machine/gf1/gf1_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace machine::gf1 {

namespace {
std::uint8_t AdcByte(float x, std::uint8_t invert) {
  float v = x * 128.0f;
  v = v < 127.0f ? v : 127.0f;  // also catches NaN
  v = v > -128.0f ? v : -128.0f;
  // Half away from zero, as lround, without the library call: exact in double
  // for these magnitudes. The sign is applied by a select, not a branch: the
  // sign of a noisy input is anybody's guess.
  const double d = v;
  const int m = static_cast<int>(std::fabs(d) + 0.5);
  const int r = d < 0 ? -m : m;
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(r) ^ invert);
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

}  // namespace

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
  // Four frames' left and right sums into their bytes at out4.
  const auto bytesOf = [&](__m128 l, __m128 r, std::uint8_t* out4) {
    if (stereo) {
      const __m128i li = level(l), ri = level(r);
      const __m128i words = _mm_unpacklo_epi16(_mm_packs_epi32(li, li), _mm_packs_epi32(ri, ri));
      const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(words, words), flip);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out4), bytes);
    } else {
      const __m128i m = level(_mm_mul_ps(_mm_add_ps(l, r), half));
      const __m128i words = _mm_packs_epi32(m, m);
      const int four = _mm_cvtsi128_si32(_mm_xor_si128(_mm_packs_epi16(words, words), flip));
      std::memcpy(out4, &four, 4);
    }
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
    bytesOf(l, r, out + (stereo ? 2 * f : f));
  }
  // The last one to three (the ADC takes about six at a time) in the lanes
  // too, the lanes past them silent: the same roundings as the scalar loop's,
  // for less than its cost.
  if (f < frames) {
    const int n = frames - f;
    __m128 l = zero, r = zero;
    const auto add = [&](const float* in) {
      const float* p = in + 2 * f;
      l = _mm_add_ps(l, _mm_setr_ps(p[0], n > 1 ? p[2] : 0.0f, n > 2 ? p[4] : 0.0f, 0.0f));
      r = _mm_add_ps(r, _mm_setr_ps(p[1], n > 1 ? p[3] : 0.0f, n > 2 ? p[5] : 0.0f, 0.0f));
    };
    if (line) add(line);
    if (mic) add(mic);
    std::uint8_t bytes[8];
    bytesOf(l, r, bytes);
    std::memcpy(out + (stereo ? 2 * f : f), bytes, static_cast<std::size_t>(stereo ? 2 * n : n));
    f = frames;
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
namespace {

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

}  // namespace

__attribute__((target("avx2"))) void Mix8Avx2(const std::int8_t* d, std::int32_t pos, std::int32_t step, int n,
                                              float gl, float gr, float* __restrict left, float* __restrict right,
                                              std::int32_t limit) {
  int k = 0;
  const std::int32_t highest = step >= 0 ? pos + step * (n - 1) : pos;
  const __m256 vl = _mm256_set1_ps(gl), vr = _mm256_set1_ps(gr);
  if (WindowStep(step) && WindowsInside(highest, limit)) {
    const __m128i lane =
        _mm_mullo_epi16(_mm_set1_epi16(static_cast<short>(step)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const std::int32_t back = step < 0 ? -7 * step : 0;  // from the first frame's position to the lowest
    if (SteadyStep(step)) {
      // The usual rates (11025 Hz voices into 44100 Hz step 128): the picks
      // and weights never change, only the window moves.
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
// GCC 12's AVX-512 headers start some results from an undefined vector and
// then warn about it where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Frames 8g to 8g + 15 of a steady voice: the windows of groups g and g + 1
// (`advance` bytes apart), side by side, each in its own 128-bit lane.
__attribute__((target("avx2,avx512f,avx512bw"), always_inline)) inline __m512 SixteenAt(const std::int8_t* w,
                                                                                        std::ptrdiff_t advance,
                                                                                        __m256i pick, __m512i weights) {
  const __m256i bytes =
      _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(w + advance), reinterpret_cast<const __m128i*>(w));
  const __m512i words = _mm512_cvtepi8_epi16(_mm256_shuffle_epi8(bytes, pick));
  return _mm512_cvtepi32_ps(_mm512_madd_epi16(words, weights));
}

// The same with AVX-512: two eight-frame groups a register, each 128-bit lane
// shuffling its own window, so every frame still gets the very operations of
// MixSteadyAvx2; 32 frames at a time, the rest left to MixSteadyAvx2.
__attribute__((target("avx2,avx512f,avx512bw"))) void MixSteadyAvx512(const SteadyVoice* v, int count, int n,
                                                                      float* __restrict left, float* __restrict right) {
  __m256i pick[kMaxSteady];
  __m512i weights[kMaxSteady];
  __m512 vl[kMaxSteady], vr[kMaxSteady];
  std::ptrdiff_t advance[kMaxSteady];
  const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  for (int i = 0; i < count; ++i) {
    const EightFrames e = FramesAt(v[i].first, _mm_mullo_epi16(_mm_set1_epi16(static_cast<short>(v[i].step)), lanes));
    pick[i] = _mm256_broadcastsi128_si256(e.pick);
    weights[i] = _mm512_broadcast_i64x4(e.weights);
    vl[i] = _mm512_set1_ps(v[i].gl);
    vr[i] = _mm512_set1_ps(v[i].gr);
    advance[i] = v[i].step / 64;
  }
  int k = 0;
  for (; k + 32 <= n; k += 32) {
    __m512 l0 = _mm512_loadu_ps(left + k), l1 = _mm512_loadu_ps(left + k + 16);
    __m512 r0 = _mm512_loadu_ps(right + k), r1 = _mm512_loadu_ps(right + k + 16);
    for (int i = 0; i < count; ++i) {
      const std::int8_t* w = v[i].window + (k / 8) * advance[i];
      const __m512 x0 = SixteenAt(w, advance[i], pick[i], weights[i]);
      const __m512 x1 = SixteenAt(w + 2 * advance[i], advance[i], pick[i], weights[i]);
      l0 = _mm512_add_ps(l0, _mm512_mul_ps(x0, vl[i]));
      r0 = _mm512_add_ps(r0, _mm512_mul_ps(x0, vr[i]));
      l1 = _mm512_add_ps(l1, _mm512_mul_ps(x1, vl[i]));
      r1 = _mm512_add_ps(r1, _mm512_mul_ps(x1, vr[i]));
    }
    _mm512_storeu_ps(left + k, l0);
    _mm512_storeu_ps(left + k + 16, l1);
    _mm512_storeu_ps(right + k, r0);
    _mm512_storeu_ps(right + k + 16, r1);
  }
  if (k == n) return;
  SteadyVoice rest[kMaxSteady];
  for (int i = 0; i < count; ++i) {
    rest[i] = v[i];
    rest[i].window += (k / 8) * advance[i];
  }
  MixSteadyAvx2(rest, count, n - k, left + k, right + k);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
void MixSteadyAvx2(const SteadyVoice*, int, int, float*, float*) {}    // never called: RunsAvx2 is false
void MixSteadyAvx512(const SteadyVoice*, int, int, float*, float*) {}  // never called: RunsAvx512 is false
#endif

// left += s * gl, right += s * gr (16-bit voices and boundary samples).
void Pan(const std::int32_t* __restrict s, int n, float gl, float gr, float* __restrict left, float* __restrict right) {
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

}  // namespace machine::gf1
