// The toolkit's interrupt service: delivery only with the flag set, acknowledgement, dispatch order.
#include <gtest/gtest.h>

#include <string>

#include "machine/pc/pic.h"
#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::UltraRig;

int g_timerCalls, g_dramCalls, g_recordCalls;
std::string g_order;
void OnTimer1() {
  ++g_timerCalls;
  g_order += 'T';
}
void OnTimer2() { g_order += 'U'; }
void OnDram() {
  ++g_dramCalls;
  g_order += 'D';
}
void OnRecord() {
  ++g_recordCalls;
  g_order += 'R';
}

void Reset() {
  g_timerCalls = g_dramCalls = g_recordCalls = 0;
  g_order.clear();
}

class UltraIrqLine : public ::testing::TestWithParam<int> {};

TEST_P(UltraIrqLine, TimerReachesTheHandlerAndTheControllerIsAcknowledged) {
  const int irq = GetParam();
  UltraRig rig;
  rig.open(Config(0x220, 1, 5, irq, irq));
  Reset();
  UltraTimer1Handler(OnTimer1);
  UltraStartTimer(1, 3);
  for (int k = 1; k <= 20; ++k) {
    rig.advance(3 * machine::kTimer1Tick);
    ASSERT_EQ(g_timerCalls, k);
    EXPECT_FALSE(rig.m().pic().inService(irq)) << "no end of interrupt";
    if (irq >= 8 || irq == 2) {
      EXPECT_FALSE(rig.m().pic().inService(2)) << "no end of interrupt at the master";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, UltraIrqLine, ::testing::Values(2, 3, 5, 7, 11, 12, 15));

TEST(UltraIrq, NothingIsDeliveredWhileTheFlagIsClear) {
  UltraRig rig;
  rig.open();
  Reset();
  UltraTimer1Handler(OnTimer1);
  UltraDramTcHandler(OnDram);
  auto* buf = static_cast<std::uint8_t*>(farcalloc(256, 1));
  UltraStartTimer(1, 5);

  const unsigned state = IntSave();
  ASSERT_EQ(UltraDownload(buf, 0x80, 0x1000, 256, 0), 1);
  rig.advanceUs(20 * 5 * 80);
  EXPECT_EQ(g_timerCalls, 0);
  EXPECT_EQ(g_dramCalls, 0);
  EXPECT_NE(UltraDramDmaBusy(), 0) << "only the service marks the channel idle";

  IntRestore(state);  // what waited is served at once
  EXPECT_EQ(g_dramCalls, 1);
  EXPECT_GE(g_timerCalls, 1);
  EXPECT_EQ(UltraDramDmaBusy(), 0);
  const int calls = g_timerCalls;
  rig.advanceUs(5 * 80 + 10);
  EXPECT_EQ(g_timerCalls, calls + 1) << "the timer goes on after the late service";
  farfree(buf);
}

TEST(UltraIrq, ToolkitCallsKeepAClearFlagClear) {
  UltraRig rig;
  rig.open();
  Reset();
  UltraTimer1Handler(OnTimer1);
  UltraStartTimer(1, 2);
  disable();
  rig.advanceUs(10 * 80);
  // Every one of these saves and restores the flag; none may let the timer in.
  UltraPokeData(0x220, 100, 1);
  UltraPeekData(0x220, 100);
  UltraSetVolume(0, 100);
  UltraSetBalance(0, 3);
  UltraSetFrequency(0, 11025);
  UltraStartVoice(0, 100, 64, 1000, 8);
  UltraStopVoice(0);
  UltraTimerStopped(1);
  UltraSetRecordFrequency(11025);
  UltraStartTimer(2, 100);
  UltraStopTimer(2);
  UltraMaxAlloc();
  EXPECT_FALSE(rig.m().interruptFlag());
  EXPECT_EQ(g_timerCalls, 0);
  enable();
  EXPECT_EQ(g_timerCalls, 1);
}

TEST(UltraIrq, DramBeforeRecordBeforeTimer1BeforeTimer2) {
  UltraRig rig;
  rig.open(Config(0x220, 1, 3));
  Reset();
  // One-shots: stopping a timer from outside would also drop its pending expiry.
  UltraTimer1Handler([] {
    OnTimer1();
    UltraStopTimer(1);
  });
  UltraTimer2Handler([] {
    OnTimer2();
    UltraStopTimer(2);
  });
  UltraDramTcHandler(OnDram);
  UltraRecordHandler(OnRecord);
  auto* play = static_cast<std::uint8_t*>(farcalloc(16, 1));
  auto* rec = static_cast<std::uint8_t*>(farcalloc(16, 1));
  UltraSetRecordFrequency(44100);
  disable();
  UltraStartTimer(2, 1);
  UltraStartTimer(1, 1);
  ASSERT_EQ(UltraDownload(play, 0x80, 0x1000, 16, 0), 1);
  ASSERT_EQ(UltraRecordData(rec, 0x80, 4, 0, 0), 1);
  rig.advanceUs(2000);
  enable();
  EXPECT_EQ(g_order, "DRTU");
  farfree(play);
  farfree(rec);
}

TEST(UltraIrq, ClosedCardLeavesNoServiceBehind) {
  UltraRig rig;
  rig.open();
  Reset();
  UltraTimer1Handler(OnTimer1);
  UltraStartTimer(1, 2);
  rig.advanceUs(2 * 80 + 10);
  ASSERT_EQ(g_timerCalls, 1);
  UltraClose();
  rig.advanceUs(100 * 80);
  EXPECT_EQ(g_timerCalls, 1);
  EXPECT_EQ(rig.m().cpu().vector(machine::Pic::vectorOf(11)), nullptr);
}

}  // namespace
