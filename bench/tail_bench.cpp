// The end of the card's mixer blocks with a coupled line input and line out,
// one second at 44100 Hz in blocks of 256 frames (an offline render) or 16 (live): the separate steps against the
// one-pass tail (src/machine/gf1_tail.h), which give the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "machine/gf1/analogue.h"
#include "machine/gf1/gf1_kernels.h"
#include "machine/gf1/gf1_tail.h"

namespace {

using namespace machine;

constexpr int kRate = 44100, kBlock = 256;  // the most the mixer takes at once

// A source that costs next to nothing: the same prepared block every time.
class Looped final : public SignalStream {
 public:
  Looped() : frames_(2 * kBlock) {
    std::uint32_t seed = 1;
    for (float& f : frames_) f = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  }
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override { std::memcpy(stereo, frames_.data(), 8 * frames); }
  bool ended() const override { return false; }

 private:
  std::vector<float> frames_;
};

struct Tail {
  CoupledStream line{std::make_unique<Looped>(), kRate};
  LineOutStage stage{kRate};
  std::vector<float> sums = std::vector<float>(2 * kBlock, 1234.5f), left = sums, right = sums, dry = sums;
  std::vector<std::int16_t> out = std::vector<std::int16_t>(2 * kBlock);
};

void BM_TailSteps(benchmark::State& state) {
  Tail t;
  const int n = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::size_t>(n);
  for (auto _ : state) {
    for (int done = 0; done < kRate; done += n) {
      std::memcpy(t.left.data(), t.sums.data(), 4 * frames);
      std::memcpy(t.right.data(), t.sums.data(), 4 * frames);
      t.line.pull(t.dry.data(), frames);
      gf1::AddInterleaved(t.dry.data(), n, 0.8f * 32768.0f, t.left.data(), t.right.data());
      gf1::StoreFrames(t.left.data(), t.right.data(), n, t.out.data());
      t.stage.process(t.out.data(), frames, true);
    }
    benchmark::DoNotOptimize(t.out.data());
  }
}

void BM_TailOnePass(benchmark::State& state) {
  Tail t;
  const int n = static_cast<int>(state.range(0));
  const auto frames = static_cast<std::size_t>(n);
  for (auto _ : state) {
    for (int done = 0; done < kRate; done += n) {
      std::memcpy(t.left.data(), t.sums.data(), 4 * frames);
      std::memcpy(t.right.data(), t.sums.data(), 4 * frames);
      t.line.pullSource(t.dry.data(), frames);
      gf1::OnePassTail::run(
          t.line, t.stage,
          {t.dry.data(), true, nullptr, 0.8f * 32768.0f, t.left.data(), t.right.data(), t.out.data(), frames, true});
    }
    benchmark::DoNotOptimize(t.out.data());
  }
}

}  // namespace

BENCHMARK(BM_TailSteps)->Arg(256)->Arg(16)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_TailOnePass)->Arg(256)->Arg(16)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
