// The program's own voice-register code, voice set-up, delays and starts, as
// the card sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voices_rig.h"

namespace voices_test {
namespace {

using Strings = std::vector<std::string>;

Strings Concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Strings kDelayReads(7, "r107");

class CardRegisters : public CardVoices {};

TEST_F(CardRegisters, SetVoiceWritesThePositionTwiceWithInterruptsOff) {
  for (bool flagBefore : {true, false}) {
    SCOPED_TRACE(flagBefore ? "interrupts on" : "interrupts off");
    m().setInterruptFlag(flagBefore);
    Spy();
    fxUltraSetVoice(3, 0x12345);
    // 0x12345 goes out as 0x12345 >> 7 = 0x246 (high) and 0x45 << 9 = 0x8A00 (low).
    const Strings position = {"w103=A", "w104=246", "w103=B", "w104=8A00"};
    EXPECT_EQ(spy().trace(),
              Concat(Concat(Concat({"w102=3", "w103=80", "r105"}, position), kDelayReads), position));
    EXPECT_FALSE(spy().anyWithInterruptsOn());
    EXPECT_EQ(m().interruptFlag(), flagBefore);
    StopSpying();
    EXPECT_EQ(voice(3).position, 0x12345u << 9);
  }
}

TEST_F(CardRegisters, SetVoiceConvertsForSixteenBitVoices) {
  outp(0x322, 4);
  outp(0x323, 0x00);
  outp(0x325, 0x07);  // stopped, 16-bit data
  fxUltraSetVoice(4, 0x52345);
  EXPECT_EQ(voice(4).position, convert_to_16bit(0x52345) << 9);
  EXPECT_EQ(convert_to_16bit(0x52345), 0x491A2u);
  // Mode 8 voices (all of ours) get the address as it is.
  fxUltraSetVoice(5, 0x52345);
  EXPECT_EQ(voice(5).position, 0x52345u << 9);
}

TEST_F(CardRegisters, GoVoicesStartsBothInOneStretchAndClearsTheStopBits) {
  m().setInterruptFlag(true);
  Spy();
  fxUltraGoVoices(2, 0x0B, 5, 0x4B);
  const Strings controls = {"w102=2", "w103=0", "w105=8", "w102=5", "w103=0", "w105=48"};
  EXPECT_EQ(spy().trace(), Concat(Concat(controls, kDelayReads), controls));
  EXPECT_FALSE(spy().anyWithInterruptsOn());
  EXPECT_TRUE(m().interruptFlag());
  EXPECT_TRUE(voice(2).running());
  EXPECT_TRUE(voice(5).running());
  EXPECT_EQ(voice(5).control, 0x48);
}

struct RealizeCase {
  const char* name;
  std::int16_t stereo;
  int voice;
  std::int16_t index, preset0, preset1;
  std::int32_t trackBefore;
  std::int32_t track;
};

TEST_F(CardRegisters, RealizeSetsTheVoiceUpStoppedAndSilent) {
  const RealizeCase cases[] = {
      {"mono default", 0, 0, 0, 0, 3600, 0, 0},
      {"mono negative in force", 0, 1, 1, 0, -3600, 0, 1},
      {"mono zero in force, other negative", 0, 2, 0, 0, -3600, 1, 0},
      {"stereo odd negative", 2, 3, 1, 0, -10, 1, 3},
      {"stereo even positive", 2, 4, 1, 0, 10, 2, 0},
      {"stereo even zero clears the bit", 2, 6, 0, 0, -10, 2, 0},
  };
  for (const RealizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetEngine(c.stereo);
    fxInitVoiceAttribs(c.voice, 11025);
    VolumeIndex[c.voice] = c.index;
    Volume[c.voice][0] = c.preset0;
    Volume[c.voice][1] = c.preset1;
    VoiceTrack[c.voice] = c.trackBefore;
    Balance[c.voice] = 18;  // reaches the card as its low 4 bits
    VoiceOn[c.voice] = 1;   // not realising's business
    // A running, loud voice beforehand.
    fxUltraGoVoices(c.voice, 8, c.voice, 8);
    UltraSetVolume(c.voice, 4000);

    fxRealizeVoiceAttribs(c.voice);
    const auto& v = voice(c.voice);
    const TrackRecord& t = Track[c.track];
    EXPECT_EQ(VoiceTrack[c.voice], c.track);
    EXPECT_FALSE(v.running());
    EXPECT_EQ(v.volume, 0);
    EXPECT_EQ(v.loopStart >> 9, t.RingStart - 1);
    EXPECT_EQ(v.loopEnd >> 9, t.RingStart + t.RingSize - 1);
    EXPECT_EQ(VoiceMode[c.voice], 8);
    EXPECT_EQ(v.frequency, 256);  // 11025 at 44100: a step of exactly 1/4
    EXPECT_EQ(v.pan, 2);
    EXPECT_EQ(VoiceOn[c.voice], 1);
  }
}

struct PositionCase {
  const char* name;
  std::int16_t stereo;
  int channel;  // record channel: 5 (16-bit) or 3 (8-bit)
  std::int32_t track;
  std::uint32_t write;  // RingWrite - RingStart
  std::uint16_t dlCount;
  std::uint16_t count;
  std::int32_t delay;
  std::uint32_t offset;  // expected ring offset
};

TEST_F(CardRegisters, DelayPositionsTheVoiceBehindTheNewestInput) {
  const PositionCase cases[] = {
      {"nothing pending: D before RingWrite, wrapped", 0, 5, 0, 0, 0, 7200, 100, 9900},
      {"pending and in-flight samples count", 0, 5, 0, 5000, 16, 7190, 100, 4936},
      {"delay 0 is the newest sample", 0, 5, 0, 5000, 0, 7200, 0, 5000},
      {"delay of a whole ring", 0, 5, 0, 5000, 0, 7200, 10000, 5000},
      {"delay beyond the ring, unsigned arithmetic", 0, 5, 0, 5000, 0, 7200, 25000, 7296},
      {"count run past terminal count", 0, 5, 0, 0, 0, 0xFFFF, 0, 4402},
      {"track 1 uses its own ring", 0, 5, 1, 300, 16, 7200, 16, 300},
      {"8-bit record channel: one sample a cycle", 0, 3, 0, 1000, 0, 14300, 50, 1050},
      {"stereo halves the in-flight samples", 2, 5, 0, 0, 0, 7190, 0, 10},
      {"stereo track 3", 2, 5, 3, 64, 8, 7100, 50, 122},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetEngine(c.stereo);
    if (c.channel == 3) {
      AdcDmaAddr = 0x06;
      AdcDmaCount = 0x07;
      AdcMaskPort = 0x0A;
      AdcClearFF = 0x0C;
      AdcOffMask = 0x07;
      AdcOnMask = 0x03;
      RecBuffCycles = 14400;
      SamplesPerCycle = 1;
    }
    SetRecordCount(c.count);
    SetWriteOffset(c.track, c.write);
    Track[c.track].DlCount = c.dlCount;
    VoiceTrack[7] = c.track;
    m().setInterruptFlag(true);
    fxSetVoiceDelay(7, c.delay);
    EXPECT_EQ(Position(voice(7)), Track[c.track].RingStart + c.offset);
    EXPECT_TRUE(m().interruptFlag());
    EXPECT_FALSE(m().dma().masked(c.channel)) << "the record channel must be unmasked again";
    EXPECT_FALSE(voice(7).running()) << "setting a delay never starts a voice";
  }
}

TEST_F(CardRegisters, DelayReadsTheRecordCountWithTheChannelMaskedAndInterruptsOff) {
  SetRecordCount(7000);
  m().setInterruptFlag(true);
  SpyOnDma();
  Spy();
  fxSetVoiceDelay(0, 100);
  EXPECT_EQ(dmaSpy().trace(), (Strings{"wD4=5", "wD8=0", "rC6", "rC6", "wD4=1"}));
  EXPECT_FALSE(dmaSpy().anyWithInterruptsOn());
  EXPECT_FALSE(spy().anyWithInterruptsOn());
  EXPECT_TRUE(m().interruptFlag());
  StopSpying();
  // 200 cycles of two samples in flight.
  EXPECT_EQ(Position(voice(0)), Track[0].RingStart + 300);
}

class VoiceStart : public CardVoices {
 protected:
  void SetUp() override {
    CardVoices::SetUp();
    VolumeIndex[0] = 1;  // unmuted: 3600
    VoiceDelay[0] = 500;
    fxRealizeVoiceAttribs(0);
  }
};

TEST_F(VoiceStart, WaitsUntilTheRingHoldsTheDelay) {
  SetWriteOffset(0, 496);
  UpdateVoice(0);
  EXPECT_FALSE(voice(0).running());
  EXPECT_EQ(VoiceOn[0], 0);
  EXPECT_EQ(voice(0).volume, 0);

  SetWriteOffset(0, 500);  // exactly the delay is enough
  Track[0].DlCount = 16;
  UpdateVoice(0);
  EXPECT_TRUE(voice(0).running());
  EXPECT_EQ(VoiceOn[0], 1);
  EXPECT_EQ(voice(0).volume, 3600 << 4);
  EXPECT_EQ(Position(voice(0)), Track[0].RingStart + 16);
}

TEST_F(VoiceStart, APlayingVoiceCostsNoCardAccess) {
  SetWriteOffset(0, 600);
  UpdateVoice(0);
  ASSERT_EQ(VoiceOn[0], 1);
  Spy();
  SetWriteOffset(0, 9000);
  UpdateVoice(0);
  EXPECT_TRUE(spy().log.empty());
}

TEST_F(VoiceStart, AMutedVoiceStartsSilently) {
  VolumeIndex[0] = 0;
  SetWriteOffset(0, 600);
  UpdateVoice(0);
  EXPECT_TRUE(voice(0).running());
  EXPECT_EQ(voice(0).volume, 0);
}

TEST_F(VoiceStart, ADelayBeyondTheRingNeverStarts) {
  VoiceDelay[0] = 20000;
  for (std::uint32_t w : {0u, 5000u, 9984u}) {
    SetWriteOffset(0, w);
    UpdateVoice(0);
  }
  EXPECT_FALSE(voice(0).running());
  EXPECT_EQ(VoiceOn[0], 0);
}

TEST_F(VoiceStart, StereoStartsEachVoiceOfThePairOnTheEvenVoicesWriteOffset) {
  Start(2);
  VolumeIndex[0] = VolumeIndex[1] = 1;
  VoiceDelay[0] = 100;
  VoiceDelay[1] = 600;
  fxRealizeVoiceAttribs(0);
  fxRealizeVoiceAttribs(1);
  SetWriteOffset(0, 300);
  SetWriteOffset(1, 0);  // not the one compared with
  UpdateVoice(0);
  EXPECT_TRUE(voice(0).running());
  EXPECT_FALSE(voice(1).running());
  SetWriteOffset(0, 600);
  UpdateVoice(0);
  EXPECT_TRUE(voice(1).running());
  EXPECT_EQ(VoiceOn[1], 1);
  EXPECT_EQ(voice(1).volume, 3600 << 4);
  // Positioned on its own track's ring.
  EXPECT_EQ(Position(voice(1)), Track[1].RingStart + 10000 - 600);
}

struct AdjustDelayCase {
  const char* name;
  std::int32_t start, delta, expected;
  bool changes;
};

TEST_F(CardRegisters, DelayAdjustmentsClampToTheRing) {
  // RingSize 10000, AbsMinDelay 32: delays run from 32 to 9968.
  const AdjustDelayCase cases[] = {
      {"plain step", 2756, 10, 2766, true},
      {"below the minimum", 100, -68, 32, true},
      {"would go negative", 100, -200, 32, true},
      {"at the minimum", 32, -1, 32, false},
      {"above the limit", 9900, 500, 9968, true},
      {"at the limit", 9968, 1, 9968, false},
      {"no change", 2756, 0, 2756, false},
      {"stored beyond the ring", 20000, -1, 9968, true},
      {"stored negative", -50, 10, 32, true},
      {"top of the 32-bit range", 2147483647, 1000, 9968, true},
      {"bottom of the 32-bit range", -2147483647 - 1, -1000, 32, true},
  };
  SetWriteOffset(0, 5000);
  for (const AdjustDelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceDelay[0] = c.start;
    fxUltraSetVoice(0, 0);
    Spy();
    BeginCapture();
    fxAdjustVoiceDelay(0, c.delta);
    const std::string out = EndCapture();
    const bool touchedCard = !spy().log.empty();
    StopSpying();
    EXPECT_EQ(VoiceDelay[0], c.expected);
    if (c.changes) {
      BeginCapture();
      fxShowVoiceAttribs(0);
      EXPECT_EQ(out, EndCapture());
      EXPECT_EQ(Position(voice(0)), Track[0].RingStart + (15000 - c.expected) % 10000);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(touchedCard);
    }
  }
}

TEST_F(CardRegisters, NoCurrentVoiceForDelayAdjustment) {
  VoiceDelay[0] = 1000;
  BeginCapture();
  fxAdjustVoiceDelay(-1, 10);
  EXPECT_EQ(EndCapture(), "No active voices.\n");
  EXPECT_EQ(VoiceDelay[0], 1000);
}

TEST_F(CardRegisters, BindingRestartsBothVoicesAlignedAtTheFirstOnesDelay) {
  VoiceDelay[0] = 300;
  VoiceDelay[1] = 1000;
  Volume[1][0] = -5;  // voice 1 on the negative track
  fxRealizeVoiceAttribs(0);
  fxRealizeVoiceAttribs(1);
  ASSERT_EQ(VoiceTrack[1], 1);
  SetWriteOffset(0, 5000);
  SetWriteOffset(1, 5000);
  m().setInterruptFlag(true);
  Spy();
  BeginCapture();
  fxBindVoiceDelays(0, 1);
  EXPECT_EQ(EndCapture(), "");
  const Strings trace = spy().trace();
  EXPECT_FALSE(spy().anyWithInterruptsOn());
  StopSpying();
  EXPECT_TRUE(m().interruptFlag());

  EXPECT_EQ(VoiceDelay[1], 300);
  EXPECT_EQ(VoiceDelay[0], 300);
  EXPECT_EQ(VoiceOn[0], 0);
  EXPECT_EQ(VoiceOn[1], 0);
  EXPECT_EQ(Position(voice(0)), Track[0].RingStart + 4700);
  EXPECT_EQ(Position(voice(1)), Track[1].RingStart + 4700);
  EXPECT_EQ(voice(1).loopStart >> 9, Track[1].RingStart - 1);
  ASSERT_TRUE(voice(0).running());
  ASSERT_TRUE(voice(1).running());
  // Both started by the one register sequence at the very end.
  const Strings controls = {"w102=0", "w103=0", "w105=8", "w102=1", "w103=0", "w105=8"};
  const Strings go = Concat(Concat(controls, kDelayReads), controls);
  ASSERT_GE(trace.size(), go.size());
  EXPECT_EQ(Strings(trace.end() - static_cast<long>(go.size()), trace.end()), go);

  // Equal rings, equal offsets, equal rates: they stay sample-aligned.
  rig_.advanceUs(20000);
  const std::uint32_t p0 = voice(0).position - (Track[0].RingStart << 9);
  const std::uint32_t p1 = voice(1).position - (Track[1].RingStart << 9);
  EXPECT_EQ(p0, p1);
  EXPECT_GT(p0 >> 9, 4700u);
}

}  // namespace
}  // namespace voices_test
