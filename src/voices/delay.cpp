#include <cstdio>

#include "engine/engine.h"
#include "platform/pc.h"
#include "platform/ultra.h"
#include "voices/fxultra.h"
#include "voices/voices.h"

namespace {

bool IsVoice(int voice) { return voice >= 0 && voice < 14; }

// A track number that can index Track[]; anything else has no ring.
bool IsTrack(std::int32_t t) { return t >= 0 && t < 5; }

// One consistent view of where a track's newest input is. The handlers move
// RingWrite and DlCount, and a record-half switch restarts the count, so all
// three are read in one interrupt-free stretch.
struct Snapshot {
  std::uint32_t ringWrite;
  std::uint16_t dlCount;
  std::uint16_t count;
};

Snapshot TakeSnapshot(std::int32_t t) {
  Snapshot s;
  const unsigned state = IntSave();
  s.ringWrite = Track[t].RingWrite;
  s.dlCount = Track[t].DlCount;
  outp(AdcMaskPort, AdcOffMask);  // the count stands still while masked
  outp(AdcClearFF, 0);
  const std::uint8_t lo = inp(AdcDmaCount);
  const std::uint8_t hi = inp(AdcDmaCount);
  outp(AdcMaskPort, AdcOnMask);
  IntRestore(state);
  s.count = static_cast<std::uint16_t>(lo | (hi << 8));
  return s;
}

// Ring offset delay samples behind the newest input of track t.
std::uint32_t PlayingOffset(std::int32_t t, const Snapshot& s, std::int32_t delay) {
  const TrackRecord& tr = Track[t];
  if (tr.RingSize == 0) return 0;  // no ring planned: nothing to wrap into
  std::uint16_t inFlight = static_cast<std::uint16_t>(static_cast<std::uint16_t>(RecBuffCycles - s.count) * SamplesPerCycle);
  if (StereoMode) inFlight >>= 1;  // the record half interleaves two channels
  const std::uint32_t p = (tr.RingSize - static_cast<std::uint32_t>(delay)) + (s.ringWrite - tr.RingStart) + s.dlCount + inFlight;
  return p % tr.RingSize;
}

void Prime(int voice, std::int32_t t) {
  const TrackRecord& tr = Track[t];
  VoiceMode[voice] = UltraPrimeVoice(voice, tr.RingStart, tr.RingStart - 1, tr.RingStart + tr.RingSize - 1, 8);
}

void StartIfFilled(int voice, std::uint32_t written) {
  if (VoiceOn[voice] != 0 || static_cast<std::uint32_t>(VoiceDelay[voice]) > written) return;
  UltraGoVoice(voice, VoiceMode[voice]);  // still at volume 0: silent until positioned
  fxSetVoiceDelay(voice, VoiceDelay[voice]);
  UltraSetVolume(voice, fxCardLevel(Volume[voice][fxPresetInForce(voice)]));
  VoiceOn[voice] = 1;
}

}  // namespace

void fxSetVoiceDelay(int voice, std::int32_t delay) {
  if (!IsVoice(voice)) return;
  const std::int32_t t = VoiceTrack[voice];
  if (!IsTrack(t)) return;
  const Snapshot s = TakeSnapshot(t);
  fxUltraSetVoice(voice, Track[t].RingStart + PlayingOffset(t, s, delay));
}

void fxAdjustVoiceDelay(int voice, std::int32_t delta) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!IsVoice(voice) || !IsTrack(VoiceTrack[voice])) return;
  // Wide enough that a stored delay near the 32-bit ends cannot overflow.
  std::int64_t wide = static_cast<std::int64_t>(VoiceDelay[voice]) + delta;
  if (wide < AbsMinDelay) wide = AbsMinDelay;
  const std::uint32_t limit = Track[VoiceTrack[voice]].RingSize - static_cast<std::uint32_t>(AbsMinDelay);
  if (static_cast<std::uint64_t>(wide) > limit) wide = limit;
  const std::int32_t n = static_cast<std::int32_t>(wide);
  if (n == VoiceDelay[voice]) return;
  fxSetVoiceDelay(voice, n);
  VoiceDelay[voice] = n;
  fxShowVoiceAttribs(voice);
}

void fxBindVoiceDelays(int a, int b) {
  if (!IsVoice(a) || !IsVoice(b)) return;
  // Binding starts both card voices: only voices in use may be started.
  if (!fxVoiceActive(a) || !fxVoiceActive(b)) return;
  const std::int32_t ta = VoiceTrack[a];
  const std::int32_t tb = VoiceTrack[b];
  if (!IsTrack(ta) || !IsTrack(tb)) return;
  const Snapshot s = TakeSnapshot(ta);
  const std::uint32_t p = PlayingOffset(ta, s, VoiceDelay[a]);
  UltraStopVoice(a);
  UltraStopVoice(b);
  Prime(a, ta);
  Prime(b, tb);
  // Every track is filled and downloaded in step, so one offset fits both rings.
  fxUltraSetVoice(a, Track[ta].RingStart + p);
  fxUltraSetVoice(b, Track[tb].RingStart + p);
  fxUltraGoVoices(a, VoiceMode[a], b, VoiceMode[b]);
  VoiceDelay[b] = VoiceDelay[a];
}

bool fxVoicesStarted(void) {
  const int n = VoicesUsed < 14 ? VoicesUsed : 14;
  for (int v = 0; v < n; ++v)
    if (!VoiceOn[v]) return false;
  return true;
}

void UpdateVoice(int voice) {
  if (!fxVoiceActive(voice)) return;
  // A voice (pair) already playing has nothing to start: the loop calls this on
  // every pass, so this test comes first and touches as little as it can.
  const bool partner = StereoMode && fxVoiceActive(voice + 1);
  if (VoiceOn[voice] && (!partner || VoiceOn[voice + 1])) return;
  const std::int32_t t = VoiceTrack[voice];
  if (!IsTrack(t)) return;
  const unsigned state = IntSave();
  const std::uint32_t written = Track[t].RingWrite - Track[t].RingStart;
  IntRestore(state);
  StartIfFilled(voice, written);
  if (partner) StartIfFilled(voice + 1, written);
}
