// The record double buffer: the switch of halves by direct 8237 programming,
// the cycles each harvest reports, and the run state through a stop.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "files/disk.h"
#include "frame/config.h"
#include "platform/pc.h"
#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::UltraRig;

class RecordTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    record_ = GetParam();
    rig_.open(Config(0x220, 1, record_));
    config = Config(0x220, 1, record_);
    StereoMode = 0;
    ExtraWait = 0;
    std::uint32_t freq = 11025;
    fxTakeRecordChannelPorts(record_);
    fxPlanEngine(1, record_, &freq);
    fxAllocDiskBuff();
    UltraRecordHandler(HandleRecord);
    fxStartRecording();
  }
  void TearDown() override {
    RecordFlag = 1;
    rig_.pollUntil([] { return RecordFlag == 0; }, 40000);
    farfree(RecBuffRaw);
    farfree(DlBuffRaw);
    fxFreeDiskBuff();
  }
  // Lets n record DMA cycles happen (a cycle is one sample, or two on a 16-bit channel).
  void Cycles(int n) { rig_.advance(static_cast<machine::CardTime>(n) * SamplesPerCycle * 56 * 250); }
  std::uint16_t Address() { return rig_.m().dma().channel(record_).address; }

  int record_ = 0;
  UltraRig rig_;
};

TEST_P(RecordTest, SwitchesHalvesAndCountsCycles) {
  EXPECT_EQ(RecordFlag, 2);
  // Nothing delivered yet: no switch.
  EXPECT_EQ(SwitchRecDma(), 0);
  EXPECT_EQ(CurRecBuffNum, 0);
  EXPECT_EQ(CurRecBuff, RecBuff);

  Cycles(100);
  const std::uint16_t count = ReadRecordCount();
  const std::uint16_t delivered = static_cast<std::uint16_t>(RecBuffCycles - 1 - count);
  EXPECT_NEAR(delivered, 100, 1);
  EXPECT_EQ(SwitchRecDma(), delivered) << "the first half reports only what the converter delivered";
  EXPECT_EQ(CurRecBuffNum, 1);
  EXPECT_EQ(CurRecBuff, RecBuff1);
  EXPECT_EQ(NextRecBuff, RecBuff);
  EXPECT_EQ(Address(), RecBuffBase1);
  EXPECT_EQ(ReadRecordCount(), RecBuffCycles);

  // Straight after a switch: nothing new, nothing changes.
  EXPECT_EQ(SwitchRecDma(), 0);
  EXPECT_EQ(CurRecBuffNum, 1);

  for (int expectNum : {0, 1, 0}) {
    Cycles(37);
    const std::uint16_t c = ReadRecordCount();
    const auto want = static_cast<std::uint16_t>(RecBuffCycles - c);
    EXPECT_NEAR(want, 37, 1);
    const FarPtr filling = CurRecBuff;
    EXPECT_EQ(SwitchRecDma(), want);
    EXPECT_EQ(CyclesCompleted, want);
    EXPECT_EQ(CurRecBuffNum, expectNum);
    EXPECT_EQ(NextRecBuff, filling) << "the half just filled is the one to read";
    EXPECT_EQ(Address(), CurRecBuffBase);
  }
  // The input is silence: the card's unsigned samples read 0x80.
  for (int i = 0; i < CyclesCompleted * SamplesPerCycle; ++i) ASSERT_EQ(NextRecBuff[i], 0x80) << i;
}

TEST_P(RecordTest, StopRunsTheHalfToItsEnd) {
  Cycles(50);
  SwitchRecDma();
  RecordFlag = 1;
  // A whole half takes RecBuffCycles + 1 cycles: just short of that the flag still reads 1.
  Cycles(RecBuffCycles - 10);
  EXPECT_EQ(RecordFlag, 1);
  Cycles(20);
  EXPECT_EQ(RecordFlag, 0) << "the terminal count ran the record handler";
  EXPECT_TRUE(rig_.m().dma().masked(record_));
}

INSTANTIATE_TEST_SUITE_P(Channels, RecordTest, ::testing::Values(3, 5),
                         [](const ::testing::TestParamInfo<int>& i) { return "dma" + std::to_string(i.param); });

}  // namespace
