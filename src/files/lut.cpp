// The look-up tables, their LUT file and the pair in use.
#include "files/lut.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "files/fparse.h"
#include "files/textfile.h"
#include "frame/delay.h"
#include "platform/pc.h"

std::uint16_t MaxLUT = 2;
std::uint16_t LUTSize = 256;
std::uint16_t LUTEntrySize = 1;
std::uint8_t** LUTs = 0;
char** LUTName = 0;

static const int kNameField = 40;  // 39 characters and the terminating zero
static const int kLongestRest = 255;

// Length of the two pointer arrays as allocated; MaxLUT is public and may be
// changed behind our back, this is what fxFreeLUTs must walk.
static std::uint16_t LUTsAllocated = 0;

static void CloseLUTFile(std::FILE* file) {
  if (file) std::fclose(file);
}

// Reads the three header numbers; returns 1 when all three were there.
static int ReadLUTHeader(std::FILE* file) {
  std::int16_t value;
  if (GetNextInt(file, &value) == -1) {
    std::printf("Ignoring bad LUT file.\n");
    return 0;
  }
  MaxLUT = static_cast<std::uint16_t>(value);
  if (GetNextInt(file, &value) == -1) {
    std::printf("Ignoring bad LUT file.\n");
    MaxLUT = 2;
    return 0;
  }
  LUTSize = static_cast<std::uint16_t>(value);
  if (GetNextInt(file, &value) == -1) {
    std::printf("Ignoring bad LUT file.\n");
    MaxLUT = 2;
    LUTSize = 256;
    return 0;
  }
  LUTEntrySize = static_cast<std::uint16_t>(value);
  return 1;
}

static void CorrectLUTHeader(void) {
  if (MaxLUT < 2) {
    MaxLUT = 2;
    std::printf("LUT file must specify at least two LUTs.\n");
    std::printf("Defaulting to two LUTs.\n");
  }
  if (MaxLUT & 1) {
    // 65535 has no even successor in 16 bits; the count below it is the nearest.
    if (MaxLUT == 0xFFFF)
      MaxLUT--;
    else
      MaxLUT++;
    std::printf("LUT file must specify an even number of LUTs.\n");
    std::printf("Defaulting to %d LUTs.\n", static_cast<int>(MaxLUT));
  }
  if (LUTSize != 256) {
    LUTSize = 256;
    std::printf("LUT file must specify a LUT size of 256.\n");
    std::printf("Defaulting to a LUT size of 256.\n");
  }
  if (LUTEntrySize != 1) {
    LUTEntrySize = 1;
    std::printf("LUT file must specify a LUT entry size of 1.\n");
    std::printf("Defaulting to a LUT entry size of 1.\n");
  }
}

// Returns 0 when the tables and names exist, 1 (with nothing left allocated)
// when memory ran out.
static int AllocateLUTs(void) {
  unsigned long tableBytes = static_cast<unsigned long>(LUTSize) * LUTEntrySize;

  LUTs = static_cast<std::uint8_t**>(farcalloc(MaxLUT, sizeof(std::uint8_t*)));
  LUTName = static_cast<char**>(farcalloc(MaxLUT, sizeof(char*)));
  LUTsAllocated = MaxLUT;
  if (!LUTs || !LUTName) {
    fxFreeLUTs();
    return 1;
  }
  for (unsigned i = 0; i < MaxLUT; i++) {
    LUTs[i] = static_cast<std::uint8_t*>(farmalloc(tableBytes));
    LUTName[i] = static_cast<char*>(farmalloc(kNameField));
    if (!LUTs[i] || !LUTName[i]) {
      fxFreeLUTs();
      return 1;
    }
    LUTName[i][0] = '\0';
    for (unsigned j = 0; j < tableBytes; j++)
      LUTs[i][j] = static_cast<std::uint8_t>((i & 1) ? 255 - j : j);
  }
  std::strcpy(LUTName[0], "Linear map, positive polarity");
  std::strcpy(LUTName[1], "Linear map, negative polarity");
  return 0;
}

static void SetLUTName(std::uint16_t lut, const char* word, const char* rest) {
  char* name = LUTName[lut];
  int len = 0;
  for (const char* p = word; *p && len < kNameField - 1; p++) name[len++] = *p;
  if (len < kNameField - 1) name[len++] = ' ';
  for (const char* p = rest; *p && len < kNameField - 1; p++) name[len++] = *p;
  name[len] = '\0';
}

static void ReadLUTRecords(std::FILE* file) {
  std::int16_t value;
  char token[41];
  char rest[kLongestRest + 1];

  for (;;) {
    if (GetNextInt(file, &value) == -1) return;
    std::uint16_t lut = static_cast<std::uint16_t>(value);
    if (GetNextToken(file, token, 40) == -1) return;

    if ((token[0] >= '0' && token[0] <= '9') || token[0] == '+' || token[0] == '-') {
      std::int16_t signedEntry = static_cast<std::int16_t>(static_cast<std::uint16_t>(TokenNumber(token)));
      std::uint16_t entry = static_cast<std::uint16_t>(signedEntry < 0 ? -signedEntry : signedEntry);
      if (GetNextInt(file, &value) == -1) return;
      if (lut < MaxLUT && entry < LUTSize)
        LUTs[lut][entry] = static_cast<std::uint8_t>(value);
      else if (lut >= MaxLUT)
        std::printf("Bad LUT number (%u), entry not changed.\n", static_cast<unsigned>(lut));
      else
        std::printf("Bad LUT entry number (%u), entry not changed.\n", static_cast<unsigned>(entry));
    } else if (lut >= MaxLUT) {
      std::printf("Bad LUT number (%u), LUT name ignored.\n", static_cast<unsigned>(lut));
      GetLn(file, rest, 0);
    } else {
      GetLn(file, rest, kLongestRest);  // at the end of the file the rest is empty
      SetLUTName(lut, token, rest);
    }
  }
}

int fxInitLUTs(const char* path) {
  std::FILE* file = 0;
  int headerWhole = 0;

  fxFreeLUTs();
  MaxLUT = 2;
  LUTSize = 256;
  LUTEntrySize = 1;
  CurLUT = 0;

  if (path && path[0]) {
    file = fxOpenTextFile(path);
    if (!file) return 2;
    headerWhole = ReadLUTHeader(file);
  }
  CorrectLUTHeader();

  if (AllocateLUTs() != 0) {
    CloseLUTFile(file);
    return 1;
  }
  if (headerWhole) ReadLUTRecords(file);
  CloseLUTFile(file);
  return 0;
}

static int LUTHasName(int lut) {
  return LUTName && lut >= 0 && lut < LUTsAllocated && LUTName[lut] && LUTName[lut][0] != '\0';
}

void fxShowLUTInfo(int lut) {
  lut &= ~1;
  std::printf("Now using LUT pair %d.\n", lut / 2);
  std::printf("Positive volume uses LUT %d", lut);
  if (LUTHasName(lut))
    std::printf(" - %s\n", LUTName[lut]);
  else
    std::printf(".\n");
  std::printf("Negative volume uses LUT %d", lut + 1);
  if (LUTHasName(lut + 1))
    std::printf(" - %s\n", LUTName[lut + 1]);
  else
    std::printf(".\n");
}

void fxNextLUTPair(void) {
  if (MaxLUT <= 2 || !LUTs || MaxLUT > LUTsAllocated) return;
  CurLUT = static_cast<std::uint16_t>(((CurLUT & ~1u) + 2u) % MaxLUT);
  unsigned flags = IntSave();
  DlLUT[0] = LUTs[CurLUT];
  DlLUT[1] = LUTs[CurLUT + 1];
  IntRestore(flags);
  fxShowLUTInfo(CurLUT);
}

void fxFreeLUTs(void) {
  if (LUTs) {
    for (unsigned i = 0; i < LUTsAllocated; i++)
      if (LUTs[i]) farfree(LUTs[i]);
    farfree(LUTs);
    LUTs = 0;
  }
  if (LUTName) {
    for (unsigned i = 0; i < LUTsAllocated; i++)
      if (LUTName[i]) farfree(LUTName[i]);
    farfree(LUTName);
    LUTName = 0;
  }
  LUTsAllocated = 0;
  DlLUT[0] = 0;
  DlLUT[1] = 0;
}

// What the program starts with: no tables, the header at its defaults. Any
// tables are forgotten, not freed: they went with the memory they were in.
void fxResetLUTs(void) {
  LUTs = 0;
  LUTName = 0;
  LUTsAllocated = 0;
  MaxLUT = 2;
  LUTSize = 256;
  LUTEntrySize = 1;
  DlLUT[0] = 0;
  DlLUT[1] = 0;
}
