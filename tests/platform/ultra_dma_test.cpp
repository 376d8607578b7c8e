// Downloads into card memory and recording into PC memory, through the 8237 and the card.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::UltraRig;

int g_dramCalls, g_recordCalls;
bool g_busyInHandler;
void OnDram() {
  ++g_dramCalls;
  g_busyInHandler = UltraDramDmaBusy() != 0;
}
machine::CardTime g_recordTime;
void OnRecord() {
  ++g_recordCalls;
  g_recordTime = PlatformMachine().now();
}

struct DownloadCase {
  int play;
  std::uint32_t address;
  std::uint16_t size;
  std::uint8_t control;
};

class UltraDownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(UltraDownloadTest, OneTerminalCountWithTheBytesInCardMemory) {
  const DownloadCase& p = GetParam();
  UltraRig rig;
  rig.open(Config(0x220, p.play, p.play == 1 ? 5 : 1));
  g_dramCalls = 0;
  g_busyInHandler = true;
  UltraDramTcHandler(OnDram);
  auto* buf = static_cast<std::uint8_t*>(farmalloc(p.size + 16));
  ASSERT_NE(buf, nullptr);
  for (unsigned i = 0; i < p.size + 16u; ++i) buf[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t guardBefore = rig.card().dram()[p.address - 1];
  const std::uint8_t guardAfter = rig.card().dram()[p.address + p.size];

  ASSERT_EQ(UltraDownload(buf, p.control, p.address, p.size, 0), 1);
  EXPECT_NE(UltraDramDmaBusy(), 0);
  EXPECT_TRUE(rig.m().interruptFlag());
  ASSERT_TRUE(rig.pollUntil([] { return UltraDramDmaBusy() == 0; }));
  rig.advanceUs(20000);
  EXPECT_EQ(g_dramCalls, 1);
  EXPECT_FALSE(g_busyInHandler) << "the channel is marked idle before the handler runs";

  const std::uint8_t invert = p.control & 0x80;
  const std::uint8_t* dram = rig.card().dram();
  for (unsigned i = 0; i < p.size; ++i) {
    ASSERT_EQ(dram[p.address + i], static_cast<std::uint8_t>(buf[i] ^ invert)) << i;
  }
  EXPECT_EQ(dram[p.address - 1], guardBefore);
  EXPECT_EQ(dram[p.address + p.size], guardAfter);
  farfree(buf);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, UltraDownloadTest,
    ::testing::Values(DownloadCase{1, 0x1000, 16, 0x80}, DownloadCase{1, 0x40020, 4000, 0x80},
                      DownloadCase{3, 0x20, 512, 0x00}, DownloadCase{2, 0xFFF0, 32, 0x80},
                      DownloadCase{5, 0x1000, 64, 0x80}, DownloadCase{7, 0x80020, 6400, 0x80},
                      DownloadCase{6, 0xC0000 + 0x3FFE0 - 320, 320, 0x00}));

TEST(UltraDownload, SecondDownloadWhileBusyIsRefused) {
  UltraRig rig;
  rig.open();
  g_dramCalls = 0;
  UltraDramTcHandler(OnDram);
  auto* buf = static_cast<std::uint8_t*>(farcalloc(4096, 1));
  ASSERT_EQ(UltraDownload(buf, 0x80, 0x100, 4096, 0), 1);
  EXPECT_EQ(UltraDownload(buf, 0x80, 0x2000, 16, 0), 6);
  ASSERT_TRUE(rig.pollUntil([] { return UltraDramDmaBusy() == 0; }));
  EXPECT_EQ(UltraDownload(buf, 0x80, 0x2000, 16, 0), 1);
  ASSERT_TRUE(rig.pollUntil([] { return UltraDramDmaBusy() == 0; }));
  EXPECT_EQ(g_dramCalls, 2);
  EXPECT_EQ(rig.card().dram()[0x2000], 0x80);
  farfree(buf);
}

TEST(UltraDownload, WaitReturnsOnlyWhenDone) {
  UltraRig rig;
  rig.open();
  g_dramCalls = 0;
  UltraDramTcHandler(OnDram);
  auto* buf = static_cast<std::uint8_t*>(farcalloc(1024, 1));
  std::memset(buf, 0x42, 1024);
  ASSERT_EQ(UltraDownload(buf, 0x00, 0x400, 1024, 1), 1);
  EXPECT_EQ(UltraDramDmaBusy(), 0);
  EXPECT_EQ(g_dramCalls, 1);
  EXPECT_EQ(rig.card().dram()[0x400 + 1023], 0x42);
  farfree(buf);
}

TEST(UltraDownload, WaitWithInterruptsOffDoesNotHang) {
  UltraRig rig;
  rig.open();
  g_dramCalls = 0;
  UltraDramTcHandler(OnDram);
  auto* buf = static_cast<std::uint8_t*>(farcalloc(1024, 1));
  disable();
  ASSERT_EQ(UltraDownload(buf, 0x80, 0x400, 1024, 1), 1);
  EXPECT_NE(UltraDramDmaBusy(), 0);
  enable();
  ASSERT_TRUE(rig.pollUntil([] { return UltraDramDmaBusy() == 0; }));
  EXPECT_EQ(g_dramCalls, 1);
  farfree(buf);
}

TEST(UltraDownload, RefusesWhatTheCardCannotTake) {
  UltraRig rig;
  rig.open(Config(0x220, 5, 1));  // 16-bit channel: 32-byte granules, whole words
  auto* buf = static_cast<std::uint8_t*>(farcalloc(64, 1));
  EXPECT_NE(UltraDownload(buf, 0x80, 0x1010, 32, 0), 1) << "not a 32-byte granule";
  EXPECT_NE(UltraDownload(buf, 0x80, 0x1000, 31, 0), 1) << "half a word";
  EXPECT_NE(UltraDownload(buf, 0x80, 0x1000, 0, 0), 1);
  EXPECT_NE(UltraDownload(nullptr, 0x80, 0x1000, 32, 0), 1);
  EXPECT_EQ(UltraDramDmaBusy(), 0);
  UltraClose();
  EXPECT_NE(UltraDownload(buf, 0x80, 0x1000, 32, 0), 1) << "card closed";
  farfree(buf);
}

struct RecordCase {
  int record;
  std::uint32_t frequency;
  std::uint8_t control;  // 0x80 mono, 0x82 stereo
  std::uint16_t size;
};

class UltraRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(UltraRecordTest, FillsPcMemoryAtTheSamplingRateWithSilence) {
  const RecordCase& p = GetParam();
  UltraRig rig;
  rig.open(Config(0x220, p.record == 1 ? 3 : 1, p.record));
  g_recordCalls = 0;
  UltraRecordHandler(OnRecord);
  const std::uint32_t r = 617400 / p.frequency - 2;
  const double rate = 617400.0 / (r + 2);
  const int channels = (p.control & 2) ? 2 : 1;
  const bool word = p.record >= 4;

  auto* buf = static_cast<std::uint8_t*>(farcalloc(p.size + 4, 1));
  ASSERT_NE(buf, nullptr);
  UltraSetRecordFrequency(p.frequency);
  UltraEnableLineIn();
  // The converter takes the new rate from its next sample on; let it settle.
  rig.advanceUs(1000);
  const machine::CardTime t0 = rig.m().now();
  ASSERT_EQ(UltraRecordData(buf, p.control, p.size, 0, 0), 1);
  EXPECT_EQ(UltraRecordData(buf, p.control, p.size, 0, 0), 6);
  EXPECT_TRUE(rig.m().interruptFlag());

  // Halfway: the 8237 count shows as many cycles as the card has sampled.
  const double seconds = static_cast<double>(p.size) / channels / rate;
  rig.advance(static_cast<machine::CardTime>(seconds / 2 * machine::kUnitsPerSecond));
  const auto& ch = rig.m().dma().channel(p.record);
  const double cyclesDone = (word ? p.size / 2 : p.size) - 1 - ch.count;
  const double cyclesExpected = (seconds / 2) * rate * channels / (word ? 2 : 1);
  EXPECT_NEAR(cyclesDone, cyclesExpected, channels + 1.0);  // the converter's phase: one frame
  EXPECT_EQ(g_recordCalls, 0);

  ASSERT_TRUE(rig.pollUntil([] { return g_recordCalls > 0; }));
  rig.advanceUs(100000);
  EXPECT_EQ(g_recordCalls, 1);
  EXPECT_NEAR(machine::ToSeconds(g_recordTime - t0), seconds, 1.5 / rate);
  for (unsigned i = 0; i < p.size; ++i) ASSERT_EQ(buf[i], 0x80) << i;
  EXPECT_EQ(buf[p.size], 0) << "nothing past the buffer";
  // Idle again: a new recording may start.
  EXPECT_EQ(UltraRecordData(buf, p.control, p.size, 0, 0), 1);
  farfree(buf);
}

INSTANTIATE_TEST_SUITE_P(Channels, UltraRecordTest,
                         ::testing::Values(RecordCase{5, 11025, 0x80, 2000}, RecordCase{1, 11025, 0x80, 2000},
                                           RecordCase{1, 44100, 0x82, 8820}, RecordCase{6, 22050, 0x82, 4410},
                                           RecordCase{2, 8000, 0x80, 801}, RecordCase{7, 2402, 0x80, 480}));

TEST(UltraRecordData, RefusesWithoutACardOrWithNothingToFill) {
  UltraRig rig;
  auto* buf = static_cast<std::uint8_t*>(farcalloc(64, 1));
  EXPECT_NE(UltraRecordData(buf, 0x80, 64, 0, 0), 1);
  rig.open(Config(0x220, 1, 5));
  EXPECT_NE(UltraRecordData(buf, 0x80, 0, 0, 0), 1);
  EXPECT_NE(UltraRecordData(buf, 0x80, 1, 0, 0), 1) << "half a word on a 16-bit channel";
  EXPECT_NE(UltraRecordData(nullptr, 0x80, 64, 0, 0), 1);
  EXPECT_EQ(UltraRecordData(buf, 0x80, 64, 0, 0), 1) << "nothing above marked the channel busy";
  farfree(buf);
}

}  // namespace
