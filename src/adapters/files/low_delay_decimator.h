#pragma once
#include <cstddef>
#include <vector>

namespace adapters {

// Lowers a live input's rate by a whole factor (44.1 kHz to the card's 11025 Hz,
// say) with as little delay as the filter allows: the low-pass of the file path's
// Decimator (flat to 88% of the new Nyquist frequency, 70 dB down from 102% of
// it), made minimum-phase. Its impulse response peaks a few input frames in, where
// the linear-phase one peaks half its length in (over 100 frames at a factor of 4),
// so a live run needs only that much input ahead of card time. The price is phase:
// the response is not symmetric, which an echo unit's ear does not mind; files,
// which can wait, keep the linear-phase filter.
//
// Output frame j is the filtered input at frame j * factor + lead(), where the
// impulse response peaks, so a click keeps its place; input before frame 0 is silence.
// The minimum-phase filter of h's magnitude, by the real cepstrum folded onto positive
// quefrencies; the FFT is `pad` times the filter's length, so the cepstrum does not alias.
std::vector<double> MinimumPhase(const std::vector<double>& h, std::size_t pad = 32);
// The low-pass both low-delay converters start from, linear phase and unit gain at 0 Hz:
// flat to 88% of `nyquist` (in cycles per sample), 70 dB down from 102% of it.
std::vector<double> KaiserLowPass(double nyquist);

class LowDelayDecimator {
 public:
  // 2 <= factor <= 16. Two channels, interleaved.
  explicit LowDelayDecimator(int factor);

  int factor() const { return factor_; }
  // Input frames past an output frame that it is made of.
  std::size_t lead() const { return lead_; }
  const std::vector<float>& taps() const { return h_; }
  void reset();
  // Takes up to inFrames of input, no more than the outputs asked for need, and
  // gives up to outFrames; both are updated to what was taken and given.
  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);
  // The filter's gain at `hz` for an input at `rate`.
  double gainAt(double hz, double rate) const;

 private:
  int factor_;
  std::size_t lead_ = 0;
  std::vector<float> h_;    // h_[t] weighs the input t frames before the newest one
  std::vector<float> buf_;  // interleaved input frames from frame base_ on
  long long base_ = 0;      // absolute input frame of buf_[0] (negative: the silence before the start)
  long long next_ = 0;      // the next output frame
};

}  // namespace adapters
