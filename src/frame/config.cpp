#include "frame/config.h"

#include <cctype>
#include <cstdlib>

CardConfig config;

namespace {

// One conversion of the "%x,%d,%d,%d,%d" scan: leading blanks, then a number.
// Returns false when no number stands here, as the scan would stop.
bool ScanNumber(const char*& p, int base, long* value) {
  char* end = nullptr;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const long v = std::strtol(p, &end, base);
  if (end == p) return false;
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

  const char* text = std::getenv("ULTRASND");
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
    if (!ScanNumber(p, i == 0 ? 16 : 10, &v)) break;
    *fields[i] = static_cast<std::int16_t>(static_cast<unsigned long>(v) & 0xFFFF);
  }
  return 1;
}
