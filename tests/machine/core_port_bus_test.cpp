#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/pc/port_bus.h"

namespace {

using machine::PortBus;
using machine::PortDevice;

// Records what reaches it; reads answer the low byte of the port plus one.
class Probe : public PortDevice {
 public:
  std::uint8_t in8(std::uint16_t port) override {
    reads.push_back(port);
    return static_cast<std::uint8_t>(port + 1);
  }
  void out8(std::uint16_t port, std::uint8_t value) override { writes.push_back({port, value}); }
  struct Write {
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const Write&) const = default;
  };
  std::vector<std::uint16_t> reads;
  std::vector<Write> writes;
};

TEST(PortBus, WordAccessIsTwoByteAccessesLowFirst) {
  PortBus bus;
  Probe probe;
  bus.map(0x300, 0x30F, &probe);
  bus.out16(0x304, 0xBEEF);
  EXPECT_EQ(probe.writes, (std::vector<Probe::Write>{{0x304, 0xEF}, {0x305, 0xBE}}));
  EXPECT_EQ(bus.in16(0x306), 0x0807);
  EXPECT_EQ(probe.reads, (std::vector<std::uint16_t>{0x306, 0x307}));
}

TEST(PortBus, EmptyPortsFloatHighAndMappingIsByRange) {
  PortBus bus;
  Probe a, b;
  bus.map(0x220, 0x22F, &a);
  bus.map(0x320, 0x32F, &b);
  EXPECT_EQ(bus.in8(0x21F), 0xFF);
  EXPECT_EQ(bus.in8(0x230), 0xFF);
  EXPECT_EQ(bus.in16(0x100), 0xFFFF);
  bus.out8(0x21F, 1);
  bus.out16(0x100, 1);
  EXPECT_EQ(bus.in8(0x22F), 0x30);
  EXPECT_EQ(bus.in8(0x320), 0x21);
  bus.unmap(0x220, 0x22F);
  EXPECT_EQ(bus.in8(0x220), 0xFF);
  bus.out8(0x225, 7);
  EXPECT_TRUE(a.writes.empty());
  EXPECT_EQ(bus.in8(0x320), 0x21) << "other ranges stay";
  bus.map(0xFFFF, 0xFFFF, &a);
  EXPECT_EQ(bus.in8(0xFFFF), 0x00);
}

}  // namespace
