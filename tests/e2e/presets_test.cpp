// The shipped presets, heard: a click through each one, every echo at the time,
// level, polarity and side its description line says, and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// One expected echo. Times count from the dry click, and levels from the reference tap rendered in
// the test.
struct Echo {
  double ms;  // after the note
  double db;  // against a tap at full level
  int sign;   // +1 upright, -1 inverted
  int pan;    // 0 hard left, 7 centre, 15 hard right
};

// The echoes must be in order of time and at least one: the test takes the last one's time to set
// how long it renders and listens.
struct Preset {
  const char* file;
  const char* line;  // the file's first line, which says what it does
  std::vector<Echo> echoes;
};

const Preset kPresets[] = {
    {"slapback.cfg", "; Slapback: one echo 110 ms after the note, 6 dB down, in the centre.", {{110, -6, +1, 7}}},
    {"pingpong.cfg",
     "; Ping-pong: echoes 250, 500, 750 and 1000 ms after the note, hard left, hard right, left, right, each 6 dB "
     "below the last.",
     {{250, -6, +1, 0}, {500, -12, +1, 15}, {750, -18, +1, 0}, {1000, -24, +1, 15}}},
    {"dotted-eighth.cfg",
     "; Dotted eighths at 120 BPM: echoes 375, 750 and 1125 ms after the note, left of centre, right of centre, "
     "centre, each 6 dB below the last.",
     {{375, -6, +1, 4}, {750, -12, +1, 11}, {1125, -18, +1, 7}}},
    {"doubler.cfg",
     "; Doubler: two copies 60 ms (hard left) and 80 ms (hard right) after the note, 9 dB down.",
     {{60, -9, +1, 0}, {80, -9, +1, 15}}},
    {"inverted-comb.cfg",
     "; Inverted comb: six taps every 100 ms from 100 to 600 ms, every other one inverted, each 3 dB below the "
     "last, in the centre.",
     {{100, 0, +1, 7}, {200, -3, -1, 7}, {300, -6, +1, 7}, {400, -9, -1, 7}, {500, -12, +1, 7}, {600, -15, -1, 7}}},
};

constexpr double kClick = 1.2;
constexpr double kRate = 11025;

std::string PresetPath(const std::string& file) { return std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/" + file; }

// The click through a configuration file, the output as heard.
Audio Render(const ScratchDir& dir, const std::string& config, double seconds) {
  // Each call overwrites the same input, key and output files in dir, so the result is read into
  // memory before returning.
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, seconds, {kClick}, 0.9f));
  char keys[32];
  // Quits half a second after the input ends: 2.5 s of input gives the key line "3.0 q".
  std::snprintf(keys, sizeof keys, "%.1f q\n", seconds + 0.5);
  dir.write("keys", keys);
  const auto r = RunEchoTaps(dir.path(), {"-c", config},
                             {{"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                              {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                              {"ECHOTAPS_KEYS", dir.file("keys")}});
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Ignoring"), std::string::npos) << r.out;
  return ReadAudio(dir.file("out.wav"));
}

// Joins both sides over 8 ms around the time. Under the pan law checked below, the squares of left
// and right add up to the same sum at every pan, so levels compare whatever the side.
double Level(const Audio& out, double at) {
  return std::hypot(Energy(out, 0, at - 0.004, at + 0.004), Energy(out, 1, at - 0.004, at + 0.004));
}

class PresetTest : public ::testing::TestWithParam<Preset> {};

TEST_P(PresetTest, EchoesLandWhereItsLineSays) {
  const Preset& p = GetParam();
  std::ifstream in(PresetPath(p.file));
  std::string first;
  ASSERT_TRUE(std::getline(in, first)) << p.file;
  EXPECT_EQ(first, p.line) << "the line and its test say the same";

  ScratchDir dir;
  // A full-level tap in the centre is what the levels are against.
  dir.write("reference.cfg", "V 0 m 0 N +4095 d 5512 b 7\n");
  const Audio reference = Render(dir, "reference.cfg", 2.5);
  // The reference delay is 5512 / 11025, just under 0.5 s, so the tap falls inside this 40 ms
  // window.
  const double full = Level(reference, FindPeak(reference, 0, kClick + 0.48, kClick + 0.52).time);
  ASSERT_GT(full, 0.0);

  const double last = p.echoes.back().ms / 1000;
  const Audio out = Render(dir, PresetPath(p.file), kClick + last + 1.0);
  ASSERT_EQ(out.channels, 2);
  const Peak dry = FindPeak(out, 0, kClick - 0.02, kClick + 0.02);
  ASSERT_NEAR(dry.time, kClick, 1.0 / 44100);

  float quietest = 1;
  for (const Echo& e : p.echoes) {
    SCOPED_TRACE(std::to_string(e.ms) + " ms");
    const double expected = dry.time + e.ms / 1000;
    // Pan 7 is a shade left of the middle (8 parts to 7), so it is measured on the left.
    // Hard-panned echoes must be sought on their own side.
    const int loud = e.pan <= 7 ? 0 : 1;
    // The window is wider than the tolerance, so a late echo is found and its error shown, yet
    // narrow enough to part the doubler's echoes: 60 ms ends at 68, 80 ms starts at 72.
    const Peak echo = FindPeak(out, loud, expected - 0.008, expected + 0.008);
    // The line rounds to the millisecond; the tap is a whole sample of the card's rate.
    EXPECT_NEAR(echo.time, expected, 0.5e-3 + 1.0 / kRate);
    EXPECT_EQ(echo.value > 0 ? 1 : -1, e.sign) << "polarity";
    EXPECT_NEAR(Db(Level(out, echo.time) / full), e.db, 0.5) << "level";
    const double left = Energy(out, 0, echo.time - 0.004, echo.time + 0.004);
    const double right = Energy(out, 1, echo.time - 0.004, echo.time + 0.004);
    // At the ends the ratio below would divide by zero or be zero, so the other side is only
    // required to be over 30 dB down.
    if (e.pan == 0 || e.pan == 15) {
      const Peak other = FindPeak(out, 1 - loud, echo.time - 0.004, echo.time + 0.004);
      EXPECT_LT(Db(std::fabs(other.value) / std::fabs(echo.value)), -30) << "one side only";
    } else {
      // Pan 4, for example, expects left over right of sqrt(11 / 4), about 1.66.
      EXPECT_NEAR(Db(left / right), Db(std::sqrt((15.0 - e.pan) / e.pan)), 0.5) << "pan";
    }
    quietest = std::min(quietest, std::fabs(echo.value));
  }

  // Between and after the echoes: nothing a tenth as loud as the quietest.
  for (int ch = 0; ch < 2; ++ch) {
    // Starts 10 ms on, past the dry click, and steps by the window's own length so no gap is left.
    // The end stays within the render, which runs a full second past the last echo.
    for (double t = kClick + 0.01; t < kClick + last + 0.5; t += 0.005) {
      bool nearEcho = false;
      // A window lasts 5 ms, so one starting 12 ms before an echo still ends 7 ms short of it.
      for (const Echo& e : p.echoes) nearEcho = nearEcho || std::fabs(t - (dry.time + e.ms / 1000)) < 0.012;
      if (nearEcho) continue;
      const Peak stray = FindPeak(out, ch, t, t + 0.005);
      ASSERT_LT(std::fabs(stray.value), quietest / 10) << "stray sound at " << stray.time << " s, channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, PresetTest, ::testing::ValuesIn(kPresets),
                         [](const ::testing::TestParamInfo<Preset>& i) {
                           std::string name = i.param.file;
                           // GoogleTest takes only letters, digits and underscores in these names:
                           // dotted-eighth.cfg becomes dotted_eighth.
                           name = name.substr(0, name.find('.'));
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
