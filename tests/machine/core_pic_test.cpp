#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace {

using machine::Pic;
using machine::PortBus;

class PicTest : public ::testing::Test {
 protected:
  PicTest() { pic.attach(bus); }
  // Opens a line the way a driver does: its own bit, and the cascade for 8-15.
  void unmask(int irq) {
    if (irq == 2) irq = 9;
    if (irq < 8) {
      bus.out8(0x21, bus.in8(0x21) & ~(1 << irq));
    } else {
      bus.out8(0xA1, bus.in8(0xA1) & ~(1 << (irq - 8)));
      bus.out8(0x21, bus.in8(0x21) & ~(1 << 2));
    }
  }
  PortBus bus;
  Pic pic;
};

TEST(PicVectors, LinesToVectors) {
  struct Case {
    int irq, vector;
  };
  for (const Case c : {Case{0, 8}, Case{1, 9}, Case{2, 0x71}, Case{3, 11}, Case{7, 15}, Case{8, 0x70},
                       Case{9, 0x71}, Case{11, 0x73}, Case{15, 0x77}, Case{-1, -1}, Case{16, -1}}) {
    EXPECT_EQ(Pic::vectorOf(c.irq), c.vector) << c.irq;
  }
  EXPECT_EQ(Pic::irqOf(0x73), 11);
  EXPECT_EQ(Pic::irqOf(13), 5);
  EXPECT_EQ(Pic::irqOf(0x21), -1);
}

TEST_F(PicTest, StartsFullyMaskedAndMasksReadBack) {
  EXPECT_EQ(bus.in8(0x21), 0xFF);
  EXPECT_EQ(bus.in8(0xA1), 0xFF);
  for (int irq = 0; irq < 16; ++irq) {
    pic.request(irq);
    EXPECT_TRUE(pic.masked(irq)) << irq;
  }
  EXPECT_EQ(pic.pendingVector(), -1);
  bus.out8(0x21, 0x5A);
  bus.out8(0xA1, 0xC3);
  EXPECT_EQ(bus.in8(0x21), 0x5A);
  EXPECT_EQ(bus.in8(0xA1), 0xC3);
}

TEST_F(PicTest, RequestWaitsForItsMask) {
  pic.request(5);
  EXPECT_EQ(pic.pendingVector(), -1);
  unmask(5);
  EXPECT_EQ(pic.pendingVector(), 13);
  bus.out8(0x21, 0xFF);
  EXPECT_EQ(pic.pendingVector(), -1) << "masking again holds the request";
  unmask(5);
  pic.acknowledge(13);
  EXPECT_EQ(pic.pendingVector(), -1);
  EXPECT_TRUE(pic.inService(5));
}

// A slave line needs its own bit and the cascade line open.
TEST_F(PicTest, SlaveLinesNeedTheCascade) {
  pic.request(11);
  bus.out8(0xA1, 0xF7);
  EXPECT_TRUE(pic.masked(11));
  EXPECT_EQ(pic.pendingVector(), -1);
  bus.out8(0x21, 0xFB);
  EXPECT_FALSE(pic.masked(11));
  EXPECT_EQ(pic.pendingVector(), 0x73);
  bus.out8(0xA1, 0xFF);
  EXPECT_EQ(pic.pendingVector(), -1);
}

TEST_F(PicTest, IrqTwoArrivesAsNine) {
  pic.request(2);
  EXPECT_TRUE(pic.requested(9));
  unmask(2);
  EXPECT_EQ(bus.in8(0xA1), 0xFD);
  EXPECT_EQ(bus.in8(0x21), 0xFB);
  EXPECT_EQ(pic.pendingVector(), 0x71);
  pic.acknowledge(0x71);
  EXPECT_FALSE(pic.requested(2));
  EXPECT_EQ(pic.pendingVector(), -1);
}

TEST_F(PicTest, PriorityOrder) {
  struct Case {
    std::initializer_list<int> lines;
    int winner;
  };
  const Case cases[] = {
      {{0, 1}, 8},        {{1, 8}, 9},        {{3, 15}, 0x77},   {{8, 15}, 0x70},
      {{7, 12}, 0x74},    {{5, 3, 7}, 11},    {{7}, 15},         {{14, 10}, 0x72},
  };
  for (const Case& c : cases) {
    Pic p;
    PortBus b;
    p.attach(b);
    b.out8(0x21, 0);
    b.out8(0xA1, 0);
    for (int irq : c.lines) p.request(irq);
    EXPECT_EQ(p.pendingVector(), c.winner);
  }
  // Masked winners step aside.
  for (int irq : {0, 3, 10}) pic.request(irq);
  unmask(3);
  unmask(10);
  EXPECT_EQ(pic.pendingVector(), 0x72);
  pic.acknowledge(0x72);
  EXPECT_EQ(pic.pendingVector(), 11);
  pic.acknowledge(11);
  EXPECT_EQ(pic.pendingVector(), -1);
  EXPECT_TRUE(pic.requested(0));
}

// Every set of requests under a few masks: the winner is the first line in
// priority order that is requested and open (a slave line also needs the cascade).
TEST(PicPriority, EveryRequestSetUnderEveryKindOfMask) {
  constexpr int kOrder[15] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15, 3, 4, 5, 6, 7};
  const std::uint8_t masks[][2] = {{0x00, 0x00}, {0x04, 0x00}, {0xFB, 0x00}, {0x00, 0xFF}, {0x29, 0x5A}, {0xFF, 0xFF}};
  for (const auto& m : masks) {
    for (std::uint32_t set = 0; set < (1u << 15); ++set) {
      Pic p;
      p.out8(0x21, m[0]);
      p.out8(0xA1, m[1]);
      for (int i = 0; i < 15; ++i)
        if (set & (1u << i)) p.request(kOrder[i]);
      int expected = -1;
      for (int irq : kOrder) {
        const bool open = irq < 8 ? !((m[0] >> irq) & 1) : !((m[1] >> (irq - 8)) & 1) && !((m[0] >> 2) & 1);
        if (p.requested(irq) && open) {
          expected = Pic::vectorOf(irq);
          break;
        }
      }
      ASSERT_EQ(p.pendingVector(), expected) << std::hex << set << " masks " << int(m[0]) << " " << int(m[1]);
    }
  }
}

TEST_F(PicTest, EndOfInterruptClearsInService) {
  unmask(5);
  unmask(10);
  pic.request(5);
  pic.request(10);
  pic.acknowledge(pic.pendingVector());
  pic.acknowledge(pic.pendingVector());
  EXPECT_TRUE(pic.inService(5));
  EXPECT_TRUE(pic.inService(10));
  EXPECT_TRUE(pic.inService(9) == false);

  // OCW3 selects the in-service register for reads of the command port.
  bus.out8(0x20, 0x0B);
  bus.out8(0xA0, 0x0B);
  EXPECT_EQ(bus.in8(0x20), 0x24) << "line 5 and the cascade";
  EXPECT_EQ(bus.in8(0xA0), 0x04);

  bus.out8(0xA0, 0x20);
  EXPECT_FALSE(pic.inService(10));
  bus.out8(0x20, 0x20);  // the cascade level (2) ranks above 5
  EXPECT_EQ(bus.in8(0x20), 0x20);
  bus.out8(0x20, 0x65);  // specific EOI for line 5
  EXPECT_FALSE(pic.inService(5));
  EXPECT_EQ(bus.in8(0x20), 0);

  bus.out8(0x20, 0x0A);  // back to the request register
  pic.request(3);
  EXPECT_EQ(bus.in8(0x20), 0x08);
}

TEST_F(PicTest, InitialisationWordsDoNotTouchTheMask) {
  bus.out8(0x20, 0x11);
  bus.out8(0x21, 0x08);
  bus.out8(0x21, 0x04);
  bus.out8(0x21, 0x01);
  EXPECT_EQ(bus.in8(0x21), 0x00) << "ICW1 opens the mask";
  bus.out8(0x21, 0xFE);
  EXPECT_EQ(bus.in8(0x21), 0xFE);
  pic.request(0);
  EXPECT_EQ(pic.pendingVector(), 8) << "the AT vectors stay";
}

TEST_F(PicTest, OutOfRangeLinesAreIgnored) {
  bus.out8(0x21, 0);
  bus.out8(0xA1, 0);
  pic.request(-1);
  pic.request(16);
  pic.acknowledge(0x21);
  pic.acknowledge(10);  // IRQ 2's master vector: no line raises it
  EXPECT_EQ(pic.pendingVector(), -1);
  EXPECT_TRUE(pic.masked(99));
}

}  // namespace
