// The command line: the help test, the options and the usage screen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/delay.h"
#include "platform/console.h"

namespace {

bool IsHelpChar(char c) { return c == 'h' || c == 'H' || c == '?' || c == '\0'; }

// Reads a number the way a decimal conversion to a 32-bit long does: out of
// range saturates, as strtol does, rather than wrapping into some other value.
std::uint32_t ReadLong32(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// Stores a value option's argument. A value that does not fit the 199
// characters of the buffer is refused rather than cut, so that a cut name never
// names another file.
bool StoreName(char* buffer, const char* value) {
  if (std::strlen(value) > 199) return false;
  std::strcpy(buffer, value);
  return true;
}

}  // namespace

int HelpRequested(int argc, char** argv) {
  if (argc != 2) return 0;
  const char* a = argv[1];
  if (IsHelpChar(a[0])) return 1;
  return IsHelpChar(a[1]) ? 1 : 0;
}

void fxParseCommandLine(int argc, char** argv, std::int16_t* stereoMode, int* lineIn, int* micIn,
                        int* diskOnly, std::uint32_t* frequency, std::int16_t* extraWait,
                        char* lutFileName, char* dataFileName, char* configFileName) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '/' && arg[0] != '-') {
      std::printf("Parameter %s ignored.\n", arg);
      continue;
    }
    const char letter = arg[1];
    const bool takesValue = std::strchr("cCoOrRtTwW", letter) != nullptr && letter != '\0';
    if (takesValue) {
      if (i + 1 >= argc) {
        std::printf("Parameter %s ignored.\n", arg);
        break;
      }
      const char* value = argv[++i];
      bool stored = true;
      switch (letter) {
        case 'c': case 'C': stored = StoreName(configFileName, value); break;
        case 'o': case 'O': stored = StoreName(dataFileName, value); break;
        case 't': case 'T': stored = StoreName(lutFileName, value); break;
        case 'r': case 'R': *frequency = ReadLong32(value); break;
        case 'w': case 'W': {
          const auto low = static_cast<std::int16_t>(ReadLong32(value) & 0xFFFF);
          *extraWait = static_cast<std::int16_t>(low < 0 ? -low : low);
          break;
        }
        default: break;
      }
      if (!stored) std::printf("Parameter %s ignored.\n", arg);
      continue;
    }
    switch (letter) {
      case 'd': case 'D': *diskOnly = 1; break;
      case 'l': case 'L': *lineIn = 1; break;
      case 'm': case 'M': *micIn = 1; break;
      case 's': case 'S': *stereoMode = 2; break;
      case 'h': case 'H': case '?': std::printf("Use 'echotaps -h' for more help.\n\n"); break;
      default: std::printf("Parameter %s ignored.\n", arg); break;
    }
  }

  if (*frequency < 2402) {
    std::printf("Recording Frequency (%u Hz) is out of range.\n", static_cast<unsigned>(*frequency));
    std::printf("Setting recording frequency to %u.\n", 2402u);
    *frequency = 2402;
  } else if (*frequency > 44100) {
    std::printf("Recording Frequency (%u Hz) is out of range.\n", static_cast<unsigned>(*frequency));
    std::printf("Setting recording frequency to %u.\n", 44100u);
    *frequency = 44100;
  }

  if (!*micIn && !*lineIn) *lineIn = 1;
}

void ShowCommandLineHelp(void) {
  static const char* const kLines[] = {
      "EchoTaps - Version 1.0\n",
      "\n",
      "    echotaps -h\n",
      "\n",
      "    echotaps [-c <filename>] [-d] [-l] [-m]  [-o <filename>]\n",
      "             [-r <#>] [-s] [-t <filename>] [-w <#>]\n",
      "\n",
      "The first form displays this message.  The second form executes EchoTaps.  The\n",
      "meanings and default values of the optional arguments are summarized here.\n",
      "See the documentation for full details.\n",
      "\n",
      "    -c <filename>  Use <filename> as configuration file.  No default.\n",
      "    -d             No delay, record to disk ONLY.  Default: Disabled.\n",
      "    -l             Enable line-in.  Default if -m is not given: Enabled.\n",
      "                   Default if -m is given: Disabled.\n",
      "    -m             Enable mic-in.  Default: Disabled.\n",
      "    -o <filename>  Sets file name for record-to-disk operations.\n",
      "                   Default: ECHOTAPS.UB.\n",
      "    -r <#>         Sets sampling rate to <#> Hz.  Default: 11025 Hz.\n",
      "    -s             Use stereo mode.  Default: mono mode.\n",
      "    -t <filename>  Use <filename> as LUT file.  No default.\n",
      "    -w <#>         Use <#> as extra wait factor.   Default: 0\n",
  };
  clrscr();
  for (const char* line : kLines) std::fputs(line, stdout);
}
