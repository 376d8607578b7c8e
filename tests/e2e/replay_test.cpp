// An input take played again offline through the lock-step (ECHOTAPS_REPLAY):
// the echo on its delay, the same bytes whatever the cycles, the program's own
// quit when the take ends first, and takes it cannot play refused in one line.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;

// Standard error less AddressSanitizer's one warning about the coroutine's stack switches.
std::string Ours(const std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    const std::string line = err.substr(at, end - at);
    if (line.find("ASan doesn't fully support makecontext/swapcontext") == std::string::npos) kept += line;
    at = end;
  }
  return kept;
}
constexpr double kTapDelay = 2756.0 / 11025.0;

RunResult Replay(ScratchDir& dir, const std::string& cycle, const std::string& keys, const std::string& take) {
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", keys);
  return RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                     {{"ULTRASND", kUltrasnd},
                      {"ECHOTAPS_LINE_IN", "device"},
                      {"ECHOTAPS_LINE_OUT", "device"},
                      {"ECHOTAPS_REPLAY", dir.file("input.wav")},
                      {"ECHOTAPS_REPLAY_CYCLE", cycle},
                      {"ECHOTAPS_KEYS", dir.file("keys")},
                      {"ECHOTAPS_TAKE", dir.file(take)}},
                     {}, 60);
}

// At the card's rate and at a device's other rate (the low-delay converters between).
TEST(Replay, TheEchoOnItsDelayAndTheSameBytesWhateverTheCycles) {
  for (const int rate : {kRate, 48000}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    ScratchDir dir;
    WriteAudio(dir.file("input.wav"), MakeClicks(rate, 2, 4.0, {0.5, 1.5}, 0.9f));
    std::string first;
    for (const char* cycle : {"256", "1", "4093", "8192"}) {
      SCOPED_TRACE(std::string("cycles of ") + cycle);
      const std::string take = std::string("take") + cycle + ".wav";
      const RunResult r = Replay(dir, cycle, "3.0 q\n", take);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Ours(r.err), "");
      const std::string bytes = dir.read(take);
      if (first.empty()) {
        first = bytes;
        const Audio out = ReadAudio(dir.file(take));
        for (double click : {0.5, 1.5}) {
          const Peak dry = FindPeak(out, 0, click, click + 0.2);
          ASSERT_GT(dry.value, 0.5f) << "the dry click of " << click << " s";
          const Peak echo = FindPeak(out, 0, dry.time + kTapDelay - 0.02, dry.time + kTapDelay + 0.02);
          EXPECT_GT(echo.value, 0.05f);
          EXPECT_NEAR(echo.time, dry.time + kTapDelay, 1.5 / 11025.0);
        }
      } else {
        EXPECT_TRUE(bytes == first) << "the same bytes as cycles of 256";
      }
    }
  }
}

TEST(Replay, ATakeThatEndsBeforeTheQuitHasTheProgramQuit) {
  ScratchDir dir;
  WriteAudio(dir.file("input.wav"), MakeClicks(kRate, 2, 1.0, {0.2}, 0.9f));
  const RunResult r = Replay(dir, "256", "60.0 q\n", "take.wav");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ours(r.err), "");
  EXPECT_NE(r.out.find("Thanks for using EchoTaps!"), std::string::npos) << r.out;
  EXPECT_GT(ReadAudio(dir.file("take.wav")).frames(), static_cast<std::size_t>(kRate / 2));
}

// In lock-step the data file is written by the worker: a write that fails there
// (past the file-size limit) is said as the program says it, disk write goes off,
// an earlier recording is left as it was, and the run goes on to its quit.
TEST(Replay, ADataFileWriteThatFailsBehindIsSaidAndLeavesTheEarlierFile) {
  ScratchDir dir;
  WriteAudio(dir.file("input.wav"), MakeClicks(kRate, 2, 4.0, {0.5}, 0.9f));
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", "0.1 d\n3.0 q\n");
  dir.write("take.snd", "OLD");
  const RunResult r = RunEchoTaps(dir.path(), {"-c", "taps.cfg", "-o", "take.snd"},
                                  {{"ULTRASND", kUltrasnd},
                                   {"ECHOTAPS_LINE_IN", "device"},
                                   {"ECHOTAPS_LINE_OUT", "device"},
                                   {"ECHOTAPS_REPLAY", dir.file("input.wav")},
                                   {"ECHOTAPS_KEYS", dir.file("keys")}},
                                  RunLimits{4096}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Ours(r.err), "");
  const std::string said =
      "Error: can't write data file take.snd (" + std::string(std::strerror(EFBIG)) + ").\nDisk write off.\n";
  const std::size_t on = r.out.find("Disk write on.\n"), failed = r.out.find(said), quit = r.out.find("Quit.\n");
  EXPECT_TRUE(on < failed && failed < quit) << r.out;
  EXPECT_EQ(r.out.find(said, failed + 1), std::string::npos) << "said once\n" << r.out;
  EXPECT_TRUE(dir.read("take.snd") == "OLD");
}

TEST(Replay, ATakeItCannotPlayIsRefusedInOneLine) {
  struct Case {
    const char* name;
    int rate;  // 0: no file at all
    const char* starts;
  } cases[] = {
      {"no file", 0, "ECHOTAPS_REPLAY: "},
      {"800 Hz", 800, "ECHOTAPS_REPLAY: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.rate) WriteAudio(dir.file("input.wav"), MakeClicks(c.rate, 2, 0.5, {0.1}, 0.9f));
    const RunResult r = Replay(dir, "256", "1.0 q\n", "take.wav");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Ours(r.err).rfind(c.starts, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << "refused before the program starts";
    EXPECT_FALSE(dir.exists("take.wav"));
  }
}

// The input take is kept only where the input comes cycle by cycle: elsewhere it
// is said, once, and no file is made.
TEST(Replay, AnInputTakeOutsideLockStepIsSaidAndNotWritten) {
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), MakeClicks(kRate, 1, 0.5, {0.1}, 0.9f));
  dir.write("keys", "0.3 q\n");
  const RunResult r = RunEchoTaps(dir.path(), {},
                                  {{"ULTRASND", kUltrasnd},
                                   {"ECHOTAPS_LINE_IN", "in.wav"},
                                   {"ECHOTAPS_INPUT_TAKE", dir.file("input.wav")},
                                   {"ECHOTAPS_KEYS", dir.file("keys")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Ours(r.err),
            "ECHOTAPS_INPUT_TAKE: written only in lock-step (on a JACK server, unless ECHOTAPS_JACK_CYCLE=ring, "
            "or ECHOTAPS_REPLAY); this run writes none\n");
  EXPECT_FALSE(dir.exists("input.wav"));
}

}  // namespace
