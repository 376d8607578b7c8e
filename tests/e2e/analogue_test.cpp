// The card's analogue stage, heard on the output file: no steady level crosses
// its jacks, a run starts and ends without a step, the band is untouched from
// 20 Hz up, and a voice that is not in use is never heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <string>

#include "support/audio_files.h"
#include "support/key_runs.h"

namespace {

using namespace testsupport;

constexpr double kPi = 3.14159265358979323846;
constexpr float kLsb = 1.0f / 32768.0f;

Audio Tone(int channels, double seconds, double hz, float amplitude) {
  Audio a;
  a.rate = 44100;
  a.channels = channels;
  a.samples.resize(static_cast<std::size_t>(seconds * a.rate) * channels);
  for (std::size_t i = 0; i < a.frames(); ++i)
    for (int c = 0; c < channels; ++c)
      a.samples[i * channels + c] = amplitude * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(i) / a.rate));
  return a;
}

// Fourteen taps at full level, every other one inverted: seven inverted voices.
std::string FullTaps() {
  std::string cfg;
  for (int v = 0; v < 14; ++v) {
    char line[64];
    std::snprintf(line, sizeof line, "V %d N %+d d %d b %d\n", v, v % 2 ? -4095 : 4095, 300 + 350 * v, v % 2 ? 3 : 12);
    cfg += line;
  }
  return cfg;
}

double Mean(const Audio& a, int channel, double from, double to) {
  const auto b = static_cast<std::size_t>(from * a.rate), e = std::min(a.frames(), static_cast<std::size_t>(to * a.rate));
  double s = 0;
  for (std::size_t i = b; i < e; ++i) s += a.at(i, channel);
  return e > b ? s / static_cast<double>(e - b) : 0;
}

// The largest change from one frame to the next within [from, to) seconds, on either
// channel; the first frame counts as a step from the silence before the file.
float LargestStep(const Audio& a, double from, double to) {
  const auto b = static_cast<std::size_t>(from * a.rate), e = std::min(a.frames(), static_cast<std::size_t>(to * a.rate));
  float most = 0;
  for (int c = 0; c < a.channels; ++c)
    for (std::size_t i = b; i < e; ++i) most = std::max(most, std::fabs(a.at(i, c) - (i ? a.at(i - 1, c) : 0.0f)));
  return most;
}

double Rms(const Audio& a, int channel, double from, double to) {
  const auto b = static_cast<std::size_t>(from * a.rate), e = std::min(a.frames(), static_cast<std::size_t>(to * a.rate));
  double s = 0;
  for (std::size_t i = b; i < e; ++i) s += static_cast<double>(a.at(i, channel)) * a.at(i, channel);
  return e > b ? std::sqrt(s / static_cast<double>(e - b)) : 0;
}

struct Mode {
  const char* name;
  bool stereo;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
const Mode kModes[] = {{"Mono", false}, {"Stereo", true}};
std::vector<std::string> ModeArgs(const Mode& m, std::vector<std::string> args) {
  if (m.stereo) args.push_back("-s");
  return args;
}

class AnalogueStage : public ::testing::TestWithParam<Mode> {};

// A quiet 100 Hz tone at -50 dBFS (the 8-bit samples are silence) under seven
// inverted voices at full level: before the coupling the inverted tables' one
// step below zero stood at -28 dBFS. A voice's level changes at once, as the
// card's does, so each inverted voice coming in steps the line out by its one
// step below zero (the coupling then takes the level away); the quit silences
// every voice at once, and the output's switch then stops the signal where it stands.
TEST_P(AnalogueStage, NoSteadyOffsetAndTheCardsOwnStepsAtTheEndsOfARun) {
  const Mode& m = GetParam();
  ScratchDir dir;
  const int channels = m.stereo ? 2 : 1;
  WriteAudio(dir.file("in.wav"), Tone(channels, 3.6, 100, 0.003f));
  dir.write("taps.cfg", FullTaps());
  const auto r = RunKeys(dir, "3.0 q\n", ModeArgs(m, {"-c", "taps.cfg"}),
                         {{"ECHOTAPS_LINE_IN", dir.file("in.wav")}, {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  ASSERT_GT(out.frames(), static_cast<std::size_t>(3.0 * out.rate));
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const double mean = Mean(out, c, 1.5, 2.5);  // a whole number of the tone's cycles
    EXPECT_LT(std::fabs(mean), std::pow(10.0, -80.0 / 20)) << "steady offset " << Db(std::fabs(mean)) << " dBFS";
    EXPECT_GT(Rms(out, c, 1.5, 2.5), 0.0015) << "the tone is there";
  }
  // The signal's own steps, once every voice plays, against the run's start
  // (voices coming in over the first half second, one at a time).
  const float own = LargestStep(out, 1.5, 2.5);
  // One inverted voice's step below zero: sample -1 at level 4095, pan 3 or 12.
  const double oneVoice = 256.0 * (511.0 / 512.0) * std::sqrt(12.0 / 15.0) / 32768.0;
  EXPECT_NEAR(LargestStep(out, 0.0, 1.0), oneVoice, own + 2 * kLsb) << "start; own " << own / kLsb << " LSB";
  float peak = 0;
  for (int c = 0; c < 2; ++c)
    peak = std::max({peak, std::fabs(FindPeak(out, c, 1.5, 2.5).value)});
  const double end = static_cast<double>(out.frames()) / out.rate;
  EXPECT_LE(LargestStep(out, 2.95, end + 1), peak + 7 * oneVoice + 2 * kLsb)
      << "end; the signal's peak " << peak / kLsb << " LSB";
  EXPECT_EQ(out.at(out.frames() - 1, 0), 0.0f) << "the run ends at silence";
  EXPECT_EQ(out.at(out.frames() - 1, 1), 0.0f);
}

// Voice 3 is defined but not in use; mute all must not wake it. Before, it
// played the click 8000 samples later at full level on the right.
TEST_P(AnalogueStage, MuteAllLeavesAVoiceNotInUseSilent) {
  const Mode& m = GetParam();
  ScratchDir dir;
  const int channels = m.stereo ? 2 : 1;
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, channels, 3.4, {2.0}, 0.9f));
  dir.write("taps.cfg", "V 0 m 0 N +4095 d 5512 b 0\nv 3 m -4095 N +4095 d 8000 b 15\n");
  const auto r = RunKeys(dir, "1.8 Alt-M\n3.2 q\n", ModeArgs(m, {"-c", "taps.cfg"}),
                         {{"ECHOTAPS_LINE_IN", dir.file("in.wav")}, {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("Muted all voices.\n"), std::string::npos) << r.out;
  const Audio out = ReadAudio(dir.file("out.wav"));
  ASSERT_GT(FindPeak(out, 0, 1.95, 2.05).value, 0.5f) << "the dry click";
  const double at = 2.0 + 8000.0 / 11025.0;
  EXPECT_LT(std::fabs(FindPeak(out, 1, at - 0.02, at + 0.02).value), 0.002f) << "voice 3 is not heard";
  EXPECT_LT(std::fabs(FindPeak(out, 0, 2.05, 3.1).value), 0.002f) << "nor anything else after the click";
  EXPECT_LT(std::fabs(FindPeak(out, 1, 2.05, 3.1).value), 0.002f);
}

struct BandCase {
  const char* name;
  double hz;
  bool echo;  // the echo of one voice (dry off) instead of the dry signal
};
void PrintTo(const BandCase& b, std::ostream* os) { *os << b.name; }

class AnalogueBand : public ::testing::TestWithParam<std::tuple<Mode, BandCase>> {};

// Today's level: the dry signal is the input itself (no conversion at 44.1 kHz);
// a voice at 4095 plays its 8-bit samples at 511/512. The coupling of the input
// and of the output together may take no more than 0.1 dB of either.
TEST_P(AnalogueBand, ATonesLevelIsWithinATenthOfADecibelOfToday) {
  const auto& [m, b] = GetParam();
  ScratchDir dir;
  const int channels = m.stereo ? 2 : 1;
  const float amplitude = 0.25f;
  WriteAudio(dir.file("in.wav"), Tone(channels, 3.0, b.hz, amplitude));
  std::map<std::string, std::string> env = {{"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                            {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}};
  std::vector<std::string> args;
  double expected = amplitude / std::sqrt(2.0);
  if (b.echo) {
    // In stereo the pair's second voice goes to the left, out of the way.
    dir.write("taps.cfg", m.stereo ? "V 0 N +4095 d 2756 b 15\nV 1 N +4095 d 2756 b 0\n" : "V 0 N +4095 d 2756 b 15\n");
    args = {"-c", "taps.cfg"};
    env["ECHOTAPS_CARD"] = "dry=0";
    expected *= 511.0 / 512.0;
  }
  const auto r = RunKeys(dir, "2.8 q\n", ModeArgs(m, args), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Audio out = ReadAudio(dir.file("out.wav"));
  const int channel = b.echo ? 1 : 0;  // the voices are panned full right
  const double level = Rms(out, channel, 1.0, 2.0);
  EXPECT_NEAR(Db(level / expected), 0.0, 0.1) << b.hz << " Hz at " << Db(level) << " dBFS";
}

INSTANTIATE_TEST_SUITE_P(E2e, AnalogueStage, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

const BandCase kBand[] = {
    {"Dry20Hz", 20, false}, {"DryTopOfBand", 20000, false}, {"Echo20Hz", 20, true}};

INSTANTIATE_TEST_SUITE_P(E2e, AnalogueBand, ::testing::Combine(::testing::ValuesIn(kModes), ::testing::ValuesIn(kBand)),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, BandCase>>& i) {
                           return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
                         });

}  // namespace
