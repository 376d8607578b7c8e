// Volume presets, polarity by track choice, mute, as the card sees them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "voices_rig.h"

namespace voices_test {
namespace {

std::string Listing(int v) {
  BeginCapture();
  fxShowVoiceAttribs(v);
  return EndCapture();
}

class VoiceVolume : public CardVoices {
 protected:
  // Voice v at delay 100 on a ring written up to 700, unmuted with preset 1 = p1.
  void Playing(int v, std::int16_t p1) {
    VolumeIndex[v] = 1;
    Volume[v][1] = p1;
    PlayVoice(v, 100);
    ASSERT_TRUE(voice(v).running());
    for (int t = 0; t < MaxTracks; ++t) SetWriteOffset(t, 700);
  }
  void ExpectOnTrack(int v, std::int32_t t) {
    EXPECT_EQ(VoiceTrack[v], t);
    EXPECT_EQ(voice(v).loopStart >> 9, Track[t].RingStart - 1);
    EXPECT_EQ(voice(v).loopEnd >> 9, Track[t].RingStart + Track[t].RingSize - 1);
    EXPECT_EQ(Position(voice(v)), Track[t].RingStart + 600) << "back at its delay";
    EXPECT_TRUE(voice(v).running());
  }
};

TEST_F(VoiceVolume, ASignChangeSwitchesTrackAndRestartsAtTheDelay) {
  Playing(0, 3600);
  BeginCapture();
  fxSetVoiceVolume(0, -2000);
  EXPECT_EQ(EndCapture(), "");
  ExpectOnTrack(0, 1);
  EXPECT_EQ(voice(0).volume, 2000 << 4);
  EXPECT_EQ(Volume[0][1], 3600) << "callers store the volume";
  EXPECT_EQ(VoiceMode[0], 8);

  fxSetVoiceVolume(0, 0);  // no polarity: stays
  EXPECT_EQ(VoiceTrack[0], 1);
  EXPECT_EQ(voice(0).volume, 0);
  fxSetVoiceVolume(0, -5);  // same polarity: stays
  EXPECT_EQ(VoiceTrack[0], 1);
  fxSetVoiceVolume(0, 5);
  ExpectOnTrack(0, 0);
  EXPECT_EQ(voice(0).volume, 5 << 4);
}

TEST_F(VoiceVolume, StereoUsesTheSecondBitAndSetsAWaitingVoiceRunning) {
  Start(2);
  VoiceDelay[1] = 100;
  fxRealizeVoiceAttribs(1);
  for (int t = 0; t < 4; ++t) SetWriteOffset(t, 700);
  ASSERT_FALSE(voice(1).running());
  fxSetVoiceVolume(1, -1);
  ExpectOnTrack(1, 3);
  EXPECT_EQ(VoiceOn[1], 0) << "only UpdateVoice marks a voice started";
  fxSetVoiceVolume(1, 1);
  ExpectOnTrack(1, 1);
}

TEST_F(VoiceVolume, AStoredLevelBeyondTwelveBitsReachesTheCardAsTheLoudest) {
  Playing(0, 3600);
  fxSetVoiceVolume(0, 30000);
  EXPECT_EQ(voice(0).volume, 4095 << 4);
  fxSetVoiceVolume(0, -32768);
  EXPECT_EQ(voice(0).volume, 4095 << 4);
  EXPECT_EQ(VoiceTrack[0], 1);
}

struct AdjustVolumeCase {
  const char* name;
  std::int16_t start, delta, expected;
  bool changes;
};

TEST_F(VoiceVolume, AdjustmentsClampAndListOnlyWhenSomethingChanged) {
  const AdjustVolumeCase cases[] = {
      {"plain step", 3600, 10, 3610, true},
      {"to the top", 4000, 100, 4095, true},
      {"at the top", 4095, 10, 4095, false},
      {"at the bottom", -4095, -100, -4095, false},
      {"to the bottom", -4000, -100, -4095, true},
      {"from silence to negative", 0, -10, -10, true},
      {"through zero", 10, -20, -10, true},
      {"to zero keeps the track", -10, 10, 0, true},
      {"nothing", 0, 0, 0, false},
  };
  for (const AdjustVolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Volume[2][1] = c.start;
    VolumeIndex[2] = 1;
    fxRealizeVoiceAttribs(2);
    const std::int32_t trackBefore = VoiceTrack[2];
    Spy();
    BeginCapture();
    fxAdjustVoiceVolume(2, c.delta);
    const std::string out = EndCapture();
    const bool touchedCard = !spy().log.empty();
    StopSpying();
    EXPECT_EQ(Volume[2][1], c.expected);
    EXPECT_EQ(Volume[2][0], 0) << "only the preset in force changes";
    if (c.changes) {
      EXPECT_EQ(out, Listing(2));
      EXPECT_EQ(voice(2).volume, (c.expected < 0 ? -c.expected : c.expected) << 4);
      EXPECT_EQ(VoiceTrack[2], c.expected < 0 ? 1 : c.expected > 0 ? 0 : trackBefore);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_FALSE(touchedCard);
    }
  }
}

TEST_F(VoiceVolume, NoCurrentVoicePrintsTheMessageOnly) {
  using Op = void (*)();
  const std::pair<const char*, Op> ops[] = {
      {"adjust", [] { fxAdjustVoiceVolume(-1, 10); }},
      {"mute toggle", [] { fxToggleMute(-1); }},
      {"flip", [] { fxFlipPolarity(-1); }},
      {"step forward", [] { fxPolarityStep(-2, 1); }},
      {"step backward", [] { fxPolarityStep(-2, 0); }},
  };
  Volume[0][0] = 7;
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Spy();
    BeginCapture();
    op();
    EXPECT_EQ(EndCapture(), "No active voices.\n");
    EXPECT_TRUE(spy().log.empty());
    StopSpying();
    EXPECT_EQ(Volume[0][0], 7);
    EXPECT_EQ(VolumeIndex[0], 0);
  }
}

struct FlipCase {
  const char* name;
  std::int16_t preset, flipped;
  bool changes;
};

TEST_F(VoiceVolume, FlipKeepsTheMagnitude) {
  const FlipCase cases[] = {
      {"positive", 3600, -3600, true},
      {"negative", -1, 1, true},
      {"zero has no polarity", 0, 0, false},
      {"stored beyond the range", 20000, -4095, true},
      {"stored at the 16-bit bottom", -32768, 4095, true},
  };
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Volume[3][0] = c.preset;
    VolumeIndex[3] = 0;
    fxRealizeVoiceAttribs(3);
    const std::int32_t trackBefore = VoiceTrack[3];
    BeginCapture();
    fxFlipPolarity(3);
    const std::string out = EndCapture();
    EXPECT_EQ(Volume[3][0], c.flipped);
    EXPECT_EQ(out, c.changes ? Listing(3) : "");
    EXPECT_EQ(VoiceTrack[3], c.changes ? (c.flipped < 0 ? 1 : 0) : trackBefore);
  }
}

TEST_F(VoiceVolume, MuteToggleSwitchesTheSelectorAndTheTrackWithIt) {
  Volume[0][0] = -1000;
  Volume[0][1] = 2000;
  VoiceDelay[0] = 100;
  fxRealizeVoiceAttribs(0);
  for (int t = 0; t < 2; ++t) SetWriteOffset(t, 700);
  ASSERT_EQ(VoiceTrack[0], 1);

  BeginCapture();
  fxToggleMute(0);
  EXPECT_EQ(EndCapture(), "Voice  0: Pan = 15  Volume [1] = +2000  Delay = 100     \n");
  EXPECT_EQ(VolumeIndex[0], 1);
  ExpectOnTrack(0, 0);
  EXPECT_EQ(voice(0).volume, 2000 << 4);

  BeginCapture();
  fxToggleMute(0);
  EXPECT_EQ(EndCapture(), "Voice  0: Pan = 15  Volume [0] = -1000  Delay = 100     \n");
  EXPECT_EQ(VolumeIndex[0], 0);
  ExpectOnTrack(0, 1);
  EXPECT_EQ(voice(0).volume, 1000 << 4);
}

TEST_F(VoiceVolume, UnmutingAFreshVoicePutsThePresetInForce) {
  PlayVoice(5, 100);
  EXPECT_EQ(voice(5).volume, 0);
  BeginCapture();
  fxToggleMute(5);
  EXPECT_EQ(EndCapture(), "Voice  5: Pan = 15  Volume [1] = +3600  Delay = 100     \n");
  EXPECT_EQ(voice(5).volume, 3600 << 4);
}

// Voices 0 to 9 in use: they take their mute presets on the card. The four
// not in use only have their selectors set; their card voices stay stopped at
// level 0 on their tracks, whatever their mute presets are.
TEST_F(VoiceVolume, MuteAllSetsEveryVoiceToItsMutePresetAndTouchesOnlyVoicesInUse) {
  VoicesUsed = 10;
  for (int v = 0; v < 14; ++v) {
    Volume[v][0] = static_cast<std::int16_t>((v % 3 - 1) * 100 * (v + 1));  // negative, zero, positive
    Volume[v][1] = 3000;
    VolumeIndex[v] = static_cast<std::int16_t>(v & 1);
    fxRealizeVoiceAttribs(v);
    if (v < VoicesUsed) UltraSetVolume(v, 3000);
  }
  std::int32_t trackBefore[14];
  for (int v = 0; v < 14; ++v) trackBefore[v] = VoiceTrack[v];
  BeginCapture();
  fxMuteAll();
  EXPECT_EQ(EndCapture(), "Muted all voices.\n");
  for (int v = 0; v < 14; ++v) {
    SCOPED_TRACE(v);
    const int p = Volume[v][0];
    EXPECT_EQ(VolumeIndex[v], 0);
    if (v >= VoicesUsed) {
      EXPECT_EQ(voice(v).volume, 0) << "a voice not in use stays silent";
      EXPECT_FALSE(voice(v).running()) << "and stopped";
      EXPECT_EQ(VoiceTrack[v], trackBefore[v]);
      continue;
    }
    EXPECT_EQ(voice(v).volume, (p < 0 ? -p : p) << 4);
    if (p != 0) {
      EXPECT_EQ(VoiceTrack[v], p < 0 ? 1 : 0);
    }
  }
}

// Nothing starts or sounds a card voice that is not in use: not a volume (whose
// sign change would start it on the other track), not a binding, not the voice pass.
TEST_F(VoiceVolume, AVoiceNotInUseIsNeverStartedOrGivenALevel) {
  VoicesUsed = 2;
  for (int v = 0; v < 14; ++v) fxRealizeVoiceAttribs(v);
  SetWriteOffset(0, 8000);
  SetWriteOffset(1, 8000);
  fxSetVoiceVolume(5, -4095);
  fxSetVoiceVolume(6, 4095);
  fxBindVoiceDelays(1, 3);
  UpdateVoice(4);
  for (int v = 2; v < 14; ++v) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(voice(v).running());
    EXPECT_EQ(voice(v).volume, 0);
    EXPECT_EQ(VoiceOn[v], 0);
  }
  EXPECT_FALSE(voice(1).running()) << "a binding with a voice not in use does nothing";
  EXPECT_EQ(VoiceTrack[5], 1) << "the track follows the volume as for any voice; the card waits";
}

// Activation makes the card writes that were held back, so the card stands as
// they would have left it: a switched voice runs on its new track at its delay
// at the level last set; one only given a level holds it, still stopped.
TEST_F(VoiceVolume, ActivationMakesTheHeldBackCardWrites) {
  VoicesUsed = 2;
  for (int v = 0; v < 14; ++v) fxRealizeVoiceAttribs(v);
  for (int t = 0; t < MaxTracks; ++t) SetWriteOffset(t, 700);
  VoiceDelay[5] = 100;
  fxSetVoiceVolume(5, -3000);  // a switch to track 1
  fxSetVoiceVolume(5, -2000);  // the same track: a level only
  fxSetVoiceVolume(6, 1500);   // no switch
  ASSERT_FALSE(voice(5).running());
  ASSERT_EQ(voice(5).volume, 0);
  VoicesUsed = 7;
  fxActivateVoice(5);
  fxActivateVoice(6);
  ExpectOnTrack(5, 1);
  EXPECT_EQ(voice(5).volume, 2000 << 4);
  EXPECT_EQ(VoiceOn[5], 0) << "only UpdateVoice marks a voice started";
  EXPECT_FALSE(voice(6).running());
  EXPECT_EQ(voice(6).volume, 1500 << 4);
  EXPECT_EQ(VoiceTrack[6], 0);
  // Nothing is owed twice, and realising a voice forgets what was held.
  fxSetVoiceVolume(7, -1000);
  fxRealizeVoiceAttribs(7);
  VoicesUsed = 8;
  fxActivateVoice(7);
  EXPECT_FALSE(voice(7).running());
  EXPECT_EQ(voice(7).volume, 0);
}

class PairPolarity : public VoiceVolume {
 protected:
  void SetUp() override {
    CardVoices::SetUp();
    Start(2);
    for (int v = 2; v < 4; ++v) {
      VolumeIndex[v] = 1;
      fxRealizeVoiceAttribs(v);
    }
  }
  std::pair<int, int> Tracks() const { return {VoiceTrack[2], VoiceTrack[3]}; }
};

TEST_F(PairPolarity, StepsGoThroughAllFourCombinations) {
  using Tr = std::pair<int, int>;
  const std::vector<Tr> forward = {{0, 3}, {2, 3}, {2, 1}, {0, 1}};
  const std::vector<Tr> backward = {{2, 1}, {2, 3}, {0, 3}, {0, 1}};
  for (int dir : {1, 0}) {
    SCOPED_TRACE(dir ? "forward" : "backward");
    ASSERT_EQ(Tracks(), Tr(0, 1));
    for (const Tr& next : dir ? forward : backward) {
      const Tr before = Tracks();
      BeginCapture();
      fxPolarityStep(2, dir);
      const std::string out = EndCapture();
      EXPECT_EQ(Tracks(), next);
      // One voice flipped, and only it is listed.
      const int flipped = before.first != next.first ? 2 : 3;
      EXPECT_EQ(out, Listing(flipped));
      EXPECT_EQ(Volume[flipped][1], next == Tr(0, 1) || (flipped == 2 ? next.first == 0 : next.second == 1) ? 3600 : -3600);
    }
  }
}

TEST_F(PairPolarity, AVoiceAtZeroHoldsTheCycle) {
  Volume[3][1] = 0;
  BeginCapture();
  fxPolarityStep(2, 1);  // (+, +) forward would flip the odd voice
  EXPECT_EQ(EndCapture(), "");
  EXPECT_EQ(Tracks(), std::make_pair(0, 1));
  BeginCapture();
  fxPolarityStep(2, 0);  // backward flips the even one, which can move
  const std::string out = EndCapture();
  EXPECT_EQ(out, Listing(2));
  EXPECT_EQ(Tracks(), std::make_pair(2, 1));
}

TEST_F(VoiceVolume, MonoStepFlipsTheVoiceBothWays) {
  Volume[4][1] = 3600;
  VolumeIndex[4] = 1;
  fxRealizeVoiceAttribs(4);
  BeginCapture();
  fxPolarityStep(4, 1);
  std::string out = EndCapture();
  EXPECT_EQ(out, Listing(4));
  EXPECT_EQ(Volume[4][1], -3600);
  EXPECT_EQ(VoiceTrack[4], 1);
  EXPECT_EQ(Volume[5][1], 3600) << "no pair in mono";
  BeginCapture();
  fxPolarityStep(4, 0);
  out = EndCapture();
  EXPECT_EQ(out, Listing(4));
  EXPECT_EQ(Volume[4][1], 3600);
  EXPECT_EQ(VoiceTrack[4], 0);
}

}  // namespace
}  // namespace voices_test
