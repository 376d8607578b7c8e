// Levels as the card sets them: a written volume is heard at once, and mute
// all with a voice coming into use leaves the voices as the keys say.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/key_runs.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr int kWindow = 44;  // one millisecond of output

Audio Tone(double seconds, double hz, float amplitude) {
  Audio a;
  a.rate = kRate;
  a.channels = 1;
  a.samples.resize(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < a.samples.size(); ++i)
    a.samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
  return a;
}

double WindowRms(const Audio& a, int channel, std::size_t first, std::size_t frames) {
  double s = 0;
  for (std::size_t i = first; i < first + frames; ++i) s += static_cast<double>(a.at(i, channel)) * a.at(i, channel);
  return std::sqrt(s / static_cast<double>(frames));
}

// A 1 kHz tone, no dry signal, one voice on the right: a mute at 1.0 s and an
// unmute at 2.0 s each move the level within the millisecond after the key.
// Along the 23 ms line levels used to follow, the mute took 830 frames.
TEST(LevelSteps, AMuteAndAnUnmuteAreHeardWithinOneMillisecond) {
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), Tone(3.0, 1000, 0.5f));
  dir.write("tap.cfg", "V 0 m 0 N 4095 d 4410 b 15\n");
  const auto r = RunKeys(dir, "1.0 m\n2.0 m\n2.8 q\n", {"-r", "44100", "-c", "tap.cfg"},
                         {{"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                          {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                          {"ECHOTAPS_CARD", "dry=0"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  ASSERT_GT(out.frames(), static_cast<std::size_t>(2.5 * kRate));
  const double full = WindowRms(out, 1, static_cast<std::size_t>(0.6 * kRate), 20 * kWindow);
  ASSERT_GT(full, 0.2) << "the echo plays";
  EXPECT_LT(WindowRms(out, 0, static_cast<std::size_t>(0.6 * kRate), 20 * kWindow), 1e-4) << "on the right only";
  struct Step {
    double at;
    double before, after;  // expected RMS, as a share of full
  };
  for (const Step& s : {Step{1.0, 1.0, 0.0}, Step{2.0, 0.0, 1.0}}) {
    SCOPED_TRACE(s.at);
    const auto key = static_cast<std::size_t>(s.at * kRate);
    EXPECT_NEAR(WindowRms(out, 1, key - kWindow, kWindow) / full, s.before, 0.02) << "the window before the key";
    EXPECT_NEAR(WindowRms(out, 1, key + kWindow, kWindow) / full, s.after, 0.02) << "the window after the next";
  }
}

std::string L(int v, int pan, int index, int volume, std::uint32_t delay) {
  return VoiceLine(v, pan, index, volume, delay);
}

// Stereo, voices 2 and 3 set up but not in use. Mute all puts every voice's
// mute preset in force; voice 2's is 0, so its track stays negative. Insert
// brings the pair in as the keys left it: the polarity steps then each want
// to flip voice 2 (the even voice of a pair whose even track is negative),
// whose preset 0 has no polarity, so they print nothing, and the saved file
// holds the presets as they are.
TEST(MuteAllThenInsert, ThePairComesInAsTheKeysLeftIt) {
  ScratchDir dir;
  dir.write("start.cfg", "V 0 N 3000 d 1000\nV 1 N 3000 d 1000\nv 2 m 0 N -3000 d 1500\nv 3 M 2000 n 3000 d 1500\n");
  const std::string saved = dir.file("saved.cfg");
  const auto r =
      RunKeysInProcess({"-s", "-c", dir.file("start.cfg")},
                       "0.5 Alt-M\n0.6 Ins\n0.7 p\n0.8 p\n0.9 C\n0.95 Line " + saved + "\n1.5 q\n", {0.65, 1.2});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string inserted =
      "Muted all voices.\nNow using 4 voices (0 - 3).\n" + L(2, 0, 0, 0, 1500) + L(3, 15, 0, 2000, 1500);
  const std::string prompt = "Enter the name of the configuration file to write: ";
  const auto at = r.out.find(inserted);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + inserted.size(), prompt.size()), prompt) << "the polarity steps print nothing";
  EXPECT_EQ(dir.read("saved.cfg"),
            "V  0  M    +0  n +3000  d    1000  b 0 \n"
            "V  1  M    +0  n +3000  d    1000  b 15\n"
            "V  2  M    +0  n -3000  d    1500  b 0 \n"
            "V  3  M +2000  n +3000  d    1500  b 15\n");
  for (const KeySnapshot& s : r.snaps) {
    SCOPED_TRACE(s.time);
    ASSERT_TRUE(s.taken);
    EXPECT_EQ(s.track[2], 2) << "voice 2 keeps its negative track";
    EXPECT_EQ(s.cardTrack(2), 2);
    EXPECT_EQ(s.track[3], 1);
    EXPECT_EQ(s.cardTrack(3), 1);
    EXPECT_EQ(s.card[2].volume, 0);
    EXPECT_EQ(s.card[3].volume, 2000 << 4);
  }
}

}  // namespace
