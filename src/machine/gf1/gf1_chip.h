#pragma once
// The GF1's state and its parts, private to the card's own files:
//   gf1.cpp          the chip: construction, the clock (runUntil), the next event, reset
//   gf1_io.cpp       register and port decoding
//   gf1_timers.cpp   the two timers
//   gf1_record.cpp   the ADC and the record DMA
//   gf1_dram_dma.cpp DRAM DMA
//   gf1_mixer.cpp    the voices and the output mix
//   gf1_kernels.cpp  the inner loops, pure functions
//   gf1_tail.cpp     the end of a mixer block in one pass
// Gf1Card (gf1.h) is the face the bus and the machine see; all state lives here.
#include <array>
#include <cstdint>
#include <vector>

#include "machine/card_time.h"
#include "machine/gf1/analogue.h"
#include "machine/gf1/gf1.h"
#include "machine/gf1/gf1_kernels.h"
#include "machine/kernels.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/pic.h"
#include "machine/zeroed_array.h"

namespace machine::gf1 {

using Voice = Gf1Card::Voice;

constexpr std::uint32_t kPositionMask = 0x1FFFFFFF;  // 20-bit address, 9-bit fraction
constexpr std::uint32_t kAddressMask = 0xFFFFF;
constexpr int kBlockFrames = 256;    // most frames mixed or sampled in one go
constexpr int kOutputFrames = 1024;  // frames gathered before a write to the jack
constexpr double kMasterRate = 617400.0;

// Latch codes to ISA lines and 8237 channels; DMA code 6 (channel 2) is ours.
constexpr int kIrqOfCode[8] = {-1, 2, 5, 3, 7, 11, 12, 15};
constexpr int kDmaOfCode[8] = {-1, 1, 3, 5, 6, 7, 2, -1};

// Ports, as offsets from the base.
enum Port : std::uint16_t {
  kPortMix = 0x000,
  kPortIrqStatus = 0x006,
  kPortTimerControl = 0x008,
  kPortTimerData = 0x009,
  kPortLatch = 0x00B,
  kPortVoiceSelect = 0x102,
  kPortRegisterSelect = 0x103,
  kPortDataLow = 0x104,
  kPortDataHigh = 0x105,
  kPortDram = 0x107,
};

// The registers of the selected voice, written at these numbers and read with
// bit 7 set (kRegRead).
enum VoiceRegister : std::uint8_t {
  kVoiceControl = 0x00,    // bits 0-1 stop, 2 16-bit, 3 loop, 4 bounce, 5 IRQ, 6 backwards
  kVoiceFrequency = 0x01,  // the step per output frame, in 1/1024 samples
  kVoiceLoopStartHigh = 0x02,
  kVoiceLoopStartLow = 0x03,
  kVoiceLoopEndHigh = 0x04,
  kVoiceLoopEndLow = 0x05,
  kVoiceRampRate = 0x06,
  kVoiceRampStart = 0x07,
  kVoiceRampEnd = 0x08,
  kVoiceVolume = 0x09,  // level << 4
  kVoicePositionHigh = 0x0A,
  kVoicePositionLow = 0x0B,
  kVoicePan = 0x0C,  // 0 left to 15 right
  kVoiceVolumeControl = 0x0D,
  kVoiceLast = kVoiceVolumeControl,
};
constexpr std::uint8_t kRegRead = 0x80;

// Global registers.
enum Register : std::uint8_t {
  kRegActiveVoices = 0x0E,
  kRegDmaControl = 0x41,
  kRegDmaStart = 0x42,
  kRegDramLow = 0x43,
  kRegDramHigh = 0x44,
  kRegTimerControl = 0x45,
  kRegTimer1Preload = 0x46,
  kRegTimer2Preload = 0x47,
  kRegSamplingRate = 0x48,
  kRegSamplingControl = 0x49,
  kRegReset = 0x4C,
};

// DMA latch (port 0x00B): bits 0-2 the playback channel's code, 3-5 the record
// channel's, unless bit 6 has both share the playback channel.
constexpr std::uint8_t kLatchSharedDma = 0x40;

// Mix control (port 0x000).
constexpr std::uint8_t kLineInOff = 0x01;
constexpr std::uint8_t kLineOutOff = 0x02;
constexpr std::uint8_t kMicOn = 0x04;
constexpr std::uint8_t kSelectIrqLatch = 0x40;

// Voice control.
constexpr std::uint8_t kVoiceStopped = 0x01;
constexpr std::uint8_t kVoiceStop = 0x02;  // asked to stop; a voice runs with both bits clear
constexpr std::uint8_t kVoiceWide = 0x04;
constexpr std::uint8_t kVoiceLoop = 0x08;
constexpr std::uint8_t kVoiceBounce = 0x10;
constexpr std::uint8_t kVoiceBackward = 0x40;

// DRAM DMA control (register 0x41).
constexpr std::uint8_t kDmaGo = 0x01;
constexpr std::uint8_t kDmaFromDram = 0x02;     // the transfer reads DRAM (else writes it)
constexpr std::uint8_t kDmaWordChannel = 0x04;  // the start address is a 16-bit channel's
constexpr std::uint8_t kDmaIrq = 0x20;          // interrupt on terminal count
constexpr std::uint8_t kDmaTcPending = 0x40;    // read: terminal count, cleared by the read
constexpr std::uint8_t kDmaInvert = 0x80;       // flip each byte's MSB

// Sampling control (register 0x49).
constexpr std::uint8_t kSampleGo = 0x01;
constexpr std::uint8_t kSampleStereo = 0x02;
constexpr std::uint8_t kSampleWordChannel = 0x04;
constexpr std::uint8_t kSampleIrq = 0x20;
constexpr std::uint8_t kSampleTcPending = 0x40;
constexpr std::uint8_t kSampleInvert = 0x80;

// Reset (register 0x4C).
constexpr std::uint8_t kResetRun = 0x01;
constexpr std::uint8_t kResetDacOn = 0x02;
constexpr std::uint8_t kResetIrqs = 0x04;

// Timers: control (register 0x45), data (port 0x009 after timer register 4 is
// selected at 0x008), status (port 0x008 read), and their causes in IRQ status (0x006).
constexpr std::uint8_t kTimerIrq[2] = {0x04, 0x08};  // register 0x45: the timer's interrupt on
constexpr std::uint8_t kTimerDataRegister = 4;
constexpr std::uint8_t kTimerStart[2] = {0x01, 0x02};  // timer data
constexpr std::uint8_t kTimerClearFlags = 0x80;        // timer data: only clear the pending flags
constexpr std::uint8_t kTimerIdle[2] = {0x40, 0x20};   // timer status
constexpr std::uint8_t kTimerAnyPending = 0x80;        // timer status
constexpr std::uint8_t kIrqTimer[2] = {0x04, 0x08};    // IRQ status
constexpr std::uint8_t kIrqDmaTc = 0x80;               // IRQ status: DRAM or record terminal count

// Frames of a clock whose next tick is at `next` that fall in [next, t].
// Mostly 0 or 1 between poll points, which need no division; the rest nearly
// always spans less than 2^32 ticks (half a minute), where a 32-bit division
// gives the same quotient in a fraction of a 64-bit one's time.
inline CardTime Due(CardTime next, CardTime period, CardTime t) {
  if (next > t) return 0;
  const CardTime past = t - next;
  if (past < period) return 1;
  if ((past >> 32) == 0)  // and so period, which is no greater
    return static_cast<CardTime>(static_cast<std::uint32_t>(past) / static_cast<std::uint32_t>(period)) + 1;
  return past / period + 1;
}

class Chip {
 public:
  Chip(const Gf1Config& config, Dma8237& dma, Pic& pic, Gf1Analogue analogue);

  // ---- the chip (gf1.cpp) ----
  void runUntil(CardTime t);
  CardTime nextEventTime() const;
  void holdInReset();
  void raise(bool interruptEnabled);  // a cause has just become pending
  bool running() const { return reset & kResetRun; }
  int irqLine() const { return kIrqOfCode[irqLatch & 7]; }
  // The channels the DMA latch selects, decoded when it is written: asked at every transfer.
  int playbackChannel() const { return playChannel; }
  int recordChannel() const { return recChannel; }
  void setDmaLatch(std::uint8_t value) {
    dmaLatch = value;
    playChannel = kDmaOfCode[value & 7];
    recChannel = (value & kLatchSharedDma) ? playChannel : kDmaOfCode[(value >> 3) & 7];
  }
  std::uint8_t dramByte(std::uint32_t a) const { return a < dram.size() ? dram[a] : 0; }
  void putDram(std::uint32_t a, std::uint8_t v) {
    a &= kAddressMask;
    if (a < dram.size()) dram[a] = v;
  }

  // ---- registers and ports (gf1_io.cpp) ----
  // Inlined into the ports' routes (Gf1Card::routePorts), each for one offset;
  // defined in gf1_io.cpp, and called from there only.
  [[gnu::always_inline]] std::uint8_t in8(std::uint16_t offset);
  [[gnu::always_inline]] void out8(std::uint16_t offset, std::uint8_t value);
  void writeData8(std::uint8_t value);    // a write at data high
  std::uint16_t readData16();             // a 16-bit read at data low
  void writeData16(std::uint16_t value);  // a 16-bit write at data low
  void writeRegister(std::uint8_t reg, std::uint16_t value);
  std::uint16_t readRegister(std::uint8_t reg);
  void writeVoice(std::uint8_t reg, std::uint16_t value);
  std::uint16_t readVoice(std::uint8_t reg);
  std::uint8_t irqStatus() const;

  // ---- timers (gf1_timers.cpp) ----
  CardTime timerPeriod(int i) const {
    return static_cast<CardTime>(256 - preload[i]) * (i == 0 ? kTimer1Tick : kTimer2Tick);
  }
  void setTimerRun(int i, bool on);
  void setTimerPending(int i);
  void runTimers(CardTime t);
  CardTime timerEventTime() const;
  void writeTimerControl(std::uint8_t value);
  void writeTimerData(std::uint8_t value);
  std::uint8_t timerStatus() const;
  void resetTimers();

  // ---- the ADC and the record DMA (gf1_record.cpp) ----
  CardTime adcPeriod() const { return kMasterClock * (rate + 2); }
  bool sampling() const { return running() && (samplingControl & kSampleGo); }
  void rateAdcStreams();
  void sampleUntil(CardTime t);
  void recordFrames(int frames);
  void recordCycles(int ch, const std::uint8_t* bytes, std::uint32_t cycles);
  void setRecordTc();
  CardTime recordTcTime() const;

  // ---- DRAM DMA (gf1_dram_dma.cpp) ----
  bool toDram() const { return (dmaControl & kDmaFromDram) == 0; }
  CardTime dmaSlot() const {
    const int ch = playbackChannel();
    return (ch >= 0 && Dma8237::isWordChannel(ch)) ? 2 * kMasterClock : kMasterClock;
  }
  void writeDmaControl(std::uint8_t value);
  bool dmaCanMove(int ch) const;
  CardTime dmaEndTime() const;
  void startDma();
  void stopDma();
  void finishDma();
  void setDramTc();
  bool dmaSlots(CardTime upto);
  bool dmaApartFromVoices(CardTime t);
  bool apartFromWindows(std::int32_t lo, std::int32_t hi) const;
  bool dmaApartFromRecording(CardTime t) const;
  void voiceReadWindow(const Voice& v, std::int64_t frames, std::int64_t& lo, std::int64_t& hi) const;
  bool apartFromWindowsScalar(std::int32_t lo, std::int32_t hi) const;
  void heldReadWindow(const Voice& v, std::int64_t& lo, std::int64_t& hi) const;
  void boundVoiceReads();
  void windowVoiceReads(std::int64_t frames);
  // Any voice register, the active voices or the reset changed: the bounds go.
  void voicesChanged() {
    readBoundsCurrent = false;
    readWindowFrames = 0;
  }
  void dmaUntil(CardTime t);

  // ---- the mixer (gf1_mixer.cpp) ----
  CardTime outPeriod() const { return kMasterClock * activeVoices; }
  void rateDryStreams();
  std::int32_t fetch(std::int64_t pos, bool wide) const;
  int word(std::uint32_t w) const;
  // level < 0: the volume register's; else that gain (1: unit level).
  void gains(const Voice& v, float& gl, float& gr) const;
  // A stopped voice the output still hears: its volume register is not 0.
  bool heldAudible(const Voice& v) const { return !v.running() && levelGain[(v.volume >> 4) & 0xFFF] != 0.0f; }
  void mixVoice(Voice& v, int frames, float* left, float* right);
  // A stopped voice the output hears: its held sample added to `frames` frames.
  void addHeld(const Voice& v, int frames, float* left, float* right) const;
  void mixOne(int n, int frames, float* left, float* right);
  bool steady(const Voice& v, int frames, SteadyVoice& out) const;
  void mixVoices(int frames, float* left, float* right);
  void mixBlock(int frames);
  void tailByStep(int frames, float dry, float* left, float* right, std::int16_t* out);
  void mixUntil(CardTime t);
  void writeOutput();

  // ---- state ----
  Gf1Config config;
  Dma8237& dma;
  Pic& pic;
  Gf1Analogue io;
  CardTime now = 0;

  ZeroedArray<std::uint8_t> dram;
  std::array<Voice, 32> voices{};
  std::uint8_t mix = kLineInOff | kLineOutOff;
  std::uint8_t irqLatch = 0, dmaLatch = 0;
  int playChannel = kDmaOfCode[0], recChannel = kDmaOfCode[0];  // as dmaLatch selects them
  std::uint8_t voiceSelect = 0, registerSelect = 0, dataLow = 0;
  std::uint32_t dramAddress = 0;
  // Out of reset with the DAC on and IRQs off, so that a bare card answers at once.
  std::uint8_t reset = kResetRun | kResetDacOn;
  int activeVoices = 14;

  // DRAM DMA.
  std::uint8_t dmaControl = 0;
  std::uint16_t dmaStart = 0;
  bool dmaBusy = false, dramTc = false;
  std::uint32_t dmaAddress = 0;
  CardTime dmaNext = kNever;
  // Per voice, DRAM bytes [lo, hi) it can read for as long as its registers
  // stay as written, or !bounded (then the per-frame test decides): a cheap
  // first test for a DMA slot against every voice (gf1_dram_dma.cpp).
  struct ReadBound {
    std::int64_t lo = 0, hi = 0;
    bool bounded = false;
  };
  std::array<ReadBound, 32> readBounds{};
  bool readBoundsCurrent = false;
  // What the running voices may read from the mixer's position on (windowVoiceReads):
  // good for readWindowFrames frames (0: to be worked out), until the mixer moves.
  // Window i is [readLo[i], readHi[i]), clamped to 32 bits (which keeps every
  // answer about DRAM addresses); empty ones pad the count to whole groups of four.
  alignas(16) std::array<std::int32_t, 32> readLo{}, readHi{};
  int readWindowCount = 0;
  std::int64_t readWindowFrames = 0;

  // Sampling.
  std::uint8_t rate = 54, samplingControl = 0;
  bool recordTc = false;
  int heldByte = -1;     // low byte of a word for a 16-bit record channel
  CardTime adcNext = 0;  // card time of the next ADC frame
  std::vector<float> lineAdcBuffer, micAdcBuffer;

  // Timers.
  std::uint8_t timerControl = 0, timerSelect = 0;
  std::uint8_t preload[2] = {0, 0};
  bool timerRun[2] = {false, false}, timerPending[2] = {false, false};
  CardTime timerExpiry[2] = {kNever, kNever};

  // Mixer.
  Mix8Fn mix8 = Mix8Portable;  // the per-voice kernel
  bool mixSteady = false;      // steady voices go through mixSteadyFn
  MixSteadyFn mixSteadyFn = MixSteadyAvx2;
  CardTime outNext = 0;  // card time of the next output frame
  std::uint64_t framesOut = 0;
  std::vector<std::int32_t> voiceBuffer;  // one voice's block, 512 times the samples
  LineOutStage lineOutStage{kMasterRate / 14, config.coupledLineOut, config.kernels};
  // The line input's dry stream when the block's tail may run in one pass
  // (gf1_tail.h); else null, and the tail goes step by step.
  CoupledStream* onePassLine = nullptr;
  // With it, the line input's ADC stream, whose frames read ahead the tail filters too.
  CoupledStream* onePassAdc = nullptr;
  std::vector<float> mixBuffer, lineDryBuffer, micDryBuffer;
  std::vector<std::int16_t> output;
  int outputCount = 0;
  std::array<float, 4096> levelGain{};
  std::array<float, 16> panLeft{}, panRight{};
};

}  // namespace machine::gf1
