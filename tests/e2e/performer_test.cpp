// What a performer adds to a run, end to end: the take beside the line out,
// the key log that plays a run again, and the MIDI map's errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>

#include <vector>
#include "adapters/files/audio_files.h"

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr const char* kTaps = "V 0 N +4000 d 2000 b 2\nV 1 N -3500 d 3100 b 13\nV 2 N 3000 d 777 b 8\n";

class PerformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio in = MakeClicks(44100, 2, 2.0, {0.2, 0.7, 1.1, 1.6}, 0.7f, 3);
    WriteAudio(dir_.file("in.wav"), in);
    dir_.write("taps.cfg", kTaps);
  }
  RunResult Run(std::map<std::string, std::string> env, const std::vector<std::string>& args = {"-c", "taps.cfg"}) {
    env["ULTRASND"] = kUltrasnd;
    if (!env.count("ECHOTAPS_LINE_IN")) env["ECHOTAPS_LINE_IN"] = dir_.file("in.wav");
    return RunEchoTaps(dir_.path(), args, env);
  }
  ScratchDir dir_;
};

TEST_F(PerformerTest, TheTakeHoldsWhatTheLineOutPlays) {
  dir_.write("keys", "0.3 PgUp\n0.5 m\n0.9 p\n1.2 m\n2.4 q\n");
  const auto both = Run({{"ECHOTAPS_LINE_OUT", dir_.file("out.wav")},
                         {"ECHOTAPS_TAKE", dir_.file("take.wav")},
                         {"ECHOTAPS_KEYS", dir_.file("keys")}});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  const std::string out = dir_.read("out.wav");
  EXPECT_GT(out.size(), 44u + 2 * 44100 * 4);
  EXPECT_TRUE(out == dir_.read("take.wav")) << "take and line out differ";
  const Audio take = ReadAudio(dir_.file("take.wav"));
  EXPECT_EQ(take.rate, 44100);
  EXPECT_EQ(take.channels, 2);

  // No line out: the take alone, the same bytes; the console the same too.
  const auto alone = Run({{"ECHOTAPS_LINE_OUT", "none"},
                          {"ECHOTAPS_TAKE", dir_.file("take2.wav")},
                          {"ECHOTAPS_KEYS", dir_.file("keys")}});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_TRUE(out == dir_.read("take2.wav")) << "a take without a line out differs";
  EXPECT_EQ(alone.out, both.out);
}

// Ended by the machine's own Esc (no quit key), and by the quit key at a prompt's end: closed either way.
TEST_F(PerformerTest, TheTakeIsClosedHoweverTheRunEnds) {
  for (const char* keys : {"", "0.4 c\n0.6 Line nosuch.cfg\n1.0 Esc\n"}) {
    SCOPED_TRACE(keys);
    dir_.write("keys", keys);
    const auto r = Run({{"ECHOTAPS_LINE_OUT", dir_.file("out.wav")},
                        {"ECHOTAPS_TAKE", dir_.file("take.wav")},
                        {"ECHOTAPS_KEYS", dir_.file("keys")}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Audio take = ReadAudio(dir_.file("take.wav"));
    EXPECT_GT(take.frames(), 44100u / 2);
    EXPECT_TRUE(dir_.read("out.wav") == dir_.read("take.wav"));
  }
}

// A signal ends a run whose keyboard (a pipe held open) never would: the take is closed as the line out is.
TEST_F(PerformerTest, ASignalEndsTheRunWithTheTakeClosed) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    for (const char* v : {"ECHOTAPS_MIC_IN", "ECHOTAPS_KEYS", "ECHOTAPS_CARD", "ECHOTAPS_PC", "ECHOTAPS_MIDI",
                          "ECHOTAPS_MIDI_MAP", "ECHOTAPS_KEYLOG"})
      unsetenv(v);
    setenv("ULTRASND", kUltrasnd, 1);
    setenv("ECHOTAPS_LINE_IN", dir_.file("in.wav").c_str(), 1);
    setenv("ECHOTAPS_LINE_OUT", dir_.file("out.wav").c_str(), 1);
    setenv("ECHOTAPS_TAKE", dir_.file("take.wav").c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(keys[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    close(keys[1]);
    execl(ECHOTAPS_BINARY, ECHOTAPS_BINARY, "-c", "taps.cfg", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(keys[0]);
  // Running past its input (a keyboard that may still speak); then asked to stop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st {};
  while (std::chrono::steady_clock::now() < until && (stat(dir_.file("out.wav").c_str(), &st) != 0 || st.st_size < 1000000))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(keys[1]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;  // after its clean shutdown
  const std::string out = dir_.read("out.wav");
  EXPECT_GT(out.size(), 1000000u);
  EXPECT_TRUE(out == dir_.read("take.wav")) << "take and line out differ";
  const Audio take = ReadAudio(dir_.file("take.wav"));
  EXPECT_EQ(take.frames(), (out.size() - adapters::kWavHeaderBytes) / 4) << "the take's header counts every frame";
}

TEST_F(PerformerTest, ATakeThatCannotBeWrittenEndsTheRunAtStart) {
  const std::string before = dir_.read("in.wav");
  struct Case {
    std::string take;
    std::string err;  // the start of the one line
  } cases[] = {
      {"/nonexistent-dir/take.wav", "ECHOTAPS_TAKE: cannot write audio file /nonexistent-dir/take.wav: "},
      {"/dev/full", "ECHOTAPS_TAKE: cannot write audio file /dev/full: "},
      {dir_.file("in.wav"), "ECHOTAPS_TAKE: '" + dir_.file("in.wav") + "' is the file of ECHOTAPS_LINE_IN\n"},
      {dir_.file("out.wav"), "ECHOTAPS_TAKE: '" + dir_.file("out.wav") + "' is the file of ECHOTAPS_LINE_OUT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.take);
    const auto r = Run({{"ECHOTAPS_LINE_OUT", dir_.file("out.wav")}, {"ECHOTAPS_TAKE", c.take}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(dir_.read("in.wav") == before) << "the input is untouched";
}

// The file system refuses more of the take part way: said once, and the run goes on as before.
TEST_F(PerformerTest, ATakeThatFailsMidRunIsReportedOnceAndTheRunGoesOn) {
  dir_.write("keys", "0.5 m\n1.5 m\n2.4 q\n");
  const auto plain = Run({{"ECHOTAPS_KEYS", dir_.file("keys")}});
  ASSERT_EQ(plain.status, 0) << plain.err;

  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto* savedHandler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails, as on a full disk
  rlimit limit = saved;
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto r = Run({{"ECHOTAPS_KEYS", dir_.file("keys")}, {"ECHOTAPS_TAKE", dir_.file("take.wav")}});
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedHandler);

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = "ECHOTAPS_TAKE: cannot write audio file " + dir_.file("take.wav") + ": ";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; the take stops here\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_EQ(r.out, plain.out);
}

// A run played from a script (text at a prompt, voice keys, quit): its key log,
// replayed as the keyboard, gives the same output bytes and the same screen text.
TEST_F(PerformerTest, TheKeyLogReplaysTheRunByteForByte) {
  dir_.write("other.cfg", "V 0 N -3000 d 1500 b 5\nV 1 N 2000 d 2500 b 10\n");
  dir_.write("keys",
             "0.1 Space\n0.25 Up\n0.30004 PgUp\n0.4 Right\n0.45 Ctrl-Left\n0.5 p\n0.6 c\n0.7 Line other.cfg\n"
             "0.75 m\n0.8 Ins\n0.9 <\n1.0 5\n1.1 Alt-M\n1.2 Alt-M\n1.25 l\n1.3 Del\n1.5 Down\n2.6 q\n");
  const auto first = Run({{"ECHOTAPS_LINE_OUT", dir_.file("first.wav")},
                          {"ECHOTAPS_KEYS", dir_.file("keys")},
                          {"ECHOTAPS_KEYLOG", dir_.file("keys.log")}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string log = dir_.read("keys.log");
  EXPECT_NE(log.find("\n0.7 Line other.cfg\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n0.3001 PgUp\n"), std::string::npos) << "the time the key came, at the next poll\n" << log;
  EXPECT_NE(first.out.find("Voice  1: Pan = 10"), std::string::npos) << "the other configuration was read\n"
                                                                      << first.out;

  const auto again = Run({{"ECHOTAPS_LINE_OUT", dir_.file("again.wav")}, {"ECHOTAPS_KEYS", dir_.file("keys.log")}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_TRUE(dir_.read("again.wav") == dir_.read("first.wav")) << "the replay's output differs";
}

TEST_F(PerformerTest, AKeyLogThatCannotBeWrittenEndsTheRunAtStart) {
  const auto r = Run({{"ECHOTAPS_KEYLOG", "/nonexistent-dir/keys.log"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ECHOTAPS_KEYLOG: cannot write '/nonexistent-dir/keys.log': No such file or directory\n");
  const auto same = Run({{"ECHOTAPS_KEYLOG", dir_.file("in.wav")}});
  EXPECT_EQ(same.status, 3);
  EXPECT_EQ(same.err, "ECHOTAPS_KEYLOG: '" + dir_.file("in.wav") + "' is the file of ECHOTAPS_LINE_IN\n");
}

TEST_F(PerformerTest, ABadMidiMapEndsTheRunWithOneLineNamingFileAndLine) {
  dir_.write("pedal.map", "# my pedal\nnote 60 m\nnote 61 Mute\n");
  // The map is read only when MIDI is in use: before the MIDI system, which this machine may lack.
  const std::string noServer = "echotaps-no-such-server";
  const struct {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"ECHOTAPS_MIDI_MAP", dir_.file("pedal.map")}, {"ECHOTAPS_MIDI", "device"}, {"JACK_DEFAULT_SERVER", noServer}},
       "ECHOTAPS_MIDI_MAP: " + dir_.file("pedal.map") +
           ": line 3: unknown key 'Mute' (a key script's name for a key)\n"},
      {{{"ECHOTAPS_MIDI_MAP", dir_.file("pedal.map")}, {"ECHOTAPS_MIDI", "device"}},
       "ECHOTAPS_MIDI_MAP: " + dir_.file("pedal.map") +
           ": line 3: unknown key 'Mute' (a key script's name for a key)\n"},
      {{{"ECHOTAPS_MIDI_MAP", dir_.file("none.map")}, {"ECHOTAPS_MIDI", "device"}, {"JACK_DEFAULT_SERVER", noServer}},
       "ECHOTAPS_MIDI_MAP: cannot read MIDI map '" + dir_.file("none.map") + "'\n"},
      {{{"ECHOTAPS_MIDI", "usb"}}, "ECHOTAPS_MIDI: unknown value 'usb' (none, device, device:NAME or list)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = Run(c.env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Without MIDI the map is not read: a bad one is no fault of the run.
  for (const char* map : {"pedal.map", "none.map"}) {
    const auto r = Run({{"ECHOTAPS_MIDI_MAP", dir_.file(map)}});
    EXPECT_EQ(r.status, 0) << map;
    EXPECT_EQ(r.err, "") << map;
  }
}

// No JACK server and no ALSA sequencer: MIDI cannot be had, and the run says so before it starts.
TEST_F(PerformerTest, MidiWithNoMidiSystemEndsTheRunAtStart) {
  struct stat st {};
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  const auto r = Run({{"ECHOTAPS_MIDI", "device"}, {"JACK_DEFAULT_SERVER", "echotaps-no-such-server"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("ECHOTAPS_MIDI: no MIDI system: no JACK server runs, and the ALSA sequencer cannot be opened (", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

}  // namespace
