#include "adapters/audio_files.h"

#include "adapters/decimator.h"

#include <sndfile.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef ECHOTAPS_SPEEX_QUALITY
#define ECHOTAPS_SPEEX_QUALITY 4
#endif

namespace adapters {

using machine::InputJack;
using machine::OutputJack;
using machine::SignalStream;


namespace {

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
    // 16-bit files are read as they are stored and scaled here, which gives
    // the very floats libsndfile would (x / 32768 is exact) at a fraction of the cost.
    shorts_ = (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info_.channels <= 2;
    if (shorts_) raw16_.resize(kBlock * width_);
    if (info_.channels > 2) raw_.resize(kBlock * static_cast<std::size_t>(info_.channels));
  }
  ~FileReader() { sf_close(file_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int rate() const { return info_.samplerate; }

  // Back (or on) to a frame; false when the file cannot seek.
  bool seek(std::uint64_t frame) {
    if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) < 0) return false;
    pos_ = len_ = 0;
    atEnd_ = false;
    return true;
  }
  bool empty() const { return info_.frames == 0; }
  std::size_t width() const { return width_; }
  // The file's length in seconds; 0 when libsndfile cannot tell.
  double seconds() const {
    return info_.frames > 0 && info_.frames < SF_COUNT_MAX ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
  }

  // The frames read ahead and not yet handed out, for callers that copy their own.
  const float* buffered() const { return buf_.data() + pos_ * width_; }
  std::size_t bufferedFrames() const { return len_ - pos_; }
  void skip(std::size_t frames) { pos_ += std::min(frames, len_ - pos_); }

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
    if (shorts_) {
      got = sf_readf_short(file_, raw16_.data(), static_cast<sf_count_t>(kBlock));
      const std::size_t n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * width_;
      for (std::size_t i = 0; i < n; ++i) buf_[i] = static_cast<float>(raw16_[i]) * (1.0f / 32768.0f);
    } else if (info_.channels <= 2) {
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

  static constexpr std::size_t kBlock = 16384;  // 32 KB of a 16-bit mono file a read
  SNDFILE* file_ = nullptr;
  SF_INFO info_{};
  std::size_t width_ = 2;
  std::vector<float> buf_, raw_;  // buf_: frames read ahead
  std::vector<short> raw16_;
  bool shorts_ = false;
  std::size_t pos_ = 0, len_ = 0;
  bool atEnd_ = false;
};

// Doubles n mono samples at the start of stereo into n frames, in place.
void SpreadMono(float* stereo, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) stereo[2 * i] = stereo[2 * i + 1] = stereo[i];
}

// One consumer's view of a file, at the consumer's rate. Equal rates pass the
// samples through untouched; a whole factor down (44.1 kHz to the card's
// 11025 Hz) goes through our own decimator, any other ratio through speexdsp,
// each with its delay taken out, so output frame k is the file at time k / hz;
// a rate that changes while converting hands over to speexdsp, which takes
// ratio steps in its stride. After the last input
// frame the converter is flushed with silence, and the stream ends with the
// frame that falls before the file's end. A mono file is converted as one
// channel and then doubled: the converter treats channels alike, so this gives
// the same samples as converting two equal channels, for half the work.
//
// The card pulls a frame or two at a time, and every call into the converter
// costs a shift of its whole history: so frames are converted a block ahead.
// A rate change must not hear that block, so it rebuilds the converter as it
// stood at the last frame handed out, by running it again from where
// conversion began (rate changes are rare; the replay is exact).
class FileStream final : public SignalStream {
 public:
  FileStream(const std::string& path, double hz, machine::Kernels kernels)
      : reader_(path), kernels_(kernels), in_(kFeedFrames * reader_.width()) {
    sourceEnded_ = reader_.empty();
    ratio_ = RatioFor(hz);
    resampling_ = ratio_ != 1.0;
  }
  ~FileStream() override {
    if (src_) speex_resampler_destroy(src_);
  }

  void setRate(double hz) override {
    const double ratio = RatioFor(hz);
    if (ratio == ratio_) return;
    if (!started_) {
      ratio_ = ratio;
      resampling_ = ratio_ != 1.0;
      return;
    }
    if (!resampling_) {
      // From here on the converter takes over where the plain samples stopped.
      ratio_ = ratio;
      resampling_ = true;
      convertFrom_ = passed_;
      return;
    }
    if (!src_ && !dec_) {  // nothing converted yet
      ratio_ = ratio;
      return;
    }
    if (dec_) {
      // The decimator takes one ratio only: speexdsp is brought to where it stands.
      speexOnly_ = true;
      replayTo(segmentFrames_ - (cacheLen_ - cachePos_));
      if (dec_) throw std::runtime_error("cannot convert the sample rate: the file cannot be read again");
    } else if (cachePos_ < cacheLen_) {
      replayTo(segmentFrames_ - (cacheLen_ - cachePos_));
    }
    cachePos_ = cacheLen_ = 0;
    history_.push_back({ratio_, segmentFrames_});
    segmentStart_ += static_cast<double>(segmentFrames_) / ratio_;
    segmentFrames_ = 0;
    ratio_ = ratio;
    applyRatio();  // a step, not a glide
  }

  void pull(float* stereo, std::size_t frames) override {
    started_ = true;
    // The card pulls a few frames at a time: served straight from the frames
    // converted (or read) ahead when they hold this pull and the next look-ahead frame.
    const std::size_t width = reader_.width();
    const float* c = resampling_ ? cache_ + cachePos_ * width : reader_.buffered();
    const std::size_t ready = resampling_ ? cacheLen_ - cachePos_ : reader_.bufferedFrames();
    if (frames > 0 && haveAhead_ && ready >= frames) {
      stereo[0] = ahead_[0];
      stereo[1] = ahead_[1];
      if (width == 1) {
        for (std::size_t i = 1; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = c[i - 1];
      } else {
        std::copy_n(c, 2 * (frames - 1), stereo + 2);
      }
      c += width * (frames - 1);
      ahead_[0] = c[0];
      ahead_[1] = c[width - 1];
      if (resampling_) {
        cachePos_ += frames;
      } else {
        reader_.skip(frames);
        passed_ += frames;
      }
      return;
    }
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
  // Frame k plays at k / hz of the file whatever the rate history, and the last
  // one goes out within a frame of the file's end: 10 ms is room to spare.
  double endsNoEarlierThan() const override { return std::max(0.0, reader_.seconds() - 0.010); }

 private:
  struct Segment {
    double ratio;
    std::uint64_t frames;
  };

  double RatioFor(double hz) const {
    double r = hz / reader_.rate();
    if (!(r >= 1.0 / 256)) r = 1.0 / 256;  // NaN too
    if (r > 256) r = 256;
    return r;
  }

  [[noreturn]] static void Fail(int err) {
    throw std::runtime_error(std::string("cannot convert the sample rate: ") + speex_resampler_strerror(err));
  }

  // The ratio as the converter takes it: input frames to output frames. The
  // card's rates are 617400 / n Hz, so a small multiplier nearly always makes
  // the output rate whole.
  void fraction(double ratio, spx_uint32_t& num, spx_uint32_t& den, spx_uint32_t& in, spx_uint32_t& out) const {
    const double hz = ratio * reader_.rate();
    std::uint32_t q = 1;
    for (; q < 1000; ++q)
      if (std::fabs(hz * q - std::nearbyint(hz * q)) < 1e-6 * q) break;
    num = static_cast<spx_uint32_t>(reader_.rate()) * q;
    den = static_cast<spx_uint32_t>(std::max(1.0, std::nearbyint(hz * q)));
    in = static_cast<spx_uint32_t>(reader_.rate());
    out = static_cast<spx_uint32_t>(std::max(1.0, std::nearbyint(hz)));
  }

  void applyRatio(double ratio) {
    spx_uint32_t num, den, in, out;
    fraction(ratio, num, den, in, out);
    const int err = speex_resampler_set_rate_frac(src_, num, den, in, out);
    if (err != RESAMPLER_ERR_SUCCESS) Fail(err);
  }
  void applyRatio() { applyRatio(ratio_); }

  // A fresh converter at the first ratio, at the frame where conversion began.
  void begin() {
    const double first = history_.empty() ? ratio_ : history_.front().ratio;
    const int factor = speexOnly_ ? 0 : Decimator::FactorFor(first);
    if (factor != 0) {
      if (dec_ && dec_->factor() == factor) {
        dec_->reset();
      } else {
        dec_ = std::make_unique<Decimator>(factor, static_cast<int>(reader_.width()), kernels_);
      }
    } else {
      dec_.reset();
      if (!src_) {
        spx_uint32_t num, den, in, out;
        fraction(first, num, den, in, out);
        int err = RESAMPLER_ERR_SUCCESS;
        src_ = speex_resampler_init_frac(static_cast<spx_uint32_t>(reader_.width()), num, den, in, out, kQuality, &err);
        if (!src_) Fail(err);
      } else {
        speex_resampler_reset_mem(src_);
        applyRatio(first);
      }
      speex_resampler_skip_zeros(src_);  // frame 0 out is the file at that frame's time
    }
    inPos_ = inLen_ = 0;
    fed_ = 0;
    drained_ = false;
    segmentStart_ = static_cast<double>(convertFrom_);
    segmentFrames_ = 0;
  }

  // Runs the converter again from where it began, up to `frames` frames into
  // the current ratio, so that it stands as if nothing had been converted ahead.
  void replayTo(std::uint64_t frames) {
    const std::vector<Segment> segments = history_;
    const double current = ratio_;
    if (!reader_.seek(convertFrom_)) return;  // cannot happen with a file; keep the block rather than fail
    begin();
    float scratch[2 * kCache];
    const auto run = [&](std::uint64_t n) {
      while (n > 0) {
        const std::size_t got = convert(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(n, kCache)));
        if (got == 0) break;
        n -= got;
      }
    };
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) {
        segmentStart_ += static_cast<double>(segmentFrames_) / segments[i - 1].ratio;
        segmentFrames_ = 0;
        ratio_ = segments[i].ratio;
        applyRatio();
      }
      ratio_ = segments[i].ratio;
      run(segments[i].frames);
    }
    if (!segments.empty()) {
      segmentStart_ += static_cast<double>(segmentFrames_) / segments.back().ratio;
      segmentFrames_ = 0;
      ratio_ = current;
      applyRatio();
    }
    run(frames);
  }

  std::size_t produce(float* stereo, std::size_t frames) {
    if (sourceEnded_ || frames == 0) return 0;
    const std::size_t width = reader_.width();
    std::size_t got = 0;
    if (!resampling_) {
      got = reader_.read(stereo, frames);
      passed_ += got;
    } else {
      if (!src_ && !dec_) begin();
      while (got < frames) {
        if (cachePos_ < cacheLen_) {
          const std::size_t n = std::min(frames - got, cacheLen_ - cachePos_);
          std::copy_n(cache_ + cachePos_ * width, n * width, stereo + got * width);
          cachePos_ += n;
          got += n;
        } else if (frames - got < kCache) {
          cachePos_ = 0;
          cacheLen_ = convert(cache_, kCache);
          if (cacheLen_ == 0) break;
        } else {
          got += convert(stereo + got * width, frames - got);
          break;
        }
      }
    }
    if (width == 1) SpreadMono(stereo, got);
    if (got < frames) sourceEnded_ = true;
    return got;
  }

  // Up to `frames` converted frames of width() samples; fewer only at the end.
  std::size_t convert(float* out, std::size_t frames) {
    const std::size_t width = reader_.width();
    std::size_t got = 0;
    while (got < frames) {
      std::size_t want = frames - got;
      if (drained_) {
        // Only frames that fall before the end of the file are left to give.
        const double end = static_cast<double>(convertFrom_ + fed_);
        const double left =
            std::ceil((end - segmentStart_) * ratio_ - 1e-9) - static_cast<double>(segmentFrames_);
        if (left < 1) break;
        want = std::min(want, static_cast<std::size_t>(left));
      }
      if (inPos_ == inLen_) refill();
      auto inLen = static_cast<spx_uint32_t>(inLen_ - inPos_);
      auto outLen = static_cast<spx_uint32_t>(want);
      const float* in = in_.data() + inPos_ * width;
      float* o = out + got * width;
      if (dec_) {
        std::size_t taken = inLen, given = outLen;
        dec_->process(in, taken, o, given);
        inLen = static_cast<spx_uint32_t>(taken);
        outLen = static_cast<spx_uint32_t>(given);
      } else {
        const int err = width == 1 ? speex_resampler_process_float(src_, 0, in, &inLen, o, &outLen)
                                   : speex_resampler_process_interleaved_float(src_, in, &inLen, o, &outLen);
        if (err != RESAMPLER_ERR_SUCCESS) Fail(err);
      }
      inPos_ += inLen;
      got += outLen;
      segmentFrames_ += outLen;
      if (outLen == 0 && inLen == 0) break;  // cannot happen with input at hand; never spin
    }
    return got;
  }

  // Input for the converter: the file, then silence to push its last frames through.
  void refill() {
    inPos_ = 0;
    inLen_ = drained_ ? 0 : reader_.read(in_.data(), kFeedFrames);
    fed_ += inLen_;
    if (inLen_ < kFeedFrames) drained_ = true;
    if (inLen_ == 0) {
      std::fill(in_.begin(), in_.end(), 0.0f);
      inLen_ = kFeedFrames;
    }
  }

  static constexpr std::size_t kFeedFrames = 512;
  static constexpr std::size_t kCache = 512;
  static constexpr int kQuality = ECHOTAPS_SPEEX_QUALITY;
  FileReader reader_;
  SpeexResamplerState* src_ = nullptr;
  machine::Kernels kernels_;        // the decimator's
  std::unique_ptr<Decimator> dec_;  // in place of src_ while the ratio is 1 / n
  bool speexOnly_ = false;          // the ratio has changed while converting
  std::vector<float> in_;
  std::size_t inPos_ = 0, inLen_ = 0;
  std::uint64_t passed_ = 0;       // file frames passed through untouched
  std::uint64_t convertFrom_ = 0;  // the file frame where conversion began
  std::uint64_t fed_ = 0;          // file frames handed to the converter since
  bool drained_ = false;           // the file has no more frames
  // Ratios given up so far, and where the current one took over (in file
  // frames) with the frames it has converted since (those ahead included).
  std::vector<Segment> history_;
  double segmentStart_ = 0;
  std::uint64_t segmentFrames_ = 0;
  float cache_[2 * kCache];  // frames converted ahead: [cachePos_, cacheLen_)
  std::size_t cachePos_ = 0, cacheLen_ = 0;
  double ratio_ = 1.0;
  bool resampling_ = false;
  bool started_ = false;
  bool sourceEnded_ = false;
  float ahead_[2] = {0, 0};
  bool haveAhead_ = false;
};

class FileInput final : public InputJack {
 public:
  FileInput(std::string path, machine::Kernels kernels) : path_(std::move(path)), kernels_(kernels) {
    FileReader check(path_);
  }
  std::unique_ptr<SignalStream> openStream(double hz) override {
    return std::make_unique<FileStream>(path_, hz, kernels_);
  }
  bool isFile() const override { return true; }

 private:
  std::string path_;
  machine::Kernels kernels_;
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

std::unique_ptr<InputJack> MakeFileInput(const std::string& path, machine::Kernels kernels) {
  return std::make_unique<FileInput>(path, kernels);
}
std::unique_ptr<OutputJack> MakeWavOutput(const std::string& path, int rate) {
  return std::make_unique<WavOutput>(path, rate);
}

}  // namespace adapters
