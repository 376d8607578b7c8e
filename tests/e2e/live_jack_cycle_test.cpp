// The program in our JACK client's process callback (ECHOTAPS_JACK_CYCLE=same)
// on a JACK server of the test's own (dummy backend): the probe plays clicks
// into the program's input ports and records its output ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/cycle/lock_step.h"
#include "support/jack_probe.h"
#include "support/live_clicks.h"
#include "support/program_run.h"
#include "support/tmux_pane.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr double kTapDelay = 2756.0 / 11025.0;  // "d 2756" at 11025 samples per second
constexpr float kEchoAtLeast = 0.05f;
constexpr double kAdcRate = 11025.0;
constexpr double kFirstClick = 0.5;

// Under ThreadSanitizer the program runs many times slower, and a cycle of 1.5 ms
// may not be finished in time: that is said, as it should be, and is the build's
// speed, not a fault. Everything else on standard error still is one.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
#else
constexpr bool kSlowBuild = false;
#endif

std::string WithoutOwnLateCycles(const std::string& rest) {
  std::string kept;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t end = std::min(rest.find('\n', at), rest.size() - 1) + 1;
    const std::string line = rest.substr(at, end - at);
    if (line.find("did not finish a JACK cycle in time") == std::string::npos &&
        line.find(" JACK cycles late, ") == std::string::npos)
      kept += line;
    at = end;
  }
  return kept;
}

std::string Unexpected(const std::string& err) {
  const std::string rest = WithoutServerXruns(err);
  return kSlowBuild ? WithoutOwnLateCycles(rest) : rest;
}

struct CycleRun {
  bool up = false;
  RunResult result;
  std::vector<float> left;  // the line out's left channel, frame for frame with the clicks sent
};

// The program on the server with one tap, in the process callback, while `clicks`
// clicks play into its line in, one a second from half a second. `keys` is
// ECHOTAPS_KEYS (empty: standard input is `stdinPath`); `env` more settings;
// `during` runs once the clicks play, given the process and the probe.
CycleRun RunInCycles(ScratchDir& dir, const std::string& keys, int clicks,
                     const std::map<std::string, std::string>& env = {},
                     const std::function<void(pid_t, JackProbe&)>& during = {}, const std::string& stdinPath = "") {
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", keys);
  JackProbe probe("probe", clicks + 30.0);
  CycleRun run;
  std::atomic<pid_t> pid{0};
  std::map<std::string, std::string> vars = {{"ULTRASND", kUltrasnd},
                                             {"ECHOTAPS_LINE_IN", "device"},
                                             {"ECHOTAPS_LINE_OUT", "device"},
                                             {"ECHOTAPS_JACK_CYCLE", "same"}};
  if (!keys.empty()) vars["ECHOTAPS_KEYS"] = dir.file("keys");
  for (const auto& [k, v] : env) vars[k] = v;
  std::thread program([&] {
    BackgroundRun background(dir.path(), {"-c", "taps.cfg"}, vars, {}, stdinPath);
    pid.store(background.pid());
    run.result = background.finish(60);
  });
  run.up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10)) &&
           probe.waitConnected("echotaps:out_0", std::chrono::seconds(5));
  if (run.up) {
    const auto ins = probe.ports("echotaps:in_");
    const auto outs = probe.ports("echotaps:out_");
    for (const auto& p : ins) probe.disconnectAll(p);
    for (const auto& p : outs) probe.disconnectAll(p);
    for (const auto& p : ins) probe.connect(probe.port("out"), p);
    for (std::size_t i = 0; i < outs.size() && i < 2; ++i) probe.connect(outs[i], probe.port(i == 0 ? "in_1" : "in_2"));
    probe.start(ClickTrain(probe.rate(), kFirstClick, 1.0, clicks));
    if (during) during(pid.load(), probe);
  }
  program.join();
  run.left = probe.recorded(0);
  return run;
}

class LiveJackCycleTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
  }
};

// At each period: every click back dry equally late, its echo on its delay within
// 1.5 samples of the sampling rate, nothing on standard error. The dry round trip,
// net of the graph's own loop (one period: the probe hears our output a cycle
// later), is the lock-step's own latency and no more than 1 ms besides.
TEST_P(LiveJackCycleTest, DryAndEchoOnTimeAndTheRoundTripTheLockStepsOwn) {
  const int period = GetParam();
  JackServer server(kRate, period);
  constexpr int kClicks = 8;
  ScratchDir dir;
  const CycleRun run = RunInCycles(dir, "10.0 q\n", kClicks);
  ASSERT_TRUE(run.up) << "the program's ports never came up\n" << run.result.out << run.result.err;
  ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(Unexpected(run.result.err), "") << "no underrun, nothing late, nothing else";
  const auto echoes = FindEchoes(run.left, kRate, kTapDelay * kRate);
  ASSERT_EQ(echoes.size(), static_cast<std::size_t>(kClicks));
  std::vector<long> trips;
  for (int k = 0; k < kClicks; ++k) {
    SCOPED_TRACE("click " + std::to_string(k));
    const auto sent = static_cast<long>((kFirstClick + k) * kRate);
    trips.push_back(static_cast<long>(echoes[k].dry) - sent);
    EXPECT_GT(echoes[k].echoLevel, kEchoAtLeast) << "echo missing";
    EXPECT_LE(std::fabs(echoes[k].offset), 1.5 * kRate / kAdcRate);
  }
  for (long t : trips) EXPECT_EQ(t, trips.front()) << "every click equally late";
  const long net = trips.front() - period;
  EXPECT_LE(net, kRate / 1000) << "round trip " << trips.front() << " frames at period " << period;
  RecordProperty("round_trip_frames", std::to_string(trips.front()));
  RecordProperty("net_frames", std::to_string(net));
}

INSTANTIATE_TEST_SUITE_P(Periods, LiveJackCycleTest, ::testing::Values(64, 128, 256),
                         [](const auto& info) { return "Period" + std::to_string(info.param); });

class LiveJackCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(kRate, 128);
  }
  std::unique_ptr<JackServer> server_;
};

// The process stopped for 300 ms in the middle of a run: the cycles it missed are
// said once, in our words, and the run goes on with the echo on its delay.
TEST_F(LiveJackCycle, ACycleNotFinishedInTimeIsSaidOnceAndTheRunGoesOn) {
  ScratchDir dir;
  const CycleRun run = RunInCycles(dir, "9.0 q\n", 8, {}, [](pid_t pid, JackProbe&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGCONT);
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find("Thanks for using EchoTaps!"), std::string::npos) << "ran to its quit key";
  const std::string err = WithoutServerXruns(run.result.err);
  // A slow build may run late in other cycles too: said in the run's one total at the end.
  EXPECT_EQ(Lines(err, ""), 1u + (kSlowBuild ? Lines(err, " JACK cycles late, ") : 0u)) << err;
  EXPECT_EQ(Lines(err, "ECHOTAPS_LINE_IN: the program did not finish a JACK cycle in time"), 1u) << err;
  int after = 0;
  for (const auto& e : FindEchoes(run.left, kRate, kTapDelay * kRate)) {
    if (static_cast<double>(e.dry) < 3.5 * kRate) continue;
    ++after;
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    EXPECT_LE(std::fabs(e.offset), 1.5 * kRate / kAdcRate) << "click at frame " << e.dry;
  }
  EXPECT_GE(after, 4) << "the run went on after the stop";
}

// Another client too slow for the server's cycle: the server runs late, and says so
// (a line a burst); our own part of each cycle was done in time, and is not blamed.
TEST_F(LiveJackCycle, AnotherClientsLateCyclesAreTheServersXrunsNotOurs) {
  ScratchDir dir;
  const CycleRun run = RunInCycles(dir, "9.0 q\n", 8, {}, [](pid_t, JackProbe& probe) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    probe.setLate(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    probe.setLate(false);
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  // A slow build's own late cycles are not what this holds (see Unexpected).
  const std::string ours = kSlowBuild ? WithoutOwnLateCycles(run.result.err) : run.result.err;
  const std::size_t lines = Lines(ours, "ECHOTAPS_LINE_IN: ");
  EXPECT_GE(Lines(ours, " JACK xrun"), 1u) << run.result.err;
  EXPECT_LE(lines, 3u) << "a line a burst, at most one every 5 s\n" << run.result.err;
  EXPECT_EQ(Lines(ours, "did not finish"), 0u) << run.result.err;
}

// At a terminal, in the process callback: the screen is drawn as by a program of
// its own thread, the indicator on the top row and never on the program's text,
// the help screen the whole of 24 rows, nothing of the indicator left behind.
TEST_F(LiveJackCycle, AtATerminalTheIndicatorKeepsTheTopRowAndTheHelpItsRows) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  ScratchDir dir;
  Pane pane(dir, 80, 24, "xterm");
  ASSERT_TRUE(pane.started());
  {
    std::ofstream go(dir.file("device"));
    go << "#!/bin/sh\nexec env -u ECHOTAPS_KEYS -u ECHOTAPS_MIC_IN ULTRASND=" << kUltrasnd
       << " ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device ECHOTAPS_JACK_CYCLE=same " << ShellQuote(ECHOTAPS_BINARY)
       << " 2>" << ShellQuote(dir.file("err")) << "\n";
  }
  auto statusRow = [](const std::string& s) {
    static const std::regex status("^ *[0-9A-F]{4}$");
    const std::string top = testsupport::Lines(s).at(0);
    return top.size() == 80 && std::regex_match(top, status);
  };
  pane.line("sh ./device");
  ASSERT_TRUE(pane.waitForText("negative polarity")) << pane.history();
  pane.key("Insert");  // a voice, so that downloads run
  ASSERT_TRUE(pane.waitFor(statusRow)) << pane.screen();
  pane.key("?");
  const std::string last = "                     '?'   Prints this help screen - See docs for full info";
  ASSERT_TRUE(pane.waitForLine(last)) << pane.history();
  const std::vector<std::string> rows = testsupport::Lines(pane.screen());
  ASSERT_GE(rows.size(), 24u);
  EXPECT_EQ(rows[0].rfind("EchoTaps - Version 1.0", 0), 0u) << pane.screen();
  EXPECT_EQ(TrimRight(rows[23]), last) << pane.screen();
  pane.key("Space");
  ASSERT_TRUE(pane.waitForLine("Current voice:"));
  EXPECT_TRUE(pane.waitFor(statusRow)) << pane.screen();
  pane.quit();
  for (const std::string& l : testsupport::Lines(pane.history()))
    EXPECT_FALSE(std::regex_search(l, std::regex("  +[0-9A-F]{4} *$"))) << "[" << l << "]";
  const std::string err = WithoutServerXruns(dir.read("err"));
  EXPECT_EQ(err, "") << "nothing lost, nothing late";
}

// On a server at 48 kHz the lock-step converts both ways (low-delay converters):
// the echo on its delay, the dry round trip within 1 ms of the graph's loop.
TEST(LiveJackCycleAt48k, AServerAtAnotherRateRunsInItsCyclesToo) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
  JackServer server(48000, 256);
  ScratchDir dir;
  const CycleRun run = RunInCycles(dir, "7.0 q\n", 5);
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(Unexpected(run.result.err), "");
  const auto echoes = FindEchoes(run.left, 48000, kTapDelay * 48000);
  EXPECT_GE(echoes.size(), 5u);
  for (const auto& e : echoes) {
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    EXPECT_LE(std::fabs(e.offset), 1.5 * 48000 / kAdcRate) << "click at frame " << e.dry;
  }
}

// A live run with keys from a pipe, as a person plays them (disk write on and off,
// a delay, the volume, a LUT pair), its input take and key log kept; offline, that
// take replayed with that log in cycles of any length gives the live take's bytes
// and the live data file's, exactly.
TEST_F(LiveJackCycle, TheInputTakeReplayedWithTheKeyLogGivesTheLiveTakesBytes) {
  ScratchDir dir;
  const std::string fifo = dir.file("keys.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open both ways, so that the program's end opens at once; its end of file comes at our close.
  const int fd = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const CycleRun run = RunInCycles(
      dir, "", 7,
      {{"ECHOTAPS_INPUT_TAKE", dir.file("input.wav")},
       {"ECHOTAPS_TAKE", dir.file("live.wav")},
       {"ECHOTAPS_KEYLOG", dir.file("live.keys")}},
      [&](pid_t, JackProbe&) {
        const std::pair<int, const char*> keys[] = {{700, "d"}, {500, "+"}, {600, ">"}, {400, "-"},
                                                    {900, "D"}, {500, "p"}, {2000, "q"}};
        for (const auto& [wait, key] : keys) {
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
          ASSERT_EQ(write(fd, key, 1), 1);
        }
        close(fd);
      },
      fifo);
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(Unexpected(run.result.err), "");
  const std::string live = dir.read("live.wav"), data = dir.read("ECHOTAPS.SND");
  ASSERT_GT(live.size(), static_cast<std::size_t>(4 * 4 * kRate)) << "four seconds or more";
  ASSERT_GT(data.size(), 0u) << "disk write was on for a while";
  const std::string log = dir.read("live.keys");
  for (const char* key : {" d\n", " +\n", " >\n", " -\n", " D\n", " p\n", " q\n"}) {
    std::size_t n = 0;
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << "the key log has each key once:" << key << log;
  }

  for (const char* cycle : {"1", "128", "4093"}) {
    SCOPED_TRACE(std::string("cycles of ") + cycle + " frames");
    std::remove(dir.file("again.wav").c_str());
    const RunResult again = RunEchoTaps(dir.path(), {"-c", "taps.cfg", "-o", "AGAIN.SND"},
                                        {{"ULTRASND", kUltrasnd},
                                         {"ECHOTAPS_LINE_IN", "device"},
                                         {"ECHOTAPS_LINE_OUT", "device"},
                                         {"ECHOTAPS_REPLAY", dir.file("input.wav")},
                                         {"ECHOTAPS_REPLAY_CYCLE", cycle},
                                         {"ECHOTAPS_KEYS", dir.file("live.keys")},
                                         {"ECHOTAPS_TAKE", dir.file("again.wav")}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, run.result.out) << "the program said the same";
    const std::string replayed = dir.read("again.wav");
    EXPECT_EQ(replayed.size(), live.size());
    EXPECT_TRUE(replayed == live) << "the take's bytes";
    EXPECT_TRUE(dir.read("AGAIN.SND") == data) << "the data file's bytes";
  }
}

}  // namespace
