// The card's mixer at the load EchoTaps puts on it: 14 looping voices at
// different rates and pans, 44100 Hz stereo, advanced in poll-point slices.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "machine/card_time.h"
#include "machine/gf1/gf1.h"
#include "machine/jacks.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace {

using namespace machine;

// Programs a complete card through its ports, as a driver would, then times how fast it renders.
// The rig fills DRAM, sets up and starts the voices, and sends the output to a jack that keeps a
// frame count and the last sample. The benchmark steps the card's clock and reads both back.
class NullJack : public OutputJack {
 public:
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (frames) last_ = stereo[2 * frames - 1];
    frames_ += frames;
  }
  void close() override {}
  std::uint64_t frames_ = 0;
  std::int16_t last_ = 0;
};

constexpr std::uint16_t kBase = 0x220;

struct Rig {
  Rig() : dma(memory) {
    Gf1Analogue analogue;
    analogue.lineOut = &jack;
    card = std::make_unique<Gf1Card>(Gf1Config{}, dma, pic, std::move(analogue));
    card->attach(bus);
    reg8(0x4C, 0x07);
    // The register holds the voice count less one.
    reg8(0x0E, 0xC0 | 13);
    bus.out8(kBase, 0x01);  // line in off, output on
    // Two 64K rings of a slow sine, like two tracks of recorded input.
    for (std::uint32_t a = 0; a < 0x20000; ++a) {
      poke(a, static_cast<std::uint8_t>(static_cast<int>(std::lround(100.0 * std::sin(a * 0.01)))));
    }
    for (int v = 0; v < 14; ++v) {
      const std::uint32_t ring = (v & 1) ? 0x10000 : 0x20;
      // Selects the voice that the register writes below apply to.
      bus.out8(kBase + 0x102, static_cast<std::uint8_t>(v));
      address(0x02, 0x03, ring - 1);
      address(0x04, 0x05, ring + 0xFFDF - 1);
      address(0x0A, 0x0B, ring + 977u * v);
      // 512 is one sample per frame: voice 0 gives 11025 * 512 / 44100 = 128, a quarter step.
      // Doubling leaves bit 0 clear.
      reg16(0x01, static_cast<std::uint16_t>(2 * ((11025 + 613 * v) * 512 / 44100)));
      reg16(0x09, static_cast<std::uint16_t>((3600 + 30 * v) << 4));
      reg8(0x0C, static_cast<std::uint8_t>(v));
      // Written last, since it starts the voice looping with what was set above.
      reg8(0x00, 0x08);
    }
  }
  void reg8(std::uint8_t r, std::uint8_t v) {
    bus.out8(kBase + 0x103, r);
    bus.out8(kBase + 0x105, v);
  }
  void reg16(std::uint8_t r, std::uint16_t v) {
    bus.out8(kBase + 0x103, r);
    bus.out16(kBase + 0x104, v);
  }
  // Splits a 20-bit address into its top 13 bits and its low 7, with the fraction zero: 0xFFFF
  // becomes 0x1FF and 0xFE00.
  void address(std::uint8_t hi, std::uint8_t lo, std::uint32_t a) {
    reg16(hi, static_cast<std::uint16_t>((a >> 7) & 0x1FFF));
    reg16(lo, static_cast<std::uint16_t>((a & 0x7F) << 9));
  }
  void poke(std::uint32_t a, std::uint8_t v) {
    reg16(0x43, static_cast<std::uint16_t>(a & 0xFFFF));
    reg8(0x44, static_cast<std::uint8_t>(a >> 16));
    bus.out8(kBase + 0x107, v);
  }

  // Order matters: dma is built from memory, and card, which is given a pointer to jack, is
  // destroyed first.
  Memory memory;
  PortBus bus;
  Pic pic;
  Dma8237 dma;
  NullJack jack;
  std::unique_ptr<Gf1Card> card;
};

void BM_Mixer14Voices(benchmark::State& state) {
  Rig rig;
  double seconds = 0.0;
  for (auto _ : state) {
    // One second of card time, one poll slice at a time, as the machine runs it.
    const CardTime end = rig.card->now() + kUnitsPerSecond;
    for (CardTime t = rig.card->now() + kPollSlice; t < end; t += kPollSlice) rig.card->runUntil(t);
    // Covers the last slice, whole or partial, so an iteration is exactly one second.
    rig.card->runUntil(end);
    seconds += 1.0;
    benchmark::DoNotOptimize(rig.jack.last_);
  }
  rig.card->flushOutput();
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(rig.jack.frames_);
}
BENCHMARK(BM_Mixer14Voices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
