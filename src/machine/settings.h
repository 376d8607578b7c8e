#pragma once
#include <cstdint>

#include "machine/kernels.h"

namespace machine {

struct CardSetting {
  bool present = true;
  std::uint16_t port = 0x220;
  std::uint32_t dramKb = 1024;
  double dry = 1.0;
  bool timers = true;  // false: a faulty card whose timers never expire
};

struct PcSetting {
  std::uint32_t memoryKb = 640;
  bool vds = false;
};

// What the machine is built with. The host fills in what only it knows: the
// rate its line out runs at, and the key that ends a run on the virtual clock.
struct Settings {
  CardSetting card;
  PcSetting pc;
  double outputRate = 0;    // Hz; the dry signal is mixed at it
  std::uint8_t endKey = 0;  // pressed once keys and input files are done; 0: none
  Kernels kernels = Kernels::Best;  // the card's mixer runs these; the host gives its converters the same
};

}  // namespace machine
