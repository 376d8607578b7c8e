// Voice configuration files: the voice table as text, and back.
#include "files/vconfig.h"

#include <cstdint>
#include <cstdio>

#include "engine/engine.h"
#include "files/fparse.h"
#include "voices/voices.h"

static const int kVoices = 14;
static const std::int16_t kMaxVolume = 4095;

static std::int16_t ClampVolume(std::int16_t v) {
  if (v > kMaxVolume) return kMaxVolume;
  if (v < -kMaxVolume) return -kMaxVolume;
  return v;
}

static int IsVoice(int voice) { return voice >= 0 && voice < kVoices; }

static void UnexpectedEof(void) { std::printf("Unexpected EOF in configuration file.\n"); }

void fxReadVoiceAttribs(std::FILE* file) {
  char word[8];
  std::int16_t value;
  std::int32_t delay;
  int voice = -1;  // fields before the first V or v, or after a bad number, go nowhere

  VoicesUsed = 0;
  while (GetNextToken(file, word, 7) != -1) {
    switch (word[0]) {
      case 'V':
      case 'v':
        if (GetNextInt(file, &value) == -1) {
          UnexpectedEof();
          return;
        }
        voice = IsVoice(value) ? value : -1;
        if (word[0] == 'V' && voice >= 0 && voice + 1 > VoicesUsed) {
          VoicesUsed = static_cast<std::int16_t>(voice + 1);
          if (StereoMode && (VoicesUsed & 1)) VoicesUsed++;
        }
        break;
      case 'M':
      case 'm':
      case 'N':
      case 'n': {
        if (GetNextInt(file, &value) == -1) {
          UnexpectedEof();
          return;
        }
        if (voice < 0) break;
        int preset = (word[0] == 'N' || word[0] == 'n') ? 1 : 0;
        if (word[0] == 'M' || word[0] == 'N') VolumeIndex[voice] = static_cast<std::int16_t>(preset);
        Volume[voice][preset] = ClampVolume(value);
        break;
      }
      case 'D':
      case 'd':
        if (GetNextLong(file, &delay) == -1) {
          UnexpectedEof();
          return;
        }
        if (voice >= 0) VoiceDelay[voice] = delay;
        break;
      case 'B':
      case 'b':
        if (GetNextInt(file, &value) == -1) {
          UnexpectedEof();
          return;
        }
        if (voice >= 0) Balance[voice] = value;
        break;
      default:
        std::printf("Ignoring unrecognized field in configuration file.\n");
        break;
    }
  }
}

void fxWriteVoiceAttribs(std::FILE* file) {
  for (int i = 0; i < VoicesUsed && i < kVoices; i++) {
    std::fprintf(file, "V %2u  ", static_cast<unsigned>(i));
    std::fprintf(file, "%1c %+5d  ", VolumeIndex[i] == 0 ? 'M' : 'm', static_cast<int>(Volume[i][0]));
    std::fprintf(file, "%1c %+5d  ", VolumeIndex[i] == 0 ? 'n' : 'N', static_cast<int>(Volume[i][1]));
    std::fprintf(file, "d %7lu  ", static_cast<unsigned long>(static_cast<std::uint32_t>(VoiceDelay[i])));
    std::fprintf(file, "b %-2u\n", static_cast<unsigned>(static_cast<std::uint16_t>(Balance[i])));
  }
}
