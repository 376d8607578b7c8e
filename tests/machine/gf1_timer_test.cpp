// The two card timers: period, repetition, status bits, acknowledge and stop.
#include <cstdint>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

struct TimerCase {
  int timer;
  std::uint8_t preload;
  int ticks;  // expected ticks per expiry
};

class Gf1TimerTest : public Gf1Fixture, public ::testing::WithParamInterface<TimerCase> {
 protected:
  void SetUp() override {
    build();
    open();
  }
  static std::uint8_t irqBit(int timer) { return timer == 1 ? 0x04 : 0x08; }
  static std::uint8_t runBit(int timer) { return timer == 1 ? 0x01 : 0x02; }
  static std::uint8_t idleBit(int timer) { return timer == 1 ? 0x40 : 0x20; }
  void start(int timer, std::uint8_t preload, std::uint8_t enables, std::uint8_t runBits) {
    reg8(timer == 1 ? 0x46 : 0x47, preload);
    reg8(0x45, enables);
    out(0x008, 0x04);
    out(0x009, runBits);
  }
};

TEST_P(Gf1TimerTest, ExpiresEveryPeriodUntilStopped) {
  const TimerCase c = GetParam();
  const CardTime period = c.ticks * (c.timer == 1 ? kTimer1Tick : kTimer2Tick);
  card->runUntil(1000);  // start off the grid
  const CardTime started = card->now();
  start(c.timer, c.preload, irqBit(c.timer), runBit(c.timer));
  EXPECT_EQ(in(0x008) & idleBit(c.timer), 0);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(card->nextEventTime(), started + k * period);
    card->runUntil(started + k * period - 1);
    EXPECT_EQ(in(0x006) & irqBit(c.timer), 0);
    EXPECT_FALSE(takeIrq11());
    card->runUntil(started + k * period);
    EXPECT_EQ(in(0x006), irqBit(c.timer));
    EXPECT_EQ(in(0x008) & 0x80, 0x80);
    EXPECT_TRUE(takeIrq11());
    // The driver's acknowledge: the enable bit off and on again.
    reg8(0x45, 0);
    reg8(0x45, irqBit(c.timer));
    EXPECT_EQ(in(0x006), 0);
    EXPECT_EQ(in(0x008) & 0x80, 0);
  }
  out(0x008, 0x04);
  out(0x009, 0x00);
  EXPECT_EQ(in(0x008) & idleBit(c.timer), idleBit(c.timer));
  EXPECT_EQ(card->nextEventTime(), kNever);
  card->runUntil(started + 10 * period);
  EXPECT_EQ(in(0x006), 0);
  EXPECT_FALSE(takeIrq11());
}

INSTANTIATE_TEST_SUITE_P(Preloads, Gf1TimerTest,
                         ::testing::Values(TimerCase{1, 0xEC, 20}, TimerCase{1, 0xFF, 1}, TimerCase{1, 0x00, 256},
                                           TimerCase{2, 0xF0, 16}, TimerCase{2, 0x00, 256}));

TEST_F(Gf1TimerTest, TimerWithoutItsInterruptEnableRaisesNothing) {
  start(1, 0xF6, 0x00, 0x01);
  EXPECT_EQ(card->nextEventTime(), kNever);
  card->runUntil(100 * kTimer1Tick);
  EXPECT_EQ(in(0x006), 0);
  EXPECT_FALSE(takeIrq11());
  EXPECT_EQ(in(0x008) & 0x40, 0);  // running all the same
}

TEST_F(Gf1TimerTest, UnacknowledgedExpiryStaysPendingAndTheGridHolds) {
  start(1, 0xF6, 0x04, 0x01);  // 10 ticks
  card->runUntil(35 * kTimer1Tick);
  EXPECT_EQ(in(0x006), 0x04);
  EXPECT_TRUE(takeIrq11());
  EXPECT_EQ(card->nextEventTime(), 40 * kTimer1Tick);
  // Resetting the flags through the timer data port leaves the timer running.
  out(0x008, 0x04);
  out(0x009, 0x80);
  EXPECT_EQ(in(0x006), 0);
  EXPECT_EQ(in(0x008) & 0x40, 0);
  EXPECT_EQ(card->nextEventTime(), 40 * kTimer1Tick);
}

TEST_F(Gf1TimerTest, BothTimersRunSideBySide) {
  reg8(0x46, 0xFB);  // 5 ticks of 80 us
  reg8(0x47, 0xFE);  // 2 ticks of 320 us
  reg8(0x45, 0x0C);
  out(0x008, 0x04);
  out(0x009, 0x03);
  EXPECT_EQ(card->nextEventTime(), 5 * kTimer1Tick);
  card->runUntil(5 * kTimer1Tick);
  EXPECT_EQ(in(0x006), 0x04);
  reg8(0x45, 0x08);
  reg8(0x45, 0x0C);
  EXPECT_EQ(card->nextEventTime(), 2 * kTimer2Tick);  // before timer 1 comes round again
  card->runUntil(2 * kTimer2Tick);  // before timer 1's second expiry
  EXPECT_EQ(in(0x006), 0x08);
  // Stopping timer 1 leaves timer 2 going.
  out(0x009, 0x02);
  EXPECT_EQ(in(0x008) & 0x60, 0x40);
}

TEST_F(Gf1TimerTest, IrqOutputOffKeepsThePicQuiet) {
  reg8(0x4C, 0x03);
  start(1, 0xFF, 0x04, 0x01);
  card->runUntil(kTimer1Tick);
  EXPECT_EQ(in(0x006), 0x04);
  EXPECT_FALSE(takeIrq11());
}

}  // namespace
}  // namespace gf1test
