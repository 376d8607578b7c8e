#pragma once
// The card driver's fast paths into the machine. Each does in one call what a
// sequence of port accesses does, with the same state and answers afterwards
// (the machine's tests hold each to its ports); a driver that must work on any
// card at any base falls back to the ports whenever one answers false.
#include <cstdint>

namespace driver_paths {

// Whether the fast paths are taken at all (on unless a test asks for the
// plain port accesses, to compare).
void Enable(bool on);

// Register `reg` of the card at `base`: select, then data high (8-bit) or data
// low as one word (16-bit). False when no card answers at `base`.
bool WriteRegister8(std::uint16_t base, std::uint8_t reg, std::uint8_t value);
bool WriteRegister16(std::uint16_t base, std::uint8_t reg, std::uint16_t value);
bool ReadRegister8(std::uint16_t base, std::uint8_t reg, std::uint8_t& value);

// One 8237 channel: mask, clear the flip-flop, mode (with the channel's bits),
// address and count low byte first, page, unmask. False when not taken.
bool ProgramDma(int channel, std::uint8_t mode, std::uint16_t address, std::uint16_t count, std::uint8_t page);

}  // namespace driver_paths
