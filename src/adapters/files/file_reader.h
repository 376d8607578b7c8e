#pragma once
// An audio file read ahead in large blocks.
#include <sndfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace adapters {

// Stereo frames that arrive as a host hands them over rather than from a file:
// read() waits (however the source waits) until at least one frame is there.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual int rate() const = 0;
  // 1 to maxFrames frames of two samples; never 0.
  virtual std::size_t read(float* stereo, std::size_t maxFrames) = 0;
  // Back (or on) to a frame, when the source still holds it.
  virtual bool seek(std::uint64_t frame) = 0;
};

// An open audio file handing out its frames in one channel (a mono file) or
// two (stereo; of more channels, the first two).
class FileReader {
 public:
  // The converters raise a rate at most 256 times (173 Hz to the card's top
  // rate of 44100 Hz); a file claiming less is no audio, and would play for
  // hours. This floor is under every audio rate in use, with room to spare.
  static constexpr int kLowestRate = 1000;
  // And they bring one down at most 256 times: to the card's lowest sampling
  // rate (2402 Hz), from 614912 Hz. Past it speexdsp cannot even be set up.
  static constexpr int kHighestRate = 2402 * 256;

  // Throws std::runtime_error with a readable reason.
  explicit FileReader(const std::string& path);
  // A stream that never ends: the source's frames, read as they come.
  explicit FileReader(FrameSource& source);
  ~FileReader() {
    if (file_) sf_close(file_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int rate() const { return source_ ? source_->rate() : info_.samplerate; }
  // The file's own channels, of which width() are heard.
  int channels() const { return info_.channels; }

  // Back (or on) to a frame; false when the file cannot seek.
  bool seek(std::uint64_t frame);
  bool empty() const { return !source_ && info_.frames == 0; }
  // A file that seek() can take back to its start (not a pipe's).
  bool seekable() const { return !source_ && info_.seekable; }
  std::size_t width() const { return width_; }
  // The file's frames; 0 when libsndfile cannot tell (and for a source).
  std::uint64_t frames() const {
    return !source_ && info_.frames > 0 && info_.frames < SF_COUNT_MAX ? static_cast<std::uint64_t>(info_.frames) : 0;
  }
  // The file's length in seconds; 0 when libsndfile cannot tell.
  double seconds() const {
    if (source_) return 1e18;  // never ends
    return info_.frames > 0 && info_.frames < SF_COUNT_MAX ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
  }

  // The frames read ahead and not yet handed out, for callers that copy their own.
  const float* buffered() const { return buf_.get() + pos_ * width_; }
  std::size_t bufferedFrames() const { return len_ - pos_; }
  void skip(std::size_t frames) { pos_ += std::min(frames, len_ - pos_); }

  // Up to `frames` frames of width() samples; fewer only at the end of the file.
  std::size_t read(float* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
      if (pos_ == len_ && !refill()) break;
      const std::size_t n = std::min(frames - done, len_ - pos_);
      std::copy_n(buf_.get() + pos_ * width_, n * width_, out + done * width_);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  // libsndfile reads straight from the file: small reads would each be a system call.
  bool refill();

  static constexpr std::size_t kBlock = 16384;  // 32 KB of a 16-bit mono file a read
  SNDFILE* file_ = nullptr;
  FrameSource* source_ = nullptr;
  SF_INFO info_{};
  std::size_t width_ = 2;
  // Taken at the first read, as they are (a read fills what is used of them):
  // a reader that is never read (one opened to check a file) costs no pages.
  std::unique_ptr<float[]> buf_, raw_;  // buf_: frames read ahead
  std::unique_ptr<short[]> raw16_;
  bool shorts_ = false;
  std::size_t pos_ = 0, len_ = 0;
  bool atEnd_ = false;
};

}  // namespace adapters
