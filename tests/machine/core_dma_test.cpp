#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"
#include "machine/pc/port_bus.h"

namespace {

using machine::Dma8237;
using machine::Memory;
using machine::PortBus;

// The registers a DOS driver touches for one channel.
struct ChannelPorts {
  int ch;
  std::uint16_t addr, count, mask, clearFF, mode, page;
  std::uint8_t offMask, onMask;
};

constexpr ChannelPorts kChannels[] = {
    {0, 0x00, 0x01, 0x0A, 0x0C, 0x0B, 0x87, 0x04, 0x00},
    {1, 0x02, 0x03, 0x0A, 0x0C, 0x0B, 0x83, 0x05, 0x01},
    {2, 0x04, 0x05, 0x0A, 0x0C, 0x0B, 0x81, 0x06, 0x02},
    {3, 0x06, 0x07, 0x0A, 0x0C, 0x0B, 0x82, 0x07, 0x03},
    {5, 0xC4, 0xC6, 0xD4, 0xD8, 0xD6, 0x8B, 0x05, 0x01},
    {6, 0xC8, 0xCA, 0xD4, 0xD8, 0xD6, 0x89, 0x06, 0x02},
    {7, 0xCC, 0xCE, 0xD4, 0xD8, 0xD6, 0x8A, 0x07, 0x03},
};

constexpr std::uint8_t kSingleIncWrite = 0x44;  // single transfer, increment, device to memory
constexpr std::uint8_t kSingleIncRead = 0x48;

class DmaTest : public ::testing::Test {
 protected:
  DmaTest() : dma(mem) { dma.attach(bus); }

  static bool word(const ChannelPorts& p) { return p.ch >= 4; }
  static std::uint16_t statusPort(const ChannelPorts& p) { return word(p) ? 0xD0 : 0x08; }

  void out16lohi(std::uint16_t port, std::uint16_t v) {
    bus.out8(port, static_cast<std::uint8_t>(v & 0xFF));
    bus.out8(port, static_cast<std::uint8_t>(v >> 8));
  }

  // Programs a transfer of count + 1 cycles at phys, the way a driver does.
  void program(const ChannelPorts& p, std::uint8_t mode, std::uint32_t phys, std::uint16_t count) {
    const std::uint16_t address =
        static_cast<std::uint16_t>(word(p) ? (phys >> 1) & 0xFFFF : phys & 0xFFFF);
    const auto page = static_cast<std::uint8_t>(word(p) ? (phys >> 16) & 0xFE : phys >> 16);
    bus.out8(p.mask, p.offMask);
    bus.out8(p.clearFF, 0);
    bus.out8(p.mode, static_cast<std::uint8_t>(mode | (p.ch & 3)));
    out16lohi(p.addr, address);
    out16lohi(p.count, count);
    bus.out8(p.page, page);
    bus.out8(p.mask, p.onMask);
  }

  std::uint16_t readCount(const ChannelPorts& p) {
    bus.out8(p.clearFF, 0);
    const std::uint8_t lo = bus.in8(p.count);
    const std::uint8_t hi = bus.in8(p.count);
    return static_cast<std::uint16_t>(lo | (hi << 8));
  }
  std::uint16_t readAddress(const ChannelPorts& p) {
    bus.out8(p.clearFF, 0);
    const std::uint8_t lo = bus.in8(p.addr);
    const std::uint8_t hi = bus.in8(p.addr);
    return static_cast<std::uint16_t>(lo | (hi << 8));
  }

  Memory mem;
  PortBus bus;
  Dma8237 dma;
};

class DmaChannelTest : public DmaTest, public ::testing::WithParamInterface<ChannelPorts> {};

// Count N gives N + 1 cycles, the last one the terminal count; then the
// channel masks itself, its status bit reads once and the count reads 0xFFFF.
TEST_P(DmaChannelTest, RunsCountPlusOneCyclesToTerminalCount) {
  const ChannelPorts& p = GetParam();
  const std::uint32_t phys = 0x30000 + 0x1230;
  const std::uint16_t n = 9;
  program(p, kSingleIncWrite, phys, n);
  EXPECT_FALSE(dma.masked(p.ch));
  EXPECT_EQ(dma.currentPhys(p.ch), phys);
  EXPECT_EQ(dma.cyclesToTerminalCount(p.ch), n + 1u);
  EXPECT_EQ(readCount(p), n);

  for (std::uint16_t i = 0; i <= n; ++i) {
    bool tc = true;
    const auto value = static_cast<std::uint16_t>(0x4100 + i);
    ASSERT_TRUE(dma.deviceWrite(p.ch, value, &tc)) << "cycle " << i;
    EXPECT_EQ(tc, i == n) << "cycle " << i;
    if (i < n) {
      EXPECT_EQ(readCount(p), n - 1 - i);
      EXPECT_EQ(dma.cyclesToTerminalCount(p.ch), n - i + 0u);
    }
  }
  const std::uint32_t step = word(p) ? 2 : 1;
  for (std::uint16_t i = 0; i <= n; ++i) {
    EXPECT_EQ(mem.at(phys + i * step), static_cast<std::uint8_t>(i)) << i;
    if (word(p)) {
      EXPECT_EQ(mem.at(phys + i * step + 1), 0x41) << i;
    }
  }
  EXPECT_EQ(mem.at(phys + (n + 1) * step), 0) << "nothing beyond the last cycle";

  EXPECT_TRUE(dma.masked(p.ch));
  EXPECT_EQ(dma.cyclesToTerminalCount(p.ch), 0u);
  EXPECT_EQ(readCount(p), 0xFFFF);
  EXPECT_EQ(readAddress(p), static_cast<std::uint16_t>((word(p) ? phys >> 1 : phys) + n + 1));
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << (p.ch & 3));
  EXPECT_EQ(bus.in8(statusPort(p)) & 0x0F, bit);
  EXPECT_EQ(bus.in8(statusPort(p)) & 0x0F, 0) << "status clears on read";

  bool tc = true;
  EXPECT_FALSE(dma.deviceWrite(p.ch, 0x77, &tc));
  EXPECT_FALSE(tc);
  EXPECT_EQ(mem.at(phys + (n + 1) * step), 0);
}

// The record channel switch: mask, read the count, point the channel at the
// other half with a full count, unmask; cycles continue there.
TEST_P(DmaChannelTest, RecordHalfSwitchThroughPorts) {
  const ChannelPorts& p = GetParam();
  const std::uint16_t cycles = 100;
  const std::uint32_t half0 = 0x42000, half1 = half0 + (word(p) ? 2 * cycles : cycles);
  const std::uint32_t step = word(p) ? 2 : 1;
  program(p, kSingleIncWrite, half0, cycles - 1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(dma.deviceWrite(p.ch, 0x1111, nullptr));

  bus.out8(p.mask, p.offMask);
  EXPECT_TRUE(dma.masked(p.ch));
  EXPECT_FALSE(dma.deviceWrite(p.ch, 0x2222, nullptr)) << "masked channel moves nothing";
  EXPECT_EQ(static_cast<std::uint16_t>(cycles - readCount(p)), 31) << "one cycle more than delivered";
  bus.out8(p.clearFF, 0);
  out16lohi(p.count, cycles);
  bus.out8(p.clearFF, 0);
  out16lohi(p.addr, static_cast<std::uint16_t>(word(p) ? half1 >> 1 : half1));
  bus.out8(p.mask, p.onMask);
  EXPECT_FALSE(dma.masked(p.ch));
  EXPECT_EQ(dma.channel(p.ch).baseCount, cycles);
  EXPECT_EQ(dma.channel(p.ch).baseAddress, static_cast<std::uint16_t>(word(p) ? half1 >> 1 : half1));

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dma.deviceWrite(p.ch, 0x3333, nullptr));
  EXPECT_EQ(readCount(p), cycles - 5);
  EXPECT_EQ(mem.at(half1), 0x33);
  EXPECT_EQ(mem.at(half1 + 5 * step), 0);
  EXPECT_EQ(mem.at(half0 + 29 * step), 0x11);
  EXPECT_EQ(mem.at(half0 + 30 * step), 0) << "the masked cycle wrote nothing";
  EXPECT_EQ(dma.cyclesToTerminalCount(p.ch), cycles - 5 + 1u);
}

// A channel set for one direction refuses the other; nothing moves, nothing counts.
TEST_P(DmaChannelTest, WrongDirectionRefused) {
  const ChannelPorts& p = GetParam();
  const std::uint32_t phys = 0x50000;
  mem.at(phys) = 0x5A;
  mem.at(phys + 1) = 0xA5;
  program(p, kSingleIncRead, phys, 3);
  bool tc = true;
  EXPECT_FALSE(dma.deviceWrite(p.ch, 0x9999, &tc));
  EXPECT_FALSE(tc);
  EXPECT_EQ(mem.at(phys), 0x5A);
  EXPECT_EQ(readCount(p), 3);

  std::uint16_t v = 0;
  ASSERT_TRUE(dma.deviceRead(p.ch, &v, &tc));
  EXPECT_EQ(v, word(p) ? 0xA55A : 0x5A);
  EXPECT_EQ(readCount(p), 2);

  program(p, kSingleIncWrite, phys, 3);
  EXPECT_FALSE(dma.deviceRead(p.ch, &v, &tc));
  program(p, 0x40 /* verify */, phys, 3);
  EXPECT_FALSE(dma.deviceRead(p.ch, &v, &tc));
  EXPECT_FALSE(dma.deviceWrite(p.ch, 0, &tc));
  EXPECT_EQ(readCount(p), 3);
}

TEST_P(DmaChannelTest, AutoInitReloadsAndStaysUnmasked) {
  const ChannelPorts& p = GetParam();
  const std::uint32_t phys = 0x61000;
  program(p, kSingleIncWrite | 0x10, phys, 2);
  const std::uint32_t step = word(p) ? 2 : 1;
  int tcs = 0;
  for (int i = 0; i < 7; ++i) {
    bool tc = false;
    ASSERT_TRUE(dma.deviceWrite(p.ch, static_cast<std::uint16_t>(i + 1), &tc));
    tcs += tc;
  }
  EXPECT_EQ(tcs, 2);
  EXPECT_FALSE(dma.masked(p.ch));
  EXPECT_EQ(mem.at(phys), 7);  // cycles 1, 4, 7 land at the start
  EXPECT_EQ(mem.at(phys + step), 5);
  EXPECT_EQ(mem.at(phys + 2 * step), 6);
  EXPECT_EQ(mem.at(phys + 3 * step), 0);
  EXPECT_EQ(readCount(p), 1);
}

TEST_P(DmaChannelTest, DecrementModeCountsDown) {
  const ChannelPorts& p = GetParam();
  const std::uint32_t phys = 0x70010;
  const std::uint32_t step = word(p) ? 2 : 1;
  program(p, kSingleIncWrite | 0x20, phys, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dma.deviceWrite(p.ch, static_cast<std::uint16_t>(i + 1), nullptr));
  EXPECT_EQ(mem.at(phys), 1);
  EXPECT_EQ(mem.at(phys - step), 2);
  EXPECT_EQ(mem.at(phys - 2 * step), 3);
  EXPECT_TRUE(dma.masked(p.ch));
}

TEST_P(DmaChannelTest, PageRegisterReadsBack) {
  const ChannelPorts& p = GetParam();
  bus.out8(p.page, 0x0B);
  EXPECT_EQ(bus.in8(p.page), 0x0B);
  EXPECT_EQ(dma.channel(p.ch).page, 0x0B);
}

// The driver's one-call programming leaves the controller as the port
// sequence does: every channel's registers, the flip-flop (a half-written
// address before), the status bits of a finished transfer, and the transfer
// that follows.
TEST_P(DmaChannelTest, ProgrammedInOneCallAsThroughThePorts) {
  const ChannelPorts& p = GetParam();
  Memory otherMem;
  PortBus otherBus;
  Dma8237 other(otherMem);
  other.attach(otherBus);
  for (auto* b : {&bus, &otherBus}) {
    // A finished transfer (its status bit pending), and a flip-flop left set.
    for (const ChannelPorts& q : kChannels) {
      b->out8(q.mask, q.offMask);
      b->out8(q.clearFF, 0);
      b->out8(q.mode, static_cast<std::uint8_t>(kSingleIncRead | (q.ch & 3)));
      b->out8(q.count, 0);
      b->out8(q.count, 0);
      b->out8(q.mask, q.onMask);
    }
  }
  for (Dma8237* d : {&dma, &other}) d->deviceRead(p.ch, nullptr, nullptr);
  for (auto* b : {&bus, &otherBus}) b->out8(p.addr, 0x12);
  const std::uint8_t mode = 0x58 | 0x20;  // auto-initialise, decrement: every mode bit shows
  const std::uint32_t phys = word(p) ? 0x2468A : 0x3579B;
  program(p, mode, phys, 0x0123);
  const auto address = static_cast<std::uint16_t>(word(p) ? (phys >> 1) & 0xFFFF : phys & 0xFFFF);
  const auto page = static_cast<std::uint8_t>(word(p) ? (phys >> 16) & 0xFE : phys >> 16);
  other.program(p.ch, mode, address, 0x0123, page);
  for (int ch = 0; ch < 8; ++ch) {
    SCOPED_TRACE(ch);
    const Dma8237::Channel &a = dma.channel(ch), &b = other.channel(ch);
    EXPECT_EQ(a.baseAddress, b.baseAddress);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.baseCount, b.baseCount);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.page, b.page);
    EXPECT_EQ(a.masked, b.masked);
    EXPECT_EQ(a.terminalCount, b.terminalCount);
  }
  // The flip-flop: both read the address low byte first; the status reads alike.
  EXPECT_EQ(bus.in8(p.addr), otherBus.in8(p.addr));
  EXPECT_EQ(bus.in8(p.addr), otherBus.in8(p.addr));
  EXPECT_EQ(bus.in8(statusPort(p)), otherBus.in8(statusPort(p)));
  // And the transfer runs alike.
  for (int i = 0; i < 0x124; ++i) {
    std::uint16_t va = 0, vb = 0;
    bool ta = false, tb = false;
    ASSERT_EQ(dma.deviceRead(p.ch, &va, &ta), other.deviceRead(p.ch, &vb, &tb));
    ASSERT_EQ(ta, tb);
    ASSERT_EQ(dma.currentPhys(p.ch), other.currentPhys(p.ch));
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, DmaChannelTest, ::testing::ValuesIn(kChannels),
                         [](const auto& info) { return "ch" + std::to_string(info.param.ch); });

TEST_F(DmaTest, ChannelFourPortsAndPage) {
  const ChannelPorts ch4{4, 0xC0, 0xC2, 0xD4, 0xD8, 0xD6, 0x8F, 0x04, 0x00};
  program(ch4, kSingleIncWrite, 0x20000, 0);
  EXPECT_EQ(dma.currentPhys(4), 0x20000u);
  bool tc = false;
  ASSERT_TRUE(dma.deviceWrite(4, 0xBEEF, &tc));
  EXPECT_TRUE(tc);
  EXPECT_EQ(mem.at(0x20000), 0xEF);
  EXPECT_EQ(mem.at(0x20001), 0xBE);
  EXPECT_EQ(bus.in8(0xD0) & 0x0F, 0x01);
}

// Word channels drop page bit 0 and shift the word address left by one.
TEST_F(DmaTest, WordChannelAddressing) {
  struct Case {
    std::uint8_t page;
    std::uint16_t address;
    std::uint32_t phys;
  };
  const Case cases[] = {
      {0x02, 0x0000, 0x20000}, {0x03, 0x0000, 0x20000}, {0x02, 0x8000, 0x30000},
      {0x03, 0xFFFF, 0x3FFFE}, {0x04, 0x0001, 0x40002},
  };
  for (const Case& c : cases) {
    bus.out8(0xD4, 0x05);
    bus.out8(0xD8, 0);
    bus.out8(0xD6, kSingleIncWrite | 1);
    out16lohi(0xC4, c.address);
    out16lohi(0xC6, 0);
    bus.out8(0x8B, c.page);
    bus.out8(0xD4, 0x01);
    EXPECT_EQ(dma.currentPhys(5), c.phys) << std::hex << int(c.page) << ":" << c.address;
    ASSERT_TRUE(dma.deviceWrite(5, 0xC0DE, nullptr));
    EXPECT_EQ(mem.at(c.phys), 0xDE);
    EXPECT_EQ(mem.at(c.phys + 1), 0xC0);
    mem.at(c.phys) = mem.at(c.phys + 1) = 0;
  }
}

// The address wraps inside its page: 64K for bytes, 128K for words.
TEST_F(DmaTest, AddressWrapsWithinPage) {
  const ChannelPorts& ch1 = kChannels[1];
  program(ch1, kSingleIncWrite, 0x2FFFE, 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dma.deviceWrite(1, static_cast<std::uint16_t>(0x10 + i), nullptr));
  EXPECT_EQ(mem.at(0x2FFFE), 0x10);
  EXPECT_EQ(mem.at(0x2FFFF), 0x11);
  EXPECT_EQ(mem.at(0x20000), 0x12);
  EXPECT_EQ(mem.at(0x20001), 0x13);
  EXPECT_EQ(mem.at(0x30000), 0);

  const ChannelPorts& ch5 = kChannels[4];
  program(ch5, kSingleIncWrite, 0x5FFFE, 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(dma.deviceWrite(5, static_cast<std::uint16_t>(0x2120 + i), nullptr));
  EXPECT_EQ(mem.at(0x5FFFE), 0x20);
  EXPECT_EQ(mem.at(0x5FFFF), 0x21);
  EXPECT_EQ(mem.at(0x40000), 0x21);
  EXPECT_EQ(mem.at(0x40001), 0x21);
  EXPECT_EQ(mem.at(0x60000), 0);
}

TEST_F(DmaTest, MaskRegistersAndMasterClear) {
  struct Ctl {
    int first;
    std::uint16_t addr1, clearFF, master, clearMasks, allMasks;
  };
  for (const Ctl& c : {Ctl{0, 0x02, 0x0C, 0x0D, 0x0E, 0x0F}, Ctl{4, 0xC4, 0xD8, 0xDA, 0xDC, 0xDE}}) {
    SCOPED_TRACE(c.first);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(dma.masked(c.first + i)) << "masked after reset";
    bus.out8(c.clearMasks, 0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(dma.masked(c.first + i));
    bus.out8(c.allMasks, 0x0A);
    EXPECT_FALSE(dma.masked(c.first + 0));
    EXPECT_TRUE(dma.masked(c.first + 1));
    EXPECT_FALSE(dma.masked(c.first + 2));
    EXPECT_TRUE(dma.masked(c.first + 3));
    EXPECT_EQ(bus.in8(c.allMasks) & 0x0F, 0x0A);

    // A half-written address leaves the flip-flop on the high byte; master
    // clear sets it back to the low byte and masks everything.
    bus.out8(c.clearFF, 0);
    bus.out8(c.addr1, 0x99);
    bus.out8(c.master, 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(dma.masked(c.first + i));
    bus.out8(c.addr1, 0x34);
    bus.out8(c.addr1, 0x12);
    EXPECT_EQ(dma.channel(c.first + 1).address, 0x1234);
    EXPECT_EQ(dma.channel(c.first + 1).baseAddress, 0x1234);
  }
}

// Each controller has its own flip-flop.
TEST_F(DmaTest, FlipFlopsAreIndependent) {
  bus.out8(0x0C, 0);
  bus.out8(0xD8, 0);
  bus.out8(0x02, 0x34);   // ch1 low
  bus.out8(0xC4, 0x78);   // ch5 low
  bus.out8(0x02, 0x12);   // ch1 high
  bus.out8(0xC4, 0x56);   // ch5 high
  EXPECT_EQ(dma.channel(1).address, 0x1234);
  EXPECT_EQ(dma.channel(5).address, 0x5678);
  // Address and count registers share the flip-flop.
  bus.out8(0x0C, 0);
  bus.out8(0x02, 0xAA);
  bus.out8(0x03, 0xBB);  // lands in the count's high byte
  EXPECT_EQ(dma.channel(1).address, 0x12AA);
  EXPECT_EQ(dma.channel(1).count >> 8, 0xBB);
}

TEST_F(DmaTest, CommandDisableStopsController) {
  program(kChannels[1], kSingleIncWrite, 0x10000, 5);
  program(kChannels[4], kSingleIncWrite, 0x20000, 5);
  bus.out8(0x08, 0x04);
  EXPECT_FALSE(dma.deviceWrite(1, 1, nullptr));
  EXPECT_TRUE(dma.deviceWrite(5, 1, nullptr));
  bus.out8(0x08, 0x00);
  EXPECT_TRUE(dma.deviceWrite(1, 1, nullptr));
}

// The bulk forms give the same memory and registers as single cycles, and stop at TC.
TEST_F(DmaTest, BlockTransfersMatchSingleCyclesAndStopAtTc) {
  for (const ChannelPorts& p : {kChannels[1], kChannels[4]}) {
    SCOPED_TRACE(p.ch);
    const std::uint32_t step = word(p) ? 2 : 1;
    std::vector<std::uint8_t> src(64 * step);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 3);

    program(p, kSingleIncWrite, 0x30000, 19);
    bool tc = true;
    EXPECT_EQ(dma.deviceWriteBlock(p.ch, src.data(), 8, &tc), 8u);
    EXPECT_FALSE(tc);
    EXPECT_EQ(dma.deviceWriteBlock(p.ch, src.data() + 8 * step, 50, &tc), 12u);
    EXPECT_TRUE(tc);
    EXPECT_TRUE(dma.masked(p.ch));
    EXPECT_EQ(dma.deviceWriteBlock(p.ch, src.data(), 5, &tc), 0u);
    EXPECT_FALSE(tc);
    for (std::uint32_t i = 0; i < 20 * step; ++i) ASSERT_EQ(mem.at(0x30000 + i), src[i]) << i;
    EXPECT_EQ(mem.at(0x30000 + 20 * step), 0);

    std::vector<std::uint8_t> back(64 * step, 0);
    program(p, kSingleIncRead, 0x30000, 19);
    EXPECT_EQ(dma.deviceReadBlock(p.ch, back.data(), 64, &tc), 20u);
    EXPECT_TRUE(tc);
    for (std::uint32_t i = 0; i < 20 * step; ++i) ASSERT_EQ(back[i], src[i]) << i;
    for (std::uint32_t i = 0; i < 20 * step; ++i) mem.at(0x30000 + i) = 0;
  }
}

TEST_F(DmaTest, UnusedPagePortsAreLatches) {
  for (std::uint16_t port : {0x84, 0x85, 0x86, 0x88, 0x8C, 0x8D, 0x8E}) {
    bus.out8(port, static_cast<std::uint8_t>(port));
    EXPECT_EQ(bus.in8(port), static_cast<std::uint8_t>(port));
  }
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(dma.channel(ch).page, 0) << ch;
}

}  // namespace
