// What the program's JACK ports are connected to, as ECHOTAPS_JACK_IN and
// ECHOTAPS_JACK_OUT say, and a server with no capture ports at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;
using Ports = std::vector<std::string>;

std::string Joined(const Ports& ports) {
  std::string s;
  for (const auto& p : ports) s += " " + p;
  return s.empty() ? " (none)" : s;
}

// Standard error without what a loaded machine may add to any run (a shortfall, the
// slack taken on for it): the wiring's own lines are what is left.
std::string WithoutLoad(const std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
    const std::string line = err.substr(at, end - at);
    if (line.find("frames of silence played") == std::string::npos && line.find(", to keep up") == std::string::npos)
      kept += line;
    at = end;
  }
  return kept;
}

struct WiringCase {
  const char* name;
  const char* in;   // ECHOTAPS_JACK_IN, or null for unset
  const char* out;  // ECHOTAPS_JACK_OUT, or null for unset
  Ports in0, in1, out0, out1;
  const char* line;  // what standard error says, all of it
};

class LiveJackWiring : public ::testing::TestWithParam<WiringCase> {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(44100, 256);
  }
  std::unique_ptr<JackServer> server_;
};

// The probe's ports are there before the program starts: probe:out (a mono source),
// probe:in_1 and probe:in_2; the server's are system:capture_1/2 and system:playback_1/2.
TEST_P(LiveJackWiring, ConnectsThePortsTheSettingNames) {
  const WiringCase& c = GetParam();
  JackProbe probe("probe", 1.0);
  ScratchDir dir;
  dir.write("keys", "2.5 q\n");
  std::map<std::string, std::string> env{{"ULTRASND", kUltrasnd},
                                         {"ECHOTAPS_LINE_IN", "device"},
                                         {"ECHOTAPS_LINE_OUT", "device"},
                                         {"ECHOTAPS_KEYS", dir.file("keys")}};
  if (c.in) env["ECHOTAPS_JACK_IN"] = c.in;
  if (c.out) env["ECHOTAPS_JACK_OUT"] = c.out;
  BackgroundRun run(dir.path(), {}, env);
  // The ports are registered when the devices open and connected when they start: wait for
  // what is expected, or, where nothing is, a second past the ports' coming up.
  const Ports want[4] = {c.in0, c.in1, c.out0, c.out1};
  const char* names[4] = {"echotaps:in_0", "echotaps:in_1", "echotaps:out_0", "echotaps:out_1"};
  Ports got[4];
  bool up = false;
  for (int i = 0; i < 200; ++i) {
    up = up || probe.ports("echotaps:").size() == 4;
    bool same = up;
    for (int k = 0; k < 4; ++k) {
      got[k] = probe.connections(names[k]);
      same = same && got[k] == want[k];
    }
    const bool empty = want[0].empty() && want[1].empty() && want[2].empty() && want[3].empty();
    if (same && !empty) break;
    if (up && empty) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int k = 0; k < 4; ++k) got[k] = probe.connections(names[k]);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const RunResult r = run.finish(20.0);
  ASSERT_TRUE(up) << "the program's ports never came up\n" << r.err;
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Joined(got[k]), Joined(want[k])) << names[k];
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutLoad(WithoutServerXruns(r.err)), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LiveJackWiring,
    ::testing::Values(
        WiringCase{"UnsetIsPhysical",
                   nullptr,
                   nullptr,
                   {"system:capture_1"},
                   {"system:capture_2"},
                   {"system:playback_1"},
                   {"system:playback_2"},
                   ""},
        WiringCase{"Physical",
                   "physical",
                   " physical ",
                   {"system:capture_1"},
                   {"system:capture_2"},
                   {"system:playback_1"},
                   {"system:playback_2"},
                   ""},
        WiringCase{"None", "none", "none", {}, {}, {}, {}, ""},
        // One mono source: heard on both sides.
        WiringCase{"AMonoSourceFeedsBothInputs", "probe:out", "none", {"probe:out"}, {"probe:out"}, {}, {}, ""},
        // An input's pattern matches only ports that give sound (the server's capture ports, not its playback).
        WiringCase{"AnInputsPatternTakesOnlyOutputs",
                   "system:.*",
                   "none",
                   {"system:capture_1"},
                   {"system:capture_2"},
                   {},
                   {},
                   ""},
        WiringCase{
            "PatternsInTheirOrder", "none", "probe:in_2, probe:in_1", {}, {}, {"probe:in_2"}, {"probe:in_1"}, ""},
        WiringCase{"OnePatternForBothSinks", "none", "probe:in_.*", {}, {}, {"probe:in_1"}, {"probe:in_2"}, ""},
        // One sink: it gets the left, the right goes nowhere.
        WiringCase{"OneSinkTakesTheLeft", "none", "probe:in_2", {}, {}, {"probe:in_2"}, {}, ""},
        WiringCase{"APatternMatchingNothingIsSaidOnce",
                   "nothing-like-it",
                   "physical",
                   {},
                   {},
                   {"system:playback_1"},
                   {"system:playback_2"},
                   "ECHOTAPS_LINE_IN: no JACK output port matches the ECHOTAPS_JACK_IN patterns: the input is "
                   "silent\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A card with outputs only: the line in is JACK's, silent, with one line that says so,
// and the run stays on that server (no other device, no other sound server).
TEST(LiveJackNoCapture, AServerWithoutCapturePortsGivesOneLineAndASilentLineIn) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
  JackServer server(44100, 256, 0);
  JackProbe probe("probe", 8.0);
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", "3.0 q\n");
  BackgroundRun run(dir.path(), {"-c", "taps.cfg"},
                    {{"ULTRASND", kUltrasnd},
                     {"ECHOTAPS_LINE_IN", "device"},
                     {"ECHOTAPS_LINE_OUT", "device"},
                     {"ECHOTAPS_KEYS", dir.file("keys")},
                     // Were the run to look for another server, there would be none to find.
                     {"PULSE_SERVER", "unix:/nonexistent/echotaps-no-pulse"}});
  const bool up = probe.waitConnected("echotaps:out_0", std::chrono::seconds(10));
  if (up) {
    probe.disconnectAll("echotaps:out_0");
    probe.connect("echotaps:out_0", probe.port("in_1"));
    probe.start({});
  }
  const Ports in0 = probe.connections("echotaps:in_0");
  const RunResult r = run.finish(20.0);
  ASSERT_TRUE(up) << "the line out never came up on JACK\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Thanks for using EchoTaps!"), std::string::npos) << r.out;
  EXPECT_EQ(WithoutServerXruns(r.err),
            "ECHOTAPS_LINE_IN: the JACK server has no capture ports: the input is silent (connect echotaps:in_0 "
            "and in_1)\n");
  EXPECT_EQ(Joined(in0), Joined({}));
  EXPECT_EQ(probe.clientsSeen(), Ports{"echotaps"}) << "no other client on the server";
  const std::vector<float> out = probe.recorded(0);
  EXPECT_GT(out.size(), 44100u) << "the line out ran on JACK";
  float loudest = 0;
  for (float x : out) loudest = std::max(loudest, std::fabs(x));
  EXPECT_LT(loudest, 1e-3f) << "a silent line in, and its echoes silent too";
}

}  // namespace
