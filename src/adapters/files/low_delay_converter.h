#pragma once
// Any rate change through the minimum-phase converters, within a look-ahead.
#include <cstddef>
#include <memory>
#include <vector>

namespace adapters {

class LowDelayDecimator;
class LowDelayResampler;

// Changes the rate of two interleaved channels by any ratio from 1/256 to 256
// with the low-delay filters: a whole factor down through LowDelayDecimator,
// any other ratio through LowDelayResampler, and past their ranges a chain of
// them (a whole factor down first, or steps of 8 up), each stage fed one frame
// at a time, so that the chain reads no further ahead than its filters do.
//
// Output frame j is the input at instant j / ratio, or later by delay() when
// the filters would look further ahead than `maxLookAhead` input frames: a
// chain that cannot keep the budget is fed that much silence first, so no
// output ever needs input past instant + maxLookAhead. The budget lets a
// host's cycles come back at a latency fixed in advance whatever rate the
// card's ADC is set to, at the price of a slow ADC's samples coming a little
// late. Splitting the input or the output differently changes nothing.
class LowDelayConverter {
 public:
  static constexpr double kLowest = 1.0 / 256, kHighest = 256.0;
  // ratio: output rate over input rate, not 1. Throws std::invalid_argument outside the range.
  LowDelayConverter(double ratio, double maxLookAhead);
  ~LowDelayConverter();
  LowDelayConverter(const LowDelayConverter&) = delete;
  LowDelayConverter& operator=(const LowDelayConverter&) = delete;

  double ratio() const { return ratio_; }
  // Input frames past an output's instant that it may read (with the delay taken off).
  double lookAhead() const { return lookAhead_; }
  // Input frames its output comes later than the input's instant (0 within the budget).
  std::size_t delay() const { return delay_; }
  // Takes up to inFrames of input, no more than the outputs asked for need, and
  // gives up to outFrames; both are updated to what was taken and given.
  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);

 private:
  struct Stage {
    std::unique_ptr<LowDelayDecimator> dec;
    std::unique_ptr<LowDelayResampler> res;
    float held[2] = {0, 0};  // its next input frame, made by the stage before
    bool full = false;
    void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);
  };
  // Stage 0 from the caller's input (the delay's silence first).
  void first(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);
  // One output of stage s, made as its input arrives; false when the caller's input is used up.
  bool one(std::size_t s, const float* in, std::size_t& inFrames, std::size_t& used, float* out);

  double ratio_;
  double lookAhead_ = 0;
  std::size_t delay_ = 0, silence_ = 0;  // the delay, and how much of its silence is still to go in
  std::vector<Stage> stages_;
};

}  // namespace adapters
