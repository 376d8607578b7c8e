#include "control/keys.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control/ethelp.h"
#include "engine/engine.h"
#include "files/disk.h"
#include "files/lut.h"
#include "files/textfile.h"
#include "files/vconfig.h"
#include "frame/delay.h"
#include "platform/console.h"
#include "platform/ultra.h"
#include "voices/voices.h"

namespace {

const int KeyEsc = 0x1B;

const int ScanUp = 0x48;
const int ScanDown = 0x50;
const int ScanCtrlUp = 0x8D;
const int ScanCtrlDown = 0x91;
const int ScanRight = 0x4D;
const int ScanLeft = 0x4B;
const int ScanCtrlRight = 0x74;
const int ScanCtrlLeft = 0x73;
const int ScanPageUp = 0x49;
const int ScanPageDown = 0x51;
const int ScanInsert = 0x52;
const int ScanDelete = 0x53;
const int ScanAltM = 0x32;

const int NumVoices = 14;

char NameLine[200];

int VoiceStep(void) { return StereoMode ? 2 : 1; }

// The partner of the current voice in stereo mode. With no current voice there
// is no partner either, so the operations report that themselves.
int PartnerVoice(void) { return CurVoice < 0 ? CurVoice : CurVoice + 1; }

void ShowCurrentVoices(void) {
  fxShowVoiceAttribs(CurVoice);
  if (StereoMode) fxShowVoiceAttribs(CurVoice + 1);
}

void NoActiveVoices(void) { printf("No active voices.\n"); }

void AdjustVolume(std::int16_t delta) {
  fxAdjustVoiceVolume(CurVoice, delta);
  if (StereoMode) fxAdjustVoiceVolume(PartnerVoice(), delta);
}

void AdjustDelay(std::int32_t delta) {
  fxAdjustVoiceDelay(CurVoice, delta);
  if (StereoMode) fxAdjustVoiceDelay(PartnerVoice(), delta);
}

void SetLastDigit(int digit) {
  if (CurVoice < 0) {
    NoActiveVoices();
    if (StereoMode) NoActiveVoices();
    return;
  }
  const std::int32_t delta = digit - VoiceDelay[CurVoice] % 10;
  fxAdjustVoiceDelay(CurVoice, delta);
  if (StereoMode) fxAdjustVoiceDelay(CurVoice + 1, delta);
}

void NextVoice(void) {
  if (VoicesUsed <= 0) {
    NoActiveVoices();
    return;
  }
  if (CurVoice < 0)
    CurVoice = 0;
  else
    CurVoice = static_cast<std::int16_t>((CurVoice + VoiceStep()) % VoicesUsed);
  ShowCurrentVoices();
}

void PreviousVoice(void) {
  if (VoicesUsed <= 0) {
    NoActiveVoices();
    return;
  }
  if (CurVoice < 0)
    CurVoice = static_cast<std::int16_t>(VoicesUsed - VoiceStep());
  else
    CurVoice = static_cast<std::int16_t>((CurVoice + VoicesUsed - VoiceStep()) % VoicesUsed);
  ShowCurrentVoices();
}

void AddVoice(void) {
  if (VoicesUsed + VoiceStep() > NumVoices) {
    printf("No more voices available.\n");
    return;
  }
  VoicesUsed = static_cast<std::int16_t>(VoicesUsed + VoiceStep());
  CurVoice = static_cast<std::int16_t>(VoicesUsed - VoiceStep());
  // Mute all may have changed a voice while it was out of use, its card voice left alone.
  for (int v = CurVoice; v < VoicesUsed; ++v) fxActivateVoice(v);
  UpdateVoice(CurVoice);
  printf("Now using %d voices (0 - %d).\n", VoicesUsed, VoicesUsed - 1);
  ShowCurrentVoices();
}

void RemoveVoice(void) {
  if (VoicesUsed < VoiceStep()) {
    NoActiveVoices();
    return;
  }
  if (CurVoice == VoicesUsed - VoiceStep()) CurVoice = static_cast<std::int16_t>(CurVoice - VoiceStep());
  if (CurVoice < 0) CurVoice = -1;
  VoicesUsed = static_cast<std::int16_t>(VoicesUsed - VoiceStep());
  fxInitVoiceAttribs(VoicesUsed, Frequency);
  fxRealizeVoiceAttribs(VoicesUsed);
  if (StereoMode) {
    fxInitVoiceAttribs(VoicesUsed + 1, Frequency);
    fxRealizeVoiceAttribs(VoicesUsed + 1);
  }
  printf("Now using %d voices", VoicesUsed);
  if (CurVoice >= 0) {
    printf("  (0 - %d).\n", VoicesUsed - 1);
    ShowCurrentVoices();
  } else {
    printf(".\n");
  }
}

void ListVoices(void) {
  printf("\nActive voices:\n");
  for (int v = 0; v < VoicesUsed; ++v) fxShowVoiceAttribs(v);
  if (CurVoice >= 0) {
    printf("\nCurrent voice:\n");
    ShowCurrentVoices();
  } else {
    NoActiveVoices();
  }
}

// Moves a pan one step, stopping at the bound it moves towards; a pan stored
// out of range by a configuration file is otherwise kept as it is.
void SetPan(int voice, int step) {
  int pan = Balance[voice] + step;
  if (step < 0 && pan < 0) pan = 0;
  if (step > 0 && pan > 15) pan = 15;
  Balance[voice] = static_cast<std::int16_t>(pan);
  UltraSetBalance(voice, Balance[voice]);
  fxShowVoiceAttribs(voice);
}

// step is -1 for left, +1 for right; the partner of a stereo pair moves the other way.
void MovePan(int step) {
  if (CurVoice < 0) {
    NoActiveVoices();
    return;
  }
  SetPan(CurVoice, step);
  if (StereoMode) SetPan(CurVoice + 1, -step);
}

void BindDelays(void) {
  const int m = StereoMode ? 3 : 1;
  if (CurVoice < 0 || (CurVoice | m) >= VoicesUsed) {
    printf("Not enough active voices to bind delays.\n");
    return;
  }
  const int c = CurVoice;
  if (!StereoMode) {
    fxBindVoiceDelays(c, c ^ 1);
    fxShowVoiceAttribs(c ^ 1);
    fxShowVoiceAttribs(c);
  } else {
    fxBindVoiceDelays(c, c ^ 2);
    fxBindVoiceDelays(c + 1, (c + 1) ^ 2);
    fxShowVoiceAttribs(c ^ 2);
    fxShowVoiceAttribs((c + 1) ^ 2);
    fxShowVoiceAttribs(c);
    fxShowVoiceAttribs(c + 1);
  }
}

// Prompts for a file name. Returns 0 when the line is empty; otherwise its
// first word, if it has one, replaces ConfigFileName.
int AskConfigFileName(const char* prompt) {
  printf("%s", prompt);
  fflush(stdout);
  if (!GetLine(NameLine, sizeof NameLine)) {
    if (LineInterrupted()) return 0;  // a quit from outside: no name was refused
    NameLine[0] = '\0';
  }
  if (NameLine[0] == '\0') {
    printf("No file name specified.\n");
    return 0;
  }
  const char* start = NameLine + std::strspn(NameLine, " \t");
  const std::size_t len = std::strcspn(start, " \t");
  if (len > 0) {
    std::memmove(ConfigFileName, start, len);
    ConfigFileName[len] = '\0';
  }
  return 1;
}

void ReadConfigFile(void) {
  if (!AskConfigFileName("Enter the name of the configuration file to read: ")) return;
  std::FILE* file = fxOpenTextFile(ConfigFileName);
  if (!file) {
    printf("Can't open configuration file %s for reading.\n", ConfigFileName);
    return;
  }
  for (int v = 0; v < NumVoices; ++v) fxInitVoiceAttribs(v, Frequency);
  fxReadVoiceAttribs(file);
  std::fclose(file);
  for (int v = 0; v < NumVoices; ++v) fxRealizeVoiceAttribs(v);
  if (VoicesUsed > 0) {
    CurVoice = 0;
    printf("\nActive voices:\n");
    for (int v = 0; v < VoicesUsed; ++v) fxShowVoiceAttribs(v);
    printf("\nCurrent voice:\n");
    ShowCurrentVoices();
  } else {
    CurVoice = -1;
    printf("\nNo active voices.\n");
  }
}

void WriteConfigFile(void) {
  if (!AskConfigFileName("Enter the name of the configuration file to write: ")) return;
  std::FILE* file = fxCreateTextFile(ConfigFileName);
  if (!file) {
    printf("Can't open configuration file %s for writing.\n", ConfigFileName);
    return;
  }
  fxWriteVoiceAttribs(file);
  const bool failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 || failed) {
    printf("Can't write configuration file %s.\n", ConfigFileName);
    return;
  }
  printf("Configuration file %s written.\n", ConfigFileName);
}

// Each voice is toggled from its own state; the listing comes after the whole pair.
void MuteToggle(int voice) {
  const int i = 1 - fxPresetInForce(voice);
  fxSetVoiceVolume(voice, Volume[voice][i]);
  VolumeIndex[voice] = static_cast<std::int16_t>(i);
}

void ToggleMute(void) {
  if (CurVoice < 0) {
    NoActiveVoices();
    return;
  }
  MuteToggle(CurVoice);
  if (StereoMode) MuteToggle(CurVoice + 1);
  ShowCurrentVoices();
}

void PolarityStep(int forward) {
  if (CurVoice < 0) {
    NoActiveVoices();
    return;
  }
  if (StereoMode)
    fxPolarityStep(CurVoice, forward);
  else
    fxFlipPolarity(CurVoice);
}

void DispatchExtendedKey(int scan) {
  switch (scan) {
    case ScanUp: AdjustVolume(10); break;
    case ScanDown: AdjustVolume(-10); break;
    case ScanCtrlUp: AdjustVolume(100); break;
    case ScanCtrlDown: AdjustVolume(-100); break;
    case ScanRight: AdjustDelay(50); break;
    case ScanLeft: AdjustDelay(-50); break;
    case ScanCtrlRight: AdjustDelay(500); break;
    case ScanCtrlLeft: AdjustDelay(-500); break;
    case ScanPageUp: NextVoice(); break;
    case ScanPageDown: PreviousVoice(); break;
    case ScanInsert: AddVoice(); break;
    case ScanDelete: RemoveVoice(); break;
    case ScanAltM: fxMuteAll(); break;
    default: break;
  }
}

}  // namespace

void DispatchKey(int key) {
  key &= 0xFF;
  if (key == 0) {
    DispatchExtendedKey(getch() & 0xFF);
    return;
  }
  switch (key) {
    case KeyEsc:
    case 'q':
    case 'Q': QuitSequence(); break;
    case ' ': ListVoices(); break;
    case '+': AdjustDelay(10); break;
    case '-': AdjustDelay(-10); break;
    case '*': AdjustDelay(100); break;
    case '/': AdjustDelay(-100); break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': SetLastDigit(key - '0'); break;
    case '<': MovePan(-1); break;
    case '>': MovePan(1); break;
    case '?':
    case 'h':
    case 'H': ShowRuntimeHelp(); break;
    case 'b':
    case 'B': BindDelays(); break;
    case 'c': ReadConfigFile(); break;
    case 'C': WriteConfigFile(); break;
    case 'd':
    case 'D': fxToggleDiskWrite(); break;
    case 'l':
    case 'L': fxNextLUTPair(); break;
    case 'm':
    case 'M': ToggleMute(); break;
    case 'p': PolarityStep(1); break;
    case 'P': PolarityStep(0); break;
    default: break;
  }
}

void DispatchKeyDiskOnly(int key) {
  key &= 0xFF;
  switch (key) {
    case 0: getch(); break;  // an extended key is read whole and ignored
    case 'd':
    case 'D': fxToggleDiskWrite(); break;
    case '?':
    case 'h':
    case 'H': ShowRuntimeHelpDiskOnly(); break;
    case KeyEsc:
    case 'q':
    case 'Q': QuitSequence(); break;
    default: break;
  }
}
