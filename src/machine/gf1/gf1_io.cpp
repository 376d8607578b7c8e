// Register and port decoding: the ports the card answers at, the register
// select and data ports, and what each register write and read does.
#include <algorithm>
#include <array>

#include "machine/gf1/gf1_chip.h"

namespace machine::gf1 {

namespace {

// Registers reached through data low as one 16-bit value; all others are 8-bit at data high.
constexpr bool WideRegister(std::uint8_t reg) {
  const std::uint8_t r = (reg >= kRegRead && reg <= (kRegRead | 0x0F)) ? reg & 0x0F : reg;
  switch (r) {
    case kVoiceFrequency:
    case kVoiceLoopStartHigh:
    case kVoiceLoopStartLow:
    case kVoiceLoopEndHigh:
    case kVoiceLoopEndLow:
    case kVoiceVolume:
    case kVoicePositionHigh:
    case kVoicePositionLow:
    case kRegDmaStart:
    case kRegDramLow: return true;
    default: return false;
  }
}

// Looked up at every data port access: a table.
constexpr auto kWide = [] {
  std::array<bool, 256> wide{};
  for (int r = 0; r < 256; ++r) wide[r] = WideRegister(static_cast<std::uint8_t>(r));
  return wide;
}();

bool IsWide(std::uint8_t reg) { return kWide[reg]; }

}  // namespace

void Chip::writeVoice(std::uint8_t reg, std::uint16_t value) {
  mixUntil(now);
  voicesChanged();
  Voice& v = voices[voiceSelect & 31];
  auto high = [&](std::uint32_t& r) { r = (r & 0xFFFF) | (static_cast<std::uint32_t>(value & 0x1FFF) << 16); };
  auto low = [&](std::uint32_t& r) { r = (r & ~0xFFFFu) | value; };
  switch (reg) {
    case kVoiceControl: v.control = static_cast<std::uint8_t>(value); break;
    case kVoiceFrequency: v.frequency = value; break;
    case kVoiceLoopStartHigh: high(v.loopStart); break;
    case kVoiceLoopStartLow: low(v.loopStart); break;
    case kVoiceLoopEndHigh: high(v.loopEnd); break;
    case kVoiceLoopEndLow: low(v.loopEnd); break;
    case kVoiceRampRate: v.rampRate = static_cast<std::uint8_t>(value); break;
    case kVoiceRampStart: v.rampStart = static_cast<std::uint8_t>(value); break;
    case kVoiceRampEnd: v.rampEnd = static_cast<std::uint8_t>(value); break;
    case kVoiceVolume: v.volume = value; break;
    case kVoicePositionHigh: high(v.position); break;
    case kVoicePositionLow: low(v.position); break;
    case kVoicePan: v.pan = static_cast<std::uint8_t>(value & 0x0F); break;
    case kVoiceVolumeControl: v.volumeControl = static_cast<std::uint8_t>(value); break;
    default: break;
  }
}

std::uint16_t Chip::readVoice(std::uint8_t reg) {
  mixUntil(now);
  const Voice& v = voices[voiceSelect & 31];
  switch (reg) {
    case kVoiceControl: return v.control;
    case kVoiceFrequency: return v.frequency;
    case kVoiceLoopStartHigh: return static_cast<std::uint16_t>((v.loopStart >> 16) & 0x1FFF);
    case kVoiceLoopStartLow: return static_cast<std::uint16_t>(v.loopStart & 0xFFFF);
    case kVoiceLoopEndHigh: return static_cast<std::uint16_t>((v.loopEnd >> 16) & 0x1FFF);
    case kVoiceLoopEndLow: return static_cast<std::uint16_t>(v.loopEnd & 0xFFFF);
    case kVoiceRampRate: return v.rampRate;
    case kVoiceRampStart: return v.rampStart;
    case kVoiceRampEnd: return v.rampEnd;
    case kVoiceVolume: return v.volume;
    case kVoicePositionHigh: return static_cast<std::uint16_t>((v.position >> 16) & 0x1FFF);
    case kVoicePositionLow: return static_cast<std::uint16_t>(v.position & 0xFFFF);
    case kVoicePan: return v.pan;
    case kVoiceVolumeControl: return v.volumeControl;
    case kRegActiveVoices: return static_cast<std::uint16_t>(0xC0 | (activeVoices - 1));
    default: return 0xE0;  // 0x0F, wave-table IRQ source: nothing pending
  }
}

// Adding a register? What a write must touch, before the state changes:
//  - the mix catch-up: mixUntil(now) when the write can change what a voice
//    plays or what the output hears from now on (voice registers, active
//    voices, reset, mix control, DRAM bytes); a write that only takes effect
//    at a later event need not (DMA control: dmaUntil mixes ahead of each slot);
//  - the foreseen next event: the machine asks nextEventTime() anew once any
//    port of the card has been touched, and trusts it until then, so a
//    register that starts, stops or moves a cause (DMA, sampling, timers,
//    their interrupt bits) must show in dmaEndTime(), recordTcTime() or
//    timerEventTime();
//  - the steady rule: a voice register the mixer reads must be weighed in
//    steady(), and in voiceReadWindow() and boundVoiceReads() if it moves what a
//    voice reads (writeVoice() drops the bounds; a global register that moves
//    a voice must call voicesChanged() too).
void Chip::writeRegister(std::uint8_t reg, std::uint16_t value) {
  const auto byte = static_cast<std::uint8_t>(value);
  if (reg <= kVoiceLast) return writeVoice(reg, value);
  switch (reg) {
    case kRegActiveVoices: {
      mixUntil(now);
      const int n = std::clamp((byte & 0x1F) + 1, 14, 32);
      if (n != activeVoices) {
        activeVoices = n;
        lineOutStage.setRate(kMasterRate / n);
        voicesChanged();
        rateDryStreams();
      }
      break;
    }
    case kRegDmaControl: writeDmaControl(byte); break;
    case kRegDmaStart: dmaStart = value; break;
    case kRegDramLow: dramAddress = (dramAddress & 0xF0000) | value; break;
    case kRegDramHigh: dramAddress = (dramAddress & 0xFFFF) | (static_cast<std::uint32_t>(byte & 0x0F) << 16); break;
    case kRegTimerControl: writeTimerControl(byte); break;
    case kRegTimer1Preload: preload[0] = byte; break;
    case kRegTimer2Preload: preload[1] = byte; break;
    case kRegSamplingRate:
      // The frame already scheduled keeps its time; the new period follows it.
      if (byte != rate) {
        rate = byte;
        rateAdcStreams();
      }
      break;
    case kRegSamplingControl:
      if ((byte ^ samplingControl) & kSampleGo) heldByte = -1;
      samplingControl = static_cast<std::uint8_t>(byte & ~kSampleTcPending);
      break;
    case kRegReset:
      mixUntil(now);
      reset = byte;
      if (!(byte & kResetRun)) holdInReset();
      break;
    default: break;
  }
}

std::uint16_t Chip::readRegister(std::uint8_t reg) {
  // A voice's registers read with bit 7 set; the voice numbers themselves read the same.
  if (reg >= kRegRead && reg <= (kRegRead | 0x0F)) return readVoice(reg & 0x0F);
  if (reg <= kRegActiveVoices) return readVoice(reg);
  switch (reg) {
    case kRegDmaControl: {
      const auto v = static_cast<std::uint8_t>((dmaControl & ~(kDmaGo | kDmaTcPending)) | (dmaBusy ? kDmaGo : 0) |
                                               (dramTc ? kDmaTcPending : 0));
      dramTc = false;
      return v;
    }
    case kRegDmaStart: return dmaStart;
    case kRegDramLow: return static_cast<std::uint16_t>(dramAddress & 0xFFFF);
    case kRegDramHigh: return static_cast<std::uint16_t>(dramAddress >> 16);
    case kRegTimerControl: return timerControl;
    case kRegTimer1Preload: return preload[0];
    case kRegTimer2Preload: return preload[1];
    case kRegSamplingRate: return rate;
    case kRegSamplingControl: {
      const auto v =
          static_cast<std::uint8_t>((samplingControl & ~kSampleTcPending) | (recordTc ? kSampleTcPending : 0));
      recordTc = false;
      return v;
    }
    case kRegReset: return reset;
    default: return 0xFF;
  }
}

std::uint8_t Chip::irqStatus() const {
  return static_cast<std::uint8_t>(((dramTc || recordTc) ? kIrqDmaTc : 0) | (timerPending[0] ? kIrqTimer[0] : 0) |
                                   (timerPending[1] ? kIrqTimer[1] : 0));
}

inline std::uint8_t Chip::in8(std::uint16_t offset) {
  switch (offset) {
    case kPortMix: return mix;
    case kPortIrqStatus: return irqStatus();
    case kPortTimerControl: return timerStatus();
    case kPortVoiceSelect: return voiceSelect;
    case kPortRegisterSelect: return registerSelect;
    case kPortDataLow:  // an 8-bit register has nothing at data low; its read (and side effect) is at data high
      return IsWide(registerSelect) ? static_cast<std::uint8_t>(readRegister(registerSelect) & 0xFF) : 0;
    case kPortDataHigh: {
      const std::uint16_t v = readRegister(registerSelect);
      return static_cast<std::uint8_t>(IsWide(registerSelect) ? v >> 8 : v);
    }
    case kPortDram: return dramByte(dramAddress);
    default: return 0xFF;
  }
}

inline void Chip::out8(std::uint16_t offset, std::uint8_t value) {
  switch (offset) {
    case kPortMix:
      mixUntil(now);  // the dry signal and the output switch take effect from now
      mix = value;
      break;
    case kPortTimerControl: timerSelect = value; break;
    case kPortTimerData: writeTimerData(value); break;
    case kPortLatch:
      if (mix & kSelectIrqLatch)
        irqLatch = value;
      else
        setDmaLatch(value);
      break;
    case kPortVoiceSelect: voiceSelect = value; break;
    case kPortRegisterSelect: registerSelect = value; break;
    case kPortDataLow: dataLow = value; break;
    case kPortDataHigh: writeData8(value); break;
    case kPortDram:
      mixUntil(now);
      putDram(dramAddress, value);
      break;
    default: break;
  }
}
void Chip::writeData8(std::uint8_t value) {
  if (IsWide(registerSelect))
    writeRegister(registerSelect, static_cast<std::uint16_t>(dataLow | (value << 8)));
  else
    writeRegister(registerSelect, value);
}

std::uint16_t Chip::readData16() {
  const std::uint8_t reg = registerSelect;
  const std::uint16_t v = readRegister(reg);
  return IsWide(reg) ? v : static_cast<std::uint16_t>(v << 8);
}

void Chip::writeData16(std::uint16_t value) {
  const std::uint8_t reg = registerSelect;
  dataLow = static_cast<std::uint8_t>(value & 0xFF);
  // As with two byte writes: an 8-bit register takes the byte that lands at data high.
  writeRegister(reg, IsWide(reg) ? value : static_cast<std::uint16_t>(value >> 8));
}

}  // namespace machine::gf1

namespace machine {

std::uint8_t Gf1Card::in8(std::uint16_t port) { return chip_->in8(static_cast<std::uint16_t>(port - base_)); }

void Gf1Card::out8(std::uint16_t port, std::uint8_t value) {
  chip_->out8(static_cast<std::uint16_t>(port - base_), value);
}

std::uint8_t Gf1Card::readRegister8(std::uint8_t reg) {
  chip_->registerSelect = reg;
  return chip_->in8(gf1::kPortDataHigh);
}

template <std::uint16_t Offset>
std::uint8_t Gf1Card::routedIn(PortDevice& d, std::uint16_t) {
  return static_cast<Gf1Card&>(d).chip_->in8(Offset);
}

template <std::uint16_t Offset>
void Gf1Card::routedOut(PortDevice& d, std::uint16_t, std::uint8_t value) {
  static_cast<Gf1Card&>(d).chip_->out8(Offset, value);
}

// The ports the chip answers, each straight to its own code: a driver reads
// the IRQ status and writes the timer ports at every interrupt.
void Gf1Card::routePorts(PortBus& bus) {
  const auto route = [&](std::uint16_t offset, const PortRoute& r) {
    bus.route(static_cast<std::uint16_t>(base_ + offset), this, r);
  };
  using namespace gf1;
  route(kPortMix, {&routedIn<kPortMix>, &routedOut<kPortMix>});
  route(kPortIrqStatus, {&routedIn<kPortIrqStatus>, &routedOut<kPortIrqStatus>});
  route(kPortTimerControl, {&routedIn<kPortTimerControl>, &routedOut<kPortTimerControl>});
  route(kPortTimerData, {&routedIn<kPortTimerData>, &routedOut<kPortTimerData>});
  route(kPortLatch, {&routedIn<kPortLatch>, &routedOut<kPortLatch>});
  route(kPortVoiceSelect, {&routedIn<kPortVoiceSelect>, &routedOut<kPortVoiceSelect>});
  route(kPortRegisterSelect, {&routedIn<kPortRegisterSelect>, &routedOut<kPortRegisterSelect>});
  route(kPortDataLow, {&routedIn<kPortDataLow>, &routedOut<kPortDataLow>});
  route(kPortDataHigh, {&routedIn<kPortDataHigh>, &routedOut<kPortDataHigh>});
  route(kPortDram, {&routedIn<kPortDram>, &routedOut<kPortDram>});
}

}  // namespace machine
