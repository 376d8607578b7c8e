// An input file converted to the sampling rate, pulled in the small blocks a
// poll slice asks for. Must stay far faster than real time.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "machine/jacks.h"

namespace {

const std::string& TestFile() {
  static const std::string path = [] {
    const std::string p =
        (std::filesystem::temp_directory_path() / ("io_bench_" + std::to_string(getpid()) + ".wav")).string();
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<float> s(44100 * 2 * 20);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (f) {
      sf_writef_float(f, s.data(), static_cast<sf_count_t>(s.size() / 2));
      sf_close(f);
    }
    std::atexit([] { std::filesystem::remove(TestFile()); });
    return p;
  }();
  return path;
}

void BM_FileInputPull(benchmark::State& state) {
  const double hz = static_cast<double>(state.range(0));
  const std::size_t block = static_cast<std::size_t>(state.range(1));
  auto jack = adapters::MakeFileInput(TestFile());
  auto stream = jack->openStream(hz);
  std::vector<float> buf(block * 2);
  std::size_t frames = 0;
  for (auto _ : state) {
    if (stream->ended()) {
      state.PauseTiming();
      stream = jack->openStream(hz);
      state.ResumeTiming();
    }
    stream->pull(buf.data(), block);
    benchmark::DoNotOptimize(buf.data());
    frames += block;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / hz, benchmark::Counter::kIsRate);
}
// 44100: passed through; 30870 and 617400 / 22: converted.
BENCHMARK(BM_FileInputPull)->Args({44100, 4})->Args({30870, 4})->Args({28064, 1})->Args({30870, 256});

}  // namespace
