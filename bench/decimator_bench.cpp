// The file jacks' whole-factor decimator: 60 s of 44.1 kHz noise fed in the
// 512-frame blocks the file reader gives. One iteration is the whole minute, so
// a single iteration under callgrind counts what one offline render costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "adapters/files/decimator.h"

namespace {

constexpr std::size_t kRate = 44100, kSeconds = 60, kBlock = 512;

// Kept out of line so that callgrind shows the minute's cost apart from making the noise.
[[gnu::noinline]] float DecimateAll(adapters::Decimator& d, const std::vector<float>& in, std::vector<float>& out,
                                    std::size_t width) {
  const std::size_t frames = in.size() / width;
  float sink = 0;
  d.reset();
  for (std::size_t at = 0; at < frames;) {
    std::size_t inN = std::min(kBlock, frames - at), outN = kBlock;
    d.process(in.data() + at * width, inN, out.data(), outN);
    at += inN;
    sink += out[0];
    benchmark::DoNotOptimize(out.data());
  }
  return sink;
}

void BM_Decimate(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const auto width = static_cast<std::size_t>(channels);
  std::vector<float> in(kRate * kSeconds * width);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  for (float& x : in) x = sample(rng);
  std::vector<float> out(kBlock * width);
  const auto kernel = state.range(2) ? adapters::Decimator::Kernel::Portable : adapters::Decimator::Kernel::Best;
  adapters::Decimator d(factor, channels, kernel);
  double sink = 0;
  for (auto _ : state) sink += DecimateAll(d, in, out, width);
  benchmark::DoNotOptimize(sink);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
}
// Factor, channels, portable kernel. 4 mono is the case that matters: 44.1 kHz
// files into the card's 11025 Hz.
BENCHMARK(BM_Decimate)
    ->Args({4, 1, 0})
    ->Args({4, 2, 0})
    ->Args({2, 1, 0})
    ->Args({3, 2, 0})
    ->Args({16, 1, 0})
    ->Args({4, 1, 1})
    ->Args({4, 2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
