// Key scripts through the whole program: mute, polarity, pan, binding, LUT
// pairs, configuration files at the prompts, help and quit, and the disk-only
// mode's keys, each checked by its exact console text and its effect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "support/key_runs.h"

namespace {

using namespace testsupport;

std::string L(int v, int pan, int index, int volume, std::uint32_t delay = 2756) {
  return VoiceLine(v, pan, index, volume, delay);
}

struct KeyCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;  // text of the -c file; empty: none
  std::string keys;    // script lines, all before the snapshot
  std::string start;   // the start-up text
  std::string text;    // what the keys print
  std::function<void(const KeySnapshot&)> check;
};

constexpr double kSnapAt = 1.4;

void RunCase(const KeyCase& c) {
  ScratchDir dir;
  std::vector<std::string> args = c.args;
  if (!c.config.empty()) {
    dir.write("voices.cfg", c.config);
    args.insert(args.begin(), {"-c", dir.file("voices.cfg")});
  }
  const auto r = RunKeysInProcess(args, c.keys + "1.5 q\n", {kSnapAt});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, c.start + c.text + kKeysEndText);
  ASSERT_TRUE(r.snaps[0].taken);
  if (c.check) c.check(r.snaps[0]);
}

std::uint16_t CardVolume(int volume) { return static_cast<std::uint16_t>((volume < 0 ? -volume : volume) << 4); }

void ExpectVoice(const KeySnapshot& s, int v, int index, int volume, int track) {
  SCOPED_TRACE("voice " + std::to_string(v));
  EXPECT_EQ(s.volumeIndex[v], index);
  EXPECT_EQ(s.volume[v][index], volume);
  EXPECT_EQ(s.track[v], track);
  EXPECT_EQ(s.card[v].volume, CardVolume(volume));
  EXPECT_EQ(s.cardTrack(v), track) << "the card voice loops over the ring of its track";
  if (volume != 0) {
    EXPECT_TRUE(s.card[v].running());
  }
}

class StateKeys : public ::testing::TestWithParam<KeyCase> {};
TEST_P(StateKeys, PrintAndTakeEffect) { RunCase(GetParam()); }

const std::string kMonoPair = "V 0 N 3600 V 1 M 500 n -2000\n";
const std::string kMonoPairStart =
    KeysStartText(L(0, 15, 1, 3600) + L(1, 15, 0, 500), 2, L(0, 15, 1, 3600));
const std::string kStereoPair = "V 0 N 3600 V 1 N 3000\n";
const std::string kStereoPairStart =
    KeysStartText(L(0, 0, 1, 3600) + L(1, 15, 1, 3000), 2, L(0, 0, 1, 3600) + L(1, 15, 1, 3000));

INSTANTIATE_TEST_SUITE_P(
    Mute, StateKeys,
    ::testing::Values(
        KeyCase{"ToggleMono", {}, kMonoPair, "0.5 m\n0.6 m\n0.7 m\n", kMonoPairStart,
                L(0, 15, 0, 0) + L(0, 15, 1, 3600) + L(0, 15, 0, 0),
                [](const KeySnapshot& s) { ExpectVoice(s, 0, 0, 0, 0); }},
        KeyCase{"ToggleBetweenPresetsOfOppositeSignSwitchesTrack", {}, kMonoPair, "0.5 PgUp\n0.6 M\n0.7 M\n0.8 M\n",
                kMonoPairStart, L(1, 15, 0, 500) + L(1, 15, 1, -2000) + L(1, 15, 0, 500) + L(1, 15, 1, -2000),
                [](const KeySnapshot& s) { ExpectVoice(s, 1, 1, -2000, 1); }},
        KeyCase{"StereoEachVoiceFromItsOwnState", {"-s"}, "V 0 N 3600 V 1 M 3000\n", "0.5 m\n",
                KeysStartText(L(0, 0, 1, 3600) + L(1, 15, 0, 3000), 2, L(0, 0, 1, 3600) + L(1, 15, 0, 3000)),
                L(0, 0, 0, 0) + L(1, 15, 1, 3600),
                [](const KeySnapshot& s) {
                  ExpectVoice(s, 0, 0, 0, 0);
                  ExpectVoice(s, 1, 1, 3600, 1);
                }},
        KeyCase{"AllVoicesActiveOrNot", {}, kMonoPair, "0.5 Alt-M\n0.6 Alt-M\n", kMonoPairStart,
                "Muted all voices.\nMuted all voices.\n",
                [](const KeySnapshot& s) {
                  ExpectVoice(s, 0, 0, 0, 0);
                  ExpectVoice(s, 1, 0, 500, 0);
                  for (int v = 2; v < 14; ++v) EXPECT_EQ(s.volumeIndex[v], 0);
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// The stereo polarity steps: forward (+,+) (+,-) (-,-) (-,+) (+,+), backward the
// reverse; each key flips one voice of the pair and lists it.
INSTANTIATE_TEST_SUITE_P(
    Polarity, StateKeys,
    ::testing::Values(
        KeyCase{"MonoBothKeysFlip", {}, kMonoPair, "0.5 p\n0.6 p\n0.7 P\n", kMonoPairStart,
                L(0, 15, 1, -3600) + L(0, 15, 1, 3600) + L(0, 15, 1, -3600),
                [](const KeySnapshot& s) { ExpectVoice(s, 0, 1, -3600, 1); }},
        KeyCase{"MonoSilentPresetHasNoPolarity", {}, "V 0 N 0\n", "0.5 p\n0.6 P\n",
                KeysStartText(L(0, 15, 1, 0), 1, L(0, 15, 1, 0)), "",
                [](const KeySnapshot& s) { ExpectVoice(s, 0, 1, 0, 0); }},
        KeyCase{"StereoForwardThroughAllFour", {"-s"}, kStereoPair, "0.5 p\n0.6 p\n0.7 p\n0.8 p\n",
                kStereoPairStart, L(1, 15, 1, -3000) + L(0, 0, 1, -3600) + L(1, 15, 1, 3000) + L(0, 0, 1, 3600),
                [](const KeySnapshot& s) {
                  ExpectVoice(s, 0, 1, 3600, 0);
                  ExpectVoice(s, 1, 1, 3000, 1);
                }},
        KeyCase{"StereoForwardStopsMidway", {"-s"}, kStereoPair, "0.5 p\n0.6 p\n", kStereoPairStart,
                L(1, 15, 1, -3000) + L(0, 0, 1, -3600),
                [](const KeySnapshot& s) {
                  ExpectVoice(s, 0, 1, -3600, 2);
                  ExpectVoice(s, 1, 1, -3000, 3);
                }},
        KeyCase{"StereoBackwardThroughAllFour", {"-s"}, kStereoPair, "0.5 P\n0.6 P\n0.7 P\n0.8 P\n",
                kStereoPairStart, L(0, 0, 1, -3600) + L(1, 15, 1, -3000) + L(0, 0, 1, 3600) + L(1, 15, 1, 3000),
                [](const KeySnapshot& s) {
                  ExpectVoice(s, 0, 1, 3600, 0);
                  ExpectVoice(s, 1, 1, 3000, 1);
                }},
        KeyCase{"StereoBackwardFromOddNegative", {"-s"}, kStereoPair, "0.5 p\n0.6 P\n", kStereoPairStart,
                L(1, 15, 1, -3000) + L(1, 15, 1, 3000),
                [](const KeySnapshot& s) { ExpectVoice(s, 1, 1, 3000, 1); }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Pan, StateKeys,
    ::testing::Values(
        KeyCase{"MonoAtTheRightBoundStillSetsAndLists", {}, "V 0 N 3600\n", "0.5 >\n0.6 <\n0.7 <\n",
                KeysStartText(L(0, 15, 1, 3600), 1, L(0, 15, 1, 3600)),
                L(0, 15, 1, 3600) + L(0, 14, 1, 3600) + L(0, 13, 1, 3600),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.balance[0], 13);
                  EXPECT_EQ(s.card[0].pan, 13);
                }},
        KeyCase{"MonoAtTheLeftBound", {}, "V 0 N 3600 b 0\n", "0.5 <\n",
                KeysStartText(L(0, 0, 1, 3600), 1, L(0, 0, 1, 3600)), L(0, 0, 1, 3600),
                [](const KeySnapshot& s) { EXPECT_EQ(s.card[0].pan, 0); }},
        KeyCase{"StereoPartnerMovesTheOtherWay", {"-s"}, kStereoPair, "0.5 <\n0.6 >\n0.7 >\n", kStereoPairStart,
                L(0, 0, 1, 3600) + L(1, 15, 1, 3000) + L(0, 1, 1, 3600) + L(1, 14, 1, 3000) + L(0, 2, 1, 3600) +
                    L(1, 13, 1, 3000),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.card[0].pan, 2);
                  EXPECT_EQ(s.card[1].pan, 13);
                }},
        KeyCase{"StereoPartnerAtItsBound", {"-s"}, "V 0 N 3600 b 5 V 1 N 3000 b 0\n", "0.5 >\n",
                KeysStartText(L(0, 5, 1, 3600) + L(1, 0, 1, 3000), 2, L(0, 5, 1, 3600) + L(1, 0, 1, 3000)),
                L(0, 6, 1, 3600) + L(1, 0, 1, 3000),
                [](const KeySnapshot& s) {
                  EXPECT_EQ(s.card[0].pan, 6);
                  EXPECT_EQ(s.card[1].pan, 0);
                }}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

const char kNoBind[] = "Not enough active voices to bind delays.\n";

// Bound voices restart together at the same offset into their rings.
void ExpectBound(const KeySnapshot& s, int a, int b) {
  SCOPED_TRACE("voices " + std::to_string(a) + " and " + std::to_string(b));
  EXPECT_EQ(s.delay[a], s.delay[b]);
  const int ta = s.cardTrack(a), tb = s.cardTrack(b);
  ASSERT_GE(ta, 0);
  ASSERT_GE(tb, 0);
  EXPECT_EQ(s.cardAddress(a) - s.ringStart[ta], s.cardAddress(b) - s.ringStart[tb]);
  EXPECT_TRUE(s.card[a].running());
  EXPECT_TRUE(s.card[b].running());
}

INSTANTIATE_TEST_SUITE_P(
    Bind, StateKeys,
    ::testing::Values(
        KeyCase{"MonoLastOfAnOddCountRefuses", {}, "V 0 N 100 d 1000 V 1 N 200 d 2000 V 2 N 300 d 3000\n",
                "0.5 PgDn\n0.6 b\n0.7 PgDn\n0.8 B\n",
                KeysStartText(L(0, 15, 1, 100, 1000) + L(1, 15, 1, 200, 2000) + L(2, 15, 1, 300, 3000), 3,
                              L(0, 15, 1, 100, 1000)),
                L(2, 15, 1, 300, 3000) + kNoBind + L(1, 15, 1, 200, 2000) + L(0, 15, 1, 100, 2000) +
                    L(1, 15, 1, 200, 2000),
                [](const KeySnapshot& s) {
                  ExpectBound(s, 0, 1);
                  EXPECT_EQ(s.delay[2], 3000);
                }},
        KeyCase{"MonoOneVoiceRefuses", {}, "V 0 N 100\n", "0.5 b\n",
                KeysStartText(L(0, 15, 1, 100), 1, L(0, 15, 1, 100)), kNoBind, nullptr},
        KeyCase{"StereoBindsTheOtherPairOfTheFour", {"-s"},
                "V 0 N 100 d 1000 V 1 N 200 d 1100 V 2 N -300 d 2000 V 3 N 400 d 2100\n", "0.5 b\n",
                KeysStartText(L(0, 0, 1, 100, 1000) + L(1, 15, 1, 200, 1100) + L(2, 0, 1, -300, 2000) +
                                  L(3, 15, 1, 400, 2100),
                              4, L(0, 0, 1, 100, 1000) + L(1, 15, 1, 200, 1100)),
                L(2, 0, 1, -300, 1000) + L(3, 15, 1, 400, 1100) + L(0, 0, 1, 100, 1000) + L(1, 15, 1, 200, 1100),
                [](const KeySnapshot& s) {
                  ExpectBound(s, 0, 2);
                  ExpectBound(s, 1, 3);
                  EXPECT_EQ(s.cardTrack(2), 2) << "a negative voice stays on the negative track";
                }},
        KeyCase{"StereoBindsFromThePartnerPairToo", {"-s"}, "V 3 v 2 d 500 v 3 d 600\n", "0.5 PgUp\n0.6 b\n",
                KeysStartText(L(0, 0, 0, 0) + L(1, 15, 0, 0) + L(2, 0, 0, 0, 500) + L(3, 15, 0, 0, 600), 4,
                              L(0, 0, 0, 0) + L(1, 15, 0, 0)),
                L(2, 0, 0, 0, 500) + L(3, 15, 0, 0, 600) + L(0, 0, 0, 0, 500) + L(1, 15, 0, 0, 600) +
                    L(2, 0, 0, 0, 500) + L(3, 15, 0, 0, 600),
                [](const KeySnapshot& s) { EXPECT_EQ(s.delay[0], 500); }},
        KeyCase{"StereoSixVoicesLastPairRefuses", {"-s"}, "V 5\n", "0.5 PgDn\n0.6 b\n",
                KeysStartText(L(0, 0, 0, 0) + L(1, 15, 0, 0) + L(2, 0, 0, 0) + L(3, 15, 0, 0) + L(4, 0, 0, 0) +
                                  L(5, 15, 0, 0),
                              6, L(0, 0, 0, 0) + L(1, 15, 0, 0)),
                L(4, 0, 0, 0) + L(5, 15, 0, 0) + kNoBind, nullptr}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(LutKeys, StepThroughFourTablesAndWrap) {
  ScratchDir dir;
  dir.write("four.lut",
            "; two pairs\n4 256 1\n2 Half gain, positive polarity\n2 200 228\n");
  const auto r = RunKeysInProcess({"-t", dir.file("four.lut")}, "0.5 l\n0.7 L\n0.9 l\n1.2 q\n", {0.6, 0.8, 1.0});
  ASSERT_EQ(r.status, 0);
  const std::string pair1 =
      "Now using LUT pair 1.\n"
      "Positive volume uses LUT 2 - Half gain, positive polarity\n"
      "Negative volume uses LUT 3.\n";
  const std::string pair0 =
      "Now using LUT pair 0.\n"
      "Positive volume uses LUT 0 - Linear map, positive polarity\n"
      "Negative volume uses LUT 1 - Linear map, negative polarity\n";
  EXPECT_EQ(r.out, KeysStartText() + pair1 + pair0 + pair1 + kKeysEndText);
  EXPECT_EQ(r.snaps[0].curLut, 2);
  EXPECT_EQ(r.snaps[1].curLut, 0);
  EXPECT_EQ(r.snaps[2].curLut, 2);
}

TEST(LutKeys, TheBuiltInPairAlonePrintsNothing) {
  const auto r = RunKeysInProcess({}, "0.5 l\n0.6 L\n0.8 q\n", {0.7});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, KeysStartText() + kKeysEndText);
  EXPECT_EQ(r.snaps[0].curLut, 0);
}

// The configuration prompts take their line from the key script.
TEST(ConfigKeys, WriteThenReadBack) {
  ScratchDir dir;
  dir.write("start.cfg", "V 0 N -1000 d 3000 b 4 V 1 M 250 n 99 d 500\n");
  const std::string out = dir.file("saved.cfg");
  const std::string keys = "0.5 Ctrl-Up\n0.55 C\n0.6 Line " + out + " ignored words\n0.7 Del\n0.75 Del\n0.8 c\n0.85 Line " +
                           out + "\n";
  const auto r = RunKeysInProcess({"-c", dir.file("start.cfg")}, keys + "1.2 q\n", {0.78, 1.0});
  ASSERT_EQ(r.status, 0);
  const std::string start = KeysStartText(L(0, 4, 1, -1000, 3000) + L(1, 15, 0, 250, 500), 2, L(0, 4, 1, -1000, 3000));
  const std::string text = L(0, 4, 1, -900, 3000) + "Enter the name of the configuration file to write: " +
                           "Configuration file " + out + " written.\n" + "Now using 1 voices  (0 - 0).\n" +
                           L(0, 4, 1, -900, 3000) + "Now using 0 voices.\n" +
                           "Enter the name of the configuration file to read: " + "\nActive voices:\n" +
                           L(0, 4, 1, -900, 3000) + L(1, 15, 0, 250, 500) + "\nCurrent voice:\n" +
                           L(0, 4, 1, -900, 3000);
  EXPECT_EQ(r.out, start + text + kKeysEndText);
  EXPECT_EQ(dir.read("saved.cfg"),
            "V  0  m    +0  N  -900  d    3000  b 4 \n"
            "V  1  M  +250  n   +99  d     500  b 15\n");
  EXPECT_EQ(r.snaps[0].voicesUsed, 0);
  const KeySnapshot& s = r.snaps[1];
  EXPECT_EQ(s.voicesUsed, 2);
  EXPECT_EQ(s.curVoice, 0);
  EXPECT_EQ(s.delay[0], 3000);
  EXPECT_EQ(s.balance[0], 4);
  EXPECT_EQ(s.card[0].pan, 4);
  EXPECT_EQ(s.track[0], 1) << "read back negative";
  EXPECT_TRUE(s.card[0].running()) << "the loop restarts the voices it read";
  EXPECT_EQ(s.card[0].volume, 900 << 4);
}

TEST(ConfigKeys, EmptyLinesMissingFilesAndEmptyFiles) {
  ScratchDir dir;
  dir.write("empty.cfg", "; nothing here\n");
  const std::string missing = dir.file("missing.cfg");
  const std::string unwritable = dir.file("no/such/dir/out.cfg");
  const std::string keys = "0.5 c\n0.52 Enter\n0.54 C\n0.56 Enter\n0.58 c\n0.6 Line " + missing + "\n0.62 C\n0.64 Line " +
                           unwritable + "\n0.66 c\n0.68 Line " + dir.file("empty.cfg") + "\n";
  const auto r = RunKeysInProcess({"-c", dir.file("nothing-yet.cfg")}, keys + "0.9 q\n", {0.59, 0.8});
  ASSERT_EQ(r.status, 0);
  const char kRead[] = "Enter the name of the configuration file to read: ";
  const char kWrite[] = "Enter the name of the configuration file to write: ";
  const std::string startWarning = "Warning: can't open config file " + dir.file("nothing-yet.cfg") + " for reading.\n";
  std::string expected = KeysStartText();
  expected.insert(expected.find("Now using LUT"), startWarning);
  expected += std::string(kRead) + "No file name specified.\n" + kWrite + "No file name specified.\n" + kRead +
              "Can't open configuration file " + missing + " for reading.\n" + kWrite +
              "Can't open configuration file " + unwritable + " for writing.\n" + kRead + "\nNo active voices.\n" +
              kKeysEndText;
  EXPECT_EQ(r.out, expected);
  EXPECT_FALSE(dir.exists("missing.cfg"));
  EXPECT_EQ(r.snaps[1].voicesUsed, 0);
  EXPECT_LT(r.snaps[1].curVoice, 0);
}

TEST(ConfigKeys, AFileThatCannotBeReadKeepsTheVoices) {
  ScratchDir dir;
  dir.write("start.cfg", "V 0 N 1234 d 999\n");
  const auto r = RunKeysInProcess({"-c", dir.file("start.cfg")}, "0.5 c\n0.55 Line " + dir.path() + "\n0.6 c\n0.65 Line " +
                                                                    dir.file("gone.cfg") + "\n0.9 q\n",
                                  {0.8});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, KeysStartText(L(0, 15, 1, 1234, 999), 1, L(0, 15, 1, 1234, 999)) +
                       "Enter the name of the configuration file to read: " + dir.path() +
                       " is a directory.\nCan't open configuration file " + dir.path() + " for reading.\n" +
                       "Enter the name of the configuration file to read: Can't open configuration file " +
                       dir.file("gone.cfg") + " for reading.\n" + kKeysEndText);
  const KeySnapshot& s = r.snaps[0];
  EXPECT_EQ(s.voicesUsed, 1);
  EXPECT_EQ(s.volume[0][1], 1234);
  EXPECT_EQ(s.card[0].volume, 1234 << 4);
}

// The write prompt never waits: a FIFO with no reader is refused with the
// reason, and the run goes on to its quit.
TEST(ConfigKeys, TheWritePromptRefusesWhatIsNotARegularFile) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  for (const std::string& name : {dir.file("pipe")}) {
    SCOPED_TRACE(name);
    const auto r = RunKeysInProcess({}, "0.5 C\n0.6 Line " + name + "\n0.9 q\n", {0.8});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, KeysStartText() + "Enter the name of the configuration file to write: " + name +
                         " is not a regular file.\nCan't open configuration file " + name + " for writing.\n" +
                         kKeysEndText);
  }
}

// A name line longer than the 199 characters the buffer holds: the name is
// its first 199 characters, the rest of the line is dropped, not read as keys.
TEST(ConfigKeys, ALongNameLineIsCut) {
  ScratchDir dir;
  const std::string name = dir.path() + "/" + std::string(300 - dir.path().size(), 'n');
  const std::string cut = name.substr(0, 199);
  const auto r = RunKeysInProcess({}, "0.5 C\n0.6 Line " + name + "\n0.7 Ins\n0.9 q\n", {0.8});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, KeysStartText() + "Enter the name of the configuration file to write: Configuration file " + cut +
                       " written.\n" + "Now using 1 voices (0 - 0).\n" + L(0, 15, 0, 0) + kKeysEndText);
  EXPECT_TRUE(dir.exists(cut.substr(dir.path().size() + 1)));
  EXPECT_EQ(r.snaps[0].voicesUsed, 1);
}

const std::string kRuntimeHelp =
    "EchoTaps - Version 1.0\n"
    "\n"
    "               KeyStroke   What it does\n"
    "\n"
    "        <Up|Down Arrows>   Increase|Decrease volume of current voice by 10\n"
    "   Ctrl-<Up|Down Arrows>   Increase|Decrease volume of current voice by 100\n"
    "     <Right|Left Arrows>   Increase|Decrease delay of current voice by 50\n"
    "Ctrl-<Right|Left Arrows>   Increase|Decrease delay of current voice by 500\n"
    "          <Page Up|Down>   Make next|previous active voice the current voice\n"
    "         <Insert|Delete>   Activate|Deactivate a voice\n"
    "                 <Space>   Display parameters of active voices\n"
    "     0,1,2,3,4,5,6,7,8,9   Set last digit of delay to number pressed\n"
    "                 '+'|'-'   Increase|Decrease delay of current voice by 10\n"
    "                 '*'|'/'   Increase|Decrease delay of current voice by 100\n"
    "                 '>'|'<'   Increase|Decrease pan of current voice\n"
    "                'b', 'B'   Bind voice delays\n"
    "                'c', 'C'   Write current configuration to file\n"
    "                'd', 'D'   Toggle recording to disk on/off\n"
    "                'l', 'L'   Use next LUT pair\n"
    "                'm', 'M'   Toggle the mute of the current voice\n"
    "                 Alt-'M'   Mute all voices\n"
    "                'p', 'P'   Toggle polarity of the current voice's volume\n"
    "         <ESC>, 'q', 'Q'   Quit EchoTaps\n"
    "                     '?'   Prints this help screen - See docs for full info\n";
const std::string kDiskHelp =
    "EchoTaps - Version 1.0\n"
    "\n"
    "               KeyStroke   What it does\n"
    "\n"
    "                'd', 'D'   Toggle recording to disk on/off\n"
    "         <ESC>, 'q', 'Q'   Quit EchoTaps\n"
    "                     '?'   Prints this help screen - See docs for full info\n";

TEST(HelpKeys, EachShowsTheRunTimeScreenAndTheRunGoesOn) {
  ScratchDir dir;
  const auto r = RunKeys(dir, "0.5 ?\n0.6 h\n0.7 H\n0.8 Ins\n0.9 q\n", {"-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, KeysStartText() + kRuntimeHelp + kRuntimeHelp + kRuntimeHelp + "Now using 2 voices (0 - 1).\n" +
                       L(0, 0, 0, 0) + L(1, 15, 0, 0) + kKeysEndText);
  EXPECT_EQ(r.err, "");
}

TEST(QuitKeys, EachEndsTheRunAndLaterKeysAreNotRead) {
  for (const char* quit : {"Esc", "q", "Q"}) {
    SCOPED_TRACE(quit);
    ScratchDir dir;
    const auto r = RunKeysInProcess({"-c", "/nonexistent/none.cfg"},
                                    std::string("0.5 Ins\n0.6 m\n0.7 ") + quit + "\n0.8 Ins\n0.9 Space\n", {0.65});
    EXPECT_EQ(r.status, 0);
    std::string expected = KeysStartText();
    expected.insert(expected.find("Now using LUT"), "Warning: can't open config file /nonexistent/none.cfg for reading.\n");
    EXPECT_EQ(r.out, expected + "Now using 1 voices (0 - 0).\n" + L(0, 15, 0, 0) + L(0, 15, 1, 3600) + kKeysEndText);
    EXPECT_EQ(r.snaps[0].card[0].volume, 3600 << 4);
    const auto& after = r.machine->card()->voice(0);
    EXPECT_FALSE(after.running()) << "quit resets the active voices";
    EXPECT_EQ(after.volume, 0);
  }
}

TEST(DiskOnlyKeys, OnlyDiskHelpAndQuitAct) {
  ScratchDir dir;
  dir.write("in.wav", "");
  const auto r = RunKeys(dir,
                         "0.3 d\n0.4 PgDn\n0.42 Up\n0.44 F10\n0.46 Ins\n0.48 m\n0.5 Space\n0.52 l\n0.54 c\n0.56 ?\n"
                         "1.6 D\n1.7 h\n1.8 d\n1.9 q\n2.0 d\n",
                         {"-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nEchoTaps - Version 1.0\nPress '?' for help.\nDisk write on.\n" + kDiskHelp + "Disk write off.\n" +
                       kDiskHelp + "Disk write on.\nDisk write off.\n" + kKeysEndText);
  // 1.3 s of input were on their way to the file: written in whole steps of 8192 bytes.
  ASSERT_TRUE(dir.exists("ECHOTAPS.SND"));
  const std::size_t size = dir.read("ECHOTAPS.SND").size();
  EXPECT_GE(size, 8192u);
  EXPECT_EQ(size % 8192, 0u);
  EXPECT_EQ(r.err, "");
}

TEST(DiskOnlyKeys, ExtendedKeysDoNothingNotEvenPageDownAsQ) {
  ScratchDir dir;
  const auto r = RunKeys(dir, "0.4 PgDn\n0.42 Up\n0.44 F10\n0.46 Ext-0x10\n0.5 d\n0.6 q\n", {"-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nEchoTaps - Version 1.0\nPress '?' for help.\nDisk write on.\nDisk write off.\n" +
                       std::string(kKeysEndText));
}

}  // namespace
