// The timing plan: sizes, masks and durations from the channels, the rate,
// stereo and the extra-wait factor; dmacalloc's page rule.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "frame/config.h"
#include "platform/pc.h"
#include "support/ultra_fixture.h"
#include "voices/fxultra.h"

namespace {

using ultra_test::Config;
using ultra_test::QuietSettings;
using ultra_test::UltraRig;

// One row of the table: the request comes first, then the values the plan must derive from it.
struct PlanCase {
  std::uint32_t requested;
  int play, record;
  bool stereo;
  std::int16_t extraWait;
  // expected
  std::uint32_t actual;
  std::uint32_t sampleTime;
  std::uint16_t cycleTime;
  std::uint16_t minRecCycles;
  std::uint16_t minDownload;
  std::int32_t absMinDelay;
  std::uint16_t timerDur;
  std::uint16_t recCycles;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, DerivesEverySize) {
  const PlanCase& c = GetParam();
  // The rig has to exist before the plan runs, since the plan takes card memory for the rings and
  // far memory for the buffers.
  UltraRig rig;
  rig.open(Config(0x220, c.play, c.record));
  config = Config(0x220, c.play, c.record);
  StereoMode = c.stereo ? 2 : 0;
  ExtraWait = c.extraWait;
  // The plan takes the rate by pointer and overwrites it with the one the card can really produce,
  // such as 8018 for a requested 8000.
  std::uint32_t freq = c.requested;
  testing::internal::CaptureStdout();
  fxTakeRecordChannelPorts(c.record);
  fxPlanEngine(c.play, c.record, &freq);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(freq, c.actual);
  // The message must appear exactly when the rate was changed, so both a missing and a needless
  // message fail.
  EXPECT_EQ(out.find("Actual recording frequency") != std::string::npos, c.actual != c.requested) << out;
  EXPECT_EQ(SampleTime, c.sampleTime);
  EXPECT_EQ(AdcDmaCycleTime, c.cycleTime);
  EXPECT_EQ(MinRecCycles, c.minRecCycles);
  EXPECT_EQ(MinDownloadSize, c.minDownload);
  EXPECT_EQ(AbsMinDelay, c.absMinDelay);
  EXPECT_EQ(MinSafeDelay, c.absMinDelay);
  EXPECT_EQ(TimerDur, c.timerDur);
  EXPECT_EQ(RecBuffCycles, c.recCycles);
  // Channels above 3 are the 16-bit ones, which move two 8-bit samples in each DMA cycle.
  EXPECT_EQ(SamplesPerCycle, c.record > 3 ? 2 : 1);
  EXPECT_EQ(MaxTracks, c.stereo ? 4 : 2);
  EXPECT_EQ(LeftoverSizeMask, c.play > 3 ? 31 : 15);
  EXPECT_EQ(DownloadSizeMask, static_cast<std::uint16_t>(~LeftoverSizeMask));
  EXPECT_EQ(DlBuffSize, 28800);
  EXPECT_EQ(RecBuffSize, 14400);

  // Slices of the download buffer, rings in card memory.
  const int slice = 28800 / MaxTracks;
  for (int t = 0; t < MaxTracks; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Track[t].DlStart - Track[0].DlStart, slice * t);
    EXPECT_EQ(Track[t].DlNext, Track[t].DlStart);
    EXPECT_EQ(Track[t].DlCount, 0);
    // Each ring is 32 bytes shorter than its share of card memory, which keeps neighbouring rings
    // apart.
    EXPECT_EQ(Track[t].RingSize, GusBuffSize - 32);
    EXPECT_EQ(Track[t].RingStart, Track[0].RingStart + t * GusBuffSize);
    EXPECT_EQ(Track[t].RingWrite, Track[t].RingStart);
    EXPECT_EQ(Track[t].RingLeft, Track[t].RingSize);
    // Ring starts are aligned to the download granule, 16 bytes or 32 on a 16-bit play channel.
    EXPECT_EQ(Track[t].RingStart % (LeftoverSizeMask + 1u), 0u);
  }
  EXPECT_EQ(GusBuffSize % MinDownloadSize, 0u);

  // The record halves, as the 8237 sees them.
  const std::uint32_t phys = FarPhys(RecBuff);
  EXPECT_EQ(RecBuff1 - RecBuff, 14400);
  // A 16-bit channel is programmed in words: the base is the physical address halved, and the
  // second half lies 14400 / 2 = 7200 further on. This needs an even buffer address.
  if (c.record > 3) {
    EXPECT_EQ(phys % 2, 0u);
    EXPECT_EQ(RecBuffBase, (phys >> 1) & 0xFFFF);
    EXPECT_EQ(RecBuffBase1, RecBuffBase + 7200);
  } else {
    EXPECT_EQ(RecBuffBase, phys & 0xFFFF);
    EXPECT_EQ(RecBuffBase1, RecBuffBase + 14400);
  }
  // The 8237 does not carry from its address counter into the page register, so a buffer across a
  // page boundary would wrap to the start of the page.
  EXPECT_EQ(phys >> 16, (phys + 28801) >> 16) << "record buffer and its spare bytes in one 64 KB page";
  EXPECT_EQ(RecBuff[0], 0x80);
  // Index 28801 is the last of two spare bytes behind the 28800 used by the halves; they too start
  // as silence, 0x80.
  EXPECT_EQ(RecBuff[28801], 0x80);
  // The raw pointers are freed because the aligned ones may lie inside their blocks.
  farfree(RecBuffRaw);
  farfree(DlBuffRaw);
}

// Take the row with record channel 5 and wait 3: 11025 Hz gives 91 us per sample and 182 per
// two-sample cycle. Waiting for 3 * 16 samples takes 24 cycles, or 4368 us, which is 54.6 ticks of
// 80 us, rounded up to 55. The minimum download is 16 << 3 = 128 and the delay twice that, 256.
// Stereo halves the cycle time, 91 to 45.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        //          req  play rec stereo w  actual  ST  cyc  minRec minDl abs  timer recCyc
        PlanCase{11025, 1, 3, false, 0, 11025, 91, 91, 0, 16, 32, 0, 14400},
        PlanCase{11025, 1, 3, true, 0, 11025, 91, 45, 0, 16, 32, 0, 14400},
        PlanCase{11025, 1, 5, false, 0, 11025, 91, 182, 0, 16, 32, 0, 7200},
        PlanCase{11025, 1, 5, true, 0, 11025, 91, 91, 0, 16, 32, 0, 7200},
        PlanCase{11025, 5, 1, false, 0, 11025, 91, 91, 0, 32, 64, 0, 14400},
        PlanCase{11025, 1, 3, false, 1, 11025, 91, 91, 16, 32, 64, 19, 14400},
        PlanCase{11025, 1, 3, true, 2, 11025, 91, 45, 64, 64, 128, 36, 14400},
        PlanCase{11025, 1, 5, false, 3, 11025, 91, 182, 24, 128, 256, 55, 7200},
        PlanCase{8000, 1, 3, false, 0, 8018, 125, 125, 0, 16, 32, 0, 14400},
        PlanCase{16000, 1, 3, false, 0, 16247, 62, 62, 0, 16, 32, 0, 14400},
        PlanCase{44100, 1, 3, false, 0, 44100, 23, 23, 0, 16, 32, 0, 14400},
        PlanCase{2402, 1, 3, false, 0, 2402, 417, 417, 0, 16, 32, 0, 14400},
        PlanCase{22050, 7, 6, true, 1, 22050, 46, 46, 32, 64, 128, 19, 7200}));

struct WaitBoundCase {
  int play;
  std::int16_t given;
  std::int16_t kept;
  const char* message;
};

// Each step of the factor doubles the minimum download: 16 << 7 and 32 << 6 both reach the limit
// of 2048, hence a bound of 7 or 6 by play channel. The case -32768 is reported as 32768, so a
// negative factor counts as a large one.
TEST(PlanTest, ExtraWaitIsBoundedSoEverySizeFits) {
  const WaitBoundCase cases[] = {
      {1, 7, 7, ""},
      {1, 8, 7, "Extra wait factor 8 is too large; using 7.\n"},
      {1, 15, 7, "Extra wait factor 15 is too large; using 7.\n"},
      {5, 6, 6, ""},
      {5, 7, 6, "Extra wait factor 7 is too large; using 6.\n"},
      {1, -32768, 7, "Extra wait factor 32768 is too large; using 7.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    UltraRig rig;
    rig.open(Config(0x220, c.play, 3));
    config = Config(0x220, c.play, 3);
    StereoMode = 2;
    ExtraWait = c.given;
    std::uint32_t freq = 11025;
    testing::internal::CaptureStdout();
    fxTakeRecordChannelPorts(3);
    fxPlanEngine(c.play, 3, &freq);
    // 11025 Hz is met exactly, so no frequency message mixes with the one expected here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(ExtraWait, c.kept);
    EXPECT_LE(MinDownloadSize, 2048);
    // An unbounded shift could leave zero: 16 << 12 no longer fits in sixteen bits.
    EXPECT_GT(MinDownloadSize, 0);
    farfree(RecBuffRaw);
    farfree(DlBuffRaw);
  }
}

TEST(PlanTest, RingsShareTheLargestFreeBlock) {
  // With 256 KB, two rings get 131072 - 16 bytes each and four get 65536 - 16. A card with 1 MB
  // gives the same mono size, as the rings must share one 256 KB bank.
  struct Case {
    std::uint32_t dramKb;
    bool stereo;
    std::uint32_t gusBuff;
  } cases[] = {{256, false, 131056}, {256, true, 65520}, {1024, false, 131056}};
  for (const auto& c : cases) {
    machine::Settings s = QuietSettings();
    s.card.dramKb = c.dramKb;
    UltraRig rig(s);
    rig.open(Config(0x220, 1, 3));
    config = Config(0x220, 1, 3);
    StereoMode = c.stereo ? 2 : 0;
    ExtraWait = 0;
    std::uint32_t freq = 11025;
    fxTakeRecordChannelPorts(3);
    fxPlanEngine(1, 3, &freq);
    EXPECT_EQ(GusBuffSize, c.gusBuff) << c.dramKb;
    // No ring crosses a 256 KB bank of card memory.
    EXPECT_EQ(Track[0].RingStart >> 18, (Track[MaxTracks - 1].RingStart + Track[0].RingSize - 1) >> 18);
    farfree(RecBuffRaw);
    farfree(DlBuffRaw);
  }
}

TEST(DmaCalloc, NeverCrossesA64KPage) {
  UltraRig rig;
  bool sawCrossing = false, sawStart = false;
  // The growing filler shifts the next block by about 1 KB per pass, through more than a whole 64
  // KB page, so both placements come up.
  for (std::uint32_t filler = 16; filler < 70000; filler += 1024) {
    void* pad = farmalloc(filler);
    ASSERT_NE(pad, nullptr);
    void* raw = nullptr;
    FarPtr p = dmacalloc(28800, 1, &raw);
    ASSERT_NE(p, nullptr);
    const std::uint32_t block = FarPhys(raw);
    const std::uint32_t got = FarPhys(p);
    EXPECT_EQ(got >> 16, (got + 28799) >> 16);
    const bool crossing = (block >> 16) != ((block + 28799) >> 16);
    // When the first 28800 bytes would cross a page, the result is the stretch right behind them.
    // That stretch cannot cross as well, since both together are only 57600 bytes long.
    EXPECT_EQ(got, crossing ? block + 28800 : block);
    for (int i = 0; i < 28800; i += 997) EXPECT_EQ(p[i], 0);
    sawCrossing |= crossing;
    sawStart |= !crossing;
    farfree(raw);
    farfree(pad);
  }
  // Without both placements seen, the check above would have tested just one of its two outcomes.
  EXPECT_TRUE(sawCrossing);
  EXPECT_TRUE(sawStart);
}

TEST(DmaCalloc, RefusesMoreThan32000Bytes) {
  UltraRig rig;
  const std::uint32_t before = rig.m().heap().bytesInUse();
  // A marker value shows that a refusal leaves the caller's pointer untouched.
  void* raw = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(dmacalloc(32001, 1, &raw), nullptr);
  EXPECT_EQ(raw, reinterpret_cast<void*>(0x1));
  // The limit applies to the product, here 32002, and not to either argument alone.
  EXPECT_EQ(dmacalloc(16001, 2, &raw), nullptr);
  EXPECT_EQ(rig.m().heap().bytesInUse(), before);
  void* ok = nullptr;
  // Exactly 32000 bytes is still accepted.
  EXPECT_NE(dmacalloc(32000, 1, &ok), nullptr);
  farfree(ok);
}

}  // namespace
