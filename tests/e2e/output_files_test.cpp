// The files a run writes, however it ends: an earlier file kept by a run that
// never starts, a header within a second of the frames when the process is
// killed, and each file in the format its name asks for.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "adapters/files/audio_files.h"
#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

class OutputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAudio(dir_.file("in.wav"), MakeClicks(44100, 1, 1.5, {0.2, 0.9}, 0.7f, 3));
    dir_.write("taps.cfg", "V 0 N +4000 d 2000 b 2\nV 1 N -3500 d 3100 b 13\n");
    dir_.write("keys", "0.6 PgUp\n2 q\n");
  }
  std::map<std::string, std::string> Env(const std::string& out, const std::string& take) const {
    return {{"ULTRASND", kUltrasnd},
            {"ECHOTAPS_LINE_IN", dir_.file("in.wav")},
            {"ECHOTAPS_LINE_OUT", dir_.file(out)},
            {"ECHOTAPS_TAKE", dir_.file(take)},
            {"ECHOTAPS_KEYS", dir_.file("keys")}};
  }
  ScratchDir dir_;
};

struct Header {
  bool opened = false;
  sf_count_t frames = 0;
  int format = 0;
};

Header ReadHeader(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Header h;
  if (!f) return h;
  h.opened = true;
  h.frames = info.frames;
  h.format = info.format;
  sf_close(f);
  return h;
}

// -h, a bad ULTRASND, a missing LUT file, no card: the run ends before it
// starts, and the earlier line out and take are as they were.
TEST_F(OutputFilesTest, ARunThatNeverStartsLeavesEarlierOutputsAlone) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"the usage screen", {"-h"}, {}},
      {"a bad ULTRASND", {"-c", "taps.cfg"}, {{"ULTRASND", "220,1,5,11,17"}}},
      {"a missing LUT file", {"-t", "no-such.lut"}, {}},
      {"no card", {"-c", "taps.cfg"}, {{"ECHOTAPS_CARD", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("out.wav", "an earlier render");
    dir_.write("take.flac", "an earlier take");
    auto env = Env("out.wav", "take.flac");
    for (const auto& [k, v] : c.env) env[k] = v;
    const auto r = RunEchoTaps(dir_.path(), c.args, env);
    EXPECT_EQ(dir_.read("out.wav"), "an earlier render") << r.out << r.err;
    EXPECT_EQ(dir_.read("take.flac"), "an earlier take");
  }
}

// A render that would go on for minutes, ended by a signal the program cannot
// tidy up after (SIGKILL) or one it ends on at once: both files read, their
// headers within a second of the frames in them.
TEST_F(OutputFilesTest, AKilledRunLeavesHeadersWithinASecondOfTheFrames) {
  dir_.write("long-keys", "600 q\n");
  for (int sig : {SIGKILL, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(dir_.file("out.wav"));
    std::filesystem::remove(dir_.file("take.wav"));
    auto env = Env("out.wav", "take.wav");
    env["ECHOTAPS_KEYS"] = dir_.file("long-keys");
    BackgroundRun run(dir_.path(), {"-c", "taps.cfg"}, env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (std::chrono::steady_clock::now() < until &&
           (stat(dir_.file("take.wav").c_str(), &st) != 0 || st.st_size < 8 * 1024 * 1024))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.signal(sig);
    const auto r = run.finish(30);
    EXPECT_NE(r.status, 0);
    for (const char* name : {"out.wav", "take.wav"}) {
      SCOPED_TRACE(name);
      const Header h = ReadHeader(dir_.file(name));
      ASSERT_TRUE(h.opened);
      EXPECT_EQ(h.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
      const auto inFile =
          static_cast<sf_count_t>((std::filesystem::file_size(dir_.file(name)) - adapters::kWavHeaderBytes) / 4);
      EXPECT_GT(h.frames, 20 * 44100) << "the header says " << h.frames << " of " << inFile;
      EXPECT_LE(inFile - h.frames, 44100) << "the header says " << h.frames << " of " << inFile;
    }
  }
}

// The take as FLAC holds the line out's very samples; as Ogg Vorbis, as many frames.
TEST_F(OutputFilesTest, TheTakeIsWrittenInTheFormatItsNameSays) {
  const struct {
    const char* take;
    int format;
    bool exact;
  } cases[] = {
      {"take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
      {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
      {"take.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take);
    const auto r = RunEchoTaps(dir_.path(), {"-c", "taps.cfg"}, Env("out.wav", c.take));
    ASSERT_EQ(r.status, 0) << r.err;
    const Audio wav = ReadAudio(dir_.file("out.wav"));
    const Audio take = ReadAudio(dir_.file(c.take));
    EXPECT_EQ(ReadHeader(dir_.file(c.take)).format, c.format);
    EXPECT_GT(wav.frames(), 44100u);
    EXPECT_EQ(take.frames(), wav.frames());
    if (c.exact) {
      EXPECT_TRUE(take.samples == wav.samples) << "the samples differ";
    }
  }
  // And the line out itself.
  const auto r = RunEchoTaps(dir_.path(), {"-c", "taps.cfg"}, Env("out.flac", "take.wav"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadHeader(dir_.file("out.flac")).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_TRUE(ReadAudio(dir_.file("out.flac")).samples == ReadAudio(dir_.file("take.wav")).samples);
}

TEST_F(OutputFilesTest, AnExtensionNotKnownIsRefusedAtStart) {
  const struct {
    const char* variable;
    const char* out;
    const char* take;
  } cases[] = {
      {"ECHOTAPS_LINE_OUT", "out.xyz", "take.wav"},
      {"ECHOTAPS_TAKE", "out.wav", "take.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    const auto r = RunEchoTaps(dir_.path(), {"-c", "taps.cfg"}, Env(c.out, c.take));
    EXPECT_EQ(r.status, 3);
    const std::string bad = c.variable == std::string("ECHOTAPS_TAKE") ? c.take : c.out;
    const std::string ext = bad.substr(bad.rfind('.'));
    EXPECT_EQ(r.err, std::string(c.variable) + ": cannot write audio file " + dir_.file(bad) + ": '" + ext +
                         "' is no audio file type this program writes (.wav, .flac, .ogg, .aiff, ...)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dir_.exists(c.out));
    EXPECT_FALSE(dir_.exists(c.take));
  }
}

}  // namespace
