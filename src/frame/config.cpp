#include "frame/config.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/pc.h"

CardConfig config;
char CfgTooWide[5][kCfgTypedRoom];

namespace {

// One conversion of the "%x,%d,%d,%d,%d" scan: leading blanks, then a number.
// Returns false when no number stands here, as the scan would stop. typed
// gets the number's own characters (cut, with "...", past its room).
bool ScanNumber(const char*& p, int base, long* value, char* typed) {
  char* end = nullptr;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const long v = std::strtol(p, &end, base);
  if (end == p) return false;
  const std::size_t len = static_cast<std::size_t>(end - p);
  const std::size_t keep = len < kCfgTypedRoom ? len : kCfgTypedRoom - 4;
  std::memcpy(typed, p, keep);
  std::strcpy(typed + keep, len == keep ? "" : "...");
  *value = v;
  p = end;
  return true;
}

}  // namespace

std::int16_t UltraGetCfg(CardConfig* cfg) {
  cfg->BasePort = 0x220;
  cfg->PlayDmaChannel = 1;
  cfg->RecordDmaChannel = 1;
  cfg->Gf1Irq = 11;
  cfg->MidiIrq = 5;
  for (auto& t : CfgTooWide) t[0] = '\0';

  const char* text = DosGetEnv("ULTRASND");
  if (!text) return 0;

  std::int16_t* fields[5] = {&cfg->BasePort, &cfg->PlayDmaChannel, &cfg->RecordDmaChannel, &cfg->Gf1Irq,
                             &cfg->MidiIrq};
  const char* p = text;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      if (*p != ',') break;
      ++p;
    }
    long v = 0;
    char typed[kCfgTypedRoom];
    if (!ScanNumber(p, i == 0 ? 16 : 10, &v, typed)) break;
    // The port is an unsigned 16-bit address, the others signed 16-bit numbers.
    // A value past its field is kept as typed for the message that refuses it,
    // never wrapped into some other port, channel or line.
    const long low = i == 0 ? 0 : -32768;
    const long high = i == 0 ? 0xFFFF : 32767;
    if (v < low || v > high) {
      std::strcpy(CfgTooWide[i], typed);
      v = v < low ? low : high;
    }
    *fields[i] = static_cast<std::int16_t>(static_cast<unsigned long>(v) & 0xFFFF);
  }
  return 1;
}
