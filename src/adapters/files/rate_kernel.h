#pragma once
// The two ways a file's frames change rate: our decimator for a whole factor
// down, speexdsp for any other ratio.
#include <cstddef>
#include <memory>

#include "adapters/files/decimator.h"

struct SpeexResamplerState_;

namespace adapters {

// Converts interleaved frames of one or two channels. A ratio is output rate
// over input rate.
class RateKernel {
 public:
  virtual ~RateKernel() = default;
  // Takes up to inFrames and gives up to outFrames, as far as the input
  // reaches; both are updated to what was taken and given.
  virtual void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) = 0;
  // Back to a fresh state at `ratio`, output frame 0 at input frame 0's time.
  // False, and nothing changes, when this kernel cannot take `ratio`.
  virtual bool restart(double ratio) = 0;
  // From here on at `ratio`, history kept: a step, not a glide. False when
  // this kernel takes one ratio only.
  virtual bool step(double ratio) = 0;
  virtual bool decimates() const = 0;
};

// A whole factor down (Decimator::FactorFor), and no other.
class DecimatorKernel final : public RateKernel {
 public:
  DecimatorKernel(int factor, int channels, Decimator::Kernel kernel) : dec_(factor, channels, kernel) {}
  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) override {
    dec_.process(in, inFrames, out, outFrames);
  }
  bool restart(double ratio) override;
  bool step(double) override { return false; }
  bool decimates() const override { return true; }

 private:
  Decimator dec_;
};

// Any ratio, and steps between them, through speexdsp. Its errors throw
// std::runtime_error ("cannot convert the sample rate: ...").
class SpeexKernel final : public RateKernel {
 public:
  SpeexKernel(int inRate, int channels, double ratio);
  ~SpeexKernel() override;
  SpeexKernel(const SpeexKernel&) = delete;
  SpeexKernel& operator=(const SpeexKernel&) = delete;

  void process(const float* in, std::size_t& inFrames, float* out, std::size_t& outFrames) override;
  bool restart(double ratio) override;
  bool step(double ratio) override;
  bool decimates() const override { return false; }

 private:
  SpeexResamplerState_* src_ = nullptr;
  int inRate_, channels_;
};

}  // namespace adapters
