// DRAM DMA: PC memory into card memory through the playback 8237 channel.
#include <cstdint>
#include <vector>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

constexpr std::uint32_t kSource = 0x24000;

std::uint32_t ConvertTo16(std::uint32_t a) { return (a & 0xC0000) | ((a >> 1) & 0x1FFFF); }

struct DmaCase {
  const char* name;
  int channel;
  bool invert;
  std::uint32_t dest;
  int bytes;
};

class Gf1DramDmaTest : public Gf1Fixture, public ::testing::WithParamInterface<DmaCase> {
 protected:
  void SetUp() override { build(); }
  // The driver's download: 8237 first, then the card's start address and control.
  void download(int channel, std::uint32_t dest, int bytes, bool invert) {
    const bool word = channel >= 4;
    programDma(channel, kDmaFromMemory, kSource, static_cast<std::uint32_t>(word ? bytes / 2 : bytes));
    reg16(0x42, static_cast<std::uint16_t>((word ? ConvertTo16(dest) : dest) >> 4));
    reg8(0x41, static_cast<std::uint8_t>(0x21 | (invert ? 0x80 : 0) | (word ? 0x04 : 0)));
  }
  // Voice 0 at 0x1000 looping to 0x8000 at 32 samples a frame, and 2000 bytes of
  // level 100 to download: it reads faster than the 14 bytes a frame that land.
  void startRacingVoice() {
    open(1, 3);
    for (int i = 0; i < 2000; ++i) mem.at(kSource + i) = 100;
    VoiceSetup s;
    s.begin = 0x1000;
    s.loopStart = 0x1000;
    s.loopEnd = 0x8000;
    s.frequency = 0x8000;
    startVoice(0, s);
  }
  static std::uint8_t sourceByte(int i) { return static_cast<std::uint8_t>(i * 5 + 3); }
};

TEST_P(Gf1DramDmaTest, CopiesWithMsbInversionAndOneTerminalCount) {
  const DmaCase c = GetParam();
  open(c.channel, 3);
  for (int i = 0; i < c.bytes; ++i) mem.at(kSource + i) = sourceByte(i);
  card->runUntil(1234);
  download(c.channel, c.dest, c.bytes, c.invert);
  const bool word = c.channel >= 4;
  const CardTime slot = word ? 2 * kMasterClock : kMasterClock;
  const CardTime end = 1234 + (word ? c.bytes / 2 : c.bytes) * slot;
  EXPECT_EQ(card->nextEventTime(), end);

  card->runUntil(end - 1);
  EXPECT_EQ(read8(0x41) & 0x41, 0x01);  // busy, no terminal count yet
  EXPECT_EQ(in(0x006) & 0x80, 0);
  EXPECT_FALSE(takeIrq11());

  card->runUntil(end);
  EXPECT_EQ(in(0x006) & 0x80, 0x80);
  EXPECT_TRUE(takeIrq11());
  EXPECT_EQ(read8(0x41) & 0x41, 0x40);  // done, terminal count pending...
  EXPECT_EQ(read8(0x41) & 0x41, 0x00);  // ...and cleared by the read
  EXPECT_EQ(in(0x006) & 0x80, 0);
  EXPECT_EQ(card->nextEventTime(), kNever);
  for (int i = 0; i < c.bytes; ++i)
    ASSERT_EQ(card->dram()[c.dest + i], sourceByte(i) ^ (c.invert ? 0x80 : 0)) << "byte " << i;
  EXPECT_EQ(card->dram()[c.dest + c.bytes], 0);
  EXPECT_EQ(card->dram()[c.dest - 1], 0);

  card->runUntil(end + 100000);
  EXPECT_FALSE(takeIrq11());
}

INSTANTIATE_TEST_SUITE_P(Channels, Gf1DramDmaTest,
                         ::testing::Values(DmaCase{"ch1_inverted", 1, true, 0x8000, 100},
                                           DmaCase{"ch3_straight", 3, false, 0x3FF00, 64},
                                           DmaCase{"ch2_our_extension", 2, true, 0x10, 48},
                                           DmaCase{"ch5_words_bank1", 5, true, 0x48000, 96},
                                           DmaCase{"ch7_words_bank3", 7, false, 0xC0020, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gf1DramDmaTest, MaskedChannelStallsTheTransfer) {
  open(1, 3);
  for (int i = 0; i < 40; ++i) mem.at(kSource + i) = sourceByte(i);
  download(1, 0x1000, 40, false);
  card->runUntil(10 * kMasterClock);
  maskDma(1, true);
  EXPECT_EQ(card->nextEventTime(), kNever);
  card->runUntil(1000 * kMasterClock + 17);
  EXPECT_EQ(read8(0x41) & 0x01, 0x01);
  EXPECT_EQ(card->dram()[0x1000 + 9], sourceByte(9));
  EXPECT_EQ(card->dram()[0x1000 + 10], 0);
  maskDma(1, false);
  // The next transfer slot after the stall, then the 30 cycles left.
  EXPECT_EQ(card->nextEventTime(), 1001 * kMasterClock + 29 * kMasterClock);
  runToNextEvent();
  EXPECT_EQ(read8(0x41) & 0x41, 0x40);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(card->dram()[0x1000 + i], sourceByte(i));
}

TEST_F(Gf1DramDmaTest, BytesBeyondTheInstalledDramAreDropped) {
  Gf1Config config;
  config.dramBytes = 256 * 1024;
  build(config);
  open(1, 3);
  for (int i = 0; i < 32; ++i) mem.at(kSource + i) = 0x11;
  download(1, 0x3FFF0, 32, false);
  runToNextEvent();
  EXPECT_EQ(card->dramSize(), 256u * 1024u);
  EXPECT_EQ(card->dram()[0x3FFFF], 0x11);
  EXPECT_EQ(peek(0x40000), 0);
  EXPECT_EQ(peek(0x4000F), 0);
}

TEST_F(Gf1DramDmaTest, VoicesHearOnlyWhatHasLanded) {
  // A voice racing ahead of the transfer: 32 samples per frame against 14
  // bytes per frame. Only the first frame finds its bytes already written.
  startRacingVoice();
  download(1, 0x1000, 2000, false);
  card->runUntil(OutFrameTime(10));  // one call: the mixer must not run ahead of the DMA
  card->flushOutput();
  ASSERT_EQ(jack.frames(), 10u);
  EXPECT_GT(jack.left(0), 20000);
  for (int k = 1; k < 10; ++k) EXPECT_EQ(jack.left(k), 0) << k;
}

TEST_F(Gf1DramDmaTest, AVoiceMovedOntoATransferHearsOnlyWhatHasLanded) {
  // The transfer starts far from the voice, which reads zeros; between two of its
  // stretches a position write moves the voice onto the bytes being written. From
  // then on it races ahead of the transfer, as above, and hears only what has landed.
  startRacingVoice();
  download(1, 0x6000, 2000, false);
  card->runUntil(OutFrameTime(3));
  selectVoice(0);
  writeAddress(0x0A, 0x0B, 0x6000);
  card->runUntil(OutFrameTime(12));  // one call
  card->flushOutput();
  ASSERT_EQ(jack.frames(), 12u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(jack.left(k), 0) << k;
  EXPECT_GT(jack.left(3), 20000);  // the first bytes had landed
  for (int k = 8; k < 12; ++k) EXPECT_EQ(jack.left(k), 0) << k;  // far past what has
}

// A PC buffer that runs past the end of its 8237 page (64K for a byte channel,
// 128K for a word one): the channel's address wraps within the page, and the
// transfer goes on from the page's start, with no stall and one terminal count.
TEST_F(Gf1DramDmaTest, ABufferAcrossTheEndOfItsDmaPageWrapsToThePagesStart) {
  struct Case {
    int channel;
    std::uint32_t source, pageStart, pageEnd;  // pageEnd: one past the page's last byte
  };
  for (const Case c : {Case{1, 0x2FFA0, 0x20000, 0x30000}, Case{5, 0x3FFA0, 0x20000, 0x40000}}) {
    SCOPED_TRACE(c.channel);
    build();
    open(c.channel, 3);
    constexpr int kBytes = 160;
    const int before = static_cast<int>(c.pageEnd - c.source);  // 96 bytes up to the page's end
    for (int i = 0; i < kBytes; ++i) {
      mem.at(i < before ? c.source + i : c.pageStart + (i - before)) = sourceByte(i);
      mem.at(c.pageEnd + i) = 0xEE;  // what a transfer that left its page would read
    }
    const bool word = c.channel >= 4;
    const CardTime slot = word ? 2 * kMasterClock : kMasterClock;
    card->runUntil(1000);
    programDma(c.channel, kDmaFromMemory, c.source, static_cast<std::uint32_t>(word ? kBytes / 2 : kBytes));
    reg16(0x42, static_cast<std::uint16_t>((word ? ConvertTo16(0x48000) : 0x8000) >> 4));
    reg8(0x41, static_cast<std::uint8_t>(0x21 | (word ? 0x04 : 0)));
    const CardTime end = 1000 + (word ? kBytes / 2 : kBytes) * slot;
    EXPECT_EQ(card->nextEventTime(), end);
    card->runUntil(end - slot);  // past the wrap, one cycle short of the end
    EXPECT_EQ(read8(0x41) & 0x41, 0x01);
    EXPECT_EQ(runToNextEvent(), end);
    EXPECT_TRUE(takeIrq11());
    EXPECT_EQ(read8(0x41) & 0x41, 0x40);
    EXPECT_TRUE(dma.masked(c.channel));
    const std::uint32_t dest = word ? 0x48000 : 0x8000;
    for (int i = 0; i < kBytes; ++i) ASSERT_EQ(card->dram()[dest + i], sourceByte(i)) << "byte " << i;
  }
}

TEST_F(Gf1DramDmaTest, ReadsCardMemoryBackIntoThePc) {
  open(1, 3);
  for (int i = 0; i < 16; ++i) poke(0x500 + i, static_cast<std::uint8_t>(0x40 + i));
  programDma(1, kDmaToMemory, kSource, 16);
  reg16(0x42, 0x50);
  reg8(0x41, 0xA3);  // go, from DRAM, IRQ, invert
  runToNextEvent();
  EXPECT_EQ(read8(0x41) & 0x41, 0x40);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mem.at(kSource + i), (0x40 + i) ^ 0x80) << i;
}

TEST_F(Gf1DramDmaTest, TransferWithoutItsInterruptBitStillEnds) {
  open(1, 3);
  programDma(1, kDmaFromMemory, kSource, 8);
  reg16(0x42, 0x10);
  reg8(0x41, 0x01);
  runToNextEvent();
  EXPECT_FALSE(takeIrq11());
  EXPECT_EQ(read8(0x41) & 0x41, 0x40);
}

}  // namespace
}  // namespace gf1test
