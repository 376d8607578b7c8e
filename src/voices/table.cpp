#include <cstdio>

#include "engine/engine.h"
#include "platform/ultra.h"
#include "voices/voices.h"

std::int32_t VoiceDelay[14];
std::int16_t Volume[14][2];
std::int16_t VolumeIndex[14];
std::int16_t Balance[14];
std::int32_t VoiceTrack[14];
std::uint32_t VoiceFreq[14];
std::uint8_t VoiceMode[14];
std::int16_t VoiceOn[14];
std::int16_t VoicesUsed = 0;
std::int16_t VoiceCardHeld[14];
std::uint16_t VoiceHeldLevel[14];

namespace {
bool IsVoice(int voice) { return voice >= 0 && voice < 14; }
}  // namespace

void fxInitVoiceAttribs(int voice, std::uint32_t frequency) {
  if (!IsVoice(voice)) return;
  VoiceFreq[voice] = frequency;
  VoiceOn[voice] = 0;
  VoiceTrack[voice] = StereoMode ? (voice & 1) : 0;
  Volume[voice][0] = 0;
  Volume[voice][1] = 3600;
  VolumeIndex[voice] = 0;
  VoiceDelay[voice] = static_cast<std::int32_t>(frequency >> 2);
  Balance[voice] = (StereoMode && (voice & 1) == 0) ? 0 : 15;
}

void fxRealizeVoiceAttribs(int voice) {
  if (!IsVoice(voice)) return;
  VoiceCardHeld[voice] = 0;  // the card is set up from the table: nothing is owed to it
  UltraSetVolume(voice, 0);
  UltraStopVoice(voice);
  std::int32_t track = StereoMode ? (voice & 1) : 0;
  if (Volume[voice][fxPresetInForce(voice)] < 0) track |= StereoMode ? 2 : 1;
  VoiceTrack[voice] = track;
  const TrackRecord& t = Track[track];
  VoiceMode[voice] = UltraPrimeVoice(voice, t.RingStart, t.RingStart - 1, t.RingStart + t.RingSize - 1, 8);
  UltraSetFrequency(voice, VoiceFreq[voice]);
  UltraSetBalance(voice, Balance[voice]);
}

void fxActivateVoice(int voice) {
  if (!IsVoice(voice) || VoiceCardHeld[voice] == 0) return;
  if (VoiceCardHeld[voice] & 2) {
    // The switch would have started the voice on its new track's ring at its delay.
    const std::int32_t t = VoiceTrack[voice];
    const TrackRecord& tr = Track[t];
    UltraStopVoice(voice);
    UltraStartVoice(voice, tr.RingStart, tr.RingStart - 1, tr.RingStart + tr.RingSize - 1, 8);
    fxSetVoiceDelay(voice, VoiceDelay[voice]);
  }
  UltraSetVolume(voice, VoiceHeldLevel[voice]);
  VoiceCardHeld[voice] = 0;
}

void fxResetVoiceTable(void) {
  VoicesUsed = 0;
  for (std::int16_t& held : VoiceCardHeld) held = 0;
}

void fxShowVoiceAttribs(int voice) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!IsVoice(voice)) return;
  std::printf("Voice %2d: ", voice);
  std::printf("Pan = %2d  ", Balance[voice]);
  std::printf("Volume [%d] = %-+5d  ", VolumeIndex[voice], Volume[voice][fxPresetInForce(voice)]);
  std::printf("Delay = %-6lu  ", static_cast<unsigned long>(static_cast<std::uint32_t>(VoiceDelay[voice])));
  std::fputs(VoiceDelay[voice] < MinSafeDelay ? " *\n" : "\n", stdout);
}
