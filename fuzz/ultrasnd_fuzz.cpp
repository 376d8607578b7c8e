// The ULTRASND variable: the input, cut at its first NUL, is the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/config.h"
#include "fuzz_common.h"
#include "support/attached_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The variable, cut at the first NUL, as the host hands it to the PC's DOS
  // environment; the card's own set-up line is left out, so that only this
  // value is read (and, unset, only the defaults).
  const std::string value(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  machine::Settings settings = testsupport::QuietSettings();
  settings.card.present = false;
  settings.pc.autoexec = false;
  settings.environment = {{"ULTRASND", value}};

  // Guards on both sides: the reader may fill the five fields and no more.
  struct {
    std::int16_t before[4];
    CardConfig cfg;
    std::int16_t after[4];
  } box;
  for (auto& g : box.before) g = 0x3C3C;
  for (auto& g : box.after) g = 0x3C3C;
  box.cfg = CardConfig{-7, -7, -7, -7, -7};
  {
    testsupport::AttachedMachine pc(settings);
    FUZZ_CHECK(UltraGetCfg(&box.cfg) == 1);
  }
  for (auto g : box.before) FUZZ_CHECK(g == 0x3C3C);
  for (auto g : box.after) FUZZ_CHECK(g == 0x3C3C);

  // Unset, only the defaults.
  settings.environment.clear();
  testsupport::AttachedMachine pc(settings);
  CardConfig d{-7, -7, -7, -7, -7};
  FUZZ_CHECK(UltraGetCfg(&d) == 0);
  FUZZ_CHECK(d.BasePort == 0x220 && d.PlayDmaChannel == 1 && d.RecordDmaChannel == 1 && d.Gf1Irq == 11 &&
             d.MidiIrq == 5);
  return 0;
}
