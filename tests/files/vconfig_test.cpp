#include "files/vconfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "files_env.h"
#include "voices/voices.h"

namespace {

// The fields a configuration file carries, for the whole table.
struct Table {
  std::int32_t delay[14];
  std::int16_t volume[14][2];
  std::int16_t index[14];
  std::int16_t balance[14];
  std::int16_t used;
};

Table Snapshot() {
  Table t;
  for (int i = 0; i < 14; i++) {
    t.delay[i] = VoiceDelay[i];
    t.volume[i][0] = Volume[i][0];
    t.volume[i][1] = Volume[i][1];
    t.index[i] = VolumeIndex[i];
    t.balance[i] = Balance[i];
  }
  t.used = VoicesUsed;
  return t;
}

// Distinct values per voice, so a store into the wrong voice shows.
void LoadDefaults() {
  for (int i = 0; i < 14; i++) {
    VoiceDelay[i] = 1000 + i;
    Volume[i][0] = static_cast<std::int16_t>(10 + i);
    Volume[i][1] = static_cast<std::int16_t>(4000 + i);
    VolumeIndex[i] = 1;
    Balance[i] = static_cast<std::int16_t>(i);
  }
  VoicesUsed = 7;
}

// One field of one voice as the test expects it after reading.
struct Change {
  int voice;
  char field;  // 'd' delay, 'm' preset 0, 'n' preset 1, 'i' preset in force, 'b' pan
  std::int32_t value;
};

struct ReadCase {
  const char* name;
  std::string text;
  int stereo;
  int used;
  std::vector<Change> changes;
  std::string console;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const char* kUnknown = "Ignoring unrecognized field in configuration file.\n";
const char* kEof = "Unexpected EOF in configuration file.\n";

std::vector<ReadCase> ReadCases() {
  return {
      {"EmptyFile", "", 0, 0, {}, ""},
      {"OnlyComments", "; nothing here\n# nor here\n", 0, 0, {}, ""},
      {"WrittenLine", "V  3  m +1000  N -2500  d   11025  b 7 \n", 0, 4,
       {{3, 'm', 1000}, {3, 'n', -2500}, {3, 'i', 1}, {3, 'd', 11025}, {3, 'b', 7}}, ""},
      {"NegativeVolume", "V 0 M -300", 0, 1, {{0, 'm', -300}, {0, 'i', 0}}, ""},
      {"LowerCaseVSelectsWithoutCounting", "v 5 d 100", 0, 0, {{5, 'd', 100}}, ""},
      {"VCountsMono", "V 2", 0, 3, {}, ""},
      {"VCountsStereoRoundsUp", "V 2", 2, 4, {}, ""},
      {"VNeverLowersCount", "V 1 V 0", 0, 2, {}, ""},
      {"LaterUpperCaseWins", "V 0 M 100 N 200", 0, 1, {{0, 'm', 100}, {0, 'n', 200}, {0, 'i', 1}}, ""},
      {"UpperMMutes", "V 0 N 200 M 100", 0, 1, {{0, 'm', 100}, {0, 'n', 200}, {0, 'i', 0}}, ""},
      {"LowerCaseKeepsPresetInForce", "V 0 m 100 n 200", 0, 1, {{0, 'm', 100}, {0, 'n', 200}}, ""},
      {"WholeWordsCountByFirstLetter", "Voice 1 mute 5 next 6 delay 77 balance 3", 0, 2,
       {{1, 'm', 5}, {1, 'n', 6}, {1, 'd', 77}, {1, 'b', 3}}, ""},
      {"LetterAndNumberMustBeApart", "V3 d 5", 0, 6, {}, ""},
      {"UnknownWordAndNumber", "x 5", 0, 0, {}, std::string(kUnknown) + kUnknown},
      {"EofWhereNumberExpected", "V 3 d", 0, 4, {}, kEof},
      {"EofAfterVolumeWord", "V 1 M 9 N", 0, 2, {{1, 'm', 9}, {1, 'i', 0}}, kEof},
      {"MessagesAndCommentsBetweenFields", "V 1 \"loading\n d ; five\n 5 \"done\n", 0, 2, {{1, 'd', 5}},
       "loading\ndone\n"},
      {"DelayIs32Bits", "V 0 d 4294967295 V 1 d 2000000", 0, 2, {{0, 'd', -1}, {1, 'd', 2000000}}, ""},
      {"BalanceStoredAsRead", "V 0 b 65535", 0, 1, {{0, 'b', -1}}, ""},
      // Voices outside the table and fields before any voice are read and dropped.
      {"FieldsBeforeFirstVoiceGoNowhere", "d 5 M 100 n 7 b 2 V 0", 0, 1, {}, ""},
      {"VoiceBeyondTableGoesNowhere", "V 14 d 5 M 100 b 3", 0, 0, {}, ""},
      {"NegativeVoiceGoesNowhere", "V -1 d 5 N 100", 0, 0, {}, ""},
      {"LowerCaseBeyondTableGoesNowhere", "V 0 v 20 b 3", 0, 1, {}, ""},
      {"BadVoiceEndsSelection", "V 2 d 9 V 99 d 10", 0, 3, {{2, 'd', 9}}, ""},
      {"HugeVoiceNumberWraps", "V 65536 d 3", 0, 1, {{0, 'd', 3}}, ""},
      {"LastVoiceStereoStaysInTable", "V 13", 2, 14, {}, ""},
      {"LastVoiceMono", "V 13", 0, 14, {}, ""},
      // Volume levels are clamped to what a voice can take.
      {"VolumesClampedWhenRead", "V 0 N 5000 M -32768 V 1 m 4096 n -4096", 0, 2,
       {{0, 'n', 4095}, {0, 'm', -4095}, {0, 'i', 0}, {1, 'm', 4095}, {1, 'n', -4095}}, ""},
      {"VolumeLimitsKept", "V 0 m 4095 n -4095", 0, 1, {{0, 'm', 4095}, {0, 'n', -4095}}, ""},
  };
}

class ConfigRead : public testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override { LoadDefaults(); }
  void TearDown() override { StereoMode = 0; }
};

TEST_P(ConfigRead, FillsVoiceTable) {
  const ReadCase& c = GetParam();
  StereoMode = static_cast<std::int16_t>(c.stereo);

  Table want = Snapshot();
  want.used = static_cast<std::int16_t>(c.used);
  for (const Change& ch : c.changes) {
    switch (ch.field) {
      case 'd': want.delay[ch.voice] = ch.value; break;
      case 'm': want.volume[ch.voice][0] = static_cast<std::int16_t>(ch.value); break;
      case 'n': want.volume[ch.voice][1] = static_cast<std::int16_t>(ch.value); break;
      case 'i': want.index[ch.voice] = static_cast<std::int16_t>(ch.value); break;
      case 'b': want.balance[ch.voice] = static_cast<std::int16_t>(ch.value); break;
    }
  }

  TextStream file(c.text);
  EXPECT_EQ(ConsoleOf([&] { fxReadVoiceAttribs(file.get()); }), c.console);

  Table got = Snapshot();
  EXPECT_EQ(got.used, want.used);
  for (int i = 0; i < 14; i++) {
    SCOPED_TRACE(testing::Message() << "voice " << i);
    EXPECT_EQ(got.delay[i], want.delay[i]);
    EXPECT_EQ(got.volume[i][0], want.volume[i][0]);
    EXPECT_EQ(got.volume[i][1], want.volume[i][1]);
    EXPECT_EQ(got.index[i], want.index[i]);
    EXPECT_EQ(got.balance[i], want.balance[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigRead, testing::ValuesIn(ReadCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

std::string Written() {
  std::string path = WriteTempFile("written.cfg", "");
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  std::string console = ConsoleOf([&] { fxWriteVoiceAttribs(f); });
  std::fclose(f);
  EXPECT_EQ(console, "");
  return ReadWholeFile(path);
}

class ConfigWrite : public testing::Test {
 protected:
  void SetUp() override { LoadDefaults(); }
  void TearDown() override { StereoMode = 0; }
};

TEST_F(ConfigWrite, WritesOneLinePerActiveVoice) {
  VoicesUsed = 4;
  VolumeIndex[0] = 0;
  Volume[0][0] = 0;
  Volume[0][1] = 4095;
  VoiceDelay[0] = 0;
  Balance[0] = 15;
  Volume[3][0] = 1000;
  Volume[3][1] = -2500;
  VoiceDelay[3] = 11025;
  Balance[3] = 7;
  EXPECT_EQ(Written(),
            "V  0  M    +0  n +4095  d       0  b 15\n"
            "V  1  m   +11  N +4001  d    1001  b 1 \n"
            "V  2  m   +12  N +4002  d    1002  b 2 \n"
            "V  3  m +1000  N -2500  d   11025  b 7 \n");
}

TEST_F(ConfigWrite, WideValuesKeepTheirForm) {
  VoicesUsed = 14;
  Volume[13][0] = -4095;
  VoiceDelay[13] = -1;  // written unsigned, as the field is read back
  Balance[13] = -1;
  std::string text = Written();
  std::string last = text.substr(text.rfind("V 13"));
  EXPECT_EQ(last, "V 13  m -4095  N +4013  d 4294967295  b 65535\n");
}

TEST_F(ConfigWrite, NoActiveVoiceWritesNothing) {
  VoicesUsed = 0;
  EXPECT_EQ(Written(), "");
}

TEST_F(ConfigWrite, ReadsBackWhatItWrote) {
  for (int stereo : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "stereo " << stereo);
    StereoMode = static_cast<std::int16_t>(stereo);
    LoadDefaults();
    VoicesUsed = 6;
    const std::int16_t vols[6][2] = {{0, 4095}, {-300, 300}, {4095, -4095}, {-1, 1}, {2000, -2000}, {7, 0}};
    for (int i = 0; i < 6; i++) {
      Volume[i][0] = vols[i][0];
      Volume[i][1] = vols[i][1];
      VolumeIndex[i] = static_cast<std::int16_t>(i & 1);
      VoiceDelay[i] = i == 5 ? 3000000 : 17 * i;
      Balance[i] = static_cast<std::int16_t>(15 - 3 * i);
    }
    Table before = Snapshot();
    std::string path = WriteTempFile("roundtrip.cfg", Written());

    // Whatever the file carries must come back over different values.
    for (int i = 0; i < 14; i++) {
      Volume[i][0] = Volume[i][1] = 99;
      VolumeIndex[i] = 1 - VolumeIndex[i];
      VoiceDelay[i] = 5;
      Balance[i] = 8;
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ConsoleOf([&] { fxReadVoiceAttribs(f); }), "");
    std::fclose(f);

    Table after = Snapshot();
    EXPECT_EQ(after.used, before.used);
    for (int i = 0; i < before.used; i++) {
      SCOPED_TRACE(testing::Message() << "voice " << i);
      EXPECT_EQ(after.volume[i][0], before.volume[i][0]);
      EXPECT_EQ(after.volume[i][1], before.volume[i][1]);
      EXPECT_EQ(after.index[i], before.index[i]);
      EXPECT_EQ(after.delay[i], before.delay[i]);
      EXPECT_EQ(after.balance[i], before.balance[i]);
    }
  }
}

}  // namespace
