// The line out's WAV file against what its name held before: an earlier file is
// written over and ends as a fresh one would, and the files the run reads are
// never the file it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

class LineOutFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAudio(dir_.file("in.wav"), MakeClicks(44100, 1, 1.5, {0.2, 0.9}, 0.7f, 3));
    dir_.write("taps.cfg", "V 0 N +4000 d 2000 b 2\nV 1 N -3500 d 3100 b 13\n");
    dir_.write("keys", "0.6 PgUp\n2 q\n");
  }
  RunResult Run(const std::string& out, const std::string& mic = "") {
    std::map<std::string, std::string> env = {{"ULTRASND", kUltrasnd},
                                              {"ECHOTAPS_LINE_IN", dir_.file("in.wav")},
                                              {"ECHOTAPS_LINE_OUT", dir_.file(out)},
                                              {"ECHOTAPS_KEYS", dir_.file("keys")}};
    if (!mic.empty()) env["ECHOTAPS_MIC_IN"] = dir_.file(mic);
    return RunEchoTaps(dir_.path(), {"-c", "taps.cfg"}, env);
  }
  ScratchDir dir_;
};

TEST_F(LineOutFileTest, ARunOverAnEarlierFileLeavesWhatAFreshOneWould) {
  ASSERT_EQ(Run("fresh.wav").status, 0);
  const std::string fresh = dir_.read("fresh.wav");
  ASSERT_GT(fresh.size(), 44u + 44100 * 4);
  const struct {
    const char* name;
    std::string earlier;
  } cases[] = {
      {"the same run's file", fresh},
      {"a file four times as long", std::string(4 * fresh.size(), '\x55')},
      {"a short text", "not audio\n"},
      {"an empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("out.wav", c.earlier);
    const auto r = Run("out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir_.read("out.wav") == fresh) << dir_.read("out.wav").size() << " bytes against " << fresh.size();
  }
}

// Written over at its first frame, an input would feed the run its own output.
TEST_F(LineOutFileTest, TheLineOutIsNeverAFileTheRunReads) {
  const std::string input = dir_.read("in.wav");
  WriteAudio(dir_.file("mic.wav"), MakeClicks(44100, 1, 1.0, {0.5}, 0.5f, 3));
  const std::string mic = dir_.read("mic.wav");
  const struct {
    const char* name;
    std::string out;
    std::string said;
  } cases[] = {
      {"the line in", "in.wav", "' is the file of ECHOTAPS_LINE_IN\n"},
      {"the line in by another path", "./sub/../in.wav", "' is the file of ECHOTAPS_LINE_IN\n"},
      {"a link to the line in", "link.wav", "' is the file of ECHOTAPS_LINE_IN\n"},
      {"another name of the line in", "hard.wav", "' is the file of ECHOTAPS_LINE_IN\n"},
      {"the mic in", "mic.wav", "' is the file of ECHOTAPS_MIC_IN\n"},
      {"the key script", "keys", "' is the file of ECHOTAPS_KEYS\n"},
  };
  std::filesystem::create_directory(dir_.file("sub"));
  std::filesystem::create_symlink(dir_.file("in.wav"), dir_.file("link.wav"));
  std::filesystem::create_hard_link(dir_.file("in.wav"), dir_.file("hard.wav"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Run(c.out, "mic.wav");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ECHOTAPS_LINE_OUT: '" + dir_.file(c.out) + c.said);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(dir_.read("in.wav") == input) << "the input was touched";
  EXPECT_TRUE(dir_.read("mic.wav") == mic) << "the mic input was touched";
  EXPECT_EQ(dir_.read("keys"), "0.6 PgUp\n2 q\n");
}

}  // namespace

namespace {

using namespace testsupport;

// Every file the run writes against every file it reads or writes: one line
// naming both, status 3, nothing touched.
TEST(FileClash, NoFileTheRunWritesIsOneItUses) {
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 0.5, {0.2}, 0.7f, 3));
  dir.write("taps.cfg", "V 0 N +4000 d 2000 b 2\n");
  dir.write("demo.lut", "; no tables\n");
  dir.write("keys", "0.3 q\n");
  dir.write("map", "; the default\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string said;
  } cases[] = {
      {"-o is the line in", {"-o", "in.wav"}, {}, "-o: 'in.wav' is the file of ECHOTAPS_LINE_IN"},
      {"-o is the line out", {"-o", "out.wav"}, {}, "-o: 'out.wav' is the file of ECHOTAPS_LINE_OUT"},
      {"-o is the key script", {"-o", "keys"}, {}, "-o: 'keys' is the file of ECHOTAPS_KEYS"},
      {"-o is the -c file", {"-c", "taps.cfg", "-O", "./taps.cfg"}, {}, "-o: './taps.cfg' is the file of -c"},
      {"-o is the -t file", {"/t", "demo.lut", "-o", "demo.lut"}, {}, "-o: 'demo.lut' is the file of -t"},
      {"-o is the take",
       {"-o", "take.wav"},
       {{"ECHOTAPS_TAKE", "take.wav"}},
       "-o: 'take.wav' is the file of ECHOTAPS_TAKE"},
      {"the default data file is the key log",
       {},
       {{"ECHOTAPS_KEYLOG", "ECHOTAPS.SND"}},
       "-o: 'ECHOTAPS.SND' is the file of ECHOTAPS_KEYLOG"},
      {"the line out is the -c file",
       {"-c", "taps.cfg"},
       {{"ECHOTAPS_LINE_OUT", "taps.cfg"}},
       "ECHOTAPS_LINE_OUT: 'taps.cfg' is the file of -c"},
      {"the take is the -t file",
       {"-t", "demo.lut"},
       {{"ECHOTAPS_TAKE", "demo.lut"}},
       "ECHOTAPS_TAKE: 'demo.lut' is the file of -t"},
      {"the key log is the MIDI map",
       {},
       {{"ECHOTAPS_KEYLOG", "map"}, {"ECHOTAPS_MIDI_MAP", "map"}},
       "ECHOTAPS_KEYLOG: 'map' is the file of ECHOTAPS_MIDI_MAP"},
      {"the line out is the MIDI map",
       {},
       {{"ECHOTAPS_MIDI_MAP", "map"}, {"ECHOTAPS_LINE_OUT", "map"}},
       "ECHOTAPS_LINE_OUT: 'map' is the file of ECHOTAPS_MIDI_MAP"},
      {"the take is the replayed take",
       {},
       {{"ECHOTAPS_REPLAY", "old.wav"}, {"ECHOTAPS_TAKE", "old.wav"}},
       "ECHOTAPS_TAKE: 'old.wav' is the file of ECHOTAPS_REPLAY"},
      {"the input take is the line in",
       {},
       {{"ECHOTAPS_INPUT_TAKE", "in.wav"}},
       "ECHOTAPS_INPUT_TAKE: 'in.wav' is the file of ECHOTAPS_LINE_IN"},
      {"-o is the input take",
       {"-o", "input.wav"},
       {{"ECHOTAPS_INPUT_TAKE", "input.wav"}},
       "-o: 'input.wav' is the file of ECHOTAPS_INPUT_TAKE"},
  };
  const std::string before = dir.read("in.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {{"ULTRASND", kUltrasnd},
                                              {"ECHOTAPS_LINE_IN", "in.wav"},
                                              {"ECHOTAPS_LINE_OUT", "out.wav"},
                                              {"ECHOTAPS_KEYS", "keys"}};
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = RunEchoTaps(dir.path(), c.args, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.said + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dir.read("in.wav"), before);
  EXPECT_EQ(dir.read("taps.cfg"), "V 0 N +4000 d 2000 b 2\n");
  EXPECT_EQ(dir.read("demo.lut"), "; no tables\n");
  EXPECT_EQ(dir.read("map"), "; the default\n");
  EXPECT_EQ(dir.read("keys"), "0.3 q\n");
  EXPECT_FALSE(dir.exists("out.wav"));
}

}  // namespace
