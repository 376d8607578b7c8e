#include <cstdio>

#include "engine/engine.h"
#include "platform/ultra.h"
#include "voices/voices.h"

namespace {

bool IsVoice(int voice) { return voice >= 0 && voice < 14; }

std::int32_t PolarityBit() { return StereoMode ? 2 : 1; }

// Puts n (clamped to the card's range) in force, with the listing, unless it
// changes nothing.
void PutInForce(int voice, int n) {
  if (n < -4095) n = -4095;
  if (n > 4095) n = 4095;
  std::int16_t& preset = Volume[voice][fxPresetInForce(voice)];
  if (n == preset) return;
  fxSetVoiceVolume(voice, static_cast<std::int16_t>(n));
  preset = static_cast<std::int16_t>(n);
  fxShowVoiceAttribs(voice);
}

}  // namespace

void fxSetVoiceVolume(int voice, std::int16_t volume) {
  if (!IsVoice(voice)) return;
  // A voice not in use is never heard: its track follows the volume as for
  // any voice, but what the card would be told waits for its activation (a
  // track switch would start it).
  const bool onCard = fxVoiceActive(voice);
  const std::int32_t pb = PolarityBit();
  const bool negativeTrack = (VoiceTrack[voice] & pb) != 0;
  if ((volume < 0 && !negativeTrack) || (volume > 0 && negativeTrack)) {
    const std::int32_t t = VoiceTrack[voice] ^ pb;
    if (t >= 0 && t < 5) {
      VoiceTrack[voice] = t;
      if (onCard) {
        UltraStopVoice(voice);
        const TrackRecord& tr = Track[t];
        UltraStartVoice(voice, tr.RingStart, tr.RingStart - 1, tr.RingStart + tr.RingSize - 1, 8);
        fxSetVoiceDelay(voice, VoiceDelay[voice]);
      } else {
        VoiceCardHeld[voice] |= 2;
      }
    }
  }
  if (onCard) {
    UltraSetVolume(voice, fxCardLevel(volume));
  } else {
    VoiceCardHeld[voice] |= 1;
    VoiceHeldLevel[voice] = static_cast<std::uint16_t>(fxCardLevel(volume));
  }
}

void fxAdjustVoiceVolume(int voice, std::int16_t delta) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!IsVoice(voice)) return;
  PutInForce(voice, Volume[voice][fxPresetInForce(voice)] + delta);
}

void fxToggleMute(int voice) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!IsVoice(voice)) return;
  const int i = 1 - fxPresetInForce(voice);
  fxSetVoiceVolume(voice, Volume[voice][i]);
  VolumeIndex[voice] = static_cast<std::int16_t>(i);
  fxShowVoiceAttribs(voice);
}

// Every voice's selector goes to its mute preset and its track follows; the
// card hears of it only for the voices in use (fxSetVoiceVolume holds the
// rest back until they are activated).
void fxMuteAll(void) {
  for (int voice = 0; voice < 14; ++voice) {
    fxSetVoiceVolume(voice, Volume[voice][0]);
    VolumeIndex[voice] = 0;
  }
  std::printf("Muted all voices.\n");
}

void fxFlipPolarity(int voice) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!IsVoice(voice)) return;
  // Negated in int: a stored preset beyond 16383 would overflow -2 x preset in 16 bits.
  PutInForce(voice, -static_cast<int>(Volume[voice][fxPresetInForce(voice)]));
}

void fxPolarityStep(int voice, int forward) {
  if (voice < 0) {
    std::printf("No active voices.\n");
    return;
  }
  if (!StereoMode) {
    fxFlipPolarity(voice);
    return;
  }
  if (!IsVoice(voice + 1)) return;
  const std::int32_t even = VoiceTrack[voice];
  const std::int32_t odd = VoiceTrack[voice + 1];
  // Forward: (+,+) -> (+,-) -> (-,-) -> (-,+) -> (+,+); backward the reverse.
  const bool forwardFlipsOdd = (even == 0 && odd == 1) || (even == 2 && odd == 3);
  fxFlipPolarity(forwardFlipsOdd == (forward != 0) ? voice + 1 : voice);
}
