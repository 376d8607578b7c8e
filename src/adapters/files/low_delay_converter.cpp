/*
 * Plans a chain of decimators and resamplers for one ratio, then runs it by pulling from the end.
 * The constructor fixes the stages and the silence to go in first. In a chain, process() asks the
 * last stage for a frame, and each stage asks the one before only when its own history falls
 * short. Stage 0 alone reads the caller's input, through first(). Progress stays in the stages and
 * silence_, so a call that runs dry is picked up by the next.
 */
#include "adapters/files/low_delay_converter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "adapters/files/decimator.h"
#include "adapters/files/low_delay_decimator.h"
#include "adapters/files/low_delay_resampler.h"

namespace adapters {

void LowDelayConverter::Stage::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  if (dec)
    dec->process(in, inFrames, out, outFrames);
  else
    res->process(in, inFrames, out, outFrames);
}

LowDelayConverter::LowDelayConverter(double ratio, double maxLookAhead) : ratio_(ratio) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(ratio >= kLowest && ratio <= kHighest) || ratio == 1.0)
    throw std::invalid_argument("low-delay converter: unsupported ratio");
  // The stages' ratios: down by whole factors until the resampler takes the
  // rest, up in steps it takes.
  double left = ratio;
  auto decimate = [this](int factor) {
    Stage s;
    s.dec = std::make_unique<LowDelayDecimator>(factor);
    stages_.push_back(std::move(s));
  };
  auto resample = [this](double r) {
    Stage s;
    s.res = std::make_unique<LowDelayResampler>(r);
    stages_.push_back(std::move(s));
  };
  // For 0.03, ceil(0.125 / 0.03) is 5, so a decimator by 5 leaves 0.15 for the resampler.
  while (left < LowDelayResampler::kLowest && Decimator::FactorFor(left) == 0) {
    const int factor = std::clamp(static_cast<int>(std::ceil(LowDelayResampler::kLowest / left)), 2, 16);
    decimate(factor);
    left *= factor;
  }
  while (left > LowDelayResampler::kHighest) {
    resample(LowDelayResampler::kHighest);
    left /= LowDelayResampler::kHighest;
  }
  if (const int factor = Decimator::FactorFor(left); factor >= 2)
    decimate(factor);
  else if (left != 1.0)
    resample(left);
  // A stage's look-ahead counts in its own input frames: the stages before slow it down.
  double scale = 1.0, ahead = 0.0;
  for (const Stage& s : stages_) {
    ahead += (s.dec ? static_cast<double>(s.dec->lead()) : s.res->lead()) * scale;
    // After a decimator by 5 scale is 5, so a lead of 3 frames in the next stage counts as 15 of
    // the caller's.
    scale /= s.dec ? 1.0 / s.dec->factor() : s.res->ratio();
  }
  // A look-ahead of 20.3 against a budget of 16 gives 5 frames of silence and leaves 15.3;
  // rounding up keeps it within the budget.
  if (ahead > maxLookAhead) {
    delay_ = silence_ = static_cast<std::size_t>(std::ceil(ahead - maxLookAhead));
    ahead -= static_cast<double>(delay_);
  }
  lookAhead_ = ahead;
}

LowDelayConverter::~LowDelayConverter() = default;

void LowDelayConverter::first(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  static constexpr std::size_t kQuiet = 64;
  static const float quiet[2 * kQuiet] = {};
  Stage& s = stages_.front();
  std::size_t made = 0;
  while (silence_ > 0 && made < outFrames) {
    std::size_t n = std::min(silence_, kQuiet), m = outFrames - made;
    s.process(quiet, n, out + 2 * made, m);
    silence_ -= n;
    made += m;
  }
  std::size_t used = 0;
  // The caller's input waits until the silence is all in, or the delay would fall short; if the
  // output fills first, none is taken.
  if (silence_ == 0 && made < outFrames) {
    used = inFrames;
    std::size_t m = outFrames - made;
    s.process(in, used, out + 2 * made, m);
    made += m;
  }
  inFrames = used;
  outFrames = made;
}

bool LowDelayConverter::one(std::size_t s, const float* in, std::size_t& inFrames, std::size_t& used, float* out) {
  if (s == 0) {
    std::size_t n = inFrames - used, m = 1;
    first(in + 2 * used, n, out, m);
    used += n;
    return m == 1;
  }
  Stage& st = stages_[s];
  for (;;) {
    // The frame held, if any, and no other: the next is made only once it is needed.
    std::size_t take = st.full ? 1 : 0, made = 1;
    st.process(st.held, take, out, made);
    if (take == 1) st.full = false;
    if (made == 1) return true;
    // The stage has just made nothing for want of input, so it takes the held frame on the next
    // pass. On false, frames the earlier stages took stay in their history.
    if (!one(s - 1, in, inFrames, used, st.held)) return false;
    st.full = true;
  }
}

void LowDelayConverter::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  if (stages_.size() == 1) {
    first(in, inFrames, out, outFrames);
    return;
  }
  std::size_t used = 0, made = 0;
  while (made < outFrames && one(stages_.size() - 1, in, inFrames, used, out + 2 * made)) ++made;
  inFrames = used;
  outFrames = made;
}

}  // namespace adapters
