#pragma once
// A file's frames at one consumer's rate.
#include <cstddef>
#include <cstdint>

#include "adapters/files/file_reader.h"

namespace adapters {

// Frames of the reader's width (one sample for a mono file, two for stereo).
// The card pulls a frame or two at a time, so converters make frames a block
// ahead and offer them for copying in place.
class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  // The frames made ahead and not yet handed out.
  virtual const float* ready() const = 0;
  virtual std::size_t readyFrames() const = 0;
  // Hands out `frames` of those ready.
  virtual void take(std::size_t frames) = 0;
  // Up to `frames` frames; fewer only at the end.
  virtual std::size_t read(float* out, std::size_t frames) = 0;
};

// Equal rates: the file's samples untouched.
class PassThrough final : public FrameConverter {
 public:
  explicit PassThrough(FileReader& reader) : reader_(reader) {}
  const float* ready() const override { return reader_.buffered(); }
  std::size_t readyFrames() const override { return reader_.bufferedFrames(); }
  void take(std::size_t frames) override {
    reader_.skip(frames);
    passed_ += frames;
  }
  std::size_t read(float* out, std::size_t frames) override {
    const std::size_t got = reader_.read(out, frames);
    passed_ += got;
    return got;
  }
  // File frames handed out so far: where a converter taking over starts.
  std::uint64_t passed() const { return passed_; }
  // The reader has been taken back to the file's start.
  void restart() { passed_ = 0; }

 private:
  FileReader& reader_;
  std::uint64_t passed_ = 0;
};

}  // namespace adapters
