// Voice operations as the card sees them in its registers.
#include <gtest/gtest.h>

#include "support/ultra_fixture.h"

namespace {

using ultra_test::UltraRig;

std::uint32_t Fixed(std::uint32_t address) { return address << 9; }  // 20.9 register format

TEST(UltraConvert, SixteenBitAddressKeepsTheBankAndHalvesTheRest) {
  struct Row {
    std::uint32_t in, out;
  };
  const Row rows[] = {{0, 0},           {1, 0},           {2, 1},           {0x3FFFF, 0x1FFFF},
                      {0x40000, 0x40000}, {0x40002, 0x40001}, {0xC0000, 0xC0000}, {0xFFFFF, 0xDFFFF},
                      {0x7FFFE, 0x5FFFF}};
  for (const Row& r : rows) EXPECT_EQ(convert_to_16bit(r.in), r.out) << std::hex << r.in;
}

struct PrimeCase {
  std::uint32_t begin, start, end;
  std::uint8_t mode, wantMode;
  std::uint32_t wantStart, wantEnd, wantPosition;  // byte addresses as the registers hold them
};

class UltraPrimeTest : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(UltraPrimeTest, LoadsLoopAndPositionWithoutStartingOrStopping) {
  const PrimeCase& p = GetParam();
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    UltraRig rig;
    rig.open();
    const int voice = 6;
    if (running) UltraStartVoice(voice, 500, 400, 900, 8);
    const std::uint8_t before = rig.card().voice(voice).control;
    EXPECT_EQ(UltraPrimeVoice(voice, p.begin, p.start, p.end, p.mode), p.wantMode);
    const auto& v = rig.card().voice(voice);
    EXPECT_EQ(v.loopStart >> 9, p.wantStart);
    EXPECT_EQ(v.loopEnd >> 9, p.wantEnd);
    if (!running) {
      EXPECT_EQ(v.position, Fixed(p.wantPosition));
    }
    EXPECT_EQ(v.running(), running);
    EXPECT_EQ(v.control, before);
    EXPECT_TRUE(rig.m().interruptFlag());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, UltraPrimeTest,
    ::testing::Values(PrimeCase{0x1020, 0x101F, 0x2FFF, 8, 8, 0x101F, 0x2FFF, 0x1020},
                      PrimeCase{0xFFFFF, 0x0, 0xFFFFF, 8, 8, 0x0, 0xFFFFF, 0xFFFFF},
                      PrimeCase{0x500, 0x900, 0x400, 8, 0x48, 0x400, 0x900, 0x500},
                      PrimeCase{0x40100, 0x40000, 0x7FFFE, 0x0C, 0x0C, 0x40000, 0x5FFFF, 0x40080},
                      PrimeCase{0x1235, 0x1234, 0x1234, 8, 8, 0x1234, 0x1234, 0x1235}));

TEST(UltraVoice, GoStartsWithTheModeAndStopKeepsTheRest) {
  UltraRig rig;
  rig.open();
  const std::uint8_t mode = UltraPrimeVoice(3, 0x100, 0x200, 0x80, 8 | 0x20 | 0x03);
  EXPECT_EQ(mode, 0x6B);
  UltraGoVoice(3, mode);
  const auto& v = rig.card().voice(3);
  EXPECT_TRUE(v.running());
  EXPECT_EQ(v.control, 0x68);
  UltraStopVoice(3);
  EXPECT_FALSE(v.running());
  EXPECT_EQ(v.control, 0x4B) << "bit 5 cleared, bits 0 and 1 set, the others kept";
  EXPECT_EQ(v.loopStart, Fixed(0x80));
  EXPECT_EQ(v.loopEnd, Fixed(0x200));
  for (int other = 0; other < 32; ++other) {
    if (other != 3) {
      EXPECT_FALSE(rig.card().voice(other).running()) << other;
    }
  }
}

TEST(UltraVoice, StartedVoicePlaysForwardThroughItsLoop) {
  UltraRig rig;
  rig.open();
  UltraSetFrequency(0, 44100);  // one sample per output sample
  UltraStartVoice(0, 1000, 999, 1999, 8);
  rig.advanceUs(10000);  // 441 output samples
  const auto& v = rig.card().voice(0);
  const double pos = v.position / 512.0;
  EXPECT_NEAR(pos, 1000 + 441, 2.0);
  rig.advanceUs(30000);  // 1764 in all: once round the 1000-sample loop
  EXPECT_NEAR(rig.card().voice(0).position / 512.0, 1000 + 1764 - 1000, 3.0) << "asked again after time has passed";
}

TEST(UltraVoice, VolumePanAndRate) {
  UltraRig rig;
  rig.open();
  struct Level {
    unsigned level;
    std::uint16_t reg;
  };
  for (Level l : {Level{0, 0}, Level{1, 16}, Level{3600, 3600 * 16}, Level{4095, 0xFFF0}}) {
    UltraSetVolume(2, l.level);
    EXPECT_EQ(rig.card().voice(2).volume, l.reg) << l.level;
  }
  for (int pan : {0, 7, 15, 16, 0x1F}) {
    UltraSetBalance(2, pan);
    EXPECT_EQ(rig.card().voice(2).pan, pan & 0x0F) << pan;
  }
  struct Rate {
    std::uint32_t rate;
    std::uint16_t fc;
  };
  for (Rate r : {Rate{11025, 256}, Rate{22050, 512}, Rate{44100, 1024}, Rate{8018, 186}, Rate{2402, 56},
                 Rate{16247, 378}, Rate{0, 0}}) {
    UltraSetFrequency(2, r.rate);
    EXPECT_EQ(rig.card().voice(2).frequency, r.fc) << r.rate;
  }
  EXPECT_TRUE(rig.m().interruptFlag());
}

TEST(UltraVoice, RateFollowsTheActiveVoiceCount) {
  UltraRig rig;
  CardConfig config = ultra_test::Config();
  ASSERT_EQ(UltraOpen(&config, 32), 1);
  EXPECT_EQ(rig.card().outputRate(), 617400 / 32);
  UltraSetFrequency(1, 617400 / 32);
  EXPECT_EQ(rig.card().voice(1).frequency, 1024);
}

}  // namespace
