// The whole program recording 44100 Hz stereo with no voices: how many seconds
// of card time one second of host time carries (harvests, downloads, the disk ring).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "adapters/keys/key_script.h"
#include "frame/delay.h"
#include "machine/jacks.h"
#include "machine/machine.h"
#include "platform/pc.h"
#include "support/attached_machine.h"

namespace {

// Noise at a moderate level, so that every harvest carries real bytes.
class NoiseStream final : public machine::SignalStream {
 public:
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      stereo[i] = static_cast<float>(seed_ >> 8) / 16777216.0f * 0.6f - 0.3f;
    }
  }
  bool ended() const override { return false; }

 private:
  std::uint32_t seed_ = 1;
};

class NoiseInput final : public machine::InputJack {
 public:
  std::unique_ptr<machine::SignalStream> openStream(double) override { return std::make_unique<NoiseStream>(); }
  bool isFile() const override { return false; }
};

// The program's console output would swamp the benchmark's: it goes to /dev/null meanwhile.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// One run of `seconds` card time; returns the exit status.
int RunProgram(double seconds, const std::string& dataFile) {
  machine::Wiring wiring;
  wiring.lineIn = std::make_unique<NoiseInput>();
  wiring.keys = adapters::MakeScriptKeys(adapters::ParseKeyScript(std::to_string(seconds) + " q\n"));
  testsupport::AttachedMachine m(testsupport::QuietSettings(), std::move(wiring));
  setenv("ULTRASND", "220,1,5,11,7", 1);
  std::vector<std::string> args = {"echotaps", "-s", "-r", "44100", "-o", dataFile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status;
  ResetProgramState();
  try {
    status = EchoTapsMain(static_cast<int>(args.size()), argv.data());
  } catch (const ProgramExit& e) {
    status = e.status;
  }
  m->finish();
  return status;
}

void BM_HarvestStereo44100NoVoices(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const std::string dataFile = "/tmp/harvest_bench_" + std::to_string(getpid()) + ".snd";
  double card = 0, host = 0;
  for (auto _ : state) {
    int status;
    const auto start = std::chrono::steady_clock::now();
    {
      QuietStdout quiet;
      status = RunProgram(seconds, dataFile);
    }
    host += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    card += seconds;
    if (status != 0) {
      state.SkipWithError("the program did not end normally");
      break;
    }
  }
  std::remove(dataFile.c_str());
  state.counters["x_realtime"] = host > 0 ? card / host : 0;
}

BENCHMARK(BM_HarvestStereo44100NoVoices)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
