#include "machine/analogue.h"

#include <algorithm>
#include <cmath>

namespace machine {

namespace {

std::int16_t ToSample(double v) {
  const double r = std::nearbyint(v);
  if (!(r > -32768.0)) return v != v ? 0 : -32768;  // a NaN is silence
  return static_cast<std::int16_t>(std::min(r, 32767.0));
}

}  // namespace

CouplingFilter::CouplingFilter(double rateHz, double cornerHz) : corner_(cornerHz) { setRate(rateHz); }

void CouplingFilter::setRate(double rateHz) {
  if (!(rateHz > 0)) return;
  const double rc = 1.0 / (2.0 * 3.14159265358979323846 * corner_);
  a_ = rc / (rc + 1.0 / rateHz);
}

CoupledStream::CoupledStream(std::unique_ptr<SignalStream> source, double hz)
    : source_(std::move(source)), left_(hz), right_(hz) {}

void CoupledStream::setRate(double hz) {
  source_->setRate(hz);
  left_.setRate(hz);
  right_.setRate(hz);
}

void CoupledStream::pull(float* stereo, std::size_t frames) {
  source_->pull(stereo, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    stereo[2 * i] = static_cast<float>(left_.step(stereo[2 * i]));
    stereo[2 * i + 1] = static_cast<float>(right_.step(stereo[2 * i + 1]));
  }
}

void LineOutStage::process(std::int16_t* stereo, std::size_t frames, bool connected) {
  if (!coupled_) {
    if (!connected) std::fill_n(stereo, 2 * frames, std::int16_t{0});
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int16_t l = ToSample(left_.step(stereo[2 * i]));
    const std::int16_t r = ToSample(right_.step(stereo[2 * i + 1]));
    stereo[2 * i] = connected ? l : std::int16_t{0};
    stereo[2 * i + 1] = connected ? r : std::int16_t{0};
  }
}

}  // namespace machine
