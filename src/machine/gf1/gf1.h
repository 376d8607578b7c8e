#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/card_time.h"
#include "machine/kernels.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace machine {

namespace gf1 {
class Chip;
}
class SignalStream;
class OutputJack;

struct Gf1Config {
  std::uint16_t port = 0x220;  // base port; the card answers at base+0x0..0xF and base+0x100..0x10F
  std::uint32_t dramBytes = 1u << 20;
  double dry = 1.0;        // level of the enabled inputs at the line output
  bool timersWork = true;  // false: the timers count but never expire (a faulty card)
  // How far the mixer may fall behind card time, in output frames. A live
  // output needs it small; offline renders mix in longer stretches. Either way
  // every register and memory write is heard exactly when it happens.
  std::uint32_t maxLagFrames = 16;
  // Which inner loops the mixer runs (kernels.h): the same sums either way.
  Kernels kernels = Kernels::Best;
  // Voices that move whole samples every eight frames are mixed several at a
  // time (with the AVX2 kernels). Off, every voice is mixed on its own: the
  // same sums to the bit, which is what the tests hold it to.
  bool mixSteadyVoicesTogether = true;
  // The line out's coupling capacitor (analogue.h). Off, the jack gets the
  // DAC's frames as they are: what the tests of the digital mix look at.
  bool coupledLineOut = true;
  // With a coupled line input and line out, the end of every mixer block (the
  // input's filter, the dry mix, the DAC's frames, the line out's filter) runs
  // in one loop (gf1_tail.h). Off, as separate steps: the same bytes.
  bool tailInOnePass = true;
};

// The analogue side of the card: what it samples and where its output goes.
// Streams are pulled continuously so that they stay aligned with card time.
// Only declared here (gf1.cpp holds the rest), so that the card's users do not
// depend on jacks.h; what opens a stream includes it.
struct Gf1Analogue {
  Gf1Analogue();
  ~Gf1Analogue();
  Gf1Analogue(Gf1Analogue&&) noexcept;
  Gf1Analogue& operator=(Gf1Analogue&&) noexcept;

  std::unique_ptr<SignalStream> lineAdc, lineDry;  // line input, at the sampling rate and at the output rate
  std::unique_ptr<SignalStream> micAdc, micDry;    // microphone input, likewise
  OutputJack* lineOut = nullptr;                   // not owned; may be null
};

// The UltraSound's GF1 chip with its DRAM, as the card's ports show it.
//
// Ports (from base): 0x000 mix control (bit 0 line in off, 1 line out off,
// 2 mic on, 6 selects the IRQ latch for the next 0x00B write, else the DMA
// latch); 0x006 IRQ status (bit 2 timer 1, 3 timer 2, 7 DMA terminal count);
// 0x008 timer control (write: selects timer register 4; read: bit 6 timer 1
// idle, bit 5 timer 2 idle, bit 7 either timer pending); 0x009 timer data (with
// register 4: bit 0 start timer 1, bit 1 start timer 2, bit 7 clear flags);
// 0x00B IRQ/DMA latch; 0x102 voice select; 0x103 register select; 0x104 data
// low (16-bit); 0x105 data high (8-bit); 0x107 DRAM data.
//
// Global registers: 0x41 DRAM DMA control (bit 0 go, 1 read from DRAM, 2 16-bit
// channel, 5 IRQ on terminal count, 7 invert MSB; read: bit 6 terminal count
// pending, cleared by the read), 0x42 DMA start address (address >> 4, on a
// 16-bit channel the 16-bit-converted address >> 4), 0x43/0x44 DRAM I/O
// address (low 16 bits / bits 16-19), 0x45 timer control (bit 2 timer 1 IRQ,
// bit 3 timer 2 IRQ; writing a 0 bit clears that timer's pending flag), 0x46
// and 0x47 timer preloads, 0x48 sampling rate r (617400 / (r + 2) Hz), 0x49
// sampling control (bit 0 go, 1 stereo, 2 16-bit channel, 5 IRQ on terminal
// count, 7 invert MSB; read: bit 6 pending, cleared by the read), 0x4C reset
// (bit 0 run, 1 DAC on, 2 IRQs on), 0x0E active voices - 1 (14 to 32).
// Voice registers (write 0x00-0x0D, read with bit 7 set): control, frequency
// control, loop start high/low, loop end high/low, ramp rate/start/end,
// current volume (level << 4), position high/low, pan, volume control.
class Gf1Card final : public PortDevice {
 public:
  Gf1Card(const Gf1Config& config, Dma8237& dma, Pic& pic, Gf1Analogue analogue);
  ~Gf1Card() override;
  void attach(PortBus& bus);
  void detach(PortBus& bus);

  // Earliest card time at which the card will raise an interrupt cause, or kNever.
  CardTime nextEventTime() const;
  // Runs the card up to t: timers, sampling and record DMA, DRAM DMA, mixing.
  // Causes whose time is <= t are raised (IRQ status, PIC request).
  void runUntil(CardTime t);
  // Mixes everything due up to the current time and hands it to the output.
  void flushOutput();
  CardTime now() const;

  std::uint8_t in8(std::uint16_t port) override;
  void out8(std::uint16_t port, std::uint8_t value) override;
  std::uint16_t in16(std::uint16_t port) override;
  void out16(std::uint16_t port, std::uint16_t value) override;

  // A fast path for a driver: in one call, what selecting `reg` at base + 0x103
  // and then writing data high (8-bit), writing data low as one 16-bit word,
  // or reading data high does through the ports: the same state, the same answer.
  void writeRegister8(std::uint8_t reg, std::uint8_t value);
  void writeRegister16(std::uint8_t reg, std::uint16_t value);
  std::uint8_t readRegister8(std::uint8_t reg);
  std::uint16_t basePort() const { return base_; }

  // Inspection, for tests and the display.
  const std::uint8_t* dram() const;
  std::uint32_t dramSize() const;
  std::uint8_t mixControl() const;
  int irqLine() const;  // ISA line the card's IRQ latch selects, or -1
  int playbackDmaChannel() const;
  int recordDmaChannel() const;
  int outputRate() const;  // 617400 / active voices
  std::uint64_t outputFramesWritten() const;
  // True when both input signals have played to their end by the card's time (files only).
  bool inputsEnded() const;
  // Card seconds before which inputsEnded() cannot be true: the input streams
  // start with the card and are read with its ADC clock.
  double inputsEndNoEarlierThan() const;

  struct Voice {
    std::uint8_t control = 3;
    std::uint16_t frequency = 0;
    std::uint32_t loopStart = 0, loopEnd = 0, position = 0;  // 20.9 fixed point
    std::uint16_t volume = 0;                                // register value: level << 4
    std::uint8_t pan = 7;
    std::uint16_t rampRate = 0, rampStart = 0, rampEnd = 0;
    std::uint8_t volumeControl = 3;
    bool running() const { return (control & 3) == 0; }
  };
  // As of the card's time: the mixer is brought up to it first (which may hand frames to the line out).
  const Voice& voice(int n) const;

 private:
  template <std::uint16_t Offset>
  static std::uint8_t routedIn(PortDevice& d, std::uint16_t port);
  template <std::uint16_t Offset>
  static void routedOut(PortDevice& d, std::uint16_t port, std::uint8_t value);
  void routePorts(PortBus& bus);

  std::unique_ptr<gf1::Chip> chip_;  // all the card's state (gf1_chip.h)
  std::uint16_t base_;
};

}  // namespace machine
