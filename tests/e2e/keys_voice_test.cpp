// Key scripts through the whole program: volume, delay, digit, voice selection
// and add/remove keys, each checked by its exact console text and by what the
// program and the card hold right after the keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/key_runs.h"

namespace {

using namespace testsupport;

constexpr double kSnapAt = 1.4;  // after every key of a case
const char kQuitAt[] = "1.5 q\n";

std::string L(int v, int pan, int index, int volume, std::uint32_t delay, bool star = false) {
  return VoiceLine(v, pan, index, volume, delay, star);
}

struct KeyCase {
  const char* name;
  bool stereo;
  std::string config;  // text of the -c file; empty: none
  std::string keys;    // script lines, all before kSnapAt
  std::string start;   // the start-up text
  std::string text;    // what the keys print
  std::function<void(const KeySnapshot&)> check;
};

// Card volume register of a voice playing at level |volume|.
std::uint16_t CardVolume(int volume) { return static_cast<std::uint16_t>((volume < 0 ? -volume : volume) << 4); }

void ExpectPlays(const KeySnapshot& s, int v, int volume, int track) {
  SCOPED_TRACE("voice " + std::to_string(v));
  EXPECT_EQ(s.volume[v][s.volumeIndex[v] & 1], volume);
  EXPECT_EQ(s.track[v], track);
  EXPECT_TRUE(s.card[v].running());
  EXPECT_EQ(s.card[v].volume, CardVolume(volume));
  EXPECT_EQ(s.cardTrack(v), track) << "the card voice loops over the ring of its track";
}

void RunCase(const KeyCase& c) {
  ScratchDir dir;
  std::vector<std::string> args;
  if (!c.config.empty()) {
    dir.write("voices.cfg", c.config);
    args = {"-c", dir.file("voices.cfg")};
  }
  if (c.stereo) args.push_back("-s");
  const auto r = RunKeysInProcess(args, c.keys + kQuitAt, {kSnapAt});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.start + c.text + kKeysEndText);
  ASSERT_TRUE(r.snaps[0].taken);
  if (c.check) c.check(r.snaps[0]);
}

class VolumeKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(VolumeKeys, PrintAndPlay) { RunCase(GetParam()); }

const std::string kOne3600 = KeysStartText(L(0, 15, 1, 3600, 2756), 1, L(0, 15, 1, 3600, 2756));

INSTANTIATE_TEST_SUITE_P(
    Keys, VolumeKeys,
    ::testing::Values(
        KeyCase{"UpAndDownByTen", false, "V 0 N 3600\n", "0.5 Up\n0.6 Down\n0.7 Down\n", kOne3600,
                L(0, 15, 1, 3610, 2756) + L(0, 15, 1, 3600, 2756) + L(0, 15, 1, 3590, 2756),
                [](const KeySnapshot& s) { ExpectPlays(s, 0, 3590, 0); }},
        KeyCase{"CtrlStepsByHundred", false, "V 0 N 3600\n", "0.5 Ctrl-Up\n0.6 Ctrl-Down\n0.7 Ctrl-Down\n", kOne3600,
                L(0, 15, 1, 3700, 2756) + L(0, 15, 1, 3600, 2756) + L(0, 15, 1, 3500, 2756),
                [](const KeySnapshot& s) { ExpectPlays(s, 0, 3500, 0); }},
        KeyCase{"ClampsAtTheTopAndThenSaysNothing", false, "V 0 N 4050\n", "0.5 Ctrl-Up\n0.6 Up\n0.7 Ctrl-Up\n",
                KeysStartText(L(0, 15, 1, 4050, 2756), 1, L(0, 15, 1, 4050, 2756)), L(0, 15, 1, 4095, 2756),
                [](const KeySnapshot& s) { ExpectPlays(s, 0, 4095, 0); }},
        KeyCase{"ClampsAtTheBottomAndThenSaysNothing", false, "V 0 N -4050\n",
                "0.5 Ctrl-Down\n0.6 Down\n0.7 Ctrl-Down\n",
                KeysStartText(L(0, 15, 1, -4050, 2756), 1, L(0, 15, 1, -4050, 2756)), L(0, 15, 1, -4095, 2756),
                [](const KeySnapshot& s) { ExpectPlays(s, 0, -4095, 1); }},
        KeyCase{"CrossingZeroPlaysTheOtherPolarity", false, "V 0 N 50\n", "0.5 Ctrl-Down\n",
                KeysStartText(L(0, 15, 1, 50, 2756), 1, L(0, 15, 1, 50, 2756)), L(0, 15, 1, -50, 2756),
                [](const KeySnapshot& s) { ExpectPlays(s, 0, -50, 1); }},
        KeyCase{"MutedPresetIsTheOneChanged", false, "V 0 M 100 n 3000\n", "0.5 Up\n",
                KeysStartText(L(0, 15, 0, 100, 2756), 1, L(0, 15, 0, 100, 2756)), L(0, 15, 0, 110, 2756),
                [](const KeySnapshot& s) {
                  ExpectPlays(s, 0, 110, 0);
                  EXPECT_EQ(s.volume[0][1], 3000) << "the preset not in force stays";
                }},
        KeyCase{"StereoPairBothVoicesEachClampedOnItsOwn", true, "V 0 N 4090 V 1 N 3000\n", "0.5 Up\n0.6 Up\n",
                KeysStartText(L(0, 0, 1, 4090, 2756) + L(1, 15, 1, 3000, 2756), 2,
                              L(0, 0, 1, 4090, 2756) + L(1, 15, 1, 3000, 2756)),
                L(0, 0, 1, 4095, 2756) + L(1, 15, 1, 3010, 2756) + L(1, 15, 1, 3020, 2756),
                [](const KeySnapshot& s) {
                  ExpectPlays(s, 0, 4095, 0);
                  ExpectPlays(s, 1, 3020, 1);
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

class DelayKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(DelayKeys, PrintAndHold) { RunCase(GetParam()); }

std::string OneVoiceAt(std::uint32_t delay, bool star = false) {
  const std::string line = L(0, 15, 1, 3600, delay, star);
  return KeysStartText(line, 1, line);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DelayKeys,
    ::testing::Values(
        KeyCase{"EveryStep", false, "V 0 N 3600\n",
                "0.5 +\n0.52 -\n0.54 *\n0.56 /\n0.58 Right\n0.6 Left\n0.62 Ctrl-Right\n0.64 Ctrl-Left\n0.66 Ctrl-Right\n",
                kOne3600,
                L(0, 15, 1, 3600, 2766) + L(0, 15, 1, 3600, 2756) + L(0, 15, 1, 3600, 2856) +
                    L(0, 15, 1, 3600, 2756) + L(0, 15, 1, 3600, 2806) + L(0, 15, 1, 3600, 2756) +
                    L(0, 15, 1, 3600, 3256) + L(0, 15, 1, 3600, 2756) + L(0, 15, 1, 3600, 3256),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.delay[0], 3256);
                  ExpectPlays(s, 0, 3600, 0);
                }},
        KeyCase{"LowerBoundWithItsWarningThenSilence", false, "V 0 N 3600 d 300\n",
                "0.5 Ctrl-Left\n0.6 Left\n0.7 -\n0.8 /\n0.9 1\n", OneVoiceAt(300), L(0, 15, 1, 3600, 32, true),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.absMinDelay, 32);
                  EXPECT_GT(s.minSafeDelay, 32);
                  EXPECT_EQ(s.delay[0], 32);
                }},
        KeyCase{"BelowTheBoundFromAFileGoesToTheBound", false, "V 0 N 3600 d 10\n", "0.5 +\n",
                OneVoiceAt(10, true), L(0, 15, 1, 3600, 32, true),
                [](const KeySnapshot& s) { EXPECT_EQ(s.delay[0], 32); }},
        KeyCase{"LastDigit", false, "V 0 N 3600 d 2753\n", "0.5 5\n0.6 0\n0.7 0\n0.8 9\n", OneVoiceAt(2753),
                L(0, 15, 1, 3600, 2755) + L(0, 15, 1, 3600, 2750) + L(0, 15, 1, 3600, 2759),
                [](const KeySnapshot& s) { EXPECT_EQ(s.delay[0], 2759); }},
        KeyCase{"LastDigitBelowTheBound", false, "V 0 N 3600 d 35\n", "0.5 0\n0.6 2\n", OneVoiceAt(35),
                L(0, 15, 1, 3600, 32, true), nullptr},
        KeyCase{"StereoPairMovesTogether", true, "V 0 N 3600 d 2753 V 1 N 3600 d 3001\n",
                "0.5 5\n0.6 0\n0.7 +\n0.8 Ctrl-Left\n",
                KeysStartText(L(0, 0, 1, 3600, 2753) + L(1, 15, 1, 3600, 3001), 2,
                              L(0, 0, 1, 3600, 2753) + L(1, 15, 1, 3600, 3001)),
                L(0, 0, 1, 3600, 2755) + L(1, 15, 1, 3600, 3003) + L(0, 0, 1, 3600, 2750) +
                    L(1, 15, 1, 3600, 2998) + L(0, 0, 1, 3600, 2760) + L(1, 15, 1, 3600, 3008) +
                    L(0, 0, 1, 3600, 2260) + L(1, 15, 1, 3600, 2508),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.delay[0], 2260);
                  EXPECT_EQ(s.delay[1], 2508);
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// The top bound depends on the ring the card memory gives: a delay from a file
// beyond it comes down to exactly RingSize - AbsMinDelay, and stays there.
// (Starting such a voice waits for the ring's write offset to pass its delay,
// up to one ring period: far beyond a short run.)
TEST(DelayKeysTop, ClampsToTheRingLessTheMargin) {
  ScratchDir dir;
  dir.write("voices.cfg", "V 0 N 3600 d 4000000\n");
  const auto r = RunKeysInProcess({"-c", dir.file("voices.cfg")}, "0.5 Ctrl-Left\n0.6 *\n0.7 Right\n0.8 /\n1.0 q\n",
                                  {0.4, 0.9});
  ASSERT_EQ(r.status, 0);
  const KeySnapshot& s = r.snaps[1];
  ASSERT_GT(s.ringSize, 100000u);
  const std::uint32_t limit = s.ringSize - s.absMinDelay;
  EXPECT_EQ(r.out, OneVoiceAt(4000000) + L(0, 15, 1, 3600, limit) + L(0, 15, 1, 3600, limit - 100) + kKeysEndText);
  EXPECT_EQ(s.delay[0], static_cast<std::int32_t>(limit - 100));
}

class VoiceChoiceKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(VoiceChoiceKeys, PrintAndChoose) { RunCase(GetParam()); }

std::string Defaults(int from, int to, bool stereo) {
  std::string s;
  for (int v = from; v <= to; ++v) s += L(v, stereo && v % 2 == 0 ? 0 : 15, 0, 0, 2756);
  return s;
}

void ExpectIdle(const KeySnapshot& s, int v) {
  SCOPED_TRACE("voice " + std::to_string(v));
  EXPECT_FALSE(s.card[v].running());
  EXPECT_EQ(s.card[v].volume, 0);
  EXPECT_EQ(s.volume[v][1], 3600);
  EXPECT_EQ(s.volumeIndex[v], 0);
  EXPECT_EQ(s.delay[v], 2756);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, VoiceChoiceKeys,
    ::testing::Values(
        KeyCase{"MonoNextAndPreviousWrap", false, "V 2\n", "0.5 PgUp\n0.6 PgUp\n0.7 PgUp\n0.8 PgDn\n0.9 PgDn\n",
                KeysStartText(Defaults(0, 2, false), 3, Defaults(0, 0, false)),
                Defaults(1, 2, false) + Defaults(0, 0, false) + Defaults(2, 2, false) + Defaults(1, 1, false),
                [](const KeySnapshot& s) { EXPECT_EQ(s.curVoice, 1); }},
        KeyCase{"StereoNextAndPreviousWrapByPairs", true, "V 5\n", "0.5 PgUp\n0.6 PgUp\n0.7 PgUp\n0.8 PgDn\n",
                KeysStartText(Defaults(0, 5, true), 6, Defaults(0, 1, true)),
                Defaults(2, 5, true) + Defaults(0, 1, true) + Defaults(4, 5, true),
                [](const KeySnapshot& s) { EXPECT_EQ(s.curVoice, 4); }},
        KeyCase{"MonoAddAndRemove", false, "",
                "0.5 Ins\n0.55 Ins\n0.6 m\n0.65 Ins\n0.7 Del\n0.75 PgDn\n0.8 Del\n0.85 Del\n0.9 Del\n", KeysStartText(),
                "Now using 1 voices (0 - 0).\n" + Defaults(0, 0, false) + "Now using 2 voices (0 - 1).\n" +
                    Defaults(1, 1, false) + L(1, 15, 1, 3600, 2756) + "Now using 3 voices (0 - 2).\n" +
                    Defaults(2, 2, false) + "Now using 2 voices  (0 - 1).\n" + L(1, 15, 1, 3600, 2756) +
                    Defaults(0, 0, false) + "Now using 1 voices  (0 - 0).\n" + Defaults(0, 0, false) +
                    "Now using 0 voices.\n" + kNoActiveVoices,
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.voicesUsed, 0);
                  EXPECT_LT(s.curVoice, 0);
                  for (int v = 0; v < 3; ++v) ExpectIdle(s, v);
                }},
        KeyCase{"MonoRemovedVoiceFallsSilent", false, "", "0.5 Ins\n0.55 Ins\n0.6 m\n", KeysStartText(),
                "Now using 1 voices (0 - 0).\n" + Defaults(0, 0, false) + "Now using 2 voices (0 - 1).\n" +
                    Defaults(1, 1, false) + L(1, 15, 1, 3600, 2756),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.voicesUsed, 2);
                  EXPECT_EQ(s.curVoice, 1);
                  ExpectPlays(s, 1, 3600, 0);
                  EXPECT_TRUE(s.card[0].running()) << "a muted voice runs silently";
                  EXPECT_EQ(s.card[0].volume, 0);
                }},
        KeyCase{"MonoNoMoreThanFourteen", false, "V 13\n", "0.5 Ins\n",
                KeysStartText(Defaults(0, 13, false), 14, Defaults(0, 0, false)), "No more voices available.\n",
                [](const KeySnapshot& s) { EXPECT_EQ(s.voicesUsed, 14); }},
        KeyCase{"StereoAddsAndRemovesPairs", true, "V 11\n", "0.5 Ins\n0.6 Ins\n0.7 Del\n",
                KeysStartText(Defaults(0, 11, true), 12, Defaults(0, 1, true)),
                "Now using 14 voices (0 - 13).\n" + Defaults(12, 13, true) + "No more voices available.\n" +
                    "Now using 12 voices  (0 - 11).\n" + Defaults(10, 11, true),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.voicesUsed, 12);
                  EXPECT_EQ(s.curVoice, 10);
                  ExpectIdle(s, 12);
                  ExpectIdle(s, 13);
                  EXPECT_EQ(s.balance[12], 0);
                  EXPECT_EQ(s.balance[13], 15);
                }},
        KeyCase{"StereoFromNoneAndBack", true, "", "0.5 Ins\n0.6 Del\n0.7 Del\n", KeysStartText(),
                "Now using 2 voices (0 - 1).\n" + Defaults(0, 1, true) + "Now using 0 voices.\n" + kNoActiveVoices,
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.voicesUsed, 0);
                  EXPECT_LT(s.curVoice, 0);
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// Every key that needs a current voice, with none: the voice keys report once
// per voice of the pair, the rest once.
TEST(NoActiveVoices, EachKeyReportsAndChangesNothing) {
  const char* perVoice[] = {"Up", "Down", "Ctrl-Up", "Ctrl-Down", "Right", "Left", "Ctrl-Right",
                            "Ctrl-Left", "+", "-", "*", "/", "5"};
  const char* once[] = {"<", ">", "m", "p", "P", "PgUp", "PgDn", "Del"};
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    std::string keys, text;
    double t = 0.5;
    auto press = [&](const std::string& key, const std::string& prints) {
      char at[16];
      std::snprintf(at, sizeof at, "%.2f ", t);
      t += 0.02;
      keys += at + key + "\n";
      text += prints;
    };
    for (const char* k : perVoice) press(k, stereo ? std::string(kNoActiveVoices) + kNoActiveVoices : kNoActiveVoices);
    for (const char* k : once) press(k, kNoActiveVoices);
    press("b", "Not enough active voices to bind delays.\n");
    press("B", "Not enough active voices to bind delays.\n");
    press("Space", std::string("\nActive voices:\n") + kNoActiveVoices);
    press("l", "");
    press("Alt-M", "Muted all voices.\n");
    KeyCase c{"", stereo, "", keys, KeysStartText(), text, [](const KeySnapshot& s) {
                EXPECT_EQ(s.voicesUsed, 0);
                EXPECT_LT(s.curVoice, 0);
                for (int v = 0; v < 14; ++v) {
                  EXPECT_FALSE(s.card[v].running());
                  EXPECT_EQ(s.card[v].volume, 0);
                }
              }};
    RunCase(c);
  }
}

}  // namespace
