// The toolkit's card discovery and life cycle: DMA channel table, probe, open, close, mix control.
#include <gtest/gtest.h>

#include "machine/pc/pic.h"
#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::QuietSettings;
using ultra_test::UltraRig;

TEST(UltraDmaChannels, StandardAtRegistersForEveryUsableChannel) {
  struct Row {
    int ch;
    UltraDmaChannel want;
  };
  const Row rows[] = {
      {1, {0x02, 0x03, 0x83, 0x0A, 0x0B, 0x0C, 0x05, 0x01}},
      {2, {0x04, 0x05, 0x81, 0x0A, 0x0B, 0x0C, 0x06, 0x02}},
      {3, {0x06, 0x07, 0x82, 0x0A, 0x0B, 0x0C, 0x07, 0x03}},
      {5, {0xC4, 0xC6, 0x8B, 0xD4, 0xD6, 0xD8, 0x05, 0x01}},
      {6, {0xC8, 0xCA, 0x89, 0xD4, 0xD6, 0xD8, 0x06, 0x02}},
      {7, {0xCC, 0xCE, 0x8A, 0xD4, 0xD6, 0xD8, 0x07, 0x03}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ch);
    const UltraDmaChannel& c = UltraDmaChannels[r.ch];
    EXPECT_EQ(c.AddrPort, r.want.AddrPort);
    EXPECT_EQ(c.CountPort, r.want.CountPort);
    EXPECT_EQ(c.PagePort, r.want.PagePort);
    EXPECT_EQ(c.MaskPort, r.want.MaskPort);
    EXPECT_EQ(c.ModePort, r.want.ModePort);
    EXPECT_EQ(c.ClearFFPort, r.want.ClearFFPort);
    EXPECT_EQ(c.OffMask, r.want.OffMask);
    EXPECT_EQ(c.OnMask, r.want.OnMask);
  }
}

struct ProbeCase {
  bool present;
  int cardPort;
  int probePort;
  int want;
};

class UltraProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(UltraProbeTest, AnswersOnlyWhereTheCardIs) {
  const ProbeCase& p = GetParam();
  machine::Settings s = QuietSettings();
  s.card.present = p.present;
  s.card.port = static_cast<std::uint16_t>(p.cardPort);
  UltraRig rig(s);
  EXPECT_EQ(UltraProbe(p.probePort), p.want);
  EXPECT_TRUE(rig.m().interruptFlag());
  CardConfig config = Config(p.probePort);
  EXPECT_EQ(UltraOpen(&config, 14), p.want);
  if (p.want != 1) {
    // Nothing of an open card may be left behind.
    EXPECT_EQ(rig.m().cpu().vector(machine::Pic::vectorOf(11)), nullptr);
    EXPECT_TRUE(rig.m().pic().masked(11));
    EXPECT_EQ(UltraClose(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, UltraProbeTest,
                         ::testing::Values(ProbeCase{true, 0x220, 0x220, 1}, ProbeCase{true, 0x240, 0x240, 1},
                                           ProbeCase{true, 0x220, 0x240, 5}, ProbeCase{true, 0x260, 0x220, 5},
                                           ProbeCase{false, 0x220, 0x220, 5}));

struct OpenCase {
  int play, record, gf1Irq, midiIrq;
};

class UltraOpenTest : public ::testing::TestWithParam<OpenCase> {};

void Sentinel() {}

TEST_P(UltraOpenTest, LatchesInstallsUnmasksAndCloseUndoesIt) {
  const OpenCase& p = GetParam();
  UltraRig rig;
  machine::Machine& m = rig.m();
  const int gf1Vector = machine::Pic::vectorOf(p.gf1Irq);
  const int midiVector = machine::Pic::vectorOf(p.midiIrq);
  m.cpu().setVector(gf1Vector, Sentinel);

  rig.open(Config(0x220, p.play, p.record, p.gf1Irq, p.midiIrq));
  EXPECT_EQ(rig.card().playbackDmaChannel(), p.play);
  EXPECT_EQ(rig.card().recordDmaChannel(), p.record);
  EXPECT_EQ(machine::Pic::vectorOf(rig.card().irqLine()), gf1Vector);
  EXPECT_NE(m.cpu().vector(gf1Vector), nullptr);
  EXPECT_NE(m.cpu().vector(gf1Vector), Sentinel);
  EXPECT_EQ(m.cpu().vector(midiVector), m.cpu().vector(gf1Vector));
  EXPECT_FALSE(m.pic().masked(p.gf1Irq));
  EXPECT_FALSE(m.pic().masked(p.midiIrq));
  EXPECT_EQ(rig.card().mixControl() & 0x07, 0x01);  // line in off, output on, mic off
  EXPECT_EQ(rig.card().outputRate(), 44100);
  EXPECT_TRUE(m.interruptFlag());

  EXPECT_EQ(UltraClose(), 1);
  EXPECT_EQ(m.cpu().vector(gf1Vector), Sentinel);
  if (midiVector != gf1Vector) {
    EXPECT_EQ(m.cpu().vector(midiVector), nullptr);
  }
  EXPECT_TRUE(m.pic().masked(p.gf1Irq));
  EXPECT_TRUE(m.pic().masked(p.midiIrq));
  EXPECT_EQ(rig.card().mixControl() & 0x07, 0x03);  // everything off
  EXPECT_EQ(UltraClose(), 1);  // a second close is harmless
}

INSTANTIATE_TEST_SUITE_P(Configs, UltraOpenTest,
                         ::testing::Values(OpenCase{1, 5, 11, 7}, OpenCase{3, 1, 5, 5}, OpenCase{5, 6, 2, 3},
                                           OpenCase{7, 2, 15, 12}, OpenCase{6, 7, 12, 11},
                                           OpenCase{2, 3, 7, 15}));

TEST(UltraOpen, RefusesValuesTheCardCannotLatch) {
  const CardConfig bad[] = {Config(0x220, 0, 5), Config(0x220, 4, 5), Config(0x220, 8, 5),
                            Config(0x220, 1, 4), Config(0x220, 1, -1), Config(0x220, 1, 5, 4),
                            Config(0x220, 1, 5, 0), Config(0x220, 1, 5, 99)};
  for (CardConfig c : bad) {
    SCOPED_TRACE(testing::Message() << c.PlayDmaChannel << "," << c.RecordDmaChannel << "," << c.Gf1Irq);
    UltraRig rig;
    EXPECT_NE(UltraOpen(&c, 14), 1);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(rig.m().cpu().vector(v), nullptr);
  }
  UltraRig rig;
  EXPECT_NE(UltraOpen(nullptr, 14), 1);
}

TEST(UltraOpen, ReopeningKeepsTheVectorFoundFirst) {
  UltraRig rig;
  const int vector = machine::Pic::vectorOf(11);
  rig.m().cpu().setVector(vector, Sentinel);
  rig.open();
  rig.open();
  UltraClose();
  EXPECT_EQ(rig.m().cpu().vector(vector), Sentinel);
}

TEST(UltraOpen, StopsAndSilencesEveryVoice) {
  UltraRig rig;
  rig.open();
  for (int v = 0; v < 32; v += 5) {
    UltraSetVolume(v, 4095);
    UltraStartVoice(v, 100, 64, 1000, 8);
    ASSERT_TRUE(rig.card().voice(v).running());
  }
  UltraClose();
  rig.open();
  for (int v = 0; v < 32; ++v) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(rig.card().voice(v).running());
    EXPECT_EQ(rig.card().voice(v).volume, 0);
  }
}

TEST(UltraMix, EachSwitchTouchesOnlyItsBit) {
  struct Row {
    void (*fn)();
    std::uint8_t want;  // from the state after open: 0x01
  };
  const Row rows[] = {
      {UltraEnableLineIn, 0x00},  {UltraDisableLineIn, 0x01}, {UltraEnableMicIn, 0x05},
      {UltraDisableMicIn, 0x01},  {UltraDisableOutput, 0x03}, {UltraEnableOutput, 0x01},
  };
  for (const Row& r : rows) {
    UltraRig rig;
    rig.open();
    r.fn();
    EXPECT_EQ(rig.card().mixControl() & 0x07, r.want);
  }
  UltraRig rig;
  rig.open();
  UltraEnableLineIn();
  UltraEnableMicIn();
  UltraDisableOutput();
  EXPECT_EQ(rig.card().mixControl() & 0x07, 0x06);
  UltraEnableOutput();
  UltraDisableLineIn();
  EXPECT_EQ(rig.card().mixControl() & 0x07, 0x05);
}

}  // namespace
