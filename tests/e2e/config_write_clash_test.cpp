// The 'C' prompt against the files the run reads or writes: none of them is
// ever written over by a configuration, and a name that is none of them is.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// The prompt ends without a newline, so the program's answer follows on the same line; both the
// refusal and the success text are therefore matched with the prompt in front.
const std::string kPrompt = "Enter the name of the configuration file to write: ";

// Typing in.wav, for instance, must give the prompt, then "in.wav is the file of
// ECHOTAPS_LINE_IN." and on the next line the can't-open message, with the name as it was typed
// both times.
std::string Refused(const std::string& name, const std::string& by) {
  return kPrompt + name + " is the file of " + by + ".\nCan't open configuration file " + name + " for writing.\n";
}

TEST(ConfigWriteClash, ANameOfTheRunsFilesIsRefusedAndTheFileKept) {
  struct Case {
    const char* name;
    std::string typed;  // relative to the run's folder
    std::string by;     // the variable or option whose file it is; empty: written
  };
  const Case cases[] = {
      {"LineIn", "in.wav", "ECHOTAPS_LINE_IN"},
      {"MicIn", "mic.wav", "ECHOTAPS_MIC_IN"},
      {"LineOut", "out.wav", "ECHOTAPS_LINE_OUT"},
      {"LineOutByAnotherPath", "sub/../out.wav", "ECHOTAPS_LINE_OUT"},
      {"Take", "take.wav", "ECHOTAPS_TAKE"},
      {"KeyLog", "log.keys", "ECHOTAPS_KEYLOG"},
      {"KeyScript", "run.keys", "ECHOTAPS_KEYS"},
      {"MidiMap", "midi.map", "ECHOTAPS_MIDI_MAP"},
      {"DataFile", "data.snd", "-o"},
      {"ConfigFile", "start.cfg", "-c"},
      {"LutFile", "table.lut", "-t"},
      {"ThroughALink", "link.cfg", "-c"},
      {"AFreshName", "fresh.cfg", ""},
      {"AConfigFileNotThere", "nothing-yet.cfg", ""},
  };
  // Each case is a whole run in its own folder, so a file written in one case can't affect the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The path sub/../out.wav resolves only if sub exists.
    std::filesystem::create_directory(dir.file("sub"));
    const Audio input = MakeClicks(11025, 1, 1.5, {0.2}, 0.5f);
    WriteAudio(dir.file("in.wav"), input);
    WriteAudio(dir.file("mic.wav"), input);
    std::filesystem::copy_file(std::string(ECHOTAPS_SOURCE_DIR) + "/data/demo.lut", dir.file("table.lut"));
    std::filesystem::copy_file(std::string(ECHOTAPS_SOURCE_DIR) + "/data/midi.map", dir.file("midi.map"));
    dir.write("start.cfg", "V 0 N 1234 d 999\n");
    // The link's target is relative to the link's own folder, so link.cfg leads to the start.cfg
    // beside it, the file given with -c.
    std::filesystem::create_symlink("start.cfg", dir.file("link.cfg"));
    // C opens the prompt, the name is entered a tenth of a second later, and q ends the run.
    dir.write("run.keys", "0.5 C\n0.6 Line " + c.typed + "\n0.9 q\n");
    const std::map<std::string, std::string> env = {
        {"ULTRASND", kUltrasnd},
        {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
        {"ECHOTAPS_MIC_IN", dir.file("mic.wav")},
        {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
        {"ECHOTAPS_TAKE", dir.file("take.wav")},
        {"ECHOTAPS_KEYLOG", dir.file("log.keys")},
        {"ECHOTAPS_KEYS", dir.file("run.keys")},
        {"ECHOTAPS_MIDI_MAP", dir.file("midi.map")},
    };
    // Here -c names a file that doesn't exist, so there is nothing to lose and the name must be
    // accepted.
    const std::vector<std::string> args =
        c.typed == "nothing-yet.cfg" ? std::vector<std::string>{"-c", "nothing-yet.cfg", "-o", "data.snd"}
                                     : std::vector<std::string>{"-c", "start.cfg", "-t", "table.lut", "-o", "data.snd"};
    // These two are copies of the project's data files, so their text is taken before the run for
    // comparison afterwards.
    const std::string lutBefore = dir.read("table.lut"), mapBefore = dir.read("midi.map");
    const auto r = RunEchoTaps(dir.path(), args, env, {}, 60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (c.by.empty()) {
      EXPECT_NE(r.out.find(kPrompt + "Configuration file " + c.typed + " written.\n"), std::string::npos) << r.out;
      EXPECT_TRUE(dir.exists(c.typed));
      continue;
    }
    EXPECT_NE(r.out.find(Refused(c.typed, c.by)), std::string::npos) << r.out;
    // Each file as the run left it, never a configuration.
    EXPECT_EQ(dir.read("start.cfg"), "V 0 N 1234 d 999\n");
    EXPECT_EQ(dir.read("run.keys"), "0.5 C\n0.6 Line " + c.typed + "\n0.9 q\n");
    EXPECT_EQ(dir.read("table.lut"), lutBefore);
    EXPECT_EQ(dir.read("midi.map"), mapBefore);
    // The run itself writes out.wav and take.wav, so there is no earlier content to compare; that
    // they still read as audio with frames shows no configuration replaced them.
    for (const char* audio : {"in.wav", "mic.wav", "out.wav", "take.wav"}) {
      SCOPED_TRACE(audio);
      EXPECT_GT(ReadAudio(dir.file(audio)).frames(), 0u);
    }
    EXPECT_EQ(dir.read("log.keys").find("V  "), std::string::npos);
    // The data file may be absent after the run, which is no failure here.
    if (dir.exists("data.snd")) {
      EXPECT_EQ(dir.read("data.snd").find("V  "), std::string::npos);
    }
  }
}

}  // namespace
