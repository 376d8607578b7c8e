#pragma once
// The look-up tables every sample passes on its way into card memory.
#include <cstdint>

extern std::uint16_t MaxLUT;
extern std::uint16_t LUTSize;
extern std::uint16_t LUTEntrySize;
extern std::uint8_t** LUTs;
extern char** LUTName;

int fxInitLUTs(const char* path);  // 0 done, 1 no memory, 2 file cannot be opened
void fxShowLUTInfo(int lut);
void fxNextLUTPair(void);          // the 'l' key
void fxFreeLUTs(void);
void fxResetLUTs(void);  // no tables, the header at its defaults
