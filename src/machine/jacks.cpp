#include "machine/jacks.h"

#include <algorithm>

namespace machine {

namespace {

class SilentStream final : public SignalStream {
 public:
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override { std::fill(stereo, stereo + frames * 2, 0.0f); }
  bool ended() const override { return true; }
  bool canReadAhead() const override { return true; }
  bool endedBefore(std::size_t) const override { return true; }
};

class SilentInput final : public InputJack {
 public:
  std::unique_ptr<SignalStream> openStream(double) override { return std::make_unique<SilentStream>(); }
  bool isFile() const override { return true; }  // it never holds up the end of a run
};

class NullOutput final : public OutputJack {
 public:
  void write(const std::int16_t*, std::size_t) override {}
  void close() override {}
};

}  // namespace

std::unique_ptr<InputJack> MakeSilentInput() { return std::make_unique<SilentInput>(); }
std::unique_ptr<OutputJack> MakeNullOutput() { return std::make_unique<NullOutput>(); }

}  // namespace machine
