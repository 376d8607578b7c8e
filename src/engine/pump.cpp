// The download pump: a chain of interrupt activations that carries the tracks'
// pending bytes into their rings in card memory.
#include "engine/engine.h"
#include "frame/config.h"
#include "platform/pc.h"
#include "platform/ultra.h"

namespace {

void ShowDownloadSize(std::uint16_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::uint16_t segments[2] = {0xB800, 0xB000};
  for (std::uint16_t segment : segments) {
    for (int k = 3; k >= 0; --k) {
      const auto offset = static_cast<std::uint16_t>(0x96 + 2 * (3 - k));
      pokeb(segment, offset, static_cast<std::uint8_t>(kHex[(size >> (4 * k)) & 15]));
      pokeb(segment, static_cast<std::uint16_t>(offset + 1), 7);
    }
  }
}

}  // namespace

void HandleTimer(void) {
  ++TimerCount;
  UltraStopTimer(TimerNum);
  HandleDram();
}

void HandleDram(void) {
  ++DramCount;
  if (TrackToDownload == MaxTracks) {
    DealWithNewData();
    TrackToDownload = 0;
  }
  if (RecordFlag != 2) return;
  if (DownloadBuffer()) return;
  ExtraSamples = static_cast<std::int16_t>(MinDownloadSize - DownloadSize);
  if (ExtraSamples <= 0) return;
  AdditionalCycles = static_cast<std::int16_t>(((StereoMode ? 2 : 1) * ExtraSamples + 1) / SamplesPerCycle);
  const auto product = static_cast<std::uint16_t>(AdditionalCycles * AdcDmaCycleTime);
  const auto rounded = static_cast<std::uint16_t>(product + TimerTick - 1);
  TimerDur = static_cast<std::uint16_t>(rounded / TimerTick);
  UltraStartTimer(TimerNum, TimerDur & 0xFF);
}

std::uint16_t DownloadBuffer(void) {
  MaxDownloadSize = 0;
  for (; TrackToDownload < MaxTracks; ++TrackToDownload) {
    DownloadSize = static_cast<std::uint16_t>(Track[TrackToDownload].DlCount & DownloadSizeMask);
    if (DownloadSize >= MinDownloadSize) break;
    if (DownloadSize > MaxDownloadSize) MaxDownloadSize = DownloadSize;
  }
  if (TrackToDownload == MaxTracks) {
    DownloadSize = MaxDownloadSize;
    return 0;
  }

  TrackRecord& t = Track[TrackToDownload];
  bool toRingEnd = true;
  bool advance = true;
  if (DownloadSize < t.RingLeft) {
    toRingEnd = false;
  } else if (DownloadSize > t.RingLeft) {
    DownloadSize = static_cast<std::uint16_t>(t.RingLeft);
    advance = false;
  }
  if (UltraDownload(t.DlNext, 0x80, t.RingWrite, DownloadSize, 0) != 1) etError = 2000;
  if (toRingEnd) {
    UltraPokeData(config.BasePort, t.RingStart - 1, static_cast<std::uint8_t>(t.DlNext[DownloadSize - 1] ^ 0x80));
    t.DlNext += DownloadSize;
    t.DlCount = static_cast<std::uint16_t>(t.DlCount - DownloadSize);
    t.RingLeft = t.RingSize;
    t.RingWrite = t.RingStart;
  } else {
    t.DlNext += DownloadSize;
    t.DlCount = static_cast<std::uint16_t>(t.DlCount - DownloadSize);
    t.RingLeft -= DownloadSize;
    t.RingWrite += DownloadSize;
  }
  if (advance) ++TrackToDownload;

  ShowDownloadSize(DownloadSize);
  return 1;
}
