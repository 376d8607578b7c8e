#pragma once
// A file's frames at another rate.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "adapters/files/file_reader.h"
#include "adapters/files/frame_converter.h"
#include "adapters/files/rate_kernel.h"
#include "machine/kernels.h"

namespace adapters {

// Converts the reader's frames from a file frame on: a whole factor down (44.1
// kHz to the card's 11025 Hz) through our own decimator, any other ratio
// through speexdsp, each with its delay taken out, so output frame k of a
// ratio r that took over at file time t is the file at t + k / r. After the
// last input frame the kernel is flushed with silence, and the frames end with
// the one that falls before the file's end.
//
// Every call into a kernel costs a shift of its whole history, so frames are
// converted a block ahead; a large read is converted straight into the
// caller's buffer. Nothing is converted before the first read.
class Resampler final : public FrameConverter {
 public:
  // The decimator runs `kernels`.
  Resampler(FileReader& reader, std::uint64_t from, double ratio, machine::Kernels kernels);

  const float* ready() const override { return cache_ + cachePos_ * width_; }
  std::size_t readyFrames() const override { return cacheLen_ - cachePos_; }
  void take(std::size_t frames) override { cachePos_ += frames; }
  std::size_t read(float* out, std::size_t frames) override;

  bool begun() const { return kernel_ != nullptr; }
  bool decimating() const { return kernel_ && kernel_->decimates(); }
  double ratio() const { return ratio_; }
  std::uint64_t from() const { return from_; }
  // Before it has begun: the ratio it begins at.
  void setRatio(double ratio) { ratio_ = ratio; }

  // Afresh from the file frame it started at (the caller has sought the
  // reader there) at `ratio`, through the decimator when `decimate` and it
  // takes the ratio.
  void begin(double ratio, bool decimate);
  // From here on at `ratio`, after the frames made at the current one (those
  // ahead included): speexdsp only.
  void step(double ratio);
  // Frames made at the current ratio, those ahead included.
  std::uint64_t madeAtRatio() const { return segmentFrames_; }
  // Makes `frames` frames and drops them.
  void discard(std::uint64_t frames);
  // Forgets the frames made ahead.
  void dropAhead() { cachePos_ = cacheLen_ = 0; }

 private:
  std::size_t convert(float* out, std::size_t frames);
  void refill();

  static constexpr std::size_t kFeedFrames = 512;
  static constexpr std::size_t kCache = 512;
  FileReader& reader_;
  const std::size_t width_;
  const std::uint64_t from_;  // the file frame where conversion began
  const machine::Kernels kernels_;
  std::unique_ptr<RateKernel> kernel_;
  std::vector<float> in_;
  std::size_t inPos_ = 0, inLen_ = 0;
  std::uint64_t fed_ = 0;  // file frames handed to the kernel since from_
  bool drained_ = false;   // the file has no more frames
  // The current ratio, where it took over (in file frames) and the frames it
  // has made since (those ahead included).
  double ratio_;
  double segmentStart_ = 0;
  std::uint64_t segmentFrames_ = 0;
  float cache_[2 * kCache];  // frames made ahead: [cachePos_, cacheLen_)
  std::size_t cachePos_ = 0, cacheLen_ = 0;
};

}  // namespace adapters
