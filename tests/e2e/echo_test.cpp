// The echo, heard: clicks in, taps from a configuration file, the output WAV
// measured for each tap's time, polarity, level and pan.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// Gain of a 12-bit card level, as the card's volume law has it.
double LevelGain(int level) {
  const int e = level >> 8, m = level & 0xFF;
  return (256.0 + m) * std::pow(2.0, e) / 16777216.0;
}

struct Tap {
  int volume;       // signed preset in force
  std::uint32_t delay;
  int pan;
};

struct EchoCase {
  const char* name;
  int rate;          // -r
  bool stereo;
  std::vector<Tap> taps;
};

std::string ConfigText(const std::vector<Tap>& taps) {
  std::string text;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "V %zu m 0 N %+d d %u b %d\n", i, taps[i].volume, taps[i].delay, taps[i].pan);
    text += line;
  }
  return text;
}

int ActualRate(int requested) {
  const int r = (617400 / requested - 2) & 0xFF;
  return 9878400 / (16 * r + 32);
}

// The card plays a ring at the nearest multiple of 44100/512 samples per second.
double PlaybackRate(int rate) {
  const double step = std::floor((rate * 512.0 + 22050.0) / 44100.0);
  return step * 44100.0 / 512.0;
}

class EchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoTest, EveryTapAtItsDelayLevelPolarityAndPan) {
  const EchoCase& c = GetParam();
  ScratchDir dir;
  const double click = 1.2;
  // In stereo the click is on the left input only: even voices play it, odd voices play the silent right.
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, c.stereo ? 2 : 1, 3.0, {click}, 0.9f, 1));
  dir.write("taps.cfg", ConfigText(c.taps));
  dir.write("keys", "4.0 q\n");
  std::vector<std::string> args = {"-c", "taps.cfg", "-r", std::to_string(c.rate)};
  if (c.stereo) args.push_back("-s");
  const auto r = RunEchoTaps(dir.path(), args,
                             {{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                              {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                              {"ECHOTAPS_KEYS", dir.file("keys")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  ASSERT_EQ(out.rate, 44100);
  ASSERT_EQ(out.channels, 2);

  const Peak dry = FindPeak(out, 0, click - 0.05, click + 0.05);
  ASSERT_NEAR(dry.time, click, 1.0 / 44100) << "the dry signal marks the click";
  ASSERT_GT(dry.value, 0.5f);

  const double f = ActualRate(c.rate);
  const double play = PlaybackRate(static_cast<int>(f));
  const double reference = LevelGain(4095);
  for (std::size_t i = 0; i < c.taps.size(); ++i) {
    const Tap& tap = c.taps[i];
    SCOPED_TRACE("voice " + std::to_string(i));
    if (c.stereo && i % 2 == 1) {
      // The odd voice plays the right input channel, which is silent.
      const double at = click + tap.delay / f;
      EXPECT_LT(Energy(out, 0, at - 0.01, at + 0.01) + Energy(out, 1, at - 0.01, at + 0.01), 0.05);
      continue;
    }
    const double expected = click + tap.delay / f;
    // Where playback and recording rates differ the tap drifts, by at most the
    // rate difference for as long as the voice has run (it started at its delay).
    const double drift = std::fabs(play - f) * (expected - tap.delay / f) / f;
    const double pan = tap.pan;
    const int loud = pan <= 7 ? 0 : 1;
    const Peak echo = FindPeak(out, loud, expected - 0.02, expected + 0.02);
    EXPECT_NEAR(echo.time, expected, 1.0 / f + drift);
    EXPECT_EQ(echo.value > 0, tap.volume > 0) << "polarity";

    const double at = echo.time;
    const double left = Energy(out, 0, at - 0.004, at + 0.004);
    const double right = Energy(out, 1, at - 0.004, at + 0.004);
    const double gain = LevelGain(std::abs(tap.volume)) / reference;
    const double wantLeft = gain * std::sqrt((15 - pan) / 15.0);
    const double wantRight = gain * std::sqrt(pan / 15.0);
    if (pan > 0 && pan < 15) {
      EXPECT_NEAR(Db(left / right), Db(wantLeft / wantRight), 0.5) << "pan law";
    }
    // Level against the first tap of this run, which has level 4095 at pan 7.
    if (i > 0) {
      const Tap& first = c.taps[0];
      const double firstAt = FindPeak(out, 0, click + first.delay / f - 0.02, click + first.delay / f + 0.02).time;
      const double firstTotal = std::hypot(Energy(out, 0, firstAt - 0.004, firstAt + 0.004),
                                           Energy(out, 1, firstAt - 0.004, firstAt + 0.004));
      const double total = std::hypot(left, right);
      EXPECT_NEAR(Db(total / firstTotal), Db(gain), 0.5) << "volume law";
    }
  }
}

const std::vector<Tap> kMonoTaps = {
    {+4095, 0, 7}, {-3600, 0, 3}, {+3800, 0, 12}, {-4000, 0, 15},
};

std::vector<Tap> Spread(std::vector<Tap> taps, int rate) {
  // Delays from a quarter of a second to 0.9 s, in samples, each tap alone in time.
  const double seconds[] = {0.25, 0.33, 0.5, 0.66, 0.8, 0.9};
  for (std::size_t i = 0; i < taps.size(); ++i) {
    taps[i].delay = static_cast<std::uint32_t>(seconds[i] * ActualRate(rate));
  }
  return taps;
}

std::vector<Tap> StereoTaps(int rate) {
  return Spread({{+4095, 0, 7}, {+4095, 0, 7}, {-3600, 0, 4}, {-3600, 0, 4}, {+3900, 0, 11}, {+3900, 0, 11}}, rate);
}

INSTANTIATE_TEST_SUITE_P(
    Taps, EchoTest,
    ::testing::Values(EchoCase{"Mono11025", 11025, false, Spread(kMonoTaps, 11025)},
                      EchoCase{"Mono22050", 22050, false, Spread(kMonoTaps, 22050)},
                      EchoCase{"Mono16000", 16000, false, Spread(kMonoTaps, 16000)},
                      EchoCase{"Stereo11025", 11025, true, StereoTaps(11025)},
                      EchoCase{"Stereo22050", 22050, true, StereoTaps(22050)},
                      EchoCase{"Stereo16000", 16000, true, StereoTaps(16000)}),
    [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

}  // namespace
