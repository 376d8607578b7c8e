// Engine state and the timing plan: every size, mask and duration, and the
// buffers in PC memory and card memory.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "platform/pc.h"
#include "platform/ultra.h"
#include "voices/fxultra.h"

TrackRecord Track[5];

volatile std::int16_t RecordFlag = 0;
std::int16_t StereoMode = 0;
std::int16_t ExtraWait = 0;
std::int16_t MaxTracks = 2;
std::uint16_t MinDownloadSize;
std::uint16_t LeftoverSizeMask;
std::uint16_t DownloadSizeMask;
std::uint16_t MinRecCycles;
std::int32_t AbsMinDelay;
std::int32_t MinSafeDelay;
std::uint16_t SamplesPerCycle;
std::uint32_t SampleTime;
std::uint16_t AdcDmaCycleTime;
std::int16_t TimerNum = 1;
std::uint16_t TimerTick = 80;
std::uint16_t TimerDur;
std::uint16_t RecBuffSize;
std::uint16_t RecBuffCycles;
std::uint16_t DlBuffSize;
std::uint32_t GusBuffSize;
FarPtr RecBuff, RecBuff1;
std::uint16_t RecBuffBase, RecBuffBase1;
FarPtr CurRecBuff, NextRecBuff;
std::uint16_t CurRecBuffBase, NextRecBuffBase;
std::int16_t CurRecBuffNum = 0;
std::uint16_t CyclesCompleted;
std::int16_t StartSampleAdj = 0;
std::int16_t TrackToDownload = 0;
std::uint16_t DownloadSize;
std::uint16_t MaxDownloadSize;
std::int16_t ExtraSamples;
std::int16_t AdditionalCycles;
FarPtr DlLUT[2];
std::int16_t etError = 0;
std::uint32_t DramCount = 0, TimerCount = 0;
std::uint16_t AdcMaskPort, AdcClearFF, AdcDmaCount, AdcDmaAddr;
std::uint8_t AdcOffMask, AdcOnMask;

void* RecBuffRaw = nullptr;
void* DlBuffRaw = nullptr;

namespace {

// Room behind the record buffer for the cycle a half may take past its end.
constexpr std::uint16_t kRecordSpare = 2;

bool IsWordChannel(int ch) { return ch > 3; }

[[noreturn]] void AllocationFailed(const char* message) {
  std::fputs(message, stdout);
  UltraClose();
  DosExit(255);
}

// The largest factor whose minimum download still leaves room in a stereo
// track's download slice for a harvest, and keeps the sizes in 16 bits.
int MaxExtraWait(int playChannel) { return IsWordChannel(playChannel) ? 6 : 7; }

}  // namespace

void fxTakeRecordChannelPorts(int recordChannel) {
  const UltraDmaChannel& ch = UltraDmaChannels[recordChannel & 7];
  AdcDmaAddr = ch.AddrPort;
  AdcDmaCount = ch.CountPort;
  AdcMaskPort = ch.MaskPort;
  AdcClearFF = ch.ClearFFPort;
  AdcOffMask = ch.OffMask;
  AdcOnMask = ch.OnMask;
}

FarPtr dmacalloc(std::uint16_t count, std::uint16_t size, void** raw) {
  const auto bytes = static_cast<std::uint16_t>(count * size);
  if (bytes > 32000) return nullptr;
  auto* block = static_cast<FarPtr>(farcalloc(2ul * count, size));
  if (!block) return nullptr;
  *raw = block;
  const std::uint32_t first = FarPhys(block);
  const std::uint32_t last = first + bytes - 1;
  return (first >> 16) == (last >> 16) ? block : block + bytes;
}

void fxPlanEngine(int playChannel, int recordChannel, std::uint32_t* frequency) {
  const int maxWait = MaxExtraWait(playChannel);
  if (ExtraWait < 0 || ExtraWait > maxWait) {
    std::printf("Extra wait factor %u is too large; using %d.\n", static_cast<unsigned>(static_cast<std::uint16_t>(ExtraWait)),
                maxWait);
    ExtraWait = static_cast<std::int16_t>(maxWait);
  }
  if (IsWordChannel(playChannel)) {
    MinRecCycles = static_cast<std::uint16_t>(ExtraWait * 16);
    MinDownloadSize = static_cast<std::uint16_t>(32u << ExtraWait);
    LeftoverSizeMask = 31;
  } else {
    MinRecCycles = static_cast<std::uint16_t>(ExtraWait * 8);
    MinDownloadSize = static_cast<std::uint16_t>(16u << ExtraWait);
    LeftoverSizeMask = 15;
  }
  DownloadSizeMask = static_cast<std::uint16_t>(~LeftoverSizeMask);
  AbsMinDelay = static_cast<std::int16_t>(static_cast<std::uint16_t>(2 * MinDownloadSize));
  MinSafeDelay = AbsMinDelay;

  SamplesPerCycle = 2;
  if (!IsWordChannel(recordChannel)) {
    MinRecCycles = static_cast<std::uint16_t>(MinRecCycles * 2);
    SamplesPerCycle = 1;
  }
  if (StereoMode) {
    MinRecCycles = static_cast<std::uint16_t>(MinRecCycles * 2);
    MaxTracks = 4;
  } else {
    MaxTracks = 2;
  }

  UltraSizeDram();
  const std::uint32_t largest = UltraMaxAlloc();

  const std::uint32_t actual = fxGetActualSampleFrequency(*frequency);
  SampleTime = fxGetActualSampleTime(0, actual);
  UltraSetRecordFrequency(actual);
  if (actual != *frequency) {
    *frequency = actual;
    std::printf("Actual recording frequency = %lu.\n", static_cast<unsigned long>(actual));
  }

  const auto sampleTime16 = static_cast<std::uint16_t>(SampleTime);
  AdcDmaCycleTime = IsWordChannel(recordChannel) ? static_cast<std::uint16_t>(2 * sampleTime16) : sampleTime16;
  if (StereoMode) AdcDmaCycleTime = static_cast<std::uint16_t>(AdcDmaCycleTime >> 1);

  TimerNum = 1;
  TimerTick = 80;
  {
    const auto product = static_cast<std::uint16_t>(AdcDmaCycleTime * MinRecCycles);
    const auto rounded = static_cast<std::uint16_t>(product + TimerTick - 1);
    TimerDur = static_cast<std::uint16_t>(rounded / TimerTick);
  }

  RecBuffSize = 14400;
  RecBuffCycles = IsWordChannel(recordChannel) ? 7200 : 14400;
  DlBuffSize = static_cast<std::uint16_t>(2 * RecBuffSize);

  GusBuffSize = ((largest / static_cast<std::uint32_t>(MaxTracks)) / MinDownloadSize) * MinDownloadSize;

  RecBuff = dmacalloc(static_cast<std::uint16_t>(2 * RecBuffSize + kRecordSpare), 1, &RecBuffRaw);
  if (!RecBuff) AllocationFailed("Error: can't allocate record buffer.\n");
  // Silence, not zero: the first harvest takes one cycle the converter never delivered.
  std::memset(RecBuff, 0x80, 2u * RecBuffSize + kRecordSpare);
  RecBuff1 = RecBuff + RecBuffSize;

  const std::uint32_t phys = FarPhys(RecBuff);
  if (IsWordChannel(recordChannel)) {
    RecBuffBase = static_cast<std::uint16_t>((phys >> 1) & 0xFFFF);
    RecBuffBase1 = static_cast<std::uint16_t>(RecBuffBase + RecBuffSize / 2);
  } else {
    RecBuffBase = static_cast<std::uint16_t>(phys & 0xFFFF);
    RecBuffBase1 = static_cast<std::uint16_t>(RecBuffBase + RecBuffSize);
  }

  Track[0].DlStart = dmacalloc(DlBuffSize, 1, &DlBuffRaw);
  if (!Track[0].DlStart) AllocationFailed("Error: can't allocate DlBuffs.\n");

  std::uint32_t base = 0;
  if (UltraMemAlloc(GusBuffSize * static_cast<std::uint32_t>(MaxTracks), &base) != 1) {
    AllocationFailed("Error: can't allocate GusBuff.\n");
  }

  Track[0].RingStart = base + 32;
  Track[0].DlNext = Track[0].DlStart;
  Track[0].DlCount = 0;
  Track[0].RingSize = GusBuffSize - 32;
  Track[0].RingWrite = Track[0].RingStart;
  Track[0].RingLeft = Track[0].RingSize;
  const auto slice = static_cast<std::uint16_t>(DlBuffSize / static_cast<std::uint16_t>(MaxTracks));
  for (int i = 1; i < MaxTracks; ++i) {
    TrackRecord& t = Track[i];
    t.DlStart = Track[0].DlStart + static_cast<std::uint16_t>(slice * i);
    t.DlNext = t.DlStart;
    t.DlCount = 0;
    t.RingStart = Track[0].RingStart + static_cast<std::uint32_t>(i) * GusBuffSize;
    t.RingSize = Track[0].RingSize;
    t.RingWrite = t.RingStart;
    t.RingLeft = t.RingSize;
  }
}

void fxResetEngineState(void) {
  RecordFlag = 0;
  MaxTracks = 2;
  TimerNum = 1;
  TimerTick = 80;
  CurRecBuffNum = 0;
  StartSampleAdj = 0;
  TrackToDownload = 0;
  etError = 0;
  DramCount = 0;
  TimerCount = 0;
  for (TrackRecord& t : Track) t = TrackRecord{};
  RecBuffRaw = DlBuffRaw = nullptr;
}
