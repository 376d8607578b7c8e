#pragma once
// A GF1 card on a real port bus, 8237 and PIC, with scripted input streams and
// a capturing line output, driven through its ports as a DOS driver would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "machine/card_time.h"
#include "machine/gf1/gf1.h"
#include "machine/jacks.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace gf1test {

using namespace machine;

// Frames given by a function of the frame index and channel (0 left, 1 right).
class ScriptedStream : public SignalStream {
 public:
  using Wave = std::function<float(std::int64_t frame, int channel)>;
  ScriptedStream(Wave wave, std::int64_t length = -1) : wave_(std::move(wave)), length_(length) {}
  void setRate(double hz) override { rates.push_back(hz); }
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i, ++pulled) {
      const bool over = length_ >= 0 && pulled >= length_;
      stereo[2 * i] = over ? 0.0f : wave_(pulled, 0);
      stereo[2 * i + 1] = over ? 0.0f : wave_(pulled, 1);
    }
  }
  bool ended() const override { return length_ >= 0 && pulled >= length_; }

  std::int64_t pulled = 0;
  std::vector<double> rates;

 private:
  Wave wave_;
  std::int64_t length_;
};

class CaptureJack : public OutputJack {
 public:
  void write(const std::int16_t* stereo, std::size_t frames) override {
    samples.insert(samples.end(), stereo, stereo + 2 * frames);
    ++writes;
  }
  void close() override {}
  std::size_t frames() const { return samples.size() / 2; }
  int left(std::size_t i) const { return samples.at(2 * i); }
  int right(std::size_t i) const { return samples.at(2 * i + 1); }

  std::vector<std::int16_t> samples;
  int writes = 0;
};

// 8237 registers of one channel.
struct DmaPorts {
  std::uint16_t addr, count, mask, clearFF, mode, page;
};
inline DmaPorts PortsOf(int ch) {
  static const std::uint16_t kPage[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
  if (ch < 4)
    return {static_cast<std::uint16_t>(2 * ch), static_cast<std::uint16_t>(2 * ch + 1), 0x0A, 0x0C, 0x0B, kPage[ch]};
  const int c = ch - 4;
  return {static_cast<std::uint16_t>(0xC0 + 4 * c), static_cast<std::uint16_t>(0xC2 + 4 * c), 0xD4, 0xD8, 0xD6,
          kPage[ch]};
}

constexpr std::uint8_t kDmaToMemory = 0x44;    // single, increment, device to memory
constexpr std::uint8_t kDmaFromMemory = 0x48;  // single, increment, memory to device
constexpr std::uint16_t kBase = 0x220;

// Latch codes.
inline std::uint8_t DmaCode(int ch) {
  switch (ch) {
    case 1: return 1;
    case 3: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7: return 5;
    case 2: return 6;
    default: return 0;
  }
}
constexpr std::uint8_t kIrq11 = 5;

inline double Gain(int level) {
  if (level == 0) return 0.0;
  return (256.0 + (level & 0xFF)) * std::ldexp(1.0, level >> 8) / 16777216.0;
}
inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

// The kernels the suite was started with (ECHOTAPS_KERNELS, as the program
// reads it): CI runs it once with the portable ones forced, and every card built
// here then takes them. Read here so that the machine's tests link the machine alone.
inline Kernels SuiteKernels() {
  const char* k = std::getenv("ECHOTAPS_KERNELS");
  return k && std::string_view(k) == "portable" ? Kernels::Portable : Kernels::Best;
}

struct Inputs {
  std::unique_ptr<ScriptedStream> lineAdc, lineDry, micAdc, micDry;
};

class Gf1Fixture : public ::testing::Test {
 protected:
  Gf1Fixture() : dma(mem) {
    pic.attach(bus);
    dma.attach(bus);
  }

  // Builds the card; call once per test (the default fixture has no inputs).
  // These tests read the DAC's own frames: the line out's coupling stays out
  // unless a test asks for it (coupledLineOut).
  void build(Gf1Config config = {}, Inputs in = {}) {
    config.coupledLineOut = coupledLineOut;
    if (card) card->detach(bus);
    lineAdc = in.lineAdc.get();
    lineDry = in.lineDry.get();
    micAdc = in.micAdc.get();
    micDry = in.micDry.get();
    Gf1Analogue a;
    a.lineAdc = std::move(in.lineAdc);
    a.lineDry = std::move(in.lineDry);
    a.micAdc = std::move(in.micAdc);
    a.micDry = std::move(in.micDry);
    a.lineOut = &jack;
    if (SuiteKernels() == Kernels::Portable) config.kernels = Kernels::Portable;
    card = std::make_unique<Gf1Card>(config, dma, pic, std::move(a));
    card->attach(bus);
  }

  // Opens the card as the driver does: latches, out of reset with IRQs on.
  void open(int playCh = 1, int recordCh = 3, std::uint8_t mix = 0x01) {
    out(0x000, 0x00);
    out(0x00B, static_cast<std::uint8_t>(DmaCode(playCh) | (DmaCode(recordCh) << 3)));
    out(0x000, 0x40);
    out(0x00B, kIrq11);
    out(0x000, mix);
    reg8(0x4C, 0x07);
    // Both clocks have a frame at time 0; let it go by with the opening, so that
    // in the tests output frame k (from 0) and input frame k sit at k + 1 periods.
    card->runUntil(0);
    card->flushOutput();
    jack.samples.clear();
    for (ScriptedStream* s : {lineAdc, lineDry, micAdc, micDry})
      if (s) s->pulled = 0;
  }

  void out(std::uint16_t off, std::uint8_t v) { bus.out8(static_cast<std::uint16_t>(kBase + off), v); }
  std::uint8_t in(std::uint16_t off) { return bus.in8(static_cast<std::uint16_t>(kBase + off)); }
  void reg8(std::uint8_t r, std::uint8_t v) {
    out(0x103, r);
    out(0x105, v);
  }
  void reg16(std::uint8_t r, std::uint16_t v) {
    out(0x103, r);
    bus.out16(kBase + 0x104, v);
  }
  std::uint8_t read8(std::uint8_t r) {
    out(0x103, r);
    return in(0x105);
  }
  std::uint16_t read16(std::uint8_t r) {
    out(0x103, r);
    return bus.in16(kBase + 0x104);
  }
  void setDramAddress(std::uint32_t a) {
    reg16(0x43, static_cast<std::uint16_t>(a & 0xFFFF));
    reg8(0x44, static_cast<std::uint8_t>((a >> 16) & 0x0F));
  }
  void poke(std::uint32_t a, std::uint8_t v) {
    setDramAddress(a);
    out(0x107, v);
  }
  std::uint8_t peek(std::uint32_t a) {
    setDramAddress(a);
    return in(0x107);
  }

  void selectVoice(int v) { out(0x102, static_cast<std::uint8_t>(v)); }
  // Address pair: high = (A >> 7) & 0x1FFF, low = (A & 0x7F) << 9 | fraction.
  void writeAddress(std::uint8_t high, std::uint8_t low, std::uint32_t a, std::uint16_t fraction = 0) {
    reg16(high, static_cast<std::uint16_t>((a >> 7) & 0x1FFF));
    reg16(low, static_cast<std::uint16_t>(((a & 0x7F) << 9) | (fraction & 0x1FF)));
  }
  // Live position of the selected voice as 20.9 fixed point.
  std::uint32_t position(int v) {
    selectVoice(v);
    const std::uint32_t hi = read16(0x8A), lo = read16(0x8B);
    return (hi << 16) | lo;
  }

  struct VoiceSetup {
    std::uint32_t begin = 0, loopStart = 0, loopEnd = 0;
    std::uint8_t control = 0x08;
    std::uint16_t frequency = 1024;
    int level = 4095;
    int pan = 0;
  };
  void startVoice(int v, const VoiceSetup& s) {
    selectVoice(v);
    reg8(0x00, 0x03);
    writeAddress(0x02, 0x03, s.loopStart);
    writeAddress(0x04, 0x05, s.loopEnd);
    writeAddress(0x0A, 0x0B, s.begin);
    reg16(0x01, s.frequency);
    reg16(0x09, static_cast<std::uint16_t>(s.level << 4));
    reg8(0x0C, static_cast<std::uint8_t>(s.pan));
    reg8(0x00, s.control);
  }

  // Programs an 8237 channel for `cycles` cycles at phys, as a driver does.
  void programDma(int ch, std::uint8_t mode, std::uint32_t phys, std::uint32_t cycles) {
    const DmaPorts p = PortsOf(ch);
    const bool word = ch >= 4;
    const std::uint32_t address = word ? (phys >> 1) & 0xFFFF : phys & 0xFFFF;
    const std::uint32_t count = cycles - 1;
    bus.out8(p.mask, static_cast<std::uint8_t>(4 | (ch & 3)));
    bus.out8(p.clearFF, 0);
    bus.out8(p.mode, static_cast<std::uint8_t>(mode | (ch & 3)));
    bus.out8(p.addr, static_cast<std::uint8_t>(address & 0xFF));
    bus.out8(p.addr, static_cast<std::uint8_t>(address >> 8));
    bus.out8(p.count, static_cast<std::uint8_t>(count & 0xFF));
    bus.out8(p.count, static_cast<std::uint8_t>(count >> 8));
    bus.out8(p.page, static_cast<std::uint8_t>(phys >> 16));
    bus.out8(p.mask, static_cast<std::uint8_t>(ch & 3));
  }
  void maskDma(int ch, bool masked) {
    bus.out8(PortsOf(ch).mask, static_cast<std::uint8_t>((masked ? 4 : 0) | (ch & 3)));
  }

  // Runs to the card's next event, as the machine does; returns its time.
  CardTime runToNextEvent() {
    const CardTime t = card->nextEventTime();
    EXPECT_NE(t, kNever);
    if (t != kNever) card->runUntil(t);
    return t;
  }

  // Whether the PIC holds a request for IRQ 11; acknowledges it.
  bool takeIrq11() {
    if (!pic.requested(11)) return false;
    pic.acknowledge(Pic::vectorOf(11));
    return true;
  }

  bool coupledLineOut = false;
  Memory mem;
  PortBus bus;
  Pic pic;
  Dma8237 dma;
  CaptureJack jack;
  std::unique_ptr<Gf1Card> card;
  ScriptedStream *lineAdc = nullptr, *lineDry = nullptr, *micAdc = nullptr, *micDry = nullptr;
};

// Card time of output frame k (1-based) at the given output period.
constexpr CardTime OutFrameTime(std::int64_t k, int voices = 14) { return k * kMasterClock * voices; }

}  // namespace gf1test
