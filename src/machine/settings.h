#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "machine/jacks.h"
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
  // The card's set-up left its ULTRASND line in AUTOEXEC.BAT, as an installed
  // card's does; false: the DOS environment holds only what the host sets.
  bool autoexec = true;
  // The rate converters between the input jacks and the card's ADC and mixer.
  Converters converters = Converters::Exact;
};

// What the machine is built with. The host fills in what only it knows: the
// rate its line out runs at, and the key that ends a run on the virtual clock.
struct Settings {
  CardSetting card;
  PcSetting pc;
  double outputRate = 0;    // Hz; the dry signal is mixed at it
  std::uint8_t endKey = 0;  // pressed once keys and input files are done; 0: none
  Kernels kernels = Kernels::Best;  // the card's mixer runs these; the host gives its converters the same
  // DOS environment variables the host sets (name, value); they win over AUTOEXEC.BAT's.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The ULTRASND line a card's set-up writes for this card: its port, playback
// DMA 1, record DMA 5, GF1 interrupt 11, MIDI interrupt 7.
std::string CardSetupUltrasnd(const CardSetting& card);

}  // namespace machine
