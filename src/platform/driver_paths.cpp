#include "platform/driver_paths.h"

#include "machine/gf1/gf1.h"
#include "machine/machine.h"
#include "platform/machine_link.h"

namespace driver_paths {

namespace {

bool g_enabled = true;

// The card answering at `base`, brought up to the CPU's time as a port access would.
machine::Gf1Card* CardAt(std::uint16_t base) {
  if (!g_enabled) return nullptr;
  machine::Gf1Card* card = PlatformMachine().card();
  return card && card->basePort() == base ? card : nullptr;
}

}  // namespace

void Enable(bool on) { g_enabled = on; }

bool WriteRegister8(std::uint16_t base, std::uint8_t reg, std::uint8_t value) {
  machine::Gf1Card* card = CardAt(base);
  if (card) card->writeRegister8(reg, value);
  return card != nullptr;
}

bool WriteRegister16(std::uint16_t base, std::uint8_t reg, std::uint16_t value) {
  machine::Gf1Card* card = CardAt(base);
  if (card) card->writeRegister16(reg, value);
  return card != nullptr;
}

bool ReadRegister8(std::uint16_t base, std::uint8_t reg, std::uint8_t& value) {
  machine::Gf1Card* card = CardAt(base);
  if (card) value = card->readRegister8(reg);
  return card != nullptr;
}

bool ProgramDma(int channel, std::uint8_t mode, std::uint16_t address, std::uint16_t count, std::uint8_t page) {
  if (!g_enabled) return false;
  PlatformMachine().dma().program(channel, mode, address, count, page);
  return true;
}

}  // namespace driver_paths
