#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace adapters {

// Changes a live stream's rate by any ratio between 1/8 and 8 (a 48 kHz device and
// the card's 44100 Hz output or 11025 Hz input, say) with little delay: a low-pass
// flat to 88% of the lower Nyquist frequency of the two rates and 70 dB down from
// 102% of it, made minimum-phase and read between 64 phases a frame. Its impulse
// response peaks a few input frames in, where libsamplerate's sinc looks 20 frames
// of the lower rate ahead (over 80 device frames from 48 kHz down to 11025 Hz).
//
// Output frame j is the filtered input at the instant j / ratio + lead(), where the
// impulse response peaks, so a click keeps its place; input before frame 0 is silence.
class LowDelayResampler {
 public:
  // ratio: output rate over input rate, 1/8 .. 8. Two channels, interleaved.
  explicit LowDelayResampler(double ratio);

  static constexpr double kLowest = 1.0 / 8, kHighest = 8.0;
  static bool Takes(double ratio) { return ratio >= kLowest && ratio <= kHighest && ratio != 1.0; }

  double ratio() const { return ratio_; }
  // Input frames past an output's instant that it is made of.
  double lead() const { return lead_; }
  void reset();
  // Takes up to inFrames of input, no more than the outputs asked for need, and
  // gives up to outFrames; both are updated to what was taken and given.
  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);

  static constexpr int kPhases = 64;

 private:
  double ratio_;
  double lead_ = 0;
  std::size_t span_ = 0;    // input frames one output reads
  std::vector<float> h_;    // h_[p] weighs an input p / kPhases frames before the instant (and one zero past the end)
  std::vector<float> buf_;  // interleaved input frames from frame base_ on
  long long base_ = 0;      // absolute input frame of buf_[0] (negative: the silence before the start)
  std::int64_t next_ = 0;   // the next output frame
};

}  // namespace adapters
