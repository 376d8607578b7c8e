#pragma once
// The voice table and the operations that carry a voice's settings to the card.
#include <cstdint>

extern std::int32_t VoiceDelay[14];
extern std::int16_t Volume[14][2];
extern std::int16_t VolumeIndex[14];
extern std::int16_t Balance[14];
extern std::int32_t VoiceTrack[14];
extern std::uint32_t VoiceFreq[14];
extern std::uint8_t VoiceMode[14];
extern std::int16_t VoiceOn[14];
extern std::int16_t VoicesUsed;
// What the card has not yet been told of a voice that is not in use: a voice
// out of use is never heard, so mute all keeps its card writes back, and
// activation makes them (fxActivateVoice). VoiceCardHeld: 1 a level is held
// (VoiceHeldLevel), 2 as well a track switch, which would have set it running.
extern std::int16_t VoiceCardHeld[14];
extern std::uint16_t VoiceHeldLevel[14];

void fxInitVoiceAttribs(int voice, std::uint32_t frequency);
void fxRealizeVoiceAttribs(int voice);
void fxShowVoiceAttribs(int voice);
// A voice coming into use: the card writes held back while it was out of use
// are made, so the card stands as they would have left it.
void fxActivateVoice(int voice);
// The voice table as at program start: no voice in use, nothing held back.
void fxResetVoiceTable(void);

void fxSetVoiceDelay(int voice, std::int32_t delay);
void fxAdjustVoiceDelay(int voice, std::int32_t delta);
void fxBindVoiceDelays(int a, int b);
void UpdateVoice(int voice);
// True when UpdateVoice would start nothing for any voice in use (in stereo,
// for any pair): the foreground loop skips its pass over the voices then.
bool fxVoicesStarted(void);

void fxSetVoiceVolume(int voice, std::int16_t volume);
void fxAdjustVoiceVolume(int voice, std::int16_t delta);
// One voice: switches its preset in force and lists it. In stereo the keyboard
// calls it for each voice of the pair (a negative number only once).
void fxToggleMute(int voice);
void fxMuteAll(void);
// The preset in force changes sign (the voice changes track) and is listed.
void fxFlipPolarity(int voice);
// One step of the pair 'voice', voice + 1 (voice even) through its four
// polarity combinations; in mono it flips the voice.
void fxPolarityStep(int voice, int forward);

// True for a voice in use (0 to VoicesUsed - 1). Only those reach the card's
// output: a voice that is not in use keeps the silent card state that
// fxRealizeVoiceAttribs left it in until it is activated.
inline bool fxVoiceActive(int voice) { return voice >= 0 && voice < VoicesUsed && voice < 14; }

// Which preset is in force. A stored selector other than 0 or 1 (a hand-made
// configuration file) must never index past the two presets.
inline int fxPresetInForce(int voice) { return VolumeIndex[voice] & 1; }
// The card level of a preset: its magnitude, kept to the card's 12 bits.
inline unsigned fxCardLevel(std::int16_t volume) {
  const int m = volume < 0 ? -static_cast<int>(volume) : volume;
  return m > 4095 ? 4095u : static_cast<unsigned>(m);
}
