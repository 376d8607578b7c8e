// Track filling: each harvest converts the new record bytes through the LUT
// pair in use into the tracks' download slices.
#include <cstring>

#include "engine/engine.h"
#include "files/disk.h"

namespace {

void RaiseSafeDelay(const TrackRecord& t) {
  const auto twice = static_cast<std::uint16_t>(2 * t.DlCount);
  if (static_cast<std::int32_t>(twice) > MinSafeDelay) MinSafeDelay = twice;
}

}  // namespace

void fxCarryPending(void) {
  for (int t = 0; t < MaxTracks; ++t) {
    TrackRecord& tr = Track[t];
    if (tr.DlCount && tr.DlNext != tr.DlStart) std::memmove(tr.DlStart, tr.DlNext, tr.DlCount);
    tr.DlNext = tr.DlStart;
  }
}

void fxFillTracks(const std::uint8_t* in, std::uint16_t n) {
  // A harvest never writes past a track's slice: what does not fit is dropped.
  const auto slice = static_cast<std::uint16_t>(DlBuffSize / static_cast<std::uint16_t>(MaxTracks));

  if (!StereoMode) {
    for (int t = 0; t < MaxTracks; ++t) {
      TrackRecord& tr = Track[t];
      const std::uint8_t* lut = DlLUT[t];
      const std::uint16_t room = tr.DlCount < slice ? static_cast<std::uint16_t>(slice - tr.DlCount) : 0;
      const std::uint16_t take = n < room ? n : room;
      std::uint8_t* out = tr.DlNext + tr.DlCount;
      for (std::uint16_t j = 0; j < take; ++j) out[j] = lut[in[j]];
      tr.DlCount = static_cast<std::uint16_t>(tr.DlCount + take);
      RaiseSafeDelay(tr);
    }
  } else {
    const int phase = StartSampleAdj;
    for (int p = 0; p < 2; ++p) {
      const std::uint8_t* lut = DlLUT[p];
      TrackRecord* pair[2] = {&Track[2 * p], &Track[2 * p + 1]};
      for (std::uint16_t j = 0; j < n; ++j) {
        TrackRecord& tr = *pair[(phase + j) & 1];
        if (tr.DlCount < slice) tr.DlNext[tr.DlCount++] = lut[in[j]];
      }
      RaiseSafeDelay(*pair[0]);
      RaiseSafeDelay(*pair[1]);
    }
    StartSampleAdj = static_cast<std::int16_t>(phase ^ (n & 1));
  }
}

int DealWithNewData(void) {
  if (RecordFlag != 2) return 0;
  fxCarryPending();
  const std::uint16_t d = SwitchRecDma();
  CyclesCompleted = d;
  if (d == 0) return 0;
  const auto n = static_cast<std::uint16_t>(d * SamplesPerCycle);
  fxFillTracks(NextRecBuff, n);
  fxAppendDiskBuff(NextRecBuff, n);
  return 0;
}
