// What a poll point costs the program's main loop on the virtual clock: one
// that only lets time pass (the card left behind, nothing due, no keys to
// look at), and one after a port access, which brought the card up to date
// and so makes the poll look at everything.
#include <benchmark/benchmark.h>

#include "machine/machine.h"
#include "platform/pc.h"
#include "support/attached_machine.h"

namespace {

machine::Settings NoEndKey() {
  machine::Settings s = testsupport::QuietSettings();
  s.endKey = 0;  // no end to look out for: a quiet stretch has nothing but time passing
  return s;
}

void BM_QuietPoll(benchmark::State& state) {
  testsupport::AttachedMachine m(NoEndKey());
  for (auto _ : state) IdleWait();
}
BENCHMARK(BM_QuietPoll);

void BM_PollAfterPortAccess(benchmark::State& state) {
  testsupport::AttachedMachine m(NoEndKey());
  for (auto _ : state) {
    benchmark::DoNotOptimize(inp(0x300));  // an empty port: nothing answers, the card is brought up to date
    IdleWait();
  }
}
BENCHMARK(BM_PollAfterPortAccess);

void BM_PortAccessAlone(benchmark::State& state) {
  testsupport::AttachedMachine m(NoEndKey());
  for (auto _ : state) benchmark::DoNotOptimize(inp(0x300));
}
BENCHMARK(BM_PortAccessAlone);

}  // namespace
