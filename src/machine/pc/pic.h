#pragma once
#include <cstdint>

#include "machine/pc/port_bus.h"

namespace machine {

// The two cascaded 8259 interrupt controllers of an AT: command ports 0x20 and
// 0xA0, mask ports 0x21 and 0xA1. IRQ 2 on the bus arrives as IRQ 9.
//
// Lines 0-7 are vectors 8-15, lines 8-15 vectors 0x70-0x77; priority runs
// 0, 1, 8..15 (through the cascade at 2), 3..7. Both masks start closed. A
// slave line reaches the CPU only when master line 2 is open as well.
// Requests are edge latched until acknowledged. The in-service bits are kept
// (EOI clears them, OCW3 can read them back) but do not hold back other
// requests: delivery is serialised by the machine, not by the controller.
class Pic final : public PortDevice {
 public:
  Pic();
  void attach(PortBus& bus);

  // A device signals an interrupt request on an ISA line (0-15); 2 means 9.
  void request(int irq);
  // The highest-priority unmasked request, as its vector number, or -1.
  // Asked on every restore of the interrupt flag, so the usual answer (no
  // request at all) is given inline.
  int pendingVector() const { return requests_ == 0 ? -1 : highestRequest(); }
  // The CPU takes that interrupt: the request is cleared and the line in service.
  void acknowledge(int vector);
  // True when a request on this line would not reach the CPU (its own mask
  // bit, or for lines 8-15 the cascade line 2 as well). 2 means 9.
  bool masked(int irq) const;
  // True while the line is in service (acknowledged, no EOI yet). 2 means 9.
  bool inService(int irq) const;
  bool requested(int irq) const;

  std::uint8_t in8(std::uint16_t port) override;
  void out8(std::uint16_t port, std::uint8_t value) override;

  // Vector of an ISA line, -1 for a line out of range; 2 gives 9's vector.
  static int vectorOf(int irq);
  // Line of a vector, -1 when no line raises it.
  static int irqOf(int vector);

 private:
  static int normalise(int irq);
  // A chip's command (even) or mask (odd) port; inlined into each port's route.
  [[gnu::always_inline]] std::uint8_t read(int chip, bool odd) const;
  [[gnu::always_inline]] void write(int chip, bool odd, std::uint8_t value);
  template <int Chip, bool Odd>
  static std::uint8_t routedIn(PortDevice& d, std::uint16_t port);
  template <int Chip, bool Odd>
  static void routedOut(PortDevice& d, std::uint16_t port, std::uint8_t value);
  int highestRequest() const;
  void command(int chip, std::uint8_t value);
  void data(int chip, std::uint8_t value);

  std::uint16_t requests_ = 0;
  std::uint16_t inService_ = 0;
  std::uint8_t mask1_ = 0xFF, mask2_ = 0xFF;
  // Initialisation words still expected on the mask port (ICW2..ICW4), per chip.
  int initStep_[2] = {0, 0};
  bool expectIcw4_[2] = {false, false};
  bool readIsr_[2] = {false, false};  // OCW3: command port reads ISR instead of IRR
};

}  // namespace machine
