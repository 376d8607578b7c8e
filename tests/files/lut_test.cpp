#include "files/lut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "files_env.h"
#include "frame/delay.h"

namespace {

const char* kPositive = "Linear map, positive polarity";
const char* kNegative = "Linear map, negative polarity";

class LutTest : public testing::Test {
 protected:
  void SetUp() override {
    FilesEnvStart(640);
    emptyHeap_ = FilesEnvHeapInUse();
    CurLUT = 0;
  }
  void TearDown() override {
    fxFreeLUTs();
    EXPECT_EQ(FilesEnvHeapInUse(), emptyHeap_) << "tables or names left on the heap";
    FilesEnvStop();
  }

  // Loads the tables as start-up does; text null means no LUT file.
  int Load(const char* text, std::string* console) {
    std::string path = text ? WriteTempFile("tables.lut", text) : std::string();
    int ret = -1;
    *console = ConsoleOf([&] { ret = fxInitLUTs(path.c_str()); });
    if (ret == 0) {
      DlLUT[0] = LUTs[0];
      DlLUT[1] = LUTs[1];
    }
    return ret;
  }

  unsigned long emptyHeap_ = 0;
};

struct Entry {
  int table, entry, value;
};

struct LutCase {
  const char* name;
  const char* file;  // null: no LUT file
  std::string console;
  int maxLut;
  std::vector<Entry> entries;                   // changes from the default contents
  std::vector<std::pair<int, std::string>> names;  // changes from the default names
};

void PrintTo(const LutCase& c, std::ostream* os) { *os << c.name; }

const std::string kBad = "Ignoring bad LUT file.\n";

std::vector<LutCase> LutCases() {
  return {
      {"NoFile", nullptr, "", 2, {}, {}},
      {"EmptyFile", "", kBad, 2, {}, {}},
      {"OnlyComments", "; tables\n# none yet\n", kBad, 2, {}, {}},
      {"EndsAfterCount", "4\n", kBad, 2, {}, {}},
      {"EndsAfterSize", "4 128\n", kBad, 2, {}, {}},
      {"EndsAfterSizeNoRecordsRead", "4 256\n", kBad, 2, {}, {}},
      {"HeaderOnly", "4 256 1\n", "", 4, {}, {}},
      {"HeaderNumbersMayBeLabelled", "tables 4 size 256 entry 1\n", "", 4, {}, {}},
      {"OddCountRoundedUp", "3 256 1\n",
       "LUT file must specify an even number of LUTs.\nDefaulting to 4 LUTs.\n", 4, {}, {}},
      {"EveryHeaderValueWrong", "0 128 2\n",
       "LUT file must specify at least two LUTs.\nDefaulting to two LUTs.\n"
       "LUT file must specify a LUT size of 256.\nDefaulting to a LUT size of 256.\n"
       "LUT file must specify a LUT entry size of 1.\nDefaulting to a LUT entry size of 1.\n",
       2, {}, {}},
      {"OneTableTooFew", "1 256 1\n",
       "LUT file must specify at least two LUTs.\nDefaulting to two LUTs.\n", 2, {}, {}},
      {"RecordsAfterCorrectedHeader", "3 512 1\n2 1 9\n",
       "LUT file must specify an even number of LUTs.\nDefaulting to 4 LUTs.\n"
       "LUT file must specify a LUT size of 256.\nDefaulting to a LUT size of 256.\n",
       4, {{2, 1, 9}}, {}},
      {"BadNumbers", "4 256 1\n9 5 5\n1 256 5\n1 -3 5\n",
       "Bad LUT number (9), entry not changed.\nBad LUT entry number (256), entry not changed.\n", 4, {{1, 3, 5}},
       {}},
      {"NegativeTableIsUnsigned", "4 256 1\n-1 5 5\n", "Bad LUT number (65535), entry not changed.\n", 4, {}, {}},
      {"EntryNumberIs16Bits", "4 256 1\n2 70000 1\n2 65791 7\n",
       "Bad LUT entry number (4464), entry not changed.\n", 4, {{2, 255, 7}}, {}},
      {"ValueLowEightBits", "4 256 1\n2 7 300\n2 8 -1\n0 0 257\n", "", 4, {{2, 7, 44}, {2, 8, 255}, {0, 0, 1}}, {}},
      {"RecordsSpanLines", "4 256 1\n2\n5\n; between\n9\n", "", 4, {{2, 5, 9}}, {}},
      {"LastRecordWithoutValue", "4 256 1\n2 5\n", "", 4, {}, {}},
      {"LastRecordOnlyTable", "4 256 1\n2 5 9\n3", "", 4, {{2, 5, 9}}, {}},
      {"Example",
       "; two pairs of tables with 256 entries of one byte\n4 256 1\n2 Half gain, positive polarity\n"
       "3 Half gain, negative polarity\n2 200 228\n",
       "", 4, {{2, 200, 228}},
       {{2, "Half gain, positive polarity"}, {3, "Half gain, negative polarity"}}},
      {"NameSkipsDash", "4 256 1\n2 Soft - clip\n", "", 4, {}, {{2, "Soft clip"}}},
      {"OneWordNameEndsInBlank", "4 256 1\n3 Soft\n", "", 4, {}, {{3, "Soft "}}},
      {"NameAtEndOfFile", "4 256 1\n3 Soft", "", 4, {}, {{3, "Soft "}}},
      {"NameStopsAtComment", "4 256 1\n2 Warm tone ; comment\n2 4 4\n", "", 4, {{2, 4, 4}}, {{2, "Warm tone"}}},
      {"NameShowsMessage", "4 256 1\n2 Warm \"hello\n", "hello\n", 4, {}, {{2, "Warm "}}},
      {"NameCutTo39", "4 256 1\n2 The quick brown fox jumps over the lazy dog again\n", "", 4, {},
       {{2, "The quick brown fox jumps over the lazy"}}},
      {"LongWordCutTo39", "4 256 1\n2 abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS tail\n2 1 1\n", "", 4,
       {{2, 1, 1}}, {{2, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM"}}},
      {"RenameDefaultTables", "2 256 1\n0 Straight\n1 Inverted copy\n", "", 2, {},
       {{0, "Straight "}, {1, "Inverted copy"}}},
      {"NameOnBadTableSkipsLine", "4 256 1\n7 Anything 3 1 1 \"note\n2 5 9\n",
       "Bad LUT number (7), LUT name ignored.\nnote\n", 4, {{2, 5, 9}}, {}},
      {"LaterChangesWin", "4 256 1\n2 A\n2 B\n2 9 1\n2 9 2\n", "", 4, {{2, 9, 2}}, {{2, "B "}}},
  };
}

class LutFile : public LutTest, public testing::WithParamInterface<LutCase> {};

TEST_P(LutFile, BuildsTables) {
  const LutCase& c = GetParam();
  std::string console;
  ASSERT_EQ(Load(c.file, &console), 0);
  EXPECT_EQ(console, c.console);
  ASSERT_EQ(MaxLUT, c.maxLut);
  EXPECT_EQ(LUTSize, 256);
  EXPECT_EQ(LUTEntrySize, 1);

  std::map<std::pair<int, int>, int> changed;
  for (const Entry& e : c.entries) changed[{e.table, e.entry}] = e.value;
  std::map<int, std::string> names = {{0, kPositive}, {1, kNegative}};
  for (const auto& n : c.names) names[n.first] = n.second;

  for (int t = 0; t < MaxLUT; t++) {
    SCOPED_TRACE(testing::Message() << "table " << t);
    EXPECT_EQ(std::string(LUTName[t]), names.count(t) ? names[t] : "");
    for (int j = 0; j < 256; j++) {
      auto it = changed.find({t, j});
      int want = it != changed.end() ? it->second : (t & 1) ? 255 - j : j;
      ASSERT_EQ(LUTs[t][j], want) << "entry " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LutFile, testing::ValuesIn(LutCases()),
                         [](const testing::TestParamInfo<LutCase>& info) { return std::string(info.param.name); });

TEST_F(LutTest, MissingFileAllocatesNothing) {
  std::string console = ConsoleOf([&] {
    EXPECT_EQ(fxInitLUTs((testing::TempDir() + "echotaps_no_such_dir/none.lut").c_str()), 2);
  });
  EXPECT_EQ(console, "");
  EXPECT_EQ(LUTs, nullptr);
  EXPECT_EQ(LUTName, nullptr);
  EXPECT_EQ(FilesEnvHeapInUse(), emptyHeap_);
}

// Counts that cannot fit: the pointer arrays alone, or the tables part way.
TEST_F(LutTest, OutOfMemoryGivesEverythingBack) {
  struct {
    const char* file;
    const char* console;
  } cases[] = {
      {"-1 256 1\n", "LUT file must specify an even number of LUTs.\nDefaulting to 65534 LUTs.\n"},
      {"32766 256 1\n", ""},
      {"2000 256 1\n2 Never named\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string console;
    EXPECT_EQ(Load(c.file, &console), 1);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(LUTs, nullptr);
    EXPECT_EQ(LUTName, nullptr);
    EXPECT_EQ(FilesEnvHeapInUse(), emptyHeap_);
    fxFreeLUTs();
  }
  std::string console;
  EXPECT_EQ(Load("1000 256 1\n", &console), 0) << "a count that fits still loads afterwards";
  EXPECT_EQ(MaxLUT, 1000);
}

TEST_F(LutTest, LoadingAgainReplacesTables) {
  std::string console;
  ASSERT_EQ(Load("6 256 1\n", &console), 0);
  unsigned long six = FilesEnvHeapInUse();
  ASSERT_EQ(Load("6 256 1\n", &console), 0);
  EXPECT_EQ(FilesEnvHeapInUse(), six);
  ASSERT_EQ(Load(nullptr, &console), 0);
  EXPECT_EQ(MaxLUT, 2);
}

TEST_F(LutTest, FreeTwiceIsHarmless) {
  std::string console;
  ASSERT_EQ(Load("4 256 1\n", &console), 0);
  fxFreeLUTs();
  fxFreeLUTs();
  EXPECT_EQ(LUTs, nullptr);
  EXPECT_EQ(LUTName, nullptr);
  EXPECT_EQ(DlLUT[0], nullptr);
  EXPECT_EQ(DlLUT[1], nullptr);
  EXPECT_EQ(FilesEnvHeapInUse(), emptyHeap_);
}

TEST_F(LutTest, ShowsPairAndNames) {
  std::string console;
  ASSERT_EQ(Load("4 256 1\n3 Only negative named\n", &console), 0);
  EXPECT_EQ(ConsoleOf([] { fxShowLUTInfo(0); }),
            "Now using LUT pair 0.\n"
            "Positive volume uses LUT 0 - Linear map, positive polarity\n"
            "Negative volume uses LUT 1 - Linear map, negative polarity\n");
  std::string pair1 =
      "Now using LUT pair 1.\n"
      "Positive volume uses LUT 2.\n"
      "Negative volume uses LUT 3 - Only negative named\n";
  EXPECT_EQ(ConsoleOf([] { fxShowLUTInfo(2); }), pair1);
  EXPECT_EQ(ConsoleOf([] { fxShowLUTInfo(3); }), pair1) << "either table of a pair names the pair";
}

std::string PairReport(int pair) {
  return ConsoleOf([pair] { fxShowLUTInfo(2 * pair); });
}

TEST_F(LutTest, NextPairWithoutFileDoesNothing) {
  std::string console;
  ASSERT_EQ(Load(nullptr, &console), 0);
  FarPtr before[2] = {DlLUT[0], DlLUT[1]};
  EXPECT_EQ(ConsoleOf([] { fxNextLUTPair(); }), "");
  EXPECT_EQ(CurLUT, 0);
  EXPECT_EQ(DlLUT[0], before[0]);
  EXPECT_EQ(DlLUT[1], before[1]);
}

TEST_F(LutTest, NextPairCyclesThroughPairs) {
  struct {
    const char* file;
    std::vector<int> pairs;
  } cases[] = {
      {"4 256 1\n", {1, 0, 1, 0}},
      {"6 256 1\n2 Second\n5 Third, negative\n", {1, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string console;
    ASSERT_EQ(Load(c.file, &console), 0);
    ASSERT_EQ(CurLUT, 0);
    for (int pair : c.pairs) {
      bool interruptsBefore = FilesEnvInterruptsOn();
      EXPECT_EQ(ConsoleOf([] { fxNextLUTPair(); }), PairReport(pair));
      EXPECT_EQ(FilesEnvInterruptsOn(), interruptsBefore) << "interrupt flag not restored";
      EXPECT_EQ(CurLUT, 2 * pair);
      EXPECT_EQ(DlLUT[0], LUTs[2 * pair]);
      EXPECT_EQ(DlLUT[1], LUTs[2 * pair + 1]);
    }
  }
}

TEST_F(LutTest, NextPairKeepsInterruptsOffWhenTheyWereOff) {
  std::string console;
  ASSERT_EQ(Load("4 256 1\n", &console), 0);
  FilesEnvSetInterrupts(false);
  ConsoleOf([] { fxNextLUTPair(); });
  EXPECT_FALSE(FilesEnvInterruptsOn());
  FilesEnvSetInterrupts(true);
}

// The demo's own tables: pair 1 halves the level, pair 2 clips softly.
TEST_F(LutTest, DemoFileLoadsCleanly) {
  std::string path = std::string(ECHOTAPS_SOURCE_DIR) + "/data/demo.lut";
  std::string console = ConsoleOf([&] { EXPECT_EQ(fxInitLUTs(path.c_str()), 0); });
  EXPECT_EQ(console, "Demo tables: pair 1 half gain, pair 2 soft clip.\n");
  ASSERT_EQ(MaxLUT, 6);
  EXPECT_STREQ(LUTName[0], kPositive);
  EXPECT_STREQ(LUTName[1], kNegative);
  EXPECT_STREQ(LUTName[2], "Half gain, positive polarity");
  EXPECT_STREQ(LUTName[3], "Half gain, negative polarity");
  EXPECT_STREQ(LUTName[4], "Soft clip, positive polarity");
  EXPECT_STREQ(LUTName[5], "Soft clip, negative polarity");
  for (int t = 2; t < 6; t += 2) {
    SCOPED_TRACE(testing::Message() << "table " << t);
    EXPECT_EQ(LUTs[t][128], 128) << "silence stays silence";
    for (int j = 0; j < 256; j++) {
      ASSERT_EQ(LUTs[t + 1][j], 255 - LUTs[t][j]) << "negative table is the complement, entry " << j;
      if (j > 0) {
        ASSERT_GE(LUTs[t][j], LUTs[t][j - 1]) << "curve must not fold, entry " << j;
      }
    }
  }
  EXPECT_EQ(LUTs[2][0], 64);
  EXPECT_EQ(LUTs[2][255], 191);
  EXPECT_LT(LUTs[4][0], 8);
  EXPECT_GT(LUTs[4][255], 247);
  EXPECT_GT(LUTs[4][160], 160) << "soft clip lifts quiet samples";
}

}  // namespace
