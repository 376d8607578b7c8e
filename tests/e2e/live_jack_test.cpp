// The live path against a real JACK server (dummy backend): our own client
// plays clicks into the program's input port and records its output ports.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_probe.h"
#include "support/live_clicks.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr int kPeriod = 256;
constexpr double kTapDelay = 2756.0 / 11025.0;  // "d 2756" at 11025 samples per second
// A click of 0.9 echoes at 0.12 at most through this tap, less as the live input's low-pass
// (minimum-phase) spreads it over its first samples; the quiet between clicks stays under 0.01.
constexpr float kEchoAtLeast = 0.05f;
constexpr double kAdcRate = 11025.0;
constexpr double kClickEvery = 1.0;
constexpr double kFirstClick = 0.5;

struct Found {
  std::size_t at = 0;
  float value = 0;
};

Found Largest(const std::vector<float>& s, std::size_t from, std::size_t to) {
  Found f;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i)
    if (std::fabs(s[i]) > std::fabs(f.value)) f = {i, s[i]};
  return f;
}

struct LiveRun {
  bool up = false;  // the program's ports came up and were wired to the probe
  RunResult result;
  std::vector<float> left;  // the line out's left channel, frame for frame with the clicks sent
  int rate = 0;
};

class LiveJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(kRate, kPeriod);
  }

  // The program on the test server with one tap, quitting at `quitAt` seconds of card
  // time, while `clicks` clicks play into its line in, one a second from half a second.
  // `during` runs once the clicks play, given the program's process id; `spoil`
  // may change the signal before it plays.
  LiveRun RunWithClicks(double quitAt, int clicks, const std::function<void(pid_t)>& during = {},
                        const std::function<void(std::vector<float>&)>& spoil = {}) {
    ScratchDir dir;
    dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
    dir.write("keys", std::to_string(quitAt) + " q\n");
    JackProbe probe("probe", quitAt + 20.0);
    probe_ = &probe;
    LiveRun run;
    run.rate = probe.rate();
    std::atomic<pid_t> pid{0};
    std::thread program([&] {
      run.result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_LINE_IN", "device"},
                                {"ECHOTAPS_LINE_OUT", "device"},
                                {"ECHOTAPS_JACK_CYCLE", "ring"},  // these measure the rings
                                {"ECHOTAPS_KEYS", dir.file("keys")}},
                               [&](pid_t p) { pid.store(p); });
    });
    // PortAudio connects the program to the server's own ports when its streams start: ours instead.
    run.up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10)) &&
             probe.waitConnected("echotaps:out_0", std::chrono::seconds(5));
    if (run.up) {
      const auto ins = probe.ports("echotaps:in_");
      const auto outs = probe.ports("echotaps:out_");
      for (const auto& p : ins) probe.disconnectAll(p);
      for (const auto& p : outs) probe.disconnectAll(p);
      for (const auto& p : ins) probe.connect(probe.port("out"), p);
      for (std::size_t i = 0; i < outs.size() && i < 2; ++i)
        probe.connect(outs[i], probe.port(i == 0 ? "in_1" : "in_2"));
      std::vector<float> signal = ClickTrain(run.rate, kFirstClick, kClickEvery, clicks);
      if (spoil) spoil(signal);
      probe.start(std::move(signal));
      if (during) during(pid.load());
    }
    program.join();
    run.left = probe.recorded(0);
    probe_ = nullptr;
    return run;
  }

  // Where a click sent at `second` (of the probe's clock) comes out, and its echo.
  static std::vector<DryAndEcho> Echoes(const LiveRun& run) {
    return FindEchoes(run.left, run.rate, kTapDelay * run.rate);
  }
  // The echo lands its delay after the dry click within 1.5 samples at the recording rate.
  static double Tolerance(int rate) { return 1.5 * rate / kAdcRate; }

  std::unique_ptr<JackServer> server_;
  JackProbe* probe_ = nullptr;  // RunWithClicks's, while it runs
};

TEST_F(LiveJackTest, DryClickAndEchoArriveOnTimeForThirtySecondsWithoutUnderrun) {
  constexpr int kClicks = 25;
  const LiveRun run = RunWithClicks(33.0, kClicks);
  const RunResult& result = run.result;
  ASSERT_TRUE(run.up) << "the program's ports never came up\n" << result.out << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("underrun"), std::string::npos) << result.err;
  EXPECT_EQ(WithoutServerXruns(result.err), "") << "nothing else on standard error either";

  const std::vector<float>& left = run.left;
  ASSERT_GE(left.size(), static_cast<std::size_t>((kFirstClick + kClicks * kClickEvery) * kRate))
      << "the program ran for less than the click train";
  std::vector<long> latencies;
  std::string offsets;  // echo against dry + delay, in frames: shown when something fails
  std::vector<long> echoOffsets;
  for (int k = 0; k < kClicks; ++k) {
    SCOPED_TRACE("click " + std::to_string(k));
    const auto sent = static_cast<std::size_t>((kFirstClick + k * kClickEvery) * kRate);
    // The dry click comes back within a tenth of a second; nothing else is that loud before the echo.
    const Found dry = Largest(left, sent, sent + kRate / 10);
    ASSERT_GT(dry.value, 0.5f) << "dry click missing";
    latencies.push_back(static_cast<long>(dry.at - sent));
    const double expected = static_cast<double>(dry.at) + kTapDelay * kRate;
    const auto from = static_cast<std::size_t>(expected - 0.02 * kRate);
    const Found echo = Largest(left, from, from + static_cast<std::size_t>(0.04 * kRate));
    EXPECT_GT(echo.value, kEchoAtLeast) << "echo missing";
    offsets += " " + std::to_string(static_cast<long>(echo.at) - static_cast<long>(std::lround(expected)));
    // The click falls anywhere between two ADC samples, and the echo is made of those: within
    // one sample at the recording rate, and one output frame for where the grid lies.
    EXPECT_NEAR(static_cast<double>(echo.at), expected, static_cast<double>(kRate) / kAdcRate + 1)
        << "the echo is its delay after the dry click; offsets so far:" << offsets;
    echoOffsets.push_back(static_cast<long>(echo.at) - static_cast<long>(std::lround(expected)));
  }
  // The output stays a fixed latency behind: every click comes back equally late.
  for (long l : latencies) EXPECT_EQ(l, latencies.front());
  // Clicks a whole second apart sit at the same place on the ADC's grid: their echoes must too (no drift, no slip).
  for (long o : echoOffsets) EXPECT_EQ(o, echoOffsets.front()) << offsets;
  RecordProperty("round_trip_frames", std::to_string(latencies.front()));
}

TEST_F(LiveJackTest, AServerAt48000HzKeepsTheEchoOnItsDelayWithoutUnderrun) {
  server_.reset();
  server_ = std::make_unique<JackServer>(48000, kPeriod);
  const LiveRun run = RunWithClicks(12.0, 10);
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  ASSERT_EQ(run.rate, 48000);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(WithoutServerXruns(run.result.err), "") << "no underrun, nothing else either";
  const auto echoes = Echoes(run);
  EXPECT_GE(echoes.size(), 10u);
  for (const auto& e : echoes) {
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    EXPECT_LE(std::fabs(e.offset), Tolerance(run.rate)) << "click at frame " << e.dry;
  }
  // The converters at both jacks cost no more than 1 ms beyond the two periods the
  // output keeps in hand (the probe's own loop through the graph is one period more).
  ASSERT_FALSE(echoes.empty());
  const auto sent = static_cast<long>(kFirstClick * run.rate);
  const long net = static_cast<long>(echoes.front().dry) - sent - kPeriod;
  EXPECT_LE(net, 2 * kPeriod + run.rate / 1000) << "round trip net of the probe's loop, in frames";
  RecordProperty("net_round_trip_frames", std::to_string(net));
}

// The dry click's round trip for each click sent, -1 where none came back.
std::vector<long> RoundTrips(const LiveRun& run, int clicks) {
  std::vector<long> trips;
  for (int k = 0; k < clicks; ++k) {
    const auto sent = static_cast<std::size_t>((kFirstClick + k * kClickEvery) * run.rate);
    const std::size_t at = FindClick(run.left, run.rate, sent, sent + run.rate / 10);
    if (at >= run.left.size()) {
      trips.push_back(-1);
      continue;
    }
    trips.push_back(static_cast<long>(Largest(run.left, at, at + run.rate / 1000).at - sent));
  }
  return trips;
}

std::string Joined(const std::vector<long>& v) {
  std::string s;
  for (long x : v) s += " " + std::to_string(x);
  return s;
}

// jack_bufsize under a running program: the server's period goes 128 -> 512 -> 64.
// Each change costs at most one line of underruns, and then the round trip is that of
// a fresh start at the new period: two periods in hand, the converters' hold, and the
// probe's own loop of one period (what is left, hold and all, is the same at any period).
TEST_F(LiveJackTest, APeriodChangedMidRunGivesAFreshStartsLatencyAtTheNewSize) {
  if (std::system("command -v jack_bufsize >/dev/null 2>&1") != 0) GTEST_SKIP() << "jack_bufsize is not installed";
  server_.reset();
  server_ = std::make_unique<JackServer>(kRate, 128);
  constexpr int kClicks = 12;
  constexpr double kTo512At = 3.9, kTo64At = 7.9;  // seconds after the first click's train starts
  std::string changes;
  const LiveRun run = RunWithClicks(13.5, kClicks, [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kTo512At));
    changes += std::to_string(std::system("jack_bufsize 512 >/dev/null 2>&1"));
    std::this_thread::sleep_for(std::chrono::duration<double>(kTo64At - kTo512At));
    changes += std::to_string(std::system("jack_bufsize 64 >/dev/null 2>&1"));
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  ASSERT_EQ(changes, "00") << "jack_bufsize changed the period";
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::string err = WithoutServerXruns(run.result.err);
  EXPECT_LE(Lines(err, "underrun"), 2u) << err;
  EXPECT_EQ(Lines(err, ""), Lines(err, "underrun")) << "nothing but those: " << err;
  const std::vector<long> trips = RoundTrips(run, kClicks);
  // Clicks 0..3 at 128, 5..7 at 512, 9..11 at 64; those at a change may fall either way.
  ASSERT_GT(trips[0], 0) << Joined(trips);
  const long rest = trips[0] - 3 * 128;
  for (int k : {0, 1, 2, 3}) EXPECT_EQ(trips[k], 3 * 128 + rest) << "click " << k << ":" << Joined(trips);
  for (int k : {5, 6, 7}) EXPECT_EQ(trips[k], 3 * 512 + rest) << "click " << k << ":" << Joined(trips);
  for (int k : {9, 10, 11}) EXPECT_EQ(trips[k], 3 * 64 + rest) << "click " << k << ":" << Joined(trips);
  RecordProperty("round_trips", Joined(trips));
}

// Keeps the program's CPU thread (its main thread) off every core for `length`: pinned to
// one core, where a real-time thread of ours spins. Its JACK thread runs on. False when
// this process may not make a real-time thread.
bool StarveTheCpuThread(pid_t pid, std::chrono::milliseconds length) {
  cpu_set_t all, one;
  if (sched_getaffinity(pid, sizeof all, &all) != 0) return false;
  int core = -1;
  for (int c = CPU_SETSIZE - 1; c >= 0 && core < 0; --c)
    if (CPU_ISSET(c, &all)) core = c;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  bool ok = false;
  std::thread spinner([&] {
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    sched_param fifo{};
    fifo.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) return;
    ok = sched_setaffinity(pid, sizeof one, &one) == 0;
    const auto until = std::chrono::steady_clock::now() + length;
    while (ok && std::chrono::steady_clock::now() < until) {
    }
    sched_setaffinity(pid, sizeof all, &all);
  });
  spinner.join();
  return ok;
}

// A CPU thread held up for 150 ms (no stop of the process, which is forgiven): the
// output runs short, says so, and plays 5 ms later from then on; after 20 s without an
// underrun it says it gives that back, and the round trip is a fresh start's again.
TEST_F(LiveJackTest, TheSlackTakenOnAtAnUnderrunGoesBackAfterAQuietStretch) {
  server_.reset();
  server_ = std::make_unique<JackServer>(kRate, 128);
  constexpr int kClicks = 29;
  constexpr double kStarveAt = 2.9;  // seconds after the click train starts: between clicks 2 and 3
  bool starved = false;
  const LiveRun run = RunWithClicks(30.0, kClicks, [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kStarveAt));
    starved = StarveTheCpuThread(pid, std::chrono::milliseconds(150));
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  if (!starved) GTEST_SKIP() << "no real-time thread here to hold the program up";
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::string err = WithoutServerXruns(run.result.err);
  const std::string later = "ECHOTAPS_LINE_OUT: the output now plays 221 frames (5.0 ms) later, to keep up";
  const std::string earlier =
      "ECHOTAPS_LINE_OUT: the output plays 221 frames (5.0 ms) earlier again, after 20 s without an underrun";
  // A loaded machine may run the output short again later on: more of the same lines then.
  EXPECT_GE(Lines(err, later), 1u) << err;
  EXPECT_GE(Lines(err, earlier), 1u) << err;
  const std::string shortfall = "frames of silence played";  // "N underruns, M frames of ..."
  EXPECT_GE(Lines(err, shortfall), 1u) << err;
  EXPECT_EQ(Lines(err, ""), Lines(err, later) + Lines(err, earlier) + Lines(err, shortfall)) << err;
  const std::vector<long> trips = RoundTrips(run, kClicks);
  // Clicks 0..2 before, 4..21 with the slack, 25 after it went back (20 s after the underrun at 3.4 s);
  // the rest after it too, unless the machine's load brought the slack in again.
  const long fresh = trips[0];
  ASSERT_GT(fresh, 0) << Joined(trips);
  for (int k = 0; k <= 2; ++k) EXPECT_EQ(trips[k], fresh) << "click " << k << ":" << Joined(trips);
  for (int k = 4; k <= 21; ++k) EXPECT_EQ(trips[k], fresh + 221) << "click " << k << ":" << Joined(trips);
  const int last = Lines(err, later) == 1 ? kClicks - 1 : 25;
  for (int k = 25; k <= last; ++k) EXPECT_EQ(trips[k], fresh) << "click " << k << ":" << Joined(trips);
  RecordProperty("round_trips", Joined(trips));
}

// Samples no converter takes, from the device between the clicks: each is
// clamped as it arrives, and every click after it is still heard dry and as its echo.
TEST_F(LiveJackTest, SamplesNoConverterTakesLeaveTheDryAndTheEchoAlive) {
  constexpr int kClicks = 6;
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f,
                       -std::numeric_limits<float>::infinity(), 1e-40f};
  const LiveRun run = RunWithClicks(8.0, kClicks, {}, [&](std::vector<float>& s) {
    // Between the clicks: at 1.0 s, 2.0 s, ... (they play at 0.5, 1.5, ...).
    for (std::size_t k = 0; k < std::size(bad); ++k) {
      const auto at = static_cast<std::size_t>((1.0 + static_cast<double>(k)) * kRate);
      for (std::size_t i = at; i < at + 3 && i < s.size(); ++i) s[i] = bad[k];
    }
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const std::vector<float>& left = run.left;
  for (int k = 0; k < kClicks; ++k) {
    SCOPED_TRACE("click " + std::to_string(k));
    const auto sent = static_cast<std::size_t>((kFirstClick + k * kClickEvery) * kRate);
    const Found dry = Largest(left, sent, sent + kRate / 10);
    ASSERT_GT(dry.value, 0.5f) << "dry click missing";
    const auto from = static_cast<std::size_t>(static_cast<double>(dry.at) + (kTapDelay - 0.02) * kRate);
    EXPECT_GT(Largest(left, from, from + static_cast<std::size_t>(0.04 * kRate)).value, kEchoAtLeast) << "echo missing";
  }
  for (float x : left) ASSERT_TRUE(std::isfinite(x));
}

// Ctrl-Z at the terminal, or SIGSTOP: the devices hear nothing from the process for
// a while, and it is no device loss.
TEST_F(LiveJackTest, AStopOfThreeSecondsAndAContinueLetTheRunGoOn) {
  constexpr double kStopAt = 4.2, kStopFor = 3.0;
  const LiveRun run = RunWithClicks(12.0, 16, [&](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kStopAt));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(kStopFor));
    kill(pid, SIGCONT);
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find("Thanks for using EchoTaps!"), std::string::npos) << "ran to its quit key";
  EXPECT_EQ(run.result.err.find("quitting"), std::string::npos) << run.result.err;
  EXPECT_LE(Lines(run.result.err, "underrun"), 1u) << run.result.err;
  EXPECT_EQ(Lines(run.result.err, ""), Lines(run.result.err, "underrun")) << "nothing but that: " << run.result.err;
  // Clicks played while the process stood still are not heard; those after it are, echo and all.
  int after = 0;
  for (const auto& e : Echoes(run)) {
    if (static_cast<double>(e.dry) < (kStopAt + kStopFor + 0.5) * run.rate) continue;
    ++after;
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    EXPECT_LE(std::fabs(e.offset), Tolerance(run.rate)) << "click at frame " << e.dry;
  }
  EXPECT_GE(after, 4) << "the run went on after the stop";
}

// Load that a musician's machine meets (a build, a browser): every core busy for 30 s.
// The program is not real-time: it may fall behind, and says so, but afterwards the
// echo is where it belongs again.
TEST_F(LiveJackTest, EveryCoreBusyForThirtySecondsLeavesTheEchoOnItsDelay) {
  constexpr double kBusyFrom = 2.0, kBusyFor = 30.0;
  const LiveRun run = RunWithClicks(40.0, 39, [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kBusyFrom));
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      spinners.emplace_back([&] {
        volatile unsigned long x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(kBusyFor));
    stop.store(true);
    for (auto& t : spinners) t.join();
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err.find("quitting"), std::string::npos) << run.result.err;
  // Whatever went short under the load was reported as such, and nothing else.
  const std::size_t lines = Lines(run.result.err, "");
  EXPECT_EQ(lines, Lines(run.result.err, "underrun") + Lines(run.result.err, "overrun") +
                       Lines(run.result.err, "shortfall") + Lines(run.result.err, "later, to keep up") +
                       Lines(run.result.err, "JACK xrun"))
      << run.result.err;
  RecordProperty("lines_under_load", std::to_string(lines));
  int after = 0;
  for (const auto& e : Echoes(run)) {
    if (static_cast<double>(e.dry) < (kBusyFrom + kBusyFor + 1.0) * run.rate) continue;
    ++after;
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    EXPECT_LE(std::fabs(e.offset), Tolerance(run.rate)) << "click at frame " << e.dry;
  }
  EXPECT_GE(after, 4) << "clicks after the load came through";
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The same stop as a person makes it: Ctrl-Z at the terminal, a pause, `fg`.
TEST_F(LiveJackTest, CtrlZAtTheTerminalThenFgAfterThreeSecondsLetsTheRunGoOn) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  ScratchDir dir;
  {
    std::ofstream go(dir.file("go"));
    go << "#!/bin/sh\nexec env -u ECHOTAPS_KEYS -u ECHOTAPS_MIC_IN ULTRASND=" << kUltrasnd
       << " ECHOTAPS_LINE_IN=device ECHOTAPS_LINE_OUT=device '" << ECHOTAPS_BINARY << "' 2>'" << dir.file("err")
       << "'\n";
  }
  const std::string tmux = "tmux -S '" + dir.file("tmux.sock") + "' -f /dev/null ";
  auto screen = [&] { return Shell(tmux + "capture-pane -p -S - 2>/dev/null"); };
  auto waitFor = [&](const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The tmux server takes this process's environment, JACK_DEFAULT_SERVER with it.
  Shell(tmux + "new-session -d -x 80 -y 24 \"cd '" + dir.path() +
        "' && exec env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i\"");
  auto keys = [&](const std::string& k) { Shell(tmux + "send-keys " + k); };
  keys("'sh ./go' Enter");
  const bool started = waitFor("negative polarity", 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  keys("C-z");
  const bool stopped = waitFor("Stopped", 5);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  keys("'fg' Enter");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  keys("q");
  const bool thanked = waitFor("Thanks for using EchoTaps!", 20);
  keys("'echo \"[exit $?]\"' Enter");
  const bool exited = waitFor("[exit 0]", 10);
  const std::string seen = screen();
  Shell(tmux + "kill-server 2>/dev/null");
  ASSERT_TRUE(started) << seen;
  EXPECT_TRUE(stopped) << "the shell took the job back\n" << seen;
  EXPECT_TRUE(thanked) << seen;
  EXPECT_TRUE(exited) << seen;
  const std::string err = dir.read("err");
  EXPECT_EQ(err.find("quitting"), std::string::npos) << err;
  EXPECT_LE(Lines(err, "underrun"), 1u) << err;
}

TEST_F(LiveJackTest, ListShowsTheServersDeviceMarkedAsTheOneDeviceTakes) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_LINE_OUT", "list"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("JACK Audio Connection Kit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("44100 Hz"), std::string::npos) << r.out;
  // With the ALSA plug-ins installed, ALSA also lists a "jack" device: `device` is JACK itself.
  EXPECT_EQ(Lines(r.out, "<- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "JACK Audio Connection Kit   in  2  out  2   44100 Hz  <- device"), 1u) << r.out;
}

TEST_F(LiveJackTest, ADeviceNameMatchingNothingEndsTheRunWithStatus3) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_LINE_IN", "device:nothing-like-it"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "ECHOTAPS_LINE_IN: no audio input device matches 'nothing-like-it' "
            "(ECHOTAPS_LINE_IN=list shows the audio devices)\n");
  // Opened once the program has started: its banner and start-up lines come first.
  EXPECT_EQ(r.out,
            "\nEchoTaps - Version 1.0\nPress '?' for help.\nNow using LUT pair 0.\n"
            "Positive volume uses LUT 0 - Linear map, positive polarity\n"
            "Negative volume uses LUT 1 - Linear map, negative polarity\n\n");
}

TEST_F(LiveJackTest, TheServerGoingAwayEndsTheRunCleanly) {
  for (const char* cycle : {"ring", "same"}) {
    SCOPED_TRACE(cycle);
    if (!server_) server_ = std::make_unique<JackServer>(kRate, kPeriod);
    ScratchDir dir;
    dir.write("keys", "0.2 d\n60.0 q\n");  // recording to disk when the device goes
    JackProbe probe("probe", 1.0);
    RunResult result;
    std::thread program([&] {
      result = RunEchoTaps(dir.path(), {},
                           {{"ULTRASND", kUltrasnd},
                            {"ECHOTAPS_LINE_IN", "device"},
                            {"ECHOTAPS_LINE_OUT", "device"},
                            {"ECHOTAPS_JACK_CYCLE", cycle},
                            {"ECHOTAPS_KEYS", dir.file("keys")}});
    });
    const bool up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // long enough to fill a buffer of the data file
    server_.reset();                                               // the device disappears under the running program
    program.join();
    ASSERT_TRUE(up) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos) << "the quit sequence ran\n"
                                                                                << result.out;
    // One line, naming the device that went (beside what the dying server itself reported).
    EXPECT_EQ(Lines(WithoutServerXruns(result.err), ""), 1u) << result.err;
    EXPECT_EQ(Lines(result.err, "the audio device 'system'"), 1u) << result.err;
    EXPECT_NE(result.err.find("; quitting\n"), std::string::npos) << result.err;
    EXPECT_GT(dir.read("ECHOTAPS.SND").size(), 0u) << "the data file was written and closed";
  }
}

// Another client too slow for the server's cycle: the server runs late (xruns) and the
// echoes with it. The program says so, a line now and then, not a line an xrun.
TEST_F(LiveJackTest, AServerRunningLateIsReportedNowAndThenAsJackXruns) {
  const LiveRun run = RunWithClicks(9.0, 8, [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    probe_->setLate(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    probe_->setLate(false);
  });
  ASSERT_TRUE(run.up) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::size_t lines = Lines(run.result.err, "JACK xrun");
  EXPECT_GE(lines, 1u) << run.result.err;
  // A 9 s run: at most one line every 5 s, and what is left said once at the end.
  EXPECT_LE(lines, 3u) << "a line a burst, at most one every 5 s\n" << run.result.err;
  // "ECHOTAPS_LINE_IN: 37 JACK xruns": the count is there.
  const std::size_t at = run.result.err.find(": ");
  ASSERT_NE(at, std::string::npos) << run.result.err;
  EXPECT_GT(std::atoi(run.result.err.c_str() + at + 2), 0) << run.result.err;
}

}  // namespace
