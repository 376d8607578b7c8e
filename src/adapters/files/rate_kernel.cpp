/*
 * Drives speexdsp with an integer fraction worked out from the ratio, and lets the decimator
 * restart only at the factor it was built for. The speexdsp constructor, restart() and step() all
 * get their fraction from FractionFor(), and the error codes checked here become exceptions in
 * Fail().
 */
#include "adapters/files/rate_kernel.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#ifndef ECHOTAPS_SPEEX_QUALITY
#define ECHOTAPS_SPEEX_QUALITY 4
#endif

namespace adapters {

namespace {

constexpr int kQuality = ECHOTAPS_SPEEX_QUALITY;

[[noreturn]] void Fail(int err) {
  throw std::runtime_error(std::string("cannot convert the sample rate: ") + speex_resampler_strerror(err));
}

// The ratio as speexdsp takes it: input frames to output frames. The card's
// rates are 617400 / n Hz, so a small multiplier nearly always makes the
// output rate whole.
struct Fraction {
  spx_uint32_t num, den, in, out;
};
Fraction FractionFor(int inRate, double ratio) {
  const double hz = ratio * inRate;
  std::uint32_t q = 1;
  // Stops at the smallest q for which some whole number over q lies within a millionth of a hertz
  // of the output rate: 44100 Hz in and 617400 / 27 Hz out give q = 3, so 132300 to 68600. Without
  // a match q ends at 1000 and the output side is rounded. The floor of 1 below keeps the
  // denominator from being zero.
  for (; q < 1000; ++q)
    if (std::fabs(hz * q - std::nearbyint(hz * q)) < 1e-6 * q) break;
  return {static_cast<spx_uint32_t>(inRate) * q, static_cast<spx_uint32_t>(std::max(1.0, std::nearbyint(hz * q))),
          static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(std::max(1.0, std::nearbyint(hz)))};
}

}  // namespace

bool DecimatorKernel::restart(double ratio) {
  // Tested before the reset, so a refusal leaves the history as it was.
  if (Decimator::FactorFor(ratio) != dec_.factor()) return false;
  dec_.reset();
  return true;
}

SpeexKernel::SpeexKernel(int inRate, int channels, double ratio) : inRate_(inRate), channels_(channels) {
  const Fraction f = FractionFor(inRate_, ratio);
  int err = RESAMPLER_ERR_SUCCESS;
  src_ = speex_resampler_init_frac(static_cast<spx_uint32_t>(channels_), f.num, f.den, f.in, f.out, kQuality, &err);
  if (!src_) Fail(err);
  speex_resampler_skip_zeros(src_);  // frame 0 out is the input at that frame's time
}

SpeexKernel::~SpeexKernel() { speex_resampler_destroy(src_); }

void SpeexKernel::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  auto inLen = static_cast<spx_uint32_t>(inFrames);
  auto outLen = static_cast<spx_uint32_t>(outFrames);
  const int err = channels_ == 1 ? speex_resampler_process_float(src_, 0, in, &inLen, out, &outLen)
                                 : speex_resampler_process_interleaved_float(src_, in, &inLen, out, &outLen);
  if (err != RESAMPLER_ERR_SUCCESS) Fail(err);
  inFrames = inLen;
  outFrames = outLen;
}

bool SpeexKernel::restart(double ratio) {
  speex_resampler_reset_mem(src_);
  step(ratio);
  // Must follow step(): the lead-in skipped is half the filter, whose length can change with the
  // ratio.
  speex_resampler_skip_zeros(src_);
  return true;
}

bool SpeexKernel::step(double ratio) {
  const Fraction f = FractionFor(inRate_, ratio);
  const int err = speex_resampler_set_rate_frac(src_, f.num, f.den, f.in, f.out);
  if (err != RESAMPLER_ERR_SUCCESS) Fail(err);
  return true;
}

}  // namespace adapters
