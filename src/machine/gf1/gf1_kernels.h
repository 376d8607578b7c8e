#pragma once
// The card's inner loops: pure functions over plain arrays, knowing nothing of
// the card's registers. Each vector kernel gives the same bits as its portable
// twin (same operations, same order, no fused multiply-add), so which one runs
// changes the time a block takes, never its sums.
#include <algorithm>
#include <cstdint>

namespace machine::gf1 {

// ---- the ADC ----

// The ADC's bytes for `frames` frames of the enabled inputs (interleaved
// stereo floats; null when off): both channels in stereo, their mean in mono,
// clipped to 8 bits, rounded half away from zero, the MSB flipped by `invert`.
void AdcBytes(const float* line, const float* mic, bool stereo, int frames, std::uint8_t invert, std::uint8_t* out);

// ---- voices ----
//
// Positions and steps carry 9 fraction bits; an interpolated sample is 512
// times its value: a * 512 + (b - a) * f between the bytes a and b.

// The steady rule. Eight frames whose step is a multiple of 64 move a whole
// number of samples; at most 1024 either way (two samples a frame) their
// neighbours lie in one 16-byte window, read from the eighth frame's position
// (going backwards) or the first's. Such a voice's picks and weights never
// change between eight-frame groups: only the window moves.
constexpr int kWindowBytes = 16;
constexpr std::int64_t kMaxWindowStep = 1024;
constexpr bool WindowStep(std::int64_t step) { return step >= -kMaxWindowStep && step <= kMaxWindowStep; }
constexpr bool SteadyStep(std::int64_t step) { return step % 64 == 0 && WindowStep(step); }
// The windows of frames up to position `highest` lie inside `bytes` of DRAM.
constexpr bool WindowsInside(std::int64_t highest, std::int64_t bytes) {
  return (highest >> 9) + kWindowBytes <= bytes;
}

// One 8-bit voice, n frames from pos by step (signed), added into both sums at
// gains gl and gr. Every sample read lies inside the DRAM's `limit` bytes; the
// AVX2 kernel may also read up to kWindowBytes past the highest one where that
// stays inside.
using Mix8Fn = void (*)(const std::int8_t* dram, std::int32_t pos, std::int32_t step, int n, float gl, float gr,
                        float* __restrict left, float* __restrict right, std::int32_t limit);
void Mix8Portable(const std::int8_t* dram, std::int32_t pos, std::int32_t step, int n, float gl, float gr,
                  float* __restrict left, float* __restrict right, std::int32_t limit);
#if defined(__x86_64__) && defined(__GNUC__)
void Mix8Avx2(const std::int8_t* dram, std::int32_t pos, std::int32_t step, int n, float gl, float gr,
              float* __restrict left, float* __restrict right, std::int32_t limit);
#endif

// A voice that keeps the steady rule and meets no boundary in the block.
struct SteadyVoice {
  const std::int8_t* window;  // the first eight frames' 16-byte window
  std::int32_t first;         // their offset into it, 9 fraction bits
  std::int32_t step;          // signed, SteadyStep(step)
  float gl, gr;
};
constexpr int kMaxSteady = 32;
// Up to kMaxSteady steady voices at once, n frames, the same sums as one
// Mix8Avx2 call per voice in that order. AVX2 only: call it only where
// RunsAvx2 (kernels.h) says so; every window of the block (and of its last eight frames
// whole) lies inside the DRAM.
void MixSteadyAvx2(const SteadyVoice* voices, int count, int n, float* __restrict left, float* __restrict right);
// The same sums with AVX-512 (F and BW), where RunsAvx512 says so.
void MixSteadyAvx512(const SteadyVoice* voices, int count, int n, float* __restrict left, float* __restrict right);
using MixSteadyFn = void (*)(const SteadyVoice*, int, int, float* __restrict, float* __restrict);

// left += s * gl, right += s * gr (16-bit voices and boundary samples).
void Pan(const std::int32_t* __restrict s, int n, float gl, float gr, float* __restrict left, float* __restrict right);

// ---- the output ----

// left += stereo's left * g, right += its right * g.
void AddInterleaved(const float* __restrict stereo, int n, float g, float* __restrict left, float* __restrict right);

// The sums as 16-bit stereo frames: clipped, never wrapped, rounded to nearest
// (even on ties); a NaN ends up at -32768.
void StoreFrames(const float* left, const float* right, int n, std::int16_t* out);

// Round to nearest (even on ties) for |x| < 2^22, without a library call.
inline int RoundToInt(float x) {
  constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23
  return static_cast<int>((x + kMagic) - kMagic);
}

// One sum as StoreFrames stores it.
inline std::int16_t Clip16(float x) {
  return static_cast<std::int16_t>(RoundToInt(std::max(-32768.0f, std::min(x, 32767.0f))));
}

}  // namespace machine::gf1
