// What the keys do, heard: a click into the line input, a voice added and
// unmuted from the keyboard, and the echo in the output file moved, inverted
// or silenced by the keys that follow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/audio_files.h"
#include "support/key_runs.h"

namespace {

using namespace testsupport;

constexpr double kClick = 1.2;
constexpr double kRate = 11025;  // the card hits 11025 exactly and plays the ring at that rate

struct HeardCase {
  const char* name;
  std::string keys;  // after Ins and m at 0.5 and 0.6, before the click
  int delay;         // samples, 0: no echo
  bool positive;
};

class HeardKeys : public ::testing::TestWithParam<HeardCase> {};

TEST_P(HeardKeys, TheEchoOfVoiceZero) {
  const HeardCase& c = GetParam();
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 2.5, {kClick}, 0.9f));
  const auto r = RunKeys(dir, "0.5 Ins\n0.6 m\n" + c.keys + "2.6 q\n", {},
                         {{"ECHOTAPS_LINE_IN", dir.file("in.wav")}, {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  ASSERT_EQ(out.channels, 2);
  const Peak dry = FindPeak(out, 0, kClick - 0.05, kClick + 0.05);
  ASSERT_NEAR(dry.time, kClick, 1.0 / 44100) << "the dry signal marks the click";

  // Mono voices default to pan 15: the echo is on the right.
  const double quarter = kClick + 2756 / kRate;
  if (c.delay == 0) {
    // An echo here peaks near 0.05 (a one-sample click at 44100 Hz through an
    // 11025 Hz delay line, at level 3600).
    EXPECT_LT(std::fabs(FindPeak(out, 1, quarter - 0.05, quarter + 0.05).value), 0.005f);
    EXPECT_LT(std::fabs(FindPeak(out, 0, kClick + 0.05, 2.4).value), 0.005f) << "nothing after the click";
    EXPECT_LT(std::fabs(FindPeak(out, 1, kClick + 0.05, 2.4).value), 0.005f) << "nothing after the click";
    return;
  }
  const double at = kClick + c.delay / kRate;
  const Peak echo = FindPeak(out, 1, kClick + 0.05, 2.4);
  EXPECT_NEAR(echo.time, at, 1.0 / kRate);
  EXPECT_GT(std::fabs(echo.value), 0.03f);
  EXPECT_EQ(echo.value > 0, c.positive) << "polarity";
  EXPECT_LT(std::fabs(FindPeak(out, 0, at - 0.01, at + 0.01).value), 0.005f) << "full right";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HeardKeys,
    ::testing::Values(HeardCase{"QuarterSecondByDefault", "", 2756, true},
                      HeardCase{"RightMovesItFiftySamplesLater", "0.7 Right\n", 2806, true},
                      HeardCase{"DigitAndCtrlRight", "0.7 Ctrl-Right\n0.8 0\n", 3250, true},
                      HeardCase{"PolarityFlips", "0.7 p\n", 2756, false},
                      HeardCase{"PolarityFlipsBack", "0.7 p\n0.8 P\n", 2756, true},
                      HeardCase{"MuteAllSilences", "0.7 Alt-M\n", 0, true},
                      HeardCase{"MuteToggleSilences", "0.7 m\n", 0, true},
                      HeardCase{"RemovedVoiceIsSilent", "0.7 Del\n", 0, true}),
    [](const ::testing::TestParamInfo<HeardCase>& i) { return std::string(i.param.name); });

// The two delays of one run differ by the keys' step, to the sample.
TEST(HeardKeysStep, RightAndLeftShiftBySteps) {
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 3.4, {1.0, 2.3}, 0.9f));
  // The first click echoes at the default delay; then Right twice, '+' once: 2756 + 110.
  const auto r = RunKeys(dir, "0.5 Ins\n0.6 m\n1.5 Right\n1.6 Right\n1.7 +\n3.5 q\n", {},
                         {{"ECHOTAPS_LINE_IN", dir.file("in.wav")}, {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  const Peak first = FindPeak(out, 1, 1.05, 1.45 + 0.03);
  const Peak second = FindPeak(out, 1, 2.35, 3.3);
  EXPECT_NEAR((second.time - 2.3) - (first.time - 1.0), 110 / kRate, 1.0 / kRate);
}

}  // namespace
