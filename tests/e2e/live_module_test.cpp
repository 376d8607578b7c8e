// The live devices' module beside the program: a run on files needs none of
// it, and a program without it says why when a device or MIDI is asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

// The program copied alone into dir, run there with `settings` (shell words)
// and nothing else of the caller's environment but PATH.
Outcome RunAlone(const ScratchDir& dir, const std::string& settings) {
  const char* path = std::getenv("PATH");
  const std::string command = "cd '" + dir.path() + "' && env -i PATH='" + (path ? path : "/usr/bin:/bin") +
                              "' ULTRASND=" + kUltrasnd + " ECHOTAPS_KEYS=keys " + settings +
                              " ./echotaps </dev/null >out.txt 2>err.txt";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, dir.read("err.txt")};
}

// What the program needs at start: none of the live libraries.
TEST(LiveModule, TheProgramItselfLinksNoLiveLibrary) {
  ScratchDir dir;
  const std::string command = std::string("readelf -d '") + ECHOTAPS_BINARY + "' >'" + dir.file("needed.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string needed = dir.read("needed.txt");
  ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
  for (const char* lib : {"libportaudio", "librtmidi", "libjack", "libasound", "libsamplerate"})
    EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " in\n" << needed;
  // And the module shows the program its entry point alone.
  const std::string module = fs::path(ECHOTAPS_BINARY).parent_path() / "echotaps-live.so";
  const std::string symbols = "nm -D --defined-only '" + module + "' >'" + dir.file("symbols.txt") + "'";
  ASSERT_EQ(std::system(symbols.c_str()), 0);
  std::istringstream lines(dir.read("symbols.txt"));
  std::vector<std::string> exported;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 19 && line[17] != 'A') exported.push_back(line.substr(19));
  EXPECT_EQ(exported, std::vector<std::string>{"echotaps_live_api"});
}

TEST(LiveModule, AProgramWithoutItRendersFilesAndSaysWhyDevicesAreMissing) {
  ScratchDir dir;
  fs::copy_file(ECHOTAPS_BINARY, dir.file("echotaps"));
  ASSERT_FALSE(dir.exists("echotaps-live.so"));
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 1.0, {0.2}, 0.7f, 3));
  dir.write("keys", "1.5 q\n");

  const Outcome files = RunAlone(dir, "ECHOTAPS_LINE_IN=in.wav ECHOTAPS_LINE_OUT=out.wav");
  EXPECT_EQ(files.status, 0) << files.err;
  EXPECT_EQ(files.err, "");
  EXPECT_GT(ReadAudio(dir.file("out.wav")).frames(), 44100u);

  const std::string missing = "live audio and MIDI are not available: " + dir.file("echotaps-live.so") + ": ";
  const struct {
    const char* settings;
    std::string said;
  } cases[] = {
      {"ECHOTAPS_LINE_OUT=list", missing},
      {"ECHOTAPS_MIDI=list", "ECHOTAPS_MIDI: " + missing},
      {"ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=none", "ECHOTAPS_LINE_IN: " + missing},
      {"ECHOTAPS_LINE_IN=none ECHOTAPS_LINE_OUT=device", "ECHOTAPS_LINE_OUT: " + missing},
      {"ECHOTAPS_MIDI=device ECHOTAPS_LINE_IN=none ECHOTAPS_LINE_OUT=none", "ECHOTAPS_MIDI: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome r = RunAlone(dir, c.settings);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
