// The record double buffer: the record start, the switch of halves by direct
// 8237 programming, and the record channel's terminal count.
#include "engine/engine.h"
#include "files/disk.h"
#include "platform/pc.h"
#include "platform/ultra.h"

namespace {

// The toolkit programs the first half with one cycle fewer than the engine's
// count convention assumes, so the first switch counts one cycle the converter
// never delivered. It is left out, so the stream (and in stereo the channel
// phase) stays what was really recorded.
bool FirstHalfOvercounts = false;

std::uint16_t ReadCountMasked() {
  outp(AdcClearFF, 0);
  const std::uint16_t lo = inp(AdcDmaCount);
  const std::uint16_t hi = inp(AdcDmaCount);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

}  // namespace

void fxStartRecording(void) {
  RecordFlag = 2;
  fxResetDiskBuff();
  CurRecBuff = RecBuff;
  CurRecBuffBase = RecBuffBase;
  NextRecBuff = RecBuff1;
  NextRecBuffBase = RecBuffBase1;
  CurRecBuffNum = 0;
  FirstHalfOvercounts = true;
  const int r = UltraRecordData(RecBuff, static_cast<std::uint8_t>(0x80 | StereoMode), RecBuffSize, 0, 0);
  if (r != 1) {
    etError = static_cast<std::int16_t>(r + 4000);
    UltraClose();
    DosExit(1);
  }
}

std::uint16_t ReadRecordCount(void) {
  outp(AdcMaskPort, AdcOffMask);
  const std::uint16_t count = ReadCountMasked();
  outp(AdcMaskPort, AdcOnMask);
  return count;
}

std::uint16_t SwitchRecDma(void) {
  outp(AdcMaskPort, AdcOffMask);
  const std::uint16_t count = ReadCountMasked();
  auto d = static_cast<std::uint16_t>(RecBuffCycles - count);
  if (FirstHalfOvercounts) {
    if (d <= 1) {
      outp(AdcMaskPort, AdcOnMask);
      return 0;
    }
    --d;
  }
  if (d == 0) {
    outp(AdcMaskPort, AdcOnMask);
    return 0;
  }
  outp(AdcClearFF, 0);
  outp(AdcDmaCount, static_cast<std::uint8_t>(RecBuffCycles & 0xFF));
  outp(AdcDmaCount, static_cast<std::uint8_t>(RecBuffCycles >> 8));
  outp(AdcClearFF, 0);
  outp(AdcDmaAddr, static_cast<std::uint8_t>(NextRecBuffBase & 0xFF));
  outp(AdcDmaAddr, static_cast<std::uint8_t>(NextRecBuffBase >> 8));
  outp(AdcMaskPort, AdcOnMask);
  FirstHalfOvercounts = false;

  CyclesCompleted = d;
  if (CurRecBuffNum == 0) {
    CurRecBuffNum = 1;
    CurRecBuff = RecBuff1;
    CurRecBuffBase = RecBuffBase1;
    NextRecBuff = RecBuff;
    NextRecBuffBase = RecBuffBase;
  } else {
    CurRecBuffNum = 0;
    CurRecBuff = RecBuff;
    CurRecBuffBase = RecBuffBase;
    NextRecBuff = RecBuff1;
    NextRecBuffBase = RecBuffBase1;
  }
  return d;
}

void HandleRecord(void) { RecordFlag = 0; }
