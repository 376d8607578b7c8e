#include "adapters/files/low_delay_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "adapters/files/low_delay_decimator.h"

namespace adapters {

namespace {

// Kaiser-windowed sinc at kPhases times the input rate, linear phase, cut at the
// lower of the two Nyquist frequencies.
std::vector<double> Prototype(double ratio) {
  return KaiserLowPass(0.5 * std::min(ratio, 1.0) / LowDelayResampler::kPhases);  // cycles per phase step
}

}  // namespace

LowDelayResampler::LowDelayResampler(double ratio) : ratio_(ratio) {
  if (!Takes(ratio)) throw std::invalid_argument("low-delay resampler: unsupported ratio");
  // The long prototype's cepstrum needs less room than a short filter's.
  const std::vector<double> m = MinimumPhase(Prototype(ratio), 16);
  double sum = 0;
  for (double x : m) sum += x;
  h_.resize(m.size() + 1, 0.0f);
  for (std::size_t i = 0; i < m.size(); ++i) h_[i] = static_cast<float>(m[i] * kPhases / sum);
  const auto peak =
      std::max_element(h_.begin(), h_.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) - h_.begin();
  lead_ = static_cast<double>(peak) / kPhases;
  span_ = (m.size() - 1) / kPhases + 2;
  // What process() holds at most (a window, what it lets go of at a time, a
  // call's input), taken now: a cycle never allocates.
  buf_.reserve(2 * (span_ + 8192));
  reset();
}

void LowDelayResampler::reset() {
  // The window of output 0 reaches back before the input's start: silence.
  const auto back = static_cast<long long>(span_) - static_cast<long long>(std::floor(lead_));
  base_ = -back;
  buf_.assign(2 * static_cast<std::size_t>(back), 0.0f);
  next_ = 0;
}

void LowDelayResampler::process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) {
  auto instant = [&](std::int64_t j) { return static_cast<double>(j) / ratio_ + lead_; };
  const long long have = base_ + static_cast<long long>(buf_.size() / 2);  // first frame not held
  // Output j reads input frames up to floor(instant(j)).
  const long long wanted =
      outFrames == 0
          ? have
          : static_cast<long long>(std::floor(instant(next_ + static_cast<std::int64_t>(outFrames) - 1))) + 1;
  const auto take = static_cast<std::size_t>(std::clamp<long long>(wanted - have, 0, static_cast<long long>(inFrames)));
  buf_.insert(buf_.end(), in, in + 2 * take);
  inFrames = take;
  const long long end = base_ + static_cast<long long>(buf_.size() / 2);
  const auto phases = static_cast<long long>(h_.size()) - 1;
  std::size_t made = 0;
  while (made < outFrames) {
    const double t = instant(next_);
    const auto newest = static_cast<long long>(std::floor(t));
    if (newest >= end) break;
    // Input frame newest - i lies (frac + i) frames before the instant.
    const double pos = (t - static_cast<double>(newest)) * kPhases;
    const auto first = static_cast<long long>(pos);
    const auto w = static_cast<float>(pos - static_cast<double>(first));
    double l = 0, r = 0;
    for (long long i = 0, p = first; p < phases; ++i, p += kPhases) {
      const float g =
          h_[static_cast<std::size_t>(p)] + w * (h_[static_cast<std::size_t>(p + 1)] - h_[static_cast<std::size_t>(p)]);
      const float* f = &buf_[static_cast<std::size_t>(2 * (newest - i - base_))];
      l += g * f[0];
      r += g * f[1];
    }
    out[2 * made] = static_cast<float>(l);
    out[2 * made + 1] = static_cast<float>(r);
    ++made;
    ++next_;
  }
  outFrames = made;
  // Let go of what no later output reads, now and then.
  const long long keepFrom = static_cast<long long>(std::floor(instant(next_))) - static_cast<long long>(span_);
  if (keepFrom - base_ > 4096) {
    buf_.erase(buf_.begin(), buf_.begin() + 2 * (keepFrom - base_));
    base_ = keepFrom;
  }
}

}  // namespace adapters
