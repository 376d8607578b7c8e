// The plug-in's CPU per second of audio at 44.1 kHz: the program and its
// machine in lock-step with a host's cycles of 256 frames, 14 voices playing,
// through the low-delay converters (the plug-in's own; ECHOTAPS_PC=converters=exact
// for the others). An iteration is one second of audio, so the CPU time per
// iteration is the share of one core the plug-in takes. One program a process,
// kept from run to run: the program is plain globals (the plug-in loads a copy
// of itself per instance).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lv2/cycle_program.h"

namespace {

constexpr int kRate = 44100;
constexpr std::size_t kCycle = 256;

struct Running {
  std::unique_ptr<lv2host::CycleProgram> program;
  std::vector<float> inL, inR, outL, outR;
  unsigned seed = 1;

  Running() : inL(kCycle), inR(kCycle), outL(kCycle), outR(kCycle) {
    char dir[] = "/tmp/echotaps-plugin-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string taps = std::string(dir) + "/taps.cfg";
    {
      std::ofstream out(taps);
      for (int v = 0; v < 14; ++v) out << "V " << v << " N +3000 d " << 1000 + 500 * v << " b " << v % 16 << "\n";
    }
    machine::Settings settings;
    settings.environment.emplace_back("ULTRASND", "220,1,5,11,7");
    const char* pc = std::getenv("ECHOTAPS_PC");
    settings.pc.converters =
        pc && std::string(pc) == "converters=exact" ? machine::Converters::Exact : machine::Converters::LowDelay;
    program = std::make_unique<lv2host::CycleProgram>(kRate, std::vector<std::string>{"-c", taps}, settings, nullptr);
    program->begin();
    second();
    second();  // past the start: the taps set up and playing
    std::remove(taps.c_str());
    rmdir(dir);
  }
  void second() {
    for (std::size_t f = 0; f < kRate; f += kCycle) {
      for (std::size_t i = 0; i < kCycle; ++i) {
        seed = seed * 1103515245u + 12345u;
        inL[i] = inR[i] = static_cast<float>((seed >> 16) & 0x7FFF) / 32768.0f * 0.2f - 0.1f;
      }
      program->cycle(inL.data(), inR.data(), outL.data(), outR.data(), kCycle);
    }
  }
};

void BM_PluginSecondOfAudio(benchmark::State& state) {
  static Running running;
  for (auto _ : state) {
    running.second();
    benchmark::DoNotOptimize(running.outL.data());
  }
  if (running.program->ended() || running.program->lockStep().underruns() > 0)
    state.SkipWithError("the program ended or its output ran dry");
  state.counters["latency_frames"] = static_cast<double>(running.program->lockStep().latency());
}
BENCHMARK(BM_PluginSecondOfAudio)->Unit(benchmark::kMillisecond);

}  // namespace
