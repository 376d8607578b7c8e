#include "machine/gf1/analogue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "machine/gf1/coupling_lanes.h"

namespace machine {

// Frames [from, frames) of interleaved stereo through a left and a right filter,
// each result stored as `store` gives it: the reference the SSE2
// lanes are held to, and the portable kernels' loop.
// The filters' state is passed as it stands in them: (a, x, y) left, then right.
template <typename Sample, typename Store>
void CoupleScalar(double al, double& xLeft, double& yLeft, double ar, double& xRight, double& yRight, Sample* stereo,
                  std::size_t from, std::size_t frames, Store store) {
  // In locals for the block: no reload of the state after each store to the frames.
  double xl = xLeft, yl = yLeft, xr = xRight, yr = yRight;
  for (std::size_t i = from; i < frames; ++i) {
    const double l = stereo[2 * i], r = stereo[2 * i + 1];
    yl = al * (yl + l - xl);
    yr = ar * (yr + r - xr);
    xl = l;
    xr = r;
    stereo[2 * i] = store(yl);
    stereo[2 * i + 1] = store(yr);
  }
  xLeft = xl, yLeft = yl, xRight = xr, yRight = yr;
}

CouplingFilter::CouplingFilter(double rateHz, double cornerHz) : corner_(cornerHz) { setRate(rateHz); }

void CouplingFilter::setRate(double rateHz) {
  if (!(rateHz > 0)) return;
  const double rc = 1.0 / (2.0 * 3.14159265358979323846 * corner_);
  a_ = rc / (rc + 1.0 / rateHz);
}

CoupledStream::CoupledStream(std::unique_ptr<SignalStream> source, double hz, Kernels kernels, bool readAhead)
    : source_(std::move(source)), left_(hz), right_(hz), lanes_(kernels == Kernels::Best) {
  if (readAhead && source_->canReadAhead()) {
    raw_.reset(new float[2 * kAheadFrames]);
    out_.reset(new double[2 * kAheadFrames]);
  }
}

void CoupledStream::setRate(double hz) {
  if (done_ > pos_) {
    // The filters go back to the last frame used.
    const bool first = pos_ == 0;
    const std::size_t k = 2 * (pos_ - !first);
    left_.x_ = first ? before_[0] : raw_[k];
    left_.y_ = first ? before_[1] : out_[k];
    right_.x_ = first ? before_[2] : raw_[k + 1];
    right_.y_ = first ? before_[3] : out_[k + 1];
  }
  // The frames not yet used go back to the source, to come again at the new rate.
  if (pos_ < len_) source_->unread(len_ - pos_);
  pos_ = done_ = len_ = 0;
  source_->setRate(hz);
  left_.setRate(hz);
  right_.setRate(hz);
}

std::size_t CoupledStream::readAhead(std::size_t frames) {
  if (len_ - done_ >= frames) return len_ - done_;
  // The frames used are dropped, the filters' state after them kept.
  if (pos_ == len_) {
    before_[0] = left_.x_, before_[1] = left_.y_, before_[2] = right_.x_, before_[3] = right_.y_;
  } else if (pos_ > 0) {
    const std::size_t k = 2 * (pos_ - 1);
    before_[0] = raw_[k], before_[1] = out_[k], before_[2] = raw_[k + 1], before_[3] = out_[k + 1];
    std::copy(raw_.get() + 2 * pos_, raw_.get() + 2 * len_, raw_.get());
    std::copy(out_.get() + 2 * pos_, out_.get() + 2 * done_, out_.get());
  }
  len_ -= pos_;
  done_ -= pos_;
  pos_ = 0;
  if (len_ < kAheadFrames) {
    source_->pull(raw_.get() + 2 * len_, kAheadFrames - len_);
    len_ = kAheadFrames;
  }
  return len_ - done_;
}

void CoupledStream::filterAhead(std::size_t to) {
  std::size_t i = done_;
#if defined(__SSE2__)
  if (lanes_) {
    CouplingLanes lanes(left_, right_);
    for (; i + 4 <= to; i += 4) {
      __m128d in[4], y[4];
      WidenFour(raw_.get() + 2 * i, in);
      lanes.four(in, y);
      for (int k = 0; k < 4; ++k) _mm_storeu_pd(out_.get() + 2 * (i + k), y[k]);
    }
    for (; i < to; ++i) {
      double pair;
      std::memcpy(&pair, raw_.get() + 2 * i, sizeof pair);
      _mm_storeu_pd(out_.get() + 2 * i, lanes.one(_mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(&pair)))));
    }
    lanes.store(left_, right_);
  }
#endif
  for (; i < to; ++i) {
    out_[2 * i] = left_.step(raw_[2 * i]);
    out_[2 * i + 1] = right_.step(raw_[2 * i + 1]);
  }
  done_ = to;
}

void CoupledStream::pull(float* stereo, std::size_t frames) {
  if (!raw_) {
    source_->pull(stereo, frames);
    filter(stereo, frames);
    return;
  }
  while (frames > 0) {
    if (pos_ == len_) readAhead(frames);
    const std::size_t n = std::min(frames, len_ - pos_);
    // A few at a time, their chain from frame to frame overlaps the card's
    // other work, where a whole block's would be waited for.
    if (done_ < pos_ + n) filterAhead(pos_ + n);
    for (std::size_t i = 0; i < 2 * n; ++i) stereo[i] = static_cast<float>(out_[2 * pos_ + i]);
    pos_ += n;
    stereo += 2 * n;
    frames -= n;
  }
}

// Both channels' filters in locals for the block: the same arithmetic as step(),
// without a reload of the state that every store to the frames could have changed.
void CoupledStream::filter(float* stereo, std::size_t frames) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (lanes_) {  // left and right as the two lanes: the same operations in the same order
    CouplingLanes lanes(left_, right_);
    // Four frames a turn: one load and one store of four floats each way.
    for (; i + 4 <= frames; i += 4) {
      __m128d in[4], y[4];
      WidenFour(stereo + 2 * i, in);
      lanes.four(in, y);
      _mm_storeu_ps(stereo + 2 * i, _mm_movelh_ps(_mm_cvtpd_ps(y[0]), _mm_cvtpd_ps(y[1])));
      _mm_storeu_ps(stereo + 2 * i + 4, _mm_movelh_ps(_mm_cvtpd_ps(y[2]), _mm_cvtpd_ps(y[3])));
    }
    for (; i < frames; ++i) {
      double pair;
      std::memcpy(&pair, stereo + 2 * i, sizeof pair);
      const __m128d y = lanes.one(_mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(&pair))));
      pair = _mm_cvtsd_f64(_mm_castps_pd(_mm_cvtpd_ps(y)));
      std::memcpy(stereo + 2 * i, &pair, sizeof pair);
    }
    lanes.store(left_, right_);
  }
#endif
  CoupleScalar(left_.a_, left_.x_, left_.y_, right_.a_, right_.x_, right_.y_, stereo, i, frames,
               [](double y) { return static_cast<float>(y); });
}

void LineOutStage::process(std::int16_t* stereo, std::size_t frames, bool connected) {
  if (!coupled_) {
    if (!connected) std::fill_n(stereo, 2 * frames, std::int16_t{0});
    return;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  if (lanes_) {  // as LineOutSample: clipped, then rounded to nearest even (the default rounding mode)
    CouplingLanes lanes(left_, right_);
    const __m128d hi = _mm_set1_pd(32767.0), lo = _mm_set1_pd(-32768.0);
    const auto clipped = [&](__m128d v) { return _mm_cvtpd_epi32(_mm_max_pd(lo, _mm_min_pd(hi, v))); };
    // Four frames a turn: one load and one store of eight samples.
    for (; i + 4 <= frames; i += 4) {
      __m128d in[4], y[4];
      WidenFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stereo + 2 * i)), in);
      lanes.four(in, y);
      const __m128i o01 = _mm_unpacklo_epi64(clipped(y[0]), clipped(y[1]));
      const __m128i o23 = _mm_unpacklo_epi64(clipped(y[2]), clipped(y[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(stereo + 2 * i), _mm_packs_epi32(o01, o23));
    }
    for (; i < frames; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, stereo + 2 * i, sizeof pair);
      const __m128i words = _mm_cvtsi32_si128(pair);
      const __m128i out = clipped(lanes.one(_mm_cvtepi32_pd(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16))));
      pair = _mm_cvtsi128_si32(_mm_packs_epi32(out, out));
      std::memcpy(stereo + 2 * i, &pair, sizeof pair);
    }
    lanes.store(left_, right_);
  }
#endif
  CoupleScalar(left_.a_, left_.x_, left_.y_, right_.a_, right_.x_, right_.y_, stereo, i, frames, LineOutSample);
  // The capacitor charges on behind the open switch.
  if (!connected) std::fill_n(stereo, 2 * frames, std::int16_t{0});
}

}  // namespace machine
