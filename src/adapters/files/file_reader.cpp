/*
 * Turns an audio file or a live source into a buffer of interleaved float frames, one or two
 * channels wide, which the inline methods in the header hand out. The constructor settles where
 * frames come from, their width and whether they are read as 16-bit. refill() replaces the whole
 * buffer once it is spent and sets pos_ and len_, the bounds of what is unread. seek() empties
 * that span, so the next read fetches from the new place.
 */
#include "adapters/files/file_reader.h"

#include <stdexcept>
#include <string>

#include "adapters/files/sample_range.h"

namespace adapters {

namespace {
std::runtime_error ReadError(const std::string& path, const std::string& reason) {
  return std::runtime_error("cannot read audio file " + path + ": " + reason);
}
}  // namespace

FileReader::FileReader(const std::string& path) {
  file_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!file_) throw ReadError(path, sf_strerror(nullptr));
  // A constructor that throws never gets its destructor run, so each refusal from here on closes
  // the file itself.
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    sf_close(file_);
    throw ReadError(path, info_.channels <= 0 ? "no channels" : "no sample rate");
  }
  if (info_.samplerate < kLowestRate) {
    sf_close(file_);
    throw ReadError(path, "its rate, " + std::to_string(info_.samplerate) + " Hz, is below " +
                              std::to_string(kLowestRate) + " Hz, the lowest a jack takes");
  }
  if (info_.samplerate > kHighestRate) {
    sf_close(file_);
    throw ReadError(path, "its rate, " + std::to_string(info_.samplerate) + " Hz, is above " +
                              std::to_string(kHighestRate) + " Hz, the highest a jack takes");
  }
  width_ = info_.channels == 1 ? 1 : 2;
  // 16-bit files are read as they are stored and scaled here, which gives
  // the very floats libsndfile would (x / 32768 is exact) at a fraction of the cost.
  shorts_ = (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info_.channels <= 2;
}

// The source is borrowed and must outlive the reader. width_ keeps its default of 2, matching the
// source's stereo frames.
FileReader::FileReader(FrameSource& source) : source_(&source) {
  info_.samplerate = source.rate();
  info_.channels = 2;
  if (info_.samplerate < kLowestRate || info_.samplerate > kHighestRate)
    throw std::runtime_error("a rate of " + std::to_string(info_.samplerate) + " Hz is outside " +
                             std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) + " Hz");
}

bool FileReader::seek(std::uint64_t frame) {
  if (source_) {
    if (!source_->seek(frame)) return false;
    pos_ = len_ = 0;
    return true;
  }
  // A failed seek returns before the buffer is touched, so frames already read ahead can still be
  // handed out.
  if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) < 0) return false;
  pos_ = len_ = 0;
  // Without this, a reader that had reached its end would stay silent after going back, since
  // refill() gives up at once while atEnd_ is set.
  atEnd_ = false;
  return true;
}

bool FileReader::refill() {
  if (atEnd_) return false;
  if (!buf_) {
    buf_.reset(new float[kBlock * width_]);
    if (shorts_) raw16_.reset(new short[kBlock * width_]);
    if (info_.channels > 2) raw_.reset(new float[kBlock * static_cast<std::size_t>(info_.channels)]);
  }
  sf_count_t got = 0;
  if (source_) {
    // What has arrived, at once: waiting for a whole block would delay the signal.
    len_ = source_->read(buf_.get(), kBlock);
    TameSamples(buf_.get(), len_ * 2);
    pos_ = 0;
    return len_ > 0;
  }
  if (shorts_) {
    got = sf_readf_short(file_, raw16_.get(), static_cast<sf_count_t>(kBlock));
    const std::size_t n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * width_;
    // For example, a stored -32768 becomes -1.0 and 16384 becomes 0.5.
    for (std::size_t i = 0; i < n; ++i) buf_[i] = static_cast<float>(raw16_[i]) * (1.0f / 32768.0f);
  } else if (info_.channels <= 2) {
    got = sf_readf_float(file_, buf_.get(), static_cast<sf_count_t>(kBlock));
    TameSamples(buf_.get(), static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * width_);
  } else {
    const auto channels = static_cast<std::size_t>(info_.channels);
    got = sf_readf_float(file_, raw_.get(), static_cast<sf_count_t>(kBlock));
    // With 6 channels, frame 2 starts at raw_[12], and its first two samples go to buf_[4] and
    // buf_[5].
    for (sf_count_t i = 0; i < got; ++i) {
      const float* f = raw_.get() + static_cast<std::size_t>(i) * channels;
      buf_[2 * i] = TameSample(f[0]);
      buf_[2 * i + 1] = TameSample(f[1]);
    }
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
  if (len_ == 0) atEnd_ = true;  // the end, or a read error, which ends the signal too
  return len_ > 0;
}

}  // namespace adapters
