// The card timers as the toolkit runs them: period, repetition, stop, and handler context.
#include <gtest/gtest.h>

#include "support/ultra_fixture.h"

namespace {

using ultra_test::UltraRig;

int g_calls[3];
bool g_flagSeen[3];
void OnTimer1() {
  ++g_calls[1];
  g_flagSeen[1] = PlatformMachine().interruptFlag();
}
void OnTimer2() {
  ++g_calls[2];
  g_flagSeen[2] = PlatformMachine().interruptFlag();
}

void ResetCounts() {
  for (int i = 0; i < 3; ++i) {
    g_calls[i] = 0;
    g_flagSeen[i] = false;
  }
}

struct TimerCase {
  int timer;
  int ticks;          // as passed
  int effective;      // ticks per expiry
};

class UltraTimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(UltraTimerTest, FiresEveryPeriodUntilStopped) {
  const TimerCase& p = GetParam();
  UltraRig rig;
  rig.open();
  ResetCounts();
  UltraTimer1Handler(OnTimer1);
  UltraTimer2Handler(OnTimer2);
  EXPECT_NE(UltraTimerStopped(p.timer), 0);

  const machine::CardTime tick = p.timer == 1 ? machine::kTimer1Tick : machine::kTimer2Tick;
  const machine::CardTime period = tick * p.effective;
  const machine::CardTime t0 = rig.m().now();
  UltraStartTimer(p.timer, p.ticks);
  EXPECT_EQ(UltraTimerStopped(p.timer), 0);
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    rig.m().advanceTo(t0 + k * period - tick);
    EXPECT_EQ(g_calls[p.timer], k - 1);
    rig.m().advanceTo(t0 + k * period + 1);
    EXPECT_EQ(g_calls[p.timer], k);
  }
  EXPECT_EQ(g_calls[3 - p.timer], 0) << "the other timer's handler";
  EXPECT_FALSE(g_flagSeen[p.timer]) << "handlers run with interrupts disabled";
  EXPECT_TRUE(rig.m().interruptFlag());

  UltraStopTimer(p.timer);
  ASSERT_TRUE(rig.pollUntil([&] { return UltraTimerStopped(p.timer) != 0; }, 100));
  const int calls = g_calls[p.timer];
  rig.advance(10 * period);
  EXPECT_EQ(g_calls[p.timer], calls);
}

INSTANTIATE_TEST_SUITE_P(Timers, UltraTimerTest,
                         ::testing::Values(TimerCase{1, 10, 10}, TimerCase{1, 1, 1}, TimerCase{1, 0, 256},
                                           TimerCase{1, 255, 255}, TimerCase{1, 256 + 20, 20},
                                           TimerCase{2, 5, 5}, TimerCase{2, 0, 256}));

TEST(UltraTimer, TheTwoTimersRunIndependently) {
  UltraRig rig;
  rig.open();
  ResetCounts();
  UltraTimer1Handler(OnTimer1);
  UltraTimer2Handler(OnTimer2);
  UltraStartTimer(1, 25);  // 2 ms
  UltraStartTimer(2, 25);  // 8 ms
  rig.advanceUs(16000 + 50);
  EXPECT_EQ(g_calls[1], 8);
  EXPECT_EQ(g_calls[2], 2);
  UltraStopTimer(1);
  rig.advanceUs(16000);
  EXPECT_EQ(g_calls[1], 8);
  EXPECT_EQ(g_calls[2], 4) << "stopping timer 1 must not stop timer 2";
  EXPECT_NE(UltraTimerStopped(1), 0);
  EXPECT_EQ(UltraTimerStopped(2), 0);
}

TEST(UltraTimer, OneShotFromItsOwnHandler) {
  // The download pump stops the timer in its handler and re-arms it later.
  static int calls;
  calls = 0;
  UltraRig rig;
  rig.open();
  UltraTimer1Handler([] {
    ++calls;
    UltraStopTimer(1);
  });
  UltraStartTimer(1, 10);
  rig.advanceUs(10 * 80 * 5);
  EXPECT_EQ(calls, 1);
  UltraStartTimer(1, 10);
  rig.advanceUs(10 * 80 * 5);
  EXPECT_EQ(calls, 2);
}

TEST(UltraTimer, HandlerRegistrationReturnsThePreviousOne) {
  UltraRig rig;
  EXPECT_EQ(UltraTimer1Handler(OnTimer1), nullptr);
  EXPECT_EQ(UltraTimer1Handler(OnTimer2), OnTimer1);
  EXPECT_EQ(UltraTimer2Handler(OnTimer1), nullptr);
  EXPECT_EQ(UltraTimer2Handler(nullptr), OnTimer1);
  EXPECT_EQ(UltraRecordHandler(OnTimer1), nullptr);
  EXPECT_EQ(UltraRecordHandler(nullptr), OnTimer1);
  EXPECT_EQ(UltraDramTcHandler(OnTimer2), nullptr);
  EXPECT_EQ(UltraDramTcHandler(nullptr), OnTimer2);
}

TEST(UltraTimer, UnsetHandlersAreSkippedAndTheCardKeepsGoing) {
  UltraRig rig;
  rig.open();
  ResetCounts();
  UltraStartTimer(1, 4);
  rig.advanceUs(4 * 80 * 3 + 10);
  UltraTimer1Handler(OnTimer1);
  rig.advanceUs(4 * 80 * 2);
  EXPECT_EQ(g_calls[1], 2);
}

TEST(UltraTimer, WithoutAnOpenCardNothingRunsAndStoppedIsTrue) {
  UltraRig rig;
  UltraStartTimer(1, 10);
  UltraStopTimer(1);
  EXPECT_NE(UltraTimerStopped(1), 0);
  EXPECT_NE(UltraTimerStopped(2), 0);
  rig.open();
  EXPECT_NE(UltraTimerStopped(3), 0);
  UltraStartTimer(3, 10);  // no such timer: ignored
  EXPECT_NE(UltraTimerStopped(1), 0);
}

}  // namespace
