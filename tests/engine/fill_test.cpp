// Track filling: the carry, mono and stereo conversion through the LUT pair,
// the stereo channel phase across harvests, the safe-delay bound, the slice limit.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/engine.h"

namespace {

// Runs the filling code on memory the fixture owns, with no card opened. The engine state is
// global and outlives each test, so SetUp puts back the values the tests start from.
class FillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first table is the identity and the second its mirror, so 0x10 passes as 0x10 and comes
    // out inverted as 0xEF.
    for (int j = 0; j < 256; ++j) {
      positive_[j] = static_cast<std::uint8_t>(j);
      negative_[j] = static_cast<std::uint8_t>(255 - j);
    }
    DlLUT[0] = positive_.data();
    DlLUT[1] = negative_.data();
    // 0xEE marks bytes nobody has written; the slice limit test looks for it behind each slice.
    buffer_.assign(28800, 0xEE);
    DlBuffSize = 28800;
    MinSafeDelay = 32;
    StartSampleAdj = 0;
  }

  // Must follow SetUp, because the slices point into buffer_. Mono gives two slices of 14400
  // bytes, stereo four of 7200.
  void Tracks(bool stereo) {
    StereoMode = stereo ? 2 : 0;
    MaxTracks = stereo ? 4 : 2;
    const int slice = 28800 / MaxTracks;
    for (int t = 0; t < MaxTracks; ++t) {
      Track[t].DlStart = Track[t].DlNext = buffer_.data() + slice * t;
      Track[t].DlCount = 0;
    }
  }

  // Copies the pending bytes without consuming them, so a test can look repeatedly.
  std::vector<std::uint8_t> Pending(int t) const {
    return {Track[t].DlNext, Track[t].DlNext + Track[t].DlCount};
  }

  std::array<std::uint8_t, 256> positive_{}, negative_{};
  std::vector<std::uint8_t> buffer_;
};

TEST_F(FillTest, MonoFeedsBothPolarities) {
  Tracks(false);
  const std::uint8_t in[] = {0x00, 0x10, 0x80, 0xFE, 0xFF};
  fxFillTracks(in, 5);
  EXPECT_EQ(Pending(0), (std::vector<std::uint8_t>{0x00, 0x10, 0x80, 0xFE, 0xFF}));
  EXPECT_EQ(Pending(1), (std::vector<std::uint8_t>{0xFF, 0xEF, 0x7F, 0x01, 0x00}));
  EXPECT_EQ(StartSampleAdj, 0);
}

TEST_F(FillTest, StereoSplitsChannelsAndKeepsThePhase) {
  Tracks(true);
  // phaseAfter is 1 when the next harvest begins with a right sample. Five bytes from phase 0 end
  // on a left one, giving 1; four more keep 1; three more (right, left, right) return to 0.
  struct Harvest {
    std::vector<std::uint8_t> in;
    int phaseAfter;
  } harvests[] = {
      {{0xA0, 0xB0, 0xA1, 0xB1, 0xA2}, 1},
      {{0xB2, 0xA3, 0xB3, 0xA4}, 1},
      {{0xB4, 0xA5, 0xB5}, 0},
      {{0xA6, 0xB6}, 0},
  };
  // Nothing is drained between harvests, so each one must append to what the earlier ones left
  // pending.
  for (const auto& h : harvests) {
    fxFillTracks(h.in.data(), static_cast<std::uint16_t>(h.in.size()));
    EXPECT_EQ(StartSampleAdj, h.phaseAfter);
  }
  const std::vector<std::uint8_t> left = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  const std::vector<std::uint8_t> right = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
  EXPECT_EQ(Pending(0), left);
  EXPECT_EQ(Pending(1), right);
  std::vector<std::uint8_t> leftNeg, rightNeg;
  for (auto b : left) leftNeg.push_back(static_cast<std::uint8_t>(255 - b));
  for (auto b : right) rightNeg.push_back(static_cast<std::uint8_t>(255 - b));
  EXPECT_EQ(Pending(2), leftNeg);
  EXPECT_EQ(Pending(3), rightNeg);
}

TEST_F(FillTest, SafeDelayOnlyGrows) {
  Tracks(false);
  std::vector<std::uint8_t> in(40, 0x80);
  fxFillTracks(in.data(), 40);
  // 40 samples raise the bound from 32 to 80, twice the harvest; the later harvest of 10 must not
  // pull it back down.
  EXPECT_EQ(MinSafeDelay, 80);
  Track[0].DlCount = Track[1].DlCount = 0;
  fxFillTracks(in.data(), 10);
  EXPECT_EQ(MinSafeDelay, 80);
}

TEST_F(FillTest, CarryMovesLeftoversToTheSliceStart) {
  Tracks(false);
  const std::uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8};
  fxFillTracks(in, 8);
  Track[0].DlNext += 5;
  Track[0].DlCount = 3;
  // This track is fully consumed: with nothing to move, its pointer must still return to the slice
  // start.
  Track[1].DlNext += 8;
  Track[1].DlCount = 0;
  fxCarryPending();
  EXPECT_EQ(Track[0].DlNext, Track[0].DlStart);
  EXPECT_EQ(Pending(0), (std::vector<std::uint8_t>{6, 7, 8}));
  EXPECT_EQ(Track[1].DlNext, Track[1].DlStart);
  EXPECT_EQ(Track[1].DlCount, 0);
}

TEST_F(FillTest, AHarvestNeverWritesPastItsSlice) {
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo);
    // Run again by hand so that the stereo pass starts from a fresh 0xEE buffer and phase 0.
    SetUp();
    Tracks(stereo);
    const int slice = 28800 / MaxTracks;
    // Leaves room for three bytes per track, while the harvest offers 14400 per track in mono and
    // 7200 in stereo.
    for (int t = 0; t < MaxTracks; ++t) Track[t].DlCount = static_cast<std::uint16_t>(slice - 3);
    std::vector<std::uint8_t> in(14400, 0x42);
    fxFillTracks(in.data(), 14400);
    for (int t = 0; t < MaxTracks; ++t) EXPECT_EQ(Track[t].DlCount, slice) << t;
    // The byte behind each slice still holds what was there.
    for (int t = 0; t + 1 < MaxTracks; ++t) EXPECT_EQ(buffer_[slice * (t + 1)], 0xEE);
    // The phase follows the harvest's length, which is even, and not the three bytes each track
    // had room for.
    if (stereo) {
      EXPECT_EQ(StartSampleAdj, 0);
    }
  }
}

TEST_F(FillTest, NothingHappensOnceStopIsAsked) {
  Tracks(false);
  const std::uint8_t in[] = {9, 9, 9};
  fxFillTracks(in, 3);
  // One consumed byte puts DlNext off the slice start, so a carry would show as a moved pointer.
  Track[0].DlNext += 1;
  Track[0].DlCount = 2;
  RecordFlag = 1;
  DealWithNewData();
  EXPECT_EQ(Track[0].DlNext, Track[0].DlStart + 1) << "not even the carry";
  RecordFlag = 0;
}

}  // namespace
