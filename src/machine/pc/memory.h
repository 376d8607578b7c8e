#pragma once
#include <array>
#include <cstdint>

#include "machine/zeroed_array.h"

namespace machine {

// The PC's real-mode address space: 1 MB of bytes. Conventional memory from 0,
// the BIOS data area at 0x400, text video memory at 0xB0000 and 0xB8000.
class Memory {
 public:
  static constexpr std::uint32_t kSize = 1u << 20;
  static constexpr std::uint32_t kBiosData = 0x400;
  static constexpr std::uint32_t kVdsByte = 0x47B;  // bit 5: Virtual DMA Services present
  static constexpr std::uint32_t kMonoText = 0xB0000;
  static constexpr std::uint32_t kColourText = 0xB8000;

  Memory() : bytes_(kSize) {}

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  // Physical addresses wrap at 1 MB, as on an 8086.
  std::uint8_t& at(std::uint32_t phys) { return bytes_[phys & (kSize - 1)]; }
  std::uint8_t at(std::uint32_t phys) const { return bytes_[phys & (kSize - 1)]; }
  // Physical address of a pointer into this memory.
  std::uint32_t physOf(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - bytes_.data());
  }
  bool contains(const void* p) const {
    auto* b = static_cast<const std::uint8_t*>(p);
    return b >= bytes_.data() && b < bytes_.data() + kSize;
  }

 private:
  ZeroedArray<std::uint8_t> bytes_;
};

}  // namespace machine
