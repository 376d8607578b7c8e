#pragma once
#include <cstddef>
#include <vector>

namespace machine {

// Lowers a file's rate by a whole factor (44.1 kHz to the card's 11025 Hz, say)
// with one linear-phase low-pass filter: a Kaiser-windowed sinc, flat to 88% of
// the new Nyquist frequency, 70 dB down from 106% of it, so nothing that could
// fold into the band below 94% of it gets through. The card samples at 8 bits
// (48 dB), so the filter stays well under what the card can resolve.
//
// Output frame j is the filtered input at frame j * factor: the filter's delay
// is taken out and the input before frame 0 counts as silence. Each output is a
// pure function of the input, however the calls split it, and the sums run in
// one fixed order on every CPU.
class Decimator {
 public:
  static constexpr int kMaxFactor = 16;
  // The factor that takes `ratio` (output rate / input rate) exactly, or 0.
  static int FactorFor(double ratio);

  // 1 <= channels <= 2 (interleaved); 2 <= factor <= kMaxFactor.
  Decimator(int factor, int channels);

  int factor() const { return factor_; }
  std::size_t taps() const { return taps_; }
  // Back to the state of a fresh decimator.
  void reset();
  // Takes up to inFrames of input and gives up to outFrames, as far as the input
  // reaches; both are updated to what was taken and given. Input is kept until
  // the outputs that need it are made, so no frame is lost between calls.
  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames);
  // The filter's gain at `hz` for an input at `rate` (the design's own response).
  double gainAt(double hz, double rate) const;

 private:
  float dot(const float* x) const;

  int factor_, channels_;
  std::size_t taps_;            // a multiple of 32; the first few are zero
  std::size_t lead_;            // frames of silence a fresh window starts with
  std::size_t cap_;             // frames of history each channel holds
  std::vector<float> h_;        // the filter, oldest input first
  std::vector<float> history_;  // per channel: cap_ frames
  std::size_t have_ = 0;        // frames held
  std::size_t pos_ = 0;         // first frame of the next output's window
};

// The filter's sum of n products (n a multiple of 32): the AVX2 one where the CPU
// has it, else the portable one. Both give the same bits.
float DecimatorDot(const float* x, const float* h, std::size_t n, bool portable = false);

}  // namespace machine
