// The live path against a real JACK server (dummy backend): our own client
// plays clicks into the program's input port and records its output ports.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr int kPeriod = 256;
constexpr double kTapDelay = 2756.0 / 11025.0;  // "d 2756" at 11025 samples per second
constexpr double kClickEvery = 1.0;
constexpr double kFirstClick = 0.5;
constexpr int kClicks = 25;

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

class LiveJackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(kRate, kPeriod);
  }
  std::unique_ptr<JackServer> server_;
};

TEST_F(LiveJackTest, DryClickAndEchoArriveOnTimeForThirtySecondsWithoutUnderrun) {
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", "33.0 q\n");
  JackProbe probe("probe", 45.0);

  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", "device"},
                          {"ECHOTAPS_LINE_OUT", "device"},
                          {"ECHOTAPS_KEYS", dir.file("keys")}});
  });
  // PortAudio connects the program to the server's own ports when its streams start: ours instead.
  const bool up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10)) &&
                  probe.waitConnected("echotaps:out_0", std::chrono::seconds(5));
  if (up) {
    const auto ins = probe.ports("echotaps:in_");
    const auto outs = probe.ports("echotaps:out_");
    for (const auto& p : ins) probe.disconnectAll(p);
    for (const auto& p : outs) probe.disconnectAll(p);
    for (const auto& p : ins) probe.connect(probe.port("out"), p);
    for (std::size_t i = 0; i < outs.size() && i < 2; ++i)
      probe.connect(outs[i], probe.port(i == 0 ? "in_1" : "in_2"));
    std::vector<float> clicks(static_cast<std::size_t>((kFirstClick + kClicks * kClickEvery) * kRate), 0.0f);
    for (int k = 0; k < kClicks; ++k) clicks[static_cast<std::size_t>((kFirstClick + k * kClickEvery) * kRate)] = 0.9f;
    probe.start(std::move(clicks));
  }
  program.join();
  ASSERT_TRUE(up) << "the program's ports never came up\n" << result.out << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("underrun"), std::string::npos) << result.err;
  EXPECT_EQ(result.err, "") << "nothing else on standard error either";

  const std::vector<float> left = probe.recorded(0);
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
    EXPECT_GT(echo.value, 0.1f) << "echo missing";
    offsets += " " + std::to_string(static_cast<long>(echo.at) - static_cast<long>(std::lround(expected)));
    // The click falls anywhere between two ADC samples, and the echo is made of those: within
    // one sample at the recording rate, and one output frame for where the grid lies.
    EXPECT_NEAR(static_cast<double>(echo.at), expected, static_cast<double>(kRate) / 11025.0 + 1)
        << "the echo is its delay after the dry click; offsets so far:" << offsets;
    echoOffsets.push_back(static_cast<long>(echo.at) - static_cast<long>(std::lround(expected)));
  }
  // The output stays a fixed latency behind: every click comes back equally late.
  for (long l : latencies) EXPECT_EQ(l, latencies.front());
  // Clicks a whole second apart sit at the same place on the ADC's grid: their echoes must too (no drift, no slip).
  for (long o : echoOffsets) EXPECT_EQ(o, echoOffsets.front()) << offsets;
  RecordProperty("round_trip_frames", std::to_string(latencies.front()));
}

TEST_F(LiveJackTest, ListShowsTheServersDeviceAndEndsTheRun) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_LINE_OUT", "list"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("JACK Audio Connection Kit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("44100 Hz"), std::string::npos) << r.out;
}

TEST_F(LiveJackTest, ADeviceNameMatchingNothingEndsTheRunWithStatus3) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_LINE_IN", "device:nothing-like-it"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "ECHOTAPS_LINE_IN: no audio input device matches 'nothing-like-it' "
                   "(ECHOTAPS_LINE_IN=list shows the audio devices)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(LiveJackTest, TheServerGoingAwayEndsTheRunCleanly) {
  ScratchDir dir;
  dir.write("keys", "0.2 d\n60.0 q\n");  // recording to disk when the device goes
  JackProbe probe("probe", 1.0);
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", "device"},
                          {"ECHOTAPS_LINE_OUT", "device"},
                          {"ECHOTAPS_KEYS", dir.file("keys")}});
  });
  const bool up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // long enough to fill a buffer of the data file
  server_.reset();  // the device disappears under the running program
  program.join();
  ASSERT_TRUE(up) << result.out << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos) << "the quit sequence ran\n" << result.out;
  EXPECT_NE(result.err.find("; quitting\n"), std::string::npos) << result.err;
  EXPECT_GT(dir.read("ECHOTAPS.SND").size(), 0u) << "the data file was written and closed";
}

}  // namespace
