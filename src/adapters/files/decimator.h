#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/kernels.h"

namespace adapters {

// Lowers a file's rate by a whole factor (44.1 kHz to the card's 11025 Hz, say)
// with one linear-phase low-pass filter: a Kaiser-windowed sinc, flat to 88% of
// the new Nyquist frequency, 70 dB down from 102% of it, so nothing that could
// fold into the band below 98% of it gets through. The card samples at 8 bits
// (48 dB), so the filter stays well under what the card can resolve.
//
// Output frame j is the filtered input at frame j * factor: the filter's delay
// is taken out and the input before frame 0 counts as silence. Each output is a
// pure function of the input, however the calls split it, and the sums run in
// one fixed order on every CPU: each output adds its products one by one, tap
// after tap in the filter's polyphase order (every factor-th tap, from phase 0
// up), whether the AVX2 kernel makes it among up to 64 at once or the portable one.
class Decimator {
 public:
  static constexpr int kMaxFactor = 16;
  // The machine's kernel choice (machine/kernels.h): Best takes the AVX2
  // kernel where the CPU has it, Portable never does; both give the same bits.
  using Kernel = machine::Kernels;
  // The factor that takes `ratio` (output rate / input rate) exactly, or 0.
  static int FactorFor(double ratio);

  // 1 <= channels <= 2 (interleaved); 2 <= factor <= kMaxFactor.
  Decimator(int factor, int channels, Kernel kernel = Kernel::Best);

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
  // History frame t of a channel is kept at slot t / factor of phase t % factor,
  // so the window of output j reads phase r from slot j on, and neighbouring
  // outputs read neighbouring slots: vector lanes are outputs.
  void emit(std::size_t slot, std::size_t n, float* out) const;
  void take(const float* in, std::size_t n);

  int factor_, channels_;
  bool avx2_, avx512_;                // which kernels this CPU runs
  std::size_t taps_;                  // odd; the middle one sits on the output frame
  std::size_t lead_;                  // frames of silence a fresh window starts with
  std::size_t cap_;                   // frames of history each channel holds (a multiple of factor_)
  std::size_t slots_;                 // cap_ / factor_
  std::vector<float> h_;              // the filter, oldest input first
  std::vector<float> hp_;             // the same taps by phase: h_[r], h_[r + factor_], ... for r = 0, 1, ...
  std::vector<std::uint32_t> start_;  // phase r's taps are hp_[start_[r]] up to hp_[start_[r + 1]]
  std::vector<float> history_;        // per channel, per phase: slots_ frames
  std::size_t have_ = 0;              // frames held
  std::size_t pos_ = 0;               // first frame of the next output's window (a multiple of factor_)
};

}  // namespace adapters
