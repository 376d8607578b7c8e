// The live devices' module beside the program: a run on files needs none of
// it, and a program without it says why when a device or MIDI is asked for.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

// The program copied alone into dir, run there with `settings` (shell words).
Outcome RunAlone(const ScratchDir& dir, const std::string& settings) {
  const std::string command = "cd '" + dir.path() + "' && env -u ECHOTAPS_LINE_IN -u ECHOTAPS_MIC_IN ULTRASND=" +
                              kUltrasnd + " ECHOTAPS_KEYS=keys " + settings + " ./echotaps </dev/null >out.txt 2>err.txt";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, dir.read("err.txt")};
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
