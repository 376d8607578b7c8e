// The download pump: one download per activation, the ring wrap with its
// mirror byte, the timer re-arm, and the indicator cells.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine.h"
#include "frame/config.h"
#include "platform/pc.h"
#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::UltraRig;

// A plain global, because the terminal count handler is a function pointer and cannot carry a
// fixture.
int terminalCounts = 0;
void CountTerminal() { ++terminalCounts; }

// Sets the tracks up by hand instead of calling fxPlanEngine, with small rings of 4064 bytes so
// that a test can place the write position near the end.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.open(Config(0x220, 1, 3));
    config = Config(0x220, 1, 3);
    terminalCounts = 0;
    UltraDramTcHandler(CountTerminal);
    MaxTracks = 2;
    StereoMode = 0;
    MinDownloadSize = 16;
    LeftoverSizeMask = 15;
    DownloadSizeMask = 0xFFF0;
    TrackToDownload = 0;
    etError = 0;
    std::uint32_t base = 0;
    ASSERT_EQ(UltraMemAlloc(2 * 4096, &base), 1);
    block_ = static_cast<std::uint8_t*>(farcalloc(2 * 7200, 1));
    for (int t = 0; t < 2; ++t) {
      Track[t].DlStart = Track[t].DlNext = block_ + 7200 * t;
      Track[t].DlCount = 0;
      // The 32 bytes below each ring leave a place for the mirror byte at RingStart - 1, which
      // therefore falls outside the other ring.
      Track[t].RingStart = base + 32 + 4096 * t;
      Track[t].RingSize = 4096 - 32;
      Track[t].RingWrite = Track[t].RingStart;
      Track[t].RingLeft = Track[t].RingSize;
    }
  }
  void TearDown() override { farfree(block_); }

  // Appends n rising values behind what is already pending and leaves DlNext alone. Values wrap at
  // 256.
  void Pending(int t, int n, std::uint8_t first) {
    for (int i = 0; i < n; ++i) Track[t].DlNext[Track[t].DlCount + i] = static_cast<std::uint8_t>(first + i);
    Track[t].DlCount = static_cast<std::uint16_t>(Track[t].DlCount + n);
  }
  // Card memory may be checked, and the next download asked for, only when the running transfer
  // has ended.
  void WaitForDownload() {
    ASSERT_TRUE(rig_.pollUntil([] { return !UltraDramDmaBusy(); }, 10000));
  }
  std::uint8_t Dram(std::uint32_t a) { return rig_.card().dram()[a]; }

  UltraRig rig_;
  std::uint8_t* block_ = nullptr;
};

// 37 & 0xFFF0 is 32, so each track sends 32 bytes and keeps 5. One call starts one download at
// most, which is why two tracks need two calls and a third finds nothing.
TEST_F(PumpTest, ThirtySevenAndThirtySevenTakeTwoDownloads) {
  Pending(0, 37, 0x00);
  Pending(1, 37, 0x40);
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 32);
  EXPECT_EQ(TrackToDownload, 1);
  WaitForDownload();
  EXPECT_EQ(terminalCounts, 1);
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 32);
  // Equal to MaxTracks: the search has gone past the last track.
  EXPECT_EQ(TrackToDownload, 2);
  WaitForDownload();
  EXPECT_EQ(terminalCounts, 2);
  EXPECT_EQ(DownloadBuffer(), 0);
  EXPECT_EQ(DownloadSize, 0) << "5 pending bytes are no whole granule";
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(Track[t].DlCount, 5);
    EXPECT_EQ(Track[t].RingWrite, Track[t].RingStart + 32);
    EXPECT_EQ(Track[t].RingLeft, Track[t].RingSize - 32);
  }
  // The card inverts each byte's top bit on the way in.
  EXPECT_EQ(Dram(Track[0].RingStart + 3), 0x03 ^ 0x80);
  EXPECT_EQ(Dram(Track[1].RingStart + 31), (0x40 + 31) ^ 0x80);
}

TEST_F(PumpTest, ADownloadToTheRingsEndWritesTheMirrorByte) {
  Track[0].RingWrite = Track[0].RingStart + Track[0].RingSize - 48;
  // The pending 48 bytes fill the ring exactly, so the write position returns to the start and
  // RingLeft to the full size.
  Track[0].RingLeft = 48;
  Pending(0, 48, 0x10);
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 48);
  EXPECT_EQ(TrackToDownload, 1);
  WaitForDownload();
  EXPECT_EQ(Track[0].RingWrite, Track[0].RingStart);
  EXPECT_EQ(Track[0].RingLeft, Track[0].RingSize);
  const std::uint32_t last = Track[0].RingStart + Track[0].RingSize - 1;
  EXPECT_EQ(Dram(last), (0x10 + 47) ^ 0x80);
  // The ring's last byte is repeated just before its first: 0x10 + 47 is 0x3F, stored as 0xBF in
  // both places.
  EXPECT_EQ(Dram(Track[0].RingStart - 1), Dram(last));
}

TEST_F(PumpTest, AWrapIsSplitIntoTwoDownloads) {
  Track[0].RingWrite = Track[0].RingStart + Track[0].RingSize - 32;
  Track[0].RingLeft = 32;
  // 80 bytes with 32 left before the end: the first download takes those 32, the second puts the
  // other 48 at the ring's start.
  Pending(0, 80, 0x20);
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 32);
  EXPECT_EQ(TrackToDownload, 0) << "the same track is searched first again";
  WaitForDownload();
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 48);
  EXPECT_EQ(TrackToDownload, 1);
  WaitForDownload();
  // The mirror byte comes from the first part, whose last value is 0x20 + 31 = 0x3F; the second
  // part goes on with 0x40.
  EXPECT_EQ(Dram(Track[0].RingStart - 1), (0x20 + 31) ^ 0x80);
  EXPECT_EQ(Dram(Track[0].RingStart), (0x20 + 32) ^ 0x80);
  EXPECT_EQ(Dram(Track[0].RingStart + 47), (0x20 + 79) ^ 0x80);
  EXPECT_EQ(Track[0].RingWrite, Track[0].RingStart + 48);
  EXPECT_EQ(Track[0].DlCount, 0);
}

TEST_F(PumpTest, IndicatorShowsTheDownloadSizeOnBothScreens) {
  // 0x1A0 is a multiple of 16 and fits in the ring, so it goes out in one piece and gives four
  // distinct digits to look for.
  Pending(0, 0x1A0, 0);
  EXPECT_EQ(DownloadBuffer(), 1);
  EXPECT_EQ(DownloadSize, 0x1A0);
  const char want[] = "01A0";
  // Colour text memory is at B800 and monochrome at B000. A cell is a character byte and then its
  // attribute, so digits are two bytes apart.
  for (std::uint16_t segment : {0xB800, 0xB000}) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(peekb(segment, static_cast<std::uint16_t>(0x96 + 2 * k)), want[k]);
      EXPECT_EQ(peekb(segment, static_cast<std::uint16_t>(0x97 + 2 * k)), 7);
    }
  }
  WaitForDownload();
}

struct RearmCase {
  bool stereo;
  int record;
  std::uint16_t cycleTime;
  std::int16_t additional;
  std::uint16_t timer;
};

// The wait in cycles times the cycle time, divided by the 80 us tick and rounded up, gives the
// timer: 17 * 91 = 1547 gives 20, 33 * 45 = 1485 gives 19, 8 * 182 = 1456 gives 19.
TEST_F(PumpTest, TheTimerWaitsForTheMissingSamples) {
  const RearmCase cases[] = {
      {false, 3, 91, 17, 20},
      {true, 3, 45, 33, 19},
      {false, 5, 182, 8, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycleTime);
    StereoMode = c.stereo ? 2 : 0;
    MaxTracks = c.stereo ? 4 : 2;
    for (int t = 0; t < MaxTracks; ++t) {
      // Stereo needs four tracks but SetUp builds two, so tracks 2 and 3 become copies of 0 and 1.
      Track[t] = Track[t % 2];
      // Five bytes are less than a granule, so no download can start and the timer has to be armed
      // instead.
      Track[t].DlCount = 5;
    }
    SamplesPerCycle = c.record > 3 ? 2 : 1;
    AdcDmaCycleTime = c.cycleTime;
    TimerNum = 1;
    TimerTick = 80;
    TrackToDownload = 0;
    // 2 is the running state; with 1, a stop asked for, the timer would not be armed.
    RecordFlag = 2;
    HandleDram();
    RecordFlag = 0;
    EXPECT_EQ(DownloadSize, 0);
    EXPECT_EQ(ExtraSamples, 16);
    EXPECT_EQ(AdditionalCycles, c.additional);
    EXPECT_EQ(TimerDur, c.timer);
    EXPECT_EQ(UltraTimerStopped(1), 0);
    // The next case must find the timer stopped, or its own check for a running timer would prove
    // nothing.
    UltraStopTimer(1);
  }
}

TEST_F(PumpTest, AfterStopNothingStarts) {
  Pending(0, 64, 0);
  // 0 enters with a track still to search and 2 with the round complete. The 64 pending bytes are
  // four whole granules, so only the stop flag holds the download back.
  for (int start : {0, 2}) {
    TrackToDownload = static_cast<std::int16_t>(start);
    RecordFlag = 1;
    HandleDram();
    EXPECT_EQ(UltraDramDmaBusy(), 0);
    EXPECT_NE(UltraTimerStopped(1), 0);
    EXPECT_EQ(Track[0].DlCount, 64);
  }
  RecordFlag = 0;
}

}  // namespace
