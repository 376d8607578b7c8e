// Our driver for the UltraSound card. Everything goes through the card's
// ports, like a DOS driver, except where a fast path (driver_paths.h) does
// the same in one call; its state lives in file-static variables.
#include "platform/ultra.h"

#include "platform/dram_allocator.h"
#include "platform/driver_paths.h"
#include "platform/pc.h"

namespace {

// Global GF1 registers.
constexpr std::uint8_t kDramDmaControl = 0x41;
constexpr std::uint8_t kDmaStartAddress = 0x42;
constexpr std::uint8_t kDramIoLow = 0x43;
constexpr std::uint8_t kDramIoHigh = 0x44;
constexpr std::uint8_t kTimerControl = 0x45;
constexpr std::uint8_t kTimer1Preload = 0x46;
constexpr std::uint8_t kTimer2Preload = 0x47;
constexpr std::uint8_t kSamplingRate = 0x48;
constexpr std::uint8_t kSamplingControl = 0x49;
constexpr std::uint8_t kReset = 0x4C;
constexpr std::uint8_t kActiveVoices = 0x0E;

// Voice registers.
constexpr std::uint8_t kVoiceControl = 0x00;
constexpr std::uint8_t kFrequency = 0x01;
constexpr std::uint8_t kLoopStartHigh = 0x02;
constexpr std::uint8_t kLoopStartLow = 0x03;
constexpr std::uint8_t kLoopEndHigh = 0x04;
constexpr std::uint8_t kLoopEndLow = 0x05;
constexpr std::uint8_t kVolume = 0x09;
constexpr std::uint8_t kPositionHigh = 0x0A;
constexpr std::uint8_t kPositionLow = 0x0B;
constexpr std::uint8_t kPan = 0x0C;
constexpr std::uint8_t kVolumeControl = 0x0D;
constexpr std::uint8_t kRead = 0x80;

// Ports, from the base.
constexpr std::uint16_t kMixPort = 0x000;
constexpr std::uint16_t kIrqStatusPort = 0x006;
constexpr std::uint16_t kTimerControlPort = 0x008;
constexpr std::uint16_t kTimerDataPort = 0x009;
constexpr std::uint16_t kLatchPort = 0x00B;
constexpr std::uint16_t kVoiceSelectPort = 0x102;
constexpr std::uint16_t kRegisterSelectPort = 0x103;
constexpr std::uint16_t kDataLowPort = 0x104;
constexpr std::uint16_t kDataHighPort = 0x105;
constexpr std::uint16_t kDramDataPort = 0x107;

// Mix control bits.
constexpr std::uint8_t kMixLineInOff = 0x01;
constexpr std::uint8_t kMixOutputOff = 0x02;
constexpr std::uint8_t kMixMicOn = 0x04;
constexpr std::uint8_t kMixSelectIrqLatch = 0x40;

// IRQ status bits.
constexpr std::uint8_t kStatusTimer1 = 0x04;
constexpr std::uint8_t kStatusTimer2 = 0x08;
constexpr std::uint8_t kStatusDmaTc = 0x80;

constexpr std::uint32_t kBankBytes = DramAllocator::kBankBytes;
constexpr int kMaxBanks = 4;
constexpr std::uint32_t kMasterRate = 617400;

// The card raises new causes while handlers run; a few passes drain them all.
// The bound only guards against a card that never clears its status.
constexpr int kMaxServicePasses = 64;

bool g_open = false;
std::uint16_t g_base = 0;
CardConfig g_config{};
int g_voices = 14;
std::uint8_t g_mix = kMixLineInOff | kMixOutputOff;
std::uint8_t g_timerIrqEnables = 0;  // shadow of register 0x45
std::uint8_t g_timerRunBits = 0;     // shadow of timer register 4 (bit 0 timer 1, bit 1 timer 2)
volatile bool g_dramBusy = false;
volatile bool g_recordBusy = false;

UltraHandler g_recordHandler = nullptr;
UltraHandler g_dramHandler = nullptr;
UltraHandler g_timer1Handler = nullptr;
UltraHandler g_timer2Handler = nullptr;

// Installed vectors and what they held before.
struct SavedVector {
  int number;
  InterruptVector old;
};
SavedVector g_vectors[2];
int g_vectorCount = 0;
int g_lines[2];  // PIC lines we unmasked (IRQ 2 arrives as 9)
int g_lineCount = 0;
bool g_slaveEoi = false;

DramAllocator g_dram;

// ---- register access -------------------------------------------------------

std::uint16_t Port(std::uint16_t offset) { return static_cast<std::uint16_t>(g_base + offset); }

void Write8(std::uint16_t base, std::uint8_t reg, std::uint8_t value) {
  if (driver_paths::WriteRegister8(base, reg, value)) return;
  outp(static_cast<std::uint16_t>(base + kRegisterSelectPort), reg);
  outp(static_cast<std::uint16_t>(base + kDataHighPort), value);
}

void Write16(std::uint16_t base, std::uint8_t reg, std::uint16_t value) {
  if (driver_paths::WriteRegister16(base, reg, value)) return;
  outp(static_cast<std::uint16_t>(base + kRegisterSelectPort), reg);
  outpw(static_cast<std::uint16_t>(base + kDataLowPort), value);
}

std::uint8_t Read8(std::uint16_t base, std::uint8_t reg) {
  std::uint8_t value = 0;
  if (driver_paths::ReadRegister8(base, reg, value)) return value;
  outp(static_cast<std::uint16_t>(base + kRegisterSelectPort), reg);
  return inp(static_cast<std::uint16_t>(base + kDataHighPort));
}

void Delay(std::uint16_t base) {
  for (int i = 0; i < 7; ++i) inp(static_cast<std::uint16_t>(base + kDramDataPort));
}

void SetDramAddress(std::uint16_t base, std::uint32_t address) {
  Write16(base, kDramIoLow, static_cast<std::uint16_t>(address & 0xFFFF));
  Write8(base, kDramIoHigh, static_cast<std::uint8_t>((address >> 16) & 0x0F));
}

void Poke(std::uint16_t base, std::uint32_t address, std::uint8_t value) {
  SetDramAddress(base, address);
  outp(static_cast<std::uint16_t>(base + kDramDataPort), value);
}

std::uint8_t Peek(std::uint16_t base, std::uint32_t address) {
  SetDramAddress(base, address);
  return inp(static_cast<std::uint16_t>(base + kDramDataPort));
}

void WriteMix() { outp(Port(kMixPort), g_mix); }

void SelectVoice(int voice) { outp(Port(kVoiceSelectPort), static_cast<std::uint8_t>(voice)); }

// Holds the GF1 in reset, then lets it run again with its DAC and interrupts
// still off; each step needs the card's settling time.
void ResetCard(std::uint16_t base) {
  Write8(base, kReset, 0x00);
  Delay(base);
  Delay(base);
  Write8(base, kReset, 0x01);
  Delay(base);
  Delay(base);
}

// Loop and position registers: 20-bit address, 9-bit fraction left at 0.
void WriteAddress(std::uint8_t highReg, std::uint8_t lowReg, std::uint32_t address) {
  Write16(g_base, highReg, static_cast<std::uint16_t>((address >> 7) & 0x1FFF));
  Write16(g_base, lowReg, static_cast<std::uint16_t>((address & 0x7F) << 9));
}

// ---- configuration codes ----------------------------------------------------

int IrqLatchCode(int irq) {
  switch (irq) {
    case 2: return 1;
    case 5: return 2;
    case 3: return 3;
    case 7: return 4;
    case 11: return 5;
    case 12: return 6;
    case 15: return 7;
    default: return 0;
  }
}

int DmaLatchCode(int channel) {
  switch (channel) {
    case 1: return 1;
    case 3: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7: return 5;
    case 2: return 6;
    default: return 0;
  }
}

// The line the PIC sees: IRQ 2 on the bus comes in on the slave as 9.
int PicLine(int irq) { return irq == 2 ? 9 : irq; }
int VectorOf(int irq) {
  const int line = PicLine(irq);
  return line < 8 ? 8 + line : 0x70 + line - 8;
}

bool IsWordChannel(int channel) { return channel >= 4; }
bool UsableChannel(int channel) { return channel >= 1 && channel <= 7 && channel != 4; }

}  // namespace

int UltraCanUseDmaChannel(int channel) { return UsableChannel(channel) && DmaLatchCode(channel) != 0; }
int UltraCanUseIrq(int irq) { return IrqLatchCode(irq) != 0; }

namespace {

// ---- the interrupt service ------------------------------------------------

void Call(UltraHandler h) {
  if (h) h();
}

void AcknowledgeTimer(std::uint8_t bit) {
  Write8(g_base, kTimerControl, static_cast<std::uint8_t>(g_timerIrqEnables & ~bit));
  Write8(g_base, kTimerControl, g_timerIrqEnables);
}

void UltraService() {
  if (g_slaveEoi) outp(0xA0, 0x20);
  outp(0x20, 0x20);
  if (!g_open) return;
  for (int pass = 0; pass < kMaxServicePasses; ++pass) {
    const std::uint8_t status = inp(Port(kIrqStatusPort));
    if ((status & (kStatusDmaTc | kStatusTimer1 | kStatusTimer2)) == 0) break;
    if (status & kStatusDmaTc) {
      if (Read8(g_base, kDramDmaControl) & 0x40) {
        g_dramBusy = false;
        Call(g_dramHandler);
      }
      if (Read8(g_base, kSamplingControl) & 0x40) {
        g_recordBusy = false;
        Call(g_recordHandler);
      }
    }
    if (status & kStatusTimer1) {
      AcknowledgeTimer(kStatusTimer1);
      Call(g_timer1Handler);
    }
    if (status & kStatusTimer2) {
      AcknowledgeTimer(kStatusTimer2);
      Call(g_timer2Handler);
    }
  }
}

void MaskLines(bool mask) {
  for (int i = 0; i < g_lineCount; ++i) {
    const int line = g_lines[i];
    const std::uint16_t port = line < 8 ? 0x21 : 0xA1;
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (line & 7));
    const std::uint8_t now = inp(port);
    outp(port, static_cast<std::uint8_t>(mask ? (now | bit) : (now & ~bit)));
    if (!mask && line >= 8) outp(0x21, static_cast<std::uint8_t>(inp(0x21) & ~0x04));
  }
}

void InstallVector(int irq) {
  const int number = VectorOf(irq);
  for (int i = 0; i < g_vectorCount; ++i) {
    if (g_vectors[i].number == number) return;
  }
  g_vectors[g_vectorCount++] = {number, getvect(number)};
  setvect(number, UltraService);
  g_lines[g_lineCount++] = PicLine(irq);
  if (PicLine(irq) >= 8) g_slaveEoi = true;
}

void StopAllVoices() {
  for (int v = 0; v < 32; ++v) {
    SelectVoice(v);
    Write8(g_base, kVoiceControl, 0x03);
    Write8(g_base, kVolumeControl, 0x03);
    Write16(g_base, kVolume, 0);
    Delay(g_base);
    Write8(g_base, kVoiceControl, 0x03);
    Write8(g_base, kVolumeControl, 0x03);
  }
}

// Programs one 8237 channel for a single-cycle transfer of `cycles` cycles.
void ProgramDma(int channel, std::uint8_t mode, std::uint32_t phys, std::uint16_t cycles) {
  const UltraDmaChannel& c = UltraDmaChannels[channel];
  const std::uint32_t address = IsWordChannel(channel) ? (phys >> 1) : phys;
  const std::uint16_t count = static_cast<std::uint16_t>(cycles - 1);
  if ((mode & 3) == 0 && driver_paths::ProgramDma(channel, mode, static_cast<std::uint16_t>(address), count,
                               static_cast<std::uint8_t>(phys >> 16)))
    return;
  outp(c.MaskPort, c.OffMask);
  outp(c.ClearFFPort, 0);
  outp(c.ModePort, static_cast<std::uint8_t>(mode | (channel & 3)));
  outp(c.ClearFFPort, 0);
  outp(c.AddrPort, static_cast<std::uint8_t>(address & 0xFF));
  outp(c.AddrPort, static_cast<std::uint8_t>((address >> 8) & 0xFF));
  outp(c.ClearFFPort, 0);
  outp(c.CountPort, static_cast<std::uint8_t>(count & 0xFF));
  outp(c.CountPort, static_cast<std::uint8_t>(count >> 8));
  outp(c.PagePort, static_cast<std::uint8_t>(phys >> 16));
  outp(c.MaskPort, c.OnMask);
}

void MaskDma(int channel) {
  if (UsableChannel(channel)) outp(UltraDmaChannels[channel].MaskPort, UltraDmaChannels[channel].OffMask);
}

// Cycles for a byte count; 0 when the count cannot be moved on that channel.
std::uint32_t DmaCycles(int channel, std::uint16_t size) {
  if (IsWordChannel(channel)) return (size & 1) ? 0 : size / 2u;
  return size;
}

// Only the interrupt service clears the busy flags: with interrupts off the
// wait could never end, so the caller gets the running transfer back instead.
void WaitWhile(volatile bool* flag) {
  const unsigned state = IntSave();
  IntRestore(state);
  if (state == 0) return;
  while (*flag) IdleWait();
}

}  // namespace

const UltraDmaChannel UltraDmaChannels[8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0x02, 0x03, 0x83, 0x0A, 0x0B, 0x0C, 0x05, 0x01},
    {0x04, 0x05, 0x81, 0x0A, 0x0B, 0x0C, 0x06, 0x02},
    {0x06, 0x07, 0x82, 0x0A, 0x0B, 0x0C, 0x07, 0x03},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0xC4, 0xC6, 0x8B, 0xD4, 0xD6, 0xD8, 0x05, 0x01},
    {0xC8, 0xCA, 0x89, 0xD4, 0xD6, 0xD8, 0x06, 0x02},
    {0xCC, 0xCE, 0x8A, 0xD4, 0xD6, 0xD8, 0x07, 0x03},
};

// ---- probe, open, close ---------------------------------------------------------

int UltraProbe(int port) {
  // The card's jumpers select 0x210 to 0x260 only; elsewhere its ports overlap
  // another base's, and a test pattern could read back through the overlap.
  if (port < 0x210 || port > 0x260 || (port & 0x0F) != 0) return 5;
  const std::uint16_t base = static_cast<std::uint16_t>(port);
  const unsigned flags = IntSave();
  ResetCard(base);
  // Two patterns, neither of them what an empty bus reads.
  Poke(base, 0, 0xAA);
  Poke(base, 1, 0x55);
  const bool found = Peek(base, 0) == 0xAA && Peek(base, 1) == 0x55;
  Write8(base, kReset, 0x00);
  IntRestore(flags);
  return found ? 1 : 5;
}

int UltraOpen(CardConfig* config, int voices) {
  if (g_open) UltraClose();
  if (!config) return 5;
  const int play = config->PlayDmaChannel, record = config->RecordDmaChannel;
  const int gf1Irq = config->Gf1Irq, midiIrq = config->MidiIrq;
  // A configuration the card cannot latch cannot be used: treat it as no card.
  if (!UsableChannel(play) || !UsableChannel(record) || DmaLatchCode(play) == 0 ||
      DmaLatchCode(record) == 0 || IrqLatchCode(gf1Irq) == 0) {
    return 5;
  }
  if (UltraProbe(config->BasePort) != 1) return 5;

  const unsigned flags = IntSave();
  g_config = *config;
  g_base = static_cast<std::uint16_t>(config->BasePort);
  g_voices = voices < 14 ? 14 : (voices > 32 ? 32 : voices);
  g_dramBusy = false;
  g_recordBusy = false;
  g_timerIrqEnables = 0;
  g_timerRunBits = 0;
  g_vectorCount = 0;
  g_lineCount = 0;
  g_slaveEoi = false;

  ResetCard(g_base);
  Write8(g_base, kActiveVoices, static_cast<std::uint8_t>(0xC0 | (g_voices - 1)));
  StopAllVoices();

  // Quiet timers and DMA, and clear whatever the card had pending.
  Write8(g_base, kDramDmaControl, 0x00);
  Write8(g_base, kSamplingControl, 0x00);
  Write8(g_base, kTimerControl, 0x00);
  outp(Port(kTimerControlPort), 0x04);
  outp(Port(kTimerDataPort), 0x80);
  outp(Port(kTimerDataPort), 0x00);
  Read8(g_base, kDramDmaControl);
  Read8(g_base, kSamplingControl);
  inp(Port(kIrqStatusPort));

  // Latches: channel 1 / GF1 in bits 0-2, channel 2 / MIDI in bits 3-5,
  // bit 6 when both share one.
  std::uint8_t dmaLatch = static_cast<std::uint8_t>(DmaLatchCode(play));
  if (play == record) {
    dmaLatch |= 0x40;
  } else {
    dmaLatch |= static_cast<std::uint8_t>(DmaLatchCode(record) << 3);
  }
  std::uint8_t irqLatch = static_cast<std::uint8_t>(IrqLatchCode(gf1Irq));
  const bool midiUsable = IrqLatchCode(midiIrq) != 0;
  if (midiIrq == gf1Irq) {
    irqLatch |= 0x40;
  } else if (midiUsable) {
    irqLatch |= static_cast<std::uint8_t>(IrqLatchCode(midiIrq) << 3);
  }
  g_mix = kMixLineInOff | kMixOutputOff;
  outp(Port(kMixPort), g_mix);
  outp(Port(kLatchPort), dmaLatch);
  outp(Port(kMixPort), static_cast<std::uint8_t>(g_mix | kMixSelectIrqLatch));
  outp(Port(kLatchPort), irqLatch);
  outp(Port(kMixPort), g_mix);

  InstallVector(gf1Irq);
  if (midiUsable && midiIrq != gf1Irq) InstallVector(midiIrq);
  g_open = true;
  MaskLines(false);

  Write8(g_base, kReset, 0x07);
  g_mix = kMixLineInOff;  // line in off, mic off, output on
  WriteMix();
  IntRestore(flags);

  g_dram.reset(static_cast<std::uint32_t>(UltraSizeDram()) * 1024u);
  return 1;
}

int UltraClose(void) {
  if (!g_open) return 1;
  const unsigned flags = IntSave();
  g_mix = static_cast<std::uint8_t>((g_mix | kMixLineInOff | kMixOutputOff) & ~kMixMicOn);
  WriteMix();
  Write8(g_base, kReset, 0x00);
  MaskDma(g_config.PlayDmaChannel);
  MaskDma(g_config.RecordDmaChannel);
  MaskLines(true);
  for (int i = g_vectorCount - 1; i >= 0; --i) setvect(g_vectors[i].number, g_vectors[i].old);
  g_vectorCount = 0;
  g_lineCount = 0;
  g_open = false;
  g_dramBusy = false;
  g_recordBusy = false;
  g_timerIrqEnables = 0;
  g_timerRunBits = 0;
  g_dram.clear();
  IntRestore(flags);
  return 1;
}

// ---- mix control ----------------------------------------------------------

namespace {
void SetMix(std::uint8_t set, std::uint8_t clear) {
  g_mix = static_cast<std::uint8_t>((g_mix | set) & ~clear);
  if (g_open) WriteMix();
}
}  // namespace

void UltraEnableLineIn(void) { SetMix(0, kMixLineInOff); }
void UltraDisableLineIn(void) { SetMix(kMixLineInOff, 0); }
void UltraEnableMicIn(void) { SetMix(kMixMicOn, 0); }
void UltraDisableMicIn(void) { SetMix(0, kMixMicOn); }
void UltraEnableOutput(void) { SetMix(0, kMixOutputOff); }
void UltraDisableOutput(void) { SetMix(kMixOutputOff, 0); }

// ---- card memory --------------------------------------------------------------

int UltraSizeDram(void) {
  if (!g_open) return 0;
  const unsigned flags = IntSave();
  std::uint8_t saved[kMaxBanks];
  int banks = 0;
  saved[0] = Peek(g_base, 0);
  Poke(g_base, 0, 0xAA);
  if (Peek(g_base, 0) == 0xAA) {
    banks = 1;
    for (int bank = 1; bank < kMaxBanks; ++bank) {
      const std::uint32_t address = static_cast<std::uint32_t>(bank) * kBankBytes;
      const std::uint8_t pattern = static_cast<std::uint8_t>(0x55 + bank);
      saved[bank] = Peek(g_base, address);
      Poke(g_base, address, pattern);
      // A missing bank either does not keep the byte or aliases onto bank 0.
      const bool kept = Peek(g_base, address) == pattern && Peek(g_base, 0) == 0xAA;
      if (!kept) {
        Poke(g_base, address, saved[bank]);
        break;
      }
      banks = bank + 1;
    }
  }
  for (int bank = banks - 1; bank >= 0; --bank) {
    Poke(g_base, static_cast<std::uint32_t>(bank) * kBankBytes, saved[bank]);
  }
  if (banks == 0) Poke(g_base, 0, saved[0]);
  IntRestore(flags);
  return banks * 256;
}

std::uint32_t UltraMaxAlloc(void) { return g_dram.largest(); }

int UltraMemAlloc(std::uint32_t size, std::uint32_t* location) { return g_dram.allocate(size, location) ? 1 : 7; }

int UltraMemFree(std::uint32_t size, std::uint32_t location) { return g_dram.release(size, location) ? 1 : 7; }

void UltraPokeData(int port, std::uint32_t address, std::uint8_t value) {
  const unsigned flags = IntSave();
  Poke(static_cast<std::uint16_t>(port), address, value);
  IntRestore(flags);
}

std::uint8_t UltraPeekData(int port, std::uint32_t address) {
  const unsigned flags = IntSave();
  const std::uint8_t value = Peek(static_cast<std::uint16_t>(port), address);
  IntRestore(flags);
  return value;
}

// ---- recording and downloads ----------------------------------------------------

void UltraSetRecordFrequency(std::uint32_t frequency) {
  if (!g_open) return;
  // 0 would divide by zero; the slowest rate is the nearest sensible one.
  const std::uint32_t r = frequency == 0 ? 0xFF : (kMasterRate / frequency - 2u) & 0xFF;
  const unsigned flags = IntSave();
  Write8(g_base, kSamplingRate, static_cast<std::uint8_t>(r));
  IntRestore(flags);
}

int UltraRecordData(std::uint8_t* buffer, std::uint8_t control, std::uint16_t size, int wait, int repeat) {
  (void)repeat;  // no auto-initialisation: the program retargets the channel itself
  if (!g_open) return 5;
  if (g_recordBusy) return 6;
  const int channel = g_config.RecordDmaChannel;
  const std::uint32_t cycles = DmaCycles(channel, size);
  if (!buffer || cycles == 0) return 0;
  const bool word = IsWordChannel(channel);
  const unsigned flags = IntSave();
  ProgramDma(channel, 0x44, FarPhys(buffer), static_cast<std::uint16_t>(cycles));
  g_recordBusy = true;
  Write8(g_base, kSamplingControl, static_cast<std::uint8_t>((control & 0x82) | 0x21 | (word ? 0x04 : 0)));
  IntRestore(flags);
  if (wait) WaitWhile(&g_recordBusy);
  return 1;
}

int UltraDownload(std::uint8_t* buffer, std::uint8_t control, std::uint32_t address, std::uint16_t size, int wait) {
  if (!g_open) return 5;
  if (g_dramBusy) return 6;
  const int channel = g_config.PlayDmaChannel;
  const bool word = IsWordChannel(channel);
  const std::uint32_t cycles = DmaCycles(channel, size);
  // The start-address register only holds whole granules.
  const std::uint32_t granule = word ? 32u : 16u;
  if (!buffer || cycles == 0 || (address & (granule - 1)) != 0) return 0;
  const unsigned flags = IntSave();
  ProgramDma(channel, 0x48, FarPhys(buffer), static_cast<std::uint16_t>(cycles));
  const std::uint32_t start = word ? convert_to_16bit(address) : address;
  Write16(g_base, kDmaStartAddress, static_cast<std::uint16_t>(start >> 4));
  g_dramBusy = true;
  Write8(g_base, kDramDmaControl, static_cast<std::uint8_t>((control & 0x80) | 0x01 | 0x20 | (word ? 0x04 : 0)));
  IntRestore(flags);
  if (wait) WaitWhile(&g_dramBusy);
  return 1;
}

int UltraDramDmaBusy(void) { return g_dramBusy ? 1 : 0; }

// ---- timers ---------------------------------------------------------------------

namespace {
std::uint8_t TimerIrqBit(int timer) { return timer == 1 ? kStatusTimer1 : kStatusTimer2; }
std::uint8_t TimerRunBit(int timer) { return timer == 1 ? 0x01 : 0x02; }
bool ValidTimer(int timer) { return timer == 1 || timer == 2; }

void WriteTimerRunBits() {
  outp(Port(kTimerControlPort), 0x04);
  outp(Port(kTimerDataPort), g_timerRunBits);
}
}  // namespace

void UltraStartTimer(int timer, int ticks) {
  if (!g_open || !ValidTimer(timer)) return;
  const std::uint8_t preload = static_cast<std::uint8_t>((256 - (ticks & 0xFF)) & 0xFF);
  const unsigned flags = IntSave();
  Write8(g_base, timer == 1 ? kTimer1Preload : kTimer2Preload, preload);
  g_timerIrqEnables |= TimerIrqBit(timer);
  Write8(g_base, kTimerControl, g_timerIrqEnables);
  if (g_timerRunBits & TimerRunBit(timer)) {
    // A running timer restarts from the new preload, not from where it was.
    g_timerRunBits &= static_cast<std::uint8_t>(~TimerRunBit(timer));
    WriteTimerRunBits();
  }
  g_timerRunBits |= TimerRunBit(timer);
  WriteTimerRunBits();
  IntRestore(flags);
}

void UltraStopTimer(int timer) {
  if (!g_open || !ValidTimer(timer)) return;
  const unsigned flags = IntSave();
  g_timerRunBits &= static_cast<std::uint8_t>(~TimerRunBit(timer));
  WriteTimerRunBits();
  g_timerIrqEnables &= static_cast<std::uint8_t>(~TimerIrqBit(timer));
  Write8(g_base, kTimerControl, g_timerIrqEnables);
  IntRestore(flags);
}

int UltraTimerStopped(int timer) {
  // With no card or no such timer nothing runs; never let a caller spin forever.
  if (!g_open || !ValidTimer(timer)) return 1;
  const unsigned flags = IntSave();
  const std::uint8_t status = inp(Port(kTimerControlPort));
  IntRestore(flags);
  return (status & (timer == 1 ? 0x40 : 0x20)) ? 1 : 0;
}

// ---- handlers -----------------------------------------------------------------

namespace {
UltraHandler Swap(UltraHandler* slot, UltraHandler handler) {
  const unsigned flags = IntSave();
  UltraHandler old = *slot;
  *slot = handler;
  IntRestore(flags);
  return old;
}
}  // namespace

UltraHandler UltraRecordHandler(UltraHandler handler) { return Swap(&g_recordHandler, handler); }
UltraHandler UltraDramTcHandler(UltraHandler handler) { return Swap(&g_dramHandler, handler); }
UltraHandler UltraTimer1Handler(UltraHandler handler) { return Swap(&g_timer1Handler, handler); }
UltraHandler UltraTimer2Handler(UltraHandler handler) { return Swap(&g_timer2Handler, handler); }

// ---- voices ---------------------------------------------------------------------

std::uint8_t UltraPrimeVoice(int voice, std::uint32_t begin, std::uint32_t start, std::uint32_t end,
                             std::uint8_t mode) {
  if (start > end) {
    const std::uint32_t t = start;
    start = end;
    end = t;
    mode |= 0x40;
  }
  if (!g_open) return mode;
  if (mode & 0x04) {
    begin = convert_to_16bit(begin);
    start = convert_to_16bit(start);
    end = convert_to_16bit(end);
  }
  const unsigned flags = IntSave();
  SelectVoice(voice);
  WriteAddress(kLoopStartHigh, kLoopStartLow, start);
  WriteAddress(kLoopEndHigh, kLoopEndLow, end);
  WriteAddress(kPositionHigh, kPositionLow, begin);
  IntRestore(flags);
  return mode;
}

void UltraGoVoice(int voice, std::uint8_t mode) {
  if (!g_open) return;
  const std::uint8_t control = static_cast<std::uint8_t>(mode & 0xFC);
  const unsigned flags = IntSave();
  SelectVoice(voice);
  Write8(g_base, kVoiceControl, control);
  Delay(g_base);
  Write8(g_base, kVoiceControl, control);
  IntRestore(flags);
}

void UltraStartVoice(int voice, std::uint32_t begin, std::uint32_t start, std::uint32_t end, std::uint8_t mode) {
  UltraGoVoice(voice, UltraPrimeVoice(voice, begin, start, end, mode));
}

void UltraStopVoice(int voice) {
  if (!g_open) return;
  const unsigned flags = IntSave();
  SelectVoice(voice);
  std::uint8_t control = Read8(g_base, kVoiceControl | kRead);
  control = static_cast<std::uint8_t>((control & ~0x20) | 0x03);
  Write8(g_base, kVoiceControl, control);
  Delay(g_base);
  Write8(g_base, kVoiceControl, control);
  IntRestore(flags);
}

void UltraSetVolume(int voice, unsigned level) {
  if (!g_open) return;
  const unsigned flags = IntSave();
  SelectVoice(voice);
  Write16(g_base, kVolume, static_cast<std::uint16_t>((level & 0x0FFF) << 4));
  IntRestore(flags);
}

void UltraSetBalance(int voice, int pan) {
  if (!g_open) return;
  const unsigned flags = IntSave();
  SelectVoice(voice);
  Write8(g_base, kPan, static_cast<std::uint8_t>(pan & 0x0F));
  IntRestore(flags);
}

void UltraSetFrequency(int voice, std::uint32_t rate) {
  if (!g_open) return;
  const std::uint64_t outputRate = kMasterRate / static_cast<std::uint32_t>(g_voices);
  std::uint64_t fc = 2 * ((static_cast<std::uint64_t>(rate) * 512 + outputRate / 2) / outputRate);
  if (fc > 0xFFFE) fc = 0xFFFE;
  const unsigned flags = IntSave();
  SelectVoice(voice);
  Write16(g_base, kFrequency, static_cast<std::uint16_t>(fc));
  IntRestore(flags);
}

void gf1_delay(void) {
  if (g_open) Delay(g_base);
}

std::uint32_t convert_to_16bit(std::uint32_t address) {
  return (address & 0xC0000u) | ((address >> 1) & 0x1FFFFu);
}
