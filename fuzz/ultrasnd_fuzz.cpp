// The ULTRASND variable: the input, cut at its first NUL, is the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/config.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The variable, cut at the first NUL, in a block of exactly its size so that
  // a read past its end shows. putenv, not setenv: setenv keeps every value it
  // was ever given, and millions of runs exhaust memory.
  static const char kName[] = "ULTRASND=";
  const std::size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  char* entry = static_cast<char*>(std::malloc(sizeof kName + len));
  std::memcpy(entry, kName, sizeof kName - 1);
  std::memcpy(entry + sizeof kName - 1, data, len);
  entry[sizeof kName - 1 + len] = '\0';
  if (putenv(entry) != 0) {
    std::free(entry);
    return 0;
  }

  // Guards on both sides: the reader may fill the five fields and no more.
  struct {
    std::int16_t before[4];
    CardConfig cfg;
    std::int16_t after[4];
  } box;
  for (auto& g : box.before) g = 0x3C3C;
  for (auto& g : box.after) g = 0x3C3C;
  box.cfg = CardConfig{-7, -7, -7, -7, -7};

  FUZZ_CHECK(UltraGetCfg(&box.cfg) == 1);
  for (auto g : box.before) FUZZ_CHECK(g == 0x3C3C);
  for (auto g : box.after) FUZZ_CHECK(g == 0x3C3C);

  // Unset, only the defaults.
  unsetenv("ULTRASND");
  std::free(entry);
  CardConfig d{-7, -7, -7, -7, -7};
  FUZZ_CHECK(UltraGetCfg(&d) == 0);
  FUZZ_CHECK(d.BasePort == 0x220 && d.PlayDmaChannel == 1 && d.RecordDmaChannel == 1 && d.Gf1Irq == 11 &&
             d.MidiIrq == 5);
  return 0;
}
