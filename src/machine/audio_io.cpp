#include "machine/audio_io.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace machine {

namespace {

// ---------------------------------------------------------------- nothing plugged in

class SilentStream final : public SignalStream {
 public:
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override { std::fill(stereo, stereo + frames * 2, 0.0f); }
  bool ended() const override { return true; }
};

class SilentInput final : public InputJack {
 public:
  std::unique_ptr<SignalStream> openStream(double) override { return std::make_unique<SilentStream>(); }
  bool isFile() const override { return true; }  // it never holds up the end of a run
};

class NullOutput final : public OutputJack {
 public:
  void write(const std::int16_t*, std::size_t) override {}
  void close() override {}
};

// ---------------------------------------------------------------- audio files in

std::runtime_error ReadError(const std::string& path, const std::string& reason) {
  return std::runtime_error("cannot read audio file " + path + ": " + reason);
}

// An open audio file handing out its frames in one channel (a mono file) or
// two (stereo; of more channels, the first two).
class FileReader {
 public:
  explicit FileReader(const std::string& path) {
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (!file_) throw ReadError(path, sf_strerror(nullptr));
    if (info_.channels <= 0 || info_.samplerate <= 0) {
      sf_close(file_);
      throw ReadError(path, info_.channels <= 0 ? "no channels" : "no sample rate");
    }
    width_ = info_.channels == 1 ? 1 : 2;
    buf_.resize(kBlock * width_);
    if (info_.channels > 2) raw_.resize(kBlock * static_cast<std::size_t>(info_.channels));
  }
  ~FileReader() { sf_close(file_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int rate() const { return info_.samplerate; }
  bool empty() const { return info_.frames == 0; }
  std::size_t width() const { return width_; }

  // Up to `frames` frames of width() samples; fewer only at the end of the file.
  std::size_t read(float* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
      if (pos_ == len_ && !refill()) break;
      const std::size_t n = std::min(frames - done, len_ - pos_);
      std::copy_n(buf_.data() + pos_ * width_, n * width_, out + done * width_);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  // libsndfile reads straight from the file: small reads would each be a system call.
  bool refill() {
    if (atEnd_) return false;
    sf_count_t got = 0;
    if (info_.channels <= 2) {
      got = sf_readf_float(file_, buf_.data(), static_cast<sf_count_t>(kBlock));
    } else {
      const auto channels = static_cast<std::size_t>(info_.channels);
      got = sf_readf_float(file_, raw_.data(), static_cast<sf_count_t>(kBlock));
      for (sf_count_t i = 0; i < got; ++i) {
        const float* f = raw_.data() + static_cast<std::size_t>(i) * channels;
        buf_[2 * i] = f[0];
        buf_[2 * i + 1] = f[1];
      }
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    if (len_ == 0) atEnd_ = true;  // the end, or a read error, which ends the signal too
    return len_ > 0;
  }

  static constexpr std::size_t kBlock = 1024;
  SNDFILE* file_ = nullptr;
  SF_INFO info_{};
  std::size_t width_ = 2;
  std::vector<float> buf_, raw_;  // buf_: frames read ahead
  std::size_t pos_ = 0, len_ = 0;
  bool atEnd_ = false;
};

// Doubles n mono samples at the start of stereo into n frames, in place.
void SpreadMono(float* stereo, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) stereo[2 * i] = stereo[2 * i + 1] = stereo[i];
}

// One consumer's view of a file, at the consumer's rate. Equal rates pass the
// samples through untouched; otherwise libsamplerate converts, with its own
// delay compensated, so output frame k is the file at time k / hz. A mono file
// is converted as one channel and then doubled: the converter treats channels
// alike, so this gives the same samples as converting two equal channels, for
// half the work.
class FileStream final : public SignalStream {
 public:
  FileStream(const std::string& path, double hz) : reader_(path), in_(kFeedFrames * reader_.width()) {
    sourceEnded_ = reader_.empty();
    ratio_ = RatioFor(hz);
    resampling_ = ratio_ != 1.0;
  }
  ~FileStream() override {
    if (src_) src_delete(src_);
  }

  void setRate(double hz) override {
    const double ratio = RatioFor(hz);
    if (ratio == ratio_) return;
    ratio_ = ratio;
    if (!started_) {
      resampling_ = ratio_ != 1.0;
      return;
    }
    if (!resampling_) {
      // From here on the converter takes over where the plain samples stopped.
      resampling_ = true;
      if (src_) src_reset(src_);
    } else if (src_) {
      src_set_ratio(src_, ratio_);  // a step, not a glide
    }
  }

  void pull(float* stereo, std::size_t frames) override {
    started_ = true;
    if (frames > 0 && haveAhead_) {
      stereo[0] = ahead_[0];
      stereo[1] = ahead_[1];
      haveAhead_ = false;
      stereo += 2;
      --frames;
    }
    const std::size_t got = produce(stereo, frames);
    std::fill(stereo + got * 2, stereo + frames * 2, 0.0f);
    // One frame of look-ahead tells whether the last one has just gone out.
    if (!sourceEnded_ && !haveAhead_) haveAhead_ = produce(ahead_, 1) == 1;
  }

  bool ended() const override { return sourceEnded_ && !haveAhead_; }

 private:
  double RatioFor(double hz) const {
    double r = hz / reader_.rate();
    if (!(r >= 1.0 / 256)) r = 1.0 / 256;  // NaN too
    if (r > 256) r = 256;
    return r;
  }

  std::size_t produce(float* stereo, std::size_t frames) {
    if (sourceEnded_ || frames == 0) return 0;
    const std::size_t width = reader_.width();
    std::size_t got = 0;
    if (!resampling_) {
      got = reader_.read(stereo, frames);
    } else {
      if (!src_) {
        int err = 0;
        src_ = src_callback_new(&FileStream::Feed, kConverter, static_cast<int>(width), &err, this);
        if (!src_) throw std::runtime_error(std::string("cannot convert the sample rate: ") + src_strerror(err));
      }
      while (got < frames) {
        const long n = src_callback_read(src_, ratio_, static_cast<long>(frames - got), stereo + got * width);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    if (width == 1) SpreadMono(stereo, got);
    if (got < frames) sourceEnded_ = true;
    return got;
  }

  static long Feed(void* self, float** data) {
    auto* s = static_cast<FileStream*>(self);
    *data = s->in_.data();
    return static_cast<long>(s->reader_.read(s->in_.data(), kFeedFrames));
  }

  static constexpr std::size_t kFeedFrames = 512;
  static constexpr int kConverter = SRC_SINC_FASTEST;
  FileReader reader_;
  SRC_STATE* src_ = nullptr;
  std::vector<float> in_;
  double ratio_ = 1.0;
  bool resampling_ = false;
  bool started_ = false;
  bool sourceEnded_ = false;
  float ahead_[2] = {0, 0};
  bool haveAhead_ = false;
};

class FileInput final : public InputJack {
 public:
  explicit FileInput(std::string path) : path_(std::move(path)) { FileReader check(path_); }
  std::unique_ptr<SignalStream> openStream(double hz) override { return std::make_unique<FileStream>(path_, hz); }
  bool isFile() const override { return true; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------- WAV file out

class WavOutput final : public OutputJack {
 public:
  WavOutput(const std::string& path, int rate) : path_(path) {
    if (rate <= 0) throw Error("bad sample rate " + std::to_string(rate));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) throw Error(sf_strerror(nullptr));
  }
  ~WavOutput() override {
    if (!file_) return;
    try {
      if (!failed_) flush();
    } catch (...) {
      // Destructors do not report; close() does.
    }
    sf_close(file_);
  }

  // Gathered into large writes: the card hands over a few frames at a time, and
  // libsndfile passes every call straight to the file. A write that fails, here
  // or when the gathered frames go out, throws, and so does every later one.
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (!file_) throw Error("written after it was closed");
    if (failed_) throw Error(failure_);
    if (pending_ + frames > kGather) {
      flush();
      if (frames >= kGather) return put(stereo, frames);
    }
    std::copy_n(stereo, frames * 2, gather_.data() + pending_ * 2);
    pending_ += frames;
  }

  void close() override {
    if (!file_) return;
    if (!failed_) {
      try {
        flush();
      } catch (...) {
        sf_close(file_);
        file_ = nullptr;
        throw;
      }
    }
    SNDFILE* f = file_;
    file_ = nullptr;
    const int err = sf_close(f);
    if (err != 0) throw Error(sf_error_number(err));
  }

 private:
  std::runtime_error Error(const std::string& reason) const {
    return std::runtime_error("cannot write audio file " + path_ + ": " + reason);
  }

  void flush() {
    const std::size_t n = pending_;
    pending_ = 0;
    if (n > 0) put(gather_.data(), n);
  }

  void put(const std::int16_t* stereo, std::size_t frames) {
    const sf_count_t n = sf_writef_short(file_, stereo, static_cast<sf_count_t>(frames));
    if (n != static_cast<sf_count_t>(frames)) {
      failed_ = true;
      failure_ = sf_strerror(file_);
      throw Error(failure_);
    }
  }

  static constexpr std::size_t kGather = 16384;  // frames: 64 KB
  std::string path_;
  SNDFILE* file_ = nullptr;
  std::vector<std::int16_t> gather_ = std::vector<std::int16_t>(kGather * 2);
  std::size_t pending_ = 0;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<InputJack> MakeSilentInput() { return std::make_unique<SilentInput>(); }
std::unique_ptr<OutputJack> MakeNullOutput() { return std::make_unique<NullOutput>(); }
std::unique_ptr<InputJack> MakeFileInput(const std::string& path) { return std::make_unique<FileInput>(path); }
std::unique_ptr<OutputJack> MakeWavOutput(const std::string& path, int rate) {
  return std::make_unique<WavOutput>(path, rate);
}

}  // namespace machine
