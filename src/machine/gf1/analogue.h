#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "machine/jacks.h"
#include "machine/kernels.h"

namespace machine {

class CouplingLanes;  // coupling_lanes.h: a left and a right filter as two SSE2 lanes
namespace gf1 {
struct OnePassTail;  // gf1_tail.h: runs a coupled line input's and the line out's filters in one loop
}

// The coupling capacitor in series with every analogue jack of the card: the
// line and microphone inputs and the line output. No steady level crosses it.
//
// Cards of the period couple their jacks with electrolytics of about 10 uF
// into about 10 kOhm, which puts the corner at 1 / (2 pi R C) = 1.6 Hz. A
// signal that enters at an input and leaves at the output crosses two such
// stages: together 0.055 dB down at 20 Hz, less than 0.001 dB from 200 Hz up.
constexpr double kCouplingCornerHz = 1.0 / (2.0 * 3.14159265358979323846 * 10e3 * 10e-6);

// A first-order high-pass, the RC network sampled: y[n] = a (y[n-1] + x[n] - x[n-1]),
// a = RC / (RC + T). A constant input decays away (no steady part); the state carries
// over when the rate changes.
class CouplingFilter {
 public:
  explicit CouplingFilter(double rateHz, double cornerHz = kCouplingCornerHz);
  void setRate(double rateHz);
  double step(double x) {
    y_ = a_ * (y_ + x - x_);
    x_ = x;
    return y_;
  }
  double coefficient() const { return a_; }

 private:
  friend class CoupledStream;  // they run a left and a right one in step, in registers
  friend class LineOutStage;
  friend class CouplingLanes;
  friend struct gf1::OnePassTail;
  double corner_;
  double a_ = 0;
  double x_ = 0, y_ = 0;
};

// A signal stream as the card sees it through an input's coupling capacitor,
// one filter a channel at the rate the stream is pulled at.
class CoupledStream final : public SignalStream {
 public:
  // Under the portable kernels the filters run their scalar loop, the
  // reference the SSE2 lanes are held to. With `readAhead`, a source that can
  // be read ahead is pulled a block at a time: the ADC takes a few frames at
  // each of thousands of interrupts a second, and each pull down to the file
  // cost more than its frames. The frames read ahead go through the filters
  // as they are used, or before, beside the mixer's own filters (gf1_tail.h).
  CoupledStream(std::unique_ptr<SignalStream> source, double hz, Kernels kernels = Kernels::Best,
                bool readAhead = false);
  void setRate(double hz) override;
  void pull(float* stereo, std::size_t frames) override;
  bool ended() const override { return raw_ ? source_->endedBefore(len_ - pos_) : source_->ended(); }
  double endsNoEarlierThan() const override { return source_->endsNoEarlierThan(); }
  // The source's frames as they come, for the card's mixer, which then runs
  // this stream's filters itself in its one-pass tail (gf1_tail.h). Not read ahead.
  void pullSource(float* stereo, std::size_t frames) { source_->pull(stereo, frames); }

 private:
  friend struct gf1::OnePassTail;
  static constexpr std::size_t kAheadFrames = 512;
  void filter(float* stereo, std::size_t frames);
  // Reads more when fewer than `frames` frames ahead are still to be
  // filtered, room allowing; gives how many are.
  std::size_t readAhead(std::size_t frames);
  // The frames read ahead through the filters, up to frame `to` of them.
  void filterAhead(std::size_t to);
  std::unique_ptr<SignalStream> source_;
  CouplingFilter left_, right_;
  bool lanes_;
  // Read ahead: the source's frames, [pos_, len_) not yet used, and the
  // filters' outputs for [0, done_) as their state holds them, so that the
  // state at the last frame used is at hand when a rate change gives the rest
  // back; before_ is the filters' x and y (left, then right) before frame 0.
  std::unique_ptr<float[]> raw_;
  std::unique_ptr<double[]> out_;
  std::size_t pos_ = 0, done_ = 0, len_ = 0;
  double before_[4] = {0, 0, 0, 0};
};

// A filtered sample at the jack: clipped, then rounded to nearest (even on
// ties) without a library call. The filter's input is whole 16-bit samples, so
// no NaN reaches here.
inline std::int16_t LineOutSample(double v) {
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52
  v = std::min(32767.0, std::max(-32768.0, v));
  return static_cast<std::int16_t>(static_cast<int>((v + kMagic) - kMagic));
}

// The line output: the DAC's 16-bit frames through the coupling capacitor to
// the jack, and the line out switch behind it. The capacitor holds the steady
// part of the DAC's level, so opening or closing the switch steps by no more
// than what crosses it; it charges on while the switch is open.
class LineOutStage {
 public:
  // Not coupled: the DAC's frames reach the jack as they are.
  LineOutStage(double rateHz, bool coupled = true, Kernels kernels = Kernels::Best)
      : coupled_(coupled), lanes_(kernels == Kernels::Best), left_(rateHz), right_(rateHz) {}
  void setRate(double rateHz) {
    left_.setRate(rateHz);
    right_.setRate(rateHz);
  }
  // Filters the frames in place (rounded to nearest, clipped); silence when not connected.
  void process(std::int16_t* stereo, std::size_t frames, bool connected);
  bool coupled() const { return coupled_; }
  bool lanes() const { return lanes_; }

 private:
  friend struct gf1::OnePassTail;
  bool coupled_;
  bool lanes_;
  CouplingFilter left_, right_;
};

}  // namespace machine
