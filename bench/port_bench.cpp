// What the program's port accesses cost, from its outp/inp down to the device
// and back, with the card up to date (as inside an interrupt service): a write
// to the 8237's mask register, the record-buffer switch's whole sequence, an
// EOI to the PIC, and a read of the card's IRQ status.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "machine/machine.h"
#include "platform/pc.h"
#include "support/attached_machine.h"

namespace {

void BM_OutpDmaMask(benchmark::State& state) {
  testsupport::AttachedMachine m;
  for (auto _ : state) outp(0x0A, 0x05);
}
BENCHMARK(BM_OutpDmaMask);

// Mask, count read (flip-flop, low, high), new count and address, unmask: nine accesses.
void BM_RecordBufferSwitch(benchmark::State& state) {
  testsupport::AttachedMachine m;
  for (auto _ : state) {
    outp(0x0A, 0x05);
    outp(0x0C, 0);
    std::uint16_t count = inp(0x03);
    count = static_cast<std::uint16_t>(count | (inp(0x03) << 8));
    benchmark::DoNotOptimize(count);
    outp(0x0C, 0);
    outp(0x03, 0xFF);
    outp(0x03, 0x0F);
    outp(0x0C, 0);
    outp(0x02, 0x00);
    outp(0x02, 0x40);
    outp(0x0A, 0x01);
  }
}
BENCHMARK(BM_RecordBufferSwitch);

void BM_OutpEoi(benchmark::State& state) {
  testsupport::AttachedMachine m;
  for (auto _ : state) outp(0x20, 0x20);
}
BENCHMARK(BM_OutpEoi);

void BM_InpCardIrqStatus(benchmark::State& state) {
  testsupport::AttachedMachine m;
  for (auto _ : state) benchmark::DoNotOptimize(inp(0x226));
}
BENCHMARK(BM_InpCardIrqStatus);

}  // namespace
