#include "adapters/files/resampler.h"

#include <algorithm>
#include <cmath>

namespace adapters {

Resampler::Resampler(FileReader& reader, std::uint64_t from, double ratio, machine::Kernels kernels)
    : reader_(reader),
      width_(reader.width()),
      from_(from),
      kernels_(kernels),
      in_(kFeedFrames * width_),
      ratio_(ratio) {}

void Resampler::begin(double ratio, bool decimate) {
  const int factor = decimate ? Decimator::FactorFor(ratio) : 0;
  const bool reuse = kernel_ && kernel_->decimates() == (factor != 0) && kernel_->restart(ratio);
  if (!reuse) {
    const int channels = static_cast<int>(width_);
    if (factor != 0) {
      kernel_ = std::make_unique<DecimatorKernel>(factor, channels, kernels_);
    } else {
      kernel_ = std::make_unique<SpeexKernel>(reader_.rate(), channels, ratio);
    }
  }
  ratio_ = ratio;
  inPos_ = inLen_ = 0;
  fed_ = 0;
  drained_ = false;
  segmentStart_ = static_cast<double>(from_);
  segmentFrames_ = 0;
}

void Resampler::step(double ratio) {
  segmentStart_ += static_cast<double>(segmentFrames_) / ratio_;
  segmentFrames_ = 0;
  ratio_ = ratio;
  kernel_->step(ratio);
}

void Resampler::discard(std::uint64_t frames) {
  float scratch[2 * kCache];
  while (frames > 0) {
    const std::size_t got = convert(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(frames, kCache)));
    if (got == 0) break;
    frames -= got;
  }
}

std::size_t Resampler::read(float* out, std::size_t frames) {
  if (!kernel_) begin(ratio_, true);
  std::size_t got = 0;
  while (got < frames) {
    if (cachePos_ < cacheLen_) {
      const std::size_t n = std::min(frames - got, cacheLen_ - cachePos_);
      std::copy_n(cache_ + cachePos_ * width_, n * width_, out + got * width_);
      cachePos_ += n;
      got += n;
    } else if (frames - got < kCache) {
      cachePos_ = 0;
      cacheLen_ = convert(cache_, kCache);
      if (cacheLen_ == 0) break;
    } else {
      got += convert(out + got * width_, frames - got);
      break;
    }
  }
  return got;
}

// Up to `frames` converted frames; fewer only at the end.
std::size_t Resampler::convert(float* out, std::size_t frames) {
  std::size_t got = 0;
  while (got < frames) {
    std::size_t want = frames - got;
    if (drained_) {
      // Only frames that fall before the end of the file are left to give.
      const double end = static_cast<double>(from_ + fed_);
      const double left = std::ceil((end - segmentStart_) * ratio_ - 1e-9) - static_cast<double>(segmentFrames_);
      if (left < 1) break;
      want = std::min(want, static_cast<std::size_t>(left));
    }
    if (inPos_ == inLen_) refill();
    std::size_t taken = inLen_ - inPos_, given = want;
    kernel_->process(in_.data() + inPos_ * width_, taken, out + got * width_, given);
    inPos_ += taken;
    got += given;
    segmentFrames_ += given;
    if (given == 0 && taken == 0) break;  // cannot happen with input at hand; never spin
  }
  return got;
}

// Input for the kernel: the file, then silence to push its last frames through.
void Resampler::refill() {
  inPos_ = 0;
  inLen_ = drained_ ? 0 : reader_.read(in_.data(), kFeedFrames);
  fed_ += inLen_;
  if (inLen_ < kFeedFrames) drained_ = true;
  if (inLen_ == 0) {
    std::fill(in_.begin(), in_.end(), 0.0f);
    inLen_ = kFeedFrames;
  }
}

}  // namespace adapters
