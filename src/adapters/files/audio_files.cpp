#include "adapters/files/audio_files.h"

#include "adapters/files/file_reader.h"
#include "adapters/files/frame_converter.h"
#include "adapters/files/low_delay_converter.h"
#include "adapters/files/rate_replay.h"
#include "adapters/files/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace adapters {

using machine::InputJack;
using machine::SignalStream;

namespace {

// Doubles n mono samples at the start of stereo into n frames, in place.
void SpreadMono(float* stereo, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) stereo[2 * i] = stereo[2 * i + 1] = stereo[i];
}

// One consumer's view of a file, at the consumer's rate: equal rates pass the
// samples through untouched, others go through a Resampler, so output frame k
// is the file at time k / hz. A rate that changes while converting goes
// through the RateReplay; one that changes while passing through hands over to
// a Resampler from the next frame on. A mono file is converted as one channel
// and then doubled: the converters treat channels alike, so this gives the
// same samples as converting two equal channels, for half the work.
class FileStream final : public SignalStream {
 public:
  FileStream(const std::string& path, double hz, machine::Kernels kernels)
      : reader_(path), pass_(reader_), kernels_(kernels), firstHz_(hz) {
    sourceEnded_ = reader_.empty();
    ratio_ = RatioFor(hz);
    choose();
  }
  FileStream(std::unique_ptr<FrameSource> source, double hz, machine::Kernels kernels)
      : source_(std::move(source)), reader_(*source_), pass_(reader_), kernels_(kernels) {
    ratio_ = RatioFor(hz);
    choose();
  }

  void setRate(double hz) override {
    const double ratio = RatioFor(hz);
    if (ratio == ratio_) return;
    if (!source_) changes_.push_back({pulled_, hz});
    ratio_ = ratio;
    if (!started_) {
      choose();
    } else if (!resampler_) {
      // From here on the converter takes over where the plain samples stopped.
      resampler_ = std::make_unique<Resampler>(reader_, pass_.passed(), ratio_, kernels_);
    } else if (!resampler_->begun()) {
      resampler_->setRatio(ratio_);
    } else {
      replay_.change(*resampler_, reader_, ratio_);
    }
  }

  void pull(float* stereo, std::size_t frames) override {
    started_ = true;
    pulled_ += frames;
    // A few frames at a time: served straight from the frames converted (or
    // read) ahead wherever it can be.
    if (frames > 0 && haveAhead_) {
      if (resampler_ ? serveReady(*resampler_, stereo, frames) : serveReady(pass_, stereo, frames)) {
        real_ += frames;
        return;
      }
    }
    if (frames > 0 && haveAhead_) {
      stereo[0] = ahead_[0];
      stereo[1] = ahead_[1];
      haveAhead_ = false;
      stereo += 2;
      --frames;
      ++real_;
    }
    const std::size_t got = produce(stereo, frames);
    real_ += got;
    std::fill(stereo + got * 2, stereo + frames * 2, 0.0f);
    // One frame of look-ahead tells whether the last one has just gone out.
    if (!sourceEnded_ && !haveAhead_) haveAhead_ = produce(ahead_, 1) == 1;
  }

  bool ended() const override { return sourceEnded_ && !haveAhead_; }

  bool canReadAhead() const override { return reader_.seekable(); }
  // The frames after the last real one are silence.
  bool endedBefore(std::size_t unused) const override { return ended() && real_ + unused <= pulled_; }
  // Run again from the file's start, with the rate changes as they came, up
  // to the frame before those given back: the converters' state, their
  // frames ahead and the look-ahead frame then stand exactly as they would have.
  void unread(std::size_t frames) override {
    const std::uint64_t since = pulled_ - (changes_.empty() ? 0 : changes_.back().at);
    frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, since));
    if (frames == 0) return;
    const std::uint64_t to = pulled_ - frames;
    if (ended() && real_ <= to) {  // those given back were silence after the end
      pulled_ = to;
      return;
    }
    if (!reader_.seek(0)) throw std::runtime_error("cannot read the input file again");
    pass_.restart();
    resampler_.reset();
    replay_ = RateReplay();
    ratio_ = RatioFor(firstHz_);
    started_ = false;
    sourceEnded_ = reader_.empty();
    haveAhead_ = false;
    pulled_ = real_ = 0;
    choose();
    const std::vector<Change> changes = std::move(changes_);
    changes_.clear();
    for (const Change& c : changes) {
      if (c.at > to) break;
      pullTo(c.at);
      setRate(c.hz);
    }
    pullTo(to);
  }
  // Frame k plays at k / hz of the file whatever the rate history, and the last
  // one goes out within a frame of the file's end: 10 ms is room to spare.
  double endsNoEarlierThan() const override { return std::max(0.0, reader_.seconds() - 0.010); }

 private:
  double RatioFor(double hz) const {
    double r = hz / reader_.rate();
    if (!(r >= 1.0 / 256)) r = 1.0 / 256;  // NaN too
    if (r > 256) r = 256;
    return r;
  }

  // Before the first pull: the converter for the ratio as it now stands.
  void choose() {
    resampler_.reset();
    if (ratio_ != 1.0) resampler_ = std::make_unique<Resampler>(reader_, 0, ratio_, kernels_);
  }

  FrameConverter& source() { return resampler_ ? static_cast<FrameConverter&>(*resampler_) : pass_; }

  // The look-ahead frame and then the frames ready, when they hold the pull
  // and the next look-ahead frame. A template: both converters are final, so
  // this path, taken by nearly every pull, makes no virtual call.
  template <class Converter>
  bool serveReady(Converter& c, float* stereo, std::size_t frames) {
    if (c.readyFrames() < frames) return false;
    const std::size_t width = reader_.width();
    const float* f = c.ready();
    stereo[0] = ahead_[0];
    stereo[1] = ahead_[1];
    if (width == 1) {
      for (std::size_t i = 1; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = f[i - 1];
    } else {
      std::copy_n(f, 2 * (frames - 1), stereo + 2);
    }
    f += width * (frames - 1);
    ahead_[0] = f[0];
    ahead_[1] = f[width - 1];
    c.take(frames);
    return true;
  }

  std::size_t produce(float* stereo, std::size_t frames) {
    if (sourceEnded_ || frames == 0) return 0;
    const std::size_t got = source().read(stereo, frames);
    if (reader_.width() == 1) SpreadMono(stereo, got);
    if (got < frames) sourceEnded_ = true;
    return got;
  }

  void pullTo(std::uint64_t frames) {
    float scratch[2 * 512];
    while (pulled_ < frames) pull(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(frames - pulled_, 512)));
  }

  struct Change {
    std::uint64_t at;  // frames pulled before it
    double hz;
  };

  std::unique_ptr<FrameSource> source_;  // a stream's, read as it comes; null for a file
  FileReader reader_;
  PassThrough pass_;
  machine::Kernels kernels_;              // the decimator's
  std::unique_ptr<Resampler> resampler_;  // in place of pass_ once the ratio is not 1
  RateReplay replay_;
  double ratio_ = 1.0;
  bool started_ = false;
  bool sourceEnded_ = false;
  float ahead_[2] = {0, 0};
  bool haveAhead_ = false;
  // For unread(): the rate first asked for and every change since (a file's only).
  double firstHz_ = 0;
  std::vector<Change> changes_;
  std::uint64_t pulled_ = 0, real_ = 0;  // frames handed out, and of them the file's own
};

// The ratio a consumer at hz wants of a source at rate, within what the converters take.
double RatioFor(double hz, int rate) {
  double r = hz / rate;
  if (!(r >= 1.0 / 256)) r = 1.0 / 256;  // NaN too
  if (r > 256) r = 256;
  return r;
}

// One consumer's view of a file or a source through the low-delay converters:
// output frame k is the input at instant k / hz, read no further ahead than
// kLowDelayLookAhead. Nothing is read before it is needed, so a source's frames
// are waited for only when the filter reaches them. A rate change starts a
// fresh filter at the input frame reached. After a file's end the filter is
// flushed with silence, and the frames end with the one before the file's end.
class LowDelayStream final : public SignalStream {
 public:
  LowDelayStream(const std::string& path, double hz) : reader_(path) {
    atEnd_ = ended_ = reader_.empty();
    setRate(hz);
  }
  LowDelayStream(std::unique_ptr<FrameSource> source, double hz) : source_(std::move(source)), reader_(*source_) {
    setRate(hz);
  }

  void setRate(double hz) override {
    const double ratio = RatioFor(hz, reader_.rate());
    if (ratio == ratio_) return;
    // The new filter starts at the next frame's instant, not at the input the old
    // one read ahead: the stream keeps its place in time, and its look-ahead.
    if (made_ > 0 && !atEnd_) {
      const double delay = converter_ ? static_cast<double>(converter_->delay()) : 0.0;
      const double instant = static_cast<double>(from_) + static_cast<double>(made_) / ratio_ - delay;
      const auto at = static_cast<std::uint64_t>(std::max(0.0, std::floor(instant)));
      if (at < given_ && reader_.seek(at)) {
        pos_ = len_ = 0;
        read_ = given_ = at;
      }
    }
    converter_.reset();
    if (ratio != 1.0)
      converter_ =
          std::make_unique<LowDelayConverter>(ratio, static_cast<double>(LowDelayLookAheadFrames(reader_.rate())));
    ratio_ = ratio;
    from_ = given_;
    made_ = 0;
  }

  void pull(float* stereo, std::size_t frames) override {
    std::size_t made = 0;
    while (made < frames && !ended_) {
      if (pos_ == len_) fill();
      std::size_t used = len_ - pos_, n = frames - made;
      if (converter_) {
        converter_->process(stage_ + 2 * pos_, used, stereo + 2 * made, n);
      } else {
        n = used = std::min(used, n);
        std::copy_n(stage_ + 2 * pos_, 2 * n, stereo + 2 * made);
      }
      pos_ += used;
      given_ += used;
      made += n;
      made_ += n;
      if (atEnd_) {
        // The frames whose instants fall before the file's end, and no more.
        const double delay = converter_ ? static_cast<double>(converter_->delay()) : 0.0;
        const double last =
            std::max(0.0, std::ceil((static_cast<double>(end_) - static_cast<double>(from_) + delay) * ratio_));
        if (static_cast<double>(made_) >= last) {
          made -= static_cast<std::size_t>(std::min(static_cast<double>(n), static_cast<double>(made_) - last));
          ended_ = true;
        }
      }
    }
    std::fill(stereo + 2 * made, stereo + 2 * frames, 0.0f);
  }

  bool ended() const override { return ended_; }
  double endsNoEarlierThan() const override { return std::max(0.0, reader_.seconds() - 0.010); }

 private:
  static constexpr std::size_t kStage = 256;

  // The next input frames into the stage: those the reader holds, or one waited
  // for when it holds none; past a file's end, silence.
  void fill() {
    pos_ = len_ = 0;
    const std::size_t width = reader_.width();
    if (!atEnd_ && reader_.bufferedFrames() == 0) {
      float f[2];
      if (reader_.read(f, 1) == 1) {
        stage_[0] = f[0];
        stage_[1] = f[width - 1];
        len_ = 1;
        ++read_;
      } else {
        atEnd_ = true;
        end_ = read_;
      }
    }
    if (!atEnd_) {
      const std::size_t n = std::min(reader_.bufferedFrames(), kStage - len_);
      const float* f = reader_.buffered();
      for (std::size_t i = 0; i < n; ++i, f += width) {
        stage_[2 * (len_ + i)] = f[0];
        stage_[2 * (len_ + i) + 1] = f[width - 1];
      }
      reader_.skip(n);
      read_ += n;
      len_ += n;
    }
    if (len_ == 0) {
      std::fill(stage_, stage_ + 2 * kStage, 0.0f);
      len_ = kStage;
    }
  }

  std::unique_ptr<FrameSource> source_;  // a stream's, read as it comes; null for a file
  FileReader reader_;
  std::unique_ptr<LowDelayConverter> converter_;  // null at equal rates
  double ratio_ = 0;
  float stage_[2 * kStage];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t read_ = 0;   // frames taken from the reader
  std::uint64_t given_ = 0;  // frames given to the filter (the flush's silence too)
  std::uint64_t from_ = 0;   // where the current filter began
  std::uint64_t made_ = 0;   // frames it has made
  std::uint64_t end_ = 0;    // the file's frames, once its end is reached
  bool atEnd_ = false, ended_ = false;
};

class FileInput final : public InputJack {
 public:
  FileInput(std::string path, machine::Kernels kernels, const std::function<void(const std::string&)>& note)
      : path_(std::move(path)), kernels_(kernels) {
    FileReader check(path_);
    if (check.channels() > 2 && note)
      note(path_ + " has " + std::to_string(check.channels()) +
           " channels: the first two are heard, the others dropped");
  }
  std::unique_ptr<SignalStream> openStream(double hz) override {
    return std::make_unique<FileStream>(path_, hz, kernels_);
  }
  std::unique_ptr<SignalStream> openConverted(double hz, machine::Converters converters) override {
    if (converters == machine::Converters::LowDelay) return std::make_unique<LowDelayStream>(path_, hz);
    return openStream(hz);
  }
  bool isFile() const override { return true; }

 private:
  std::string path_;
  machine::Kernels kernels_;
};

}  // namespace

std::unique_ptr<InputJack> MakeFileInput(const std::string& path, machine::Kernels kernels,
                                         const std::function<void(const std::string&)>& note) {
  return std::make_unique<FileInput>(path, kernels, note);
}

std::unique_ptr<SignalStream> MakeSourceStream(std::unique_ptr<FrameSource> source, double hz, machine::Kernels kernels,
                                               machine::Converters converters) {
  if (converters == machine::Converters::LowDelay) return std::make_unique<LowDelayStream>(std::move(source), hz);
  return std::make_unique<FileStream>(std::move(source), hz, kernels);
}

std::size_t LowDelayLookAheadFrames(int rate) {
  return static_cast<std::size_t>(std::floor(kLowDelayLookAhead * rate));
}

}  // namespace adapters
