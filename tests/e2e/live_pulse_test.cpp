// The live path on a sound server the test starts (null sinks, no sound card):
// PulseAudio, and PipeWire answering as PulseAudio. Reached the way a desktop
// reaches it: `device` is ALSA's default device, which the ALSA plug-ins send to
// the server. pacat plays clicks into the sink whose monitor is the line in; parec
// records the sink the line out plays into.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_probe.h"
#include "support/live_clicks.h"
#include "support/program_run.h"
#include "support/pulse_server.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr double kTapDelay = 2756.0 / 11025.0;  // "d 2756" at 11025 samples per second
// A click of 0.9 echoes at 0.12 at most through this tap, less as the live input's low-pass
// (minimum-phase) spreads it over its first samples; the quiet between clicks stays under 0.01.
constexpr float kEchoAtLeast = 0.05f;

using Kind = PulseServer::Kind;

class LivePulseTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (!PulseServer::Installed(GetParam()))
      GTEST_SKIP() << (GetParam() == Kind::PulseAudio ? "PulseAudio" : "PipeWire")
                   << " is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<PulseServer>(kRate, GetParam());
  }
  // No JACK server, whatever runs on the machine: the choice falls to ALSA.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more) const {
    more["JACK_DEFAULT_SERVER"] = "echotaps-no-such-server-" + std::to_string(getpid());
    return more;
  }
  std::unique_ptr<PulseServer> server_;
};

TEST_P(LivePulseTest, ClicksThroughTheDefaultDeviceComeBackWithTheirEchoOnTimeWithoutUnderrun) {
  constexpr int kClicks = 10;
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", "13.0 q\n");
  {
    const std::vector<float> clicks = ClickTrain(kRate, 0.5, 1.0, kClicks);
    std::ofstream raw(dir.file("clicks.raw"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(clicks.data()),
              static_cast<std::streamsize>(clicks.size() * sizeof(float)));
  }
  const std::string format = "--format=float32le", rate = "--rate=" + std::to_string(kRate);
  Child recorder({"parec", "-d", "line_out.monitor", "--raw", format, rate, "--channels=2"}, dir.file("out.raw"));
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                         Env({{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", "device"},
                              {"ECHOTAPS_LINE_OUT", "device"},
                              {"ECHOTAPS_KEYS", dir.file("keys")}}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the program's streams are up
  Child player({"pacat", "-d", "line_in_feed", "--raw", format, rate, "--channels=1", dir.file("clicks.raw")},
               "/dev/null");
  EXPECT_EQ(player.wait(), 0) << "pacat played the clicks";
  program.join();
  recorder.stop();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos);
  EXPECT_EQ(result.err.find("underrun"), std::string::npos) << result.err;
  EXPECT_EQ(result.err, "") << "nothing else on standard error either";

  const auto echoes = FindEchoes(ReadRawFloats(dir.file("out.raw"), 2, 0), kRate, kTapDelay * kRate);
  ASSERT_EQ(echoes.size(), static_cast<std::size_t>(kClicks)) << "every dry click came out";
  std::string offsets;
  for (const auto& e : echoes) offsets += " " + std::to_string(e.offset);
  for (const auto& e : echoes) {
    EXPECT_GT(e.echoLevel, kEchoAtLeast) << "echo missing after the click at frame " << e.dry;
    // 1.5 samples at the recording rate.
    EXPECT_LE(std::fabs(e.offset), 1.5 * kRate / 11025.0) << "offsets:" << offsets;
  }
}

// One null sink as both the line out and, through its monitor, the line in: a click
// played into it comes back once per round trip, dry, for as long as the run lasts.
// The device's low latency each way (8.7 ms) on top of the output's two periods and 5 ms
// of slack (the source and sink may be cards apart): 20.8 to 25.1 ms on PulseAudio, as the
// server's plug-in grants (75 ms at the high latency).
TEST_P(LivePulseTest, AClickRecirculatesThroughANullSinkOncePerRoundTrip) {
  // A PipeWire server started afresh runs its graph in longer cycles than the plug-in's
  // buffer at 8.7 or 10 ms, and the line out runs short every few cycles; one that has
  // run a while held 2 minutes at 8.7 ms, 35 to 41 ms round trip (bench/live_desktop_latency.sh).
  if (GetParam() == Kind::PipeWire) GTEST_SKIP() << "a fresh PipeWire runs the loop short at the plug-in's latency";
  constexpr double kAtMostMs = 30.0;
  ScratchDir dir;
  dir.write("none.cfg", "");
  dir.write("keys", "6.0 q\n");
  {
    std::vector<float> click(kRate, 0.0f);
    click[kRate / 2] = 0.9f;
    std::ofstream raw(dir.file("click.raw"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(click.data()), static_cast<std::streamsize>(click.size() * sizeof(float)));
  }
  const std::string format = "--format=float32le", rate = "--rate=" + std::to_string(kRate);
  Child recorder({"parec", "-d", "line_out.monitor", "--raw", format, rate, "--channels=1", "--latency-msec=5"},
                 dir.file("loop.raw"));
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "none.cfg"},
                         Env({{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", "device"},
                              {"ECHOTAPS_LINE_OUT", "device"},
                              {"ECHOTAPS_KEYS", dir.file("keys")},
                              {"PULSE_SOURCE", "line_out.monitor"}}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the program's streams are up
  Child player({"pacat", "-d", "line_out", "--raw", format, rate, "--channels=1", dir.file("click.raw")}, "/dev/null");
  EXPECT_EQ(player.wait(), 0) << "pacat played the click";
  program.join();
  recorder.stop();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "") << "no underrun, nothing else either";
  const std::vector<float> loop = ReadRawFloats(dir.file("loop.raw"), 1, 0);
  std::vector<std::size_t> at;
  for (std::size_t i = FindClick(loop, kRate, 0, loop.size()); i < loop.size();
       i = FindClick(loop, kRate, i + kRate / 500, loop.size()))
    at.push_back(i);
  ASSERT_GE(at.size(), 20u) << "the click went round the loop";
  std::string trips;
  for (std::size_t k = 1; k < at.size(); ++k) trips += " " + std::to_string(at[k] - at[k - 1]);
  const std::size_t first = at[1] - at[0];
  for (std::size_t k = 1; k < at.size(); ++k)
    EXPECT_NEAR(static_cast<double>(at[k] - at[k - 1]), static_cast<double>(first), 2.0) << "round trips:" << trips;
  EXPECT_LE(1000.0 * static_cast<double>(first) / kRate, kAtMostMs) << "round trips (frames):" << trips;
  RecordProperty("round_trip_frames", std::to_string(first));
}

// PortAudio's ALSA layer prints its failed calls ("Expression '...' failed in
// 'src/hostapi/alsa/pa_linux_alsa.c'") when the server goes under a running stream.
TEST_P(LivePulseTest, TheServerGoingAwayGivesLinesOfOursAndNoneOfTheLibraries) {
  ScratchDir dir;
  dir.write("taps.cfg", "V 0 N +4095 d 2756 b 7\n");
  dir.write("keys", "20.0 q\n");
  RunResult result;
  std::thread program([&] {
    result = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                         Env({{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", "device"},
                              {"ECHOTAPS_LINE_OUT", "device"},
                              {"ECHOTAPS_KEYS", dir.file("keys")}}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the streams run
  server_->stop();
  program.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Thanks for using EchoTaps!"), std::string::npos);
  EXPECT_EQ(Lines(result.err, "Expression '"), 0u) << result.err;
  EXPECT_EQ(Lines(result.err, "pa_linux_alsa.c"), 0u) << result.err;
  EXPECT_EQ(Lines(result.err, "ALSA lib "), 0u) << result.err;
  EXPECT_EQ(Lines(result.err, "the audio device 'default' stopped; quitting"), 1u) << result.err;
  EXPECT_EQ(Lines(result.err, "echotaps: the audio library reported a fault (PortAudio: "), 1u) << result.err;
  // Every line left is one of ours, whole.
  std::size_t at = 0;
  while (at < result.err.size()) {
    const std::size_t end = result.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short: " << result.err.substr(at);
    const std::string line = result.err.substr(at, end - at);
    EXPECT_TRUE(line.rfind("ECHOTAPS_LINE_", 0) == 0 || line.rfind("echotaps: ", 0) == 0) << line;
    at = end + 1;
  }
}

TEST_P(LivePulseTest, ListMarksAlsasDefaultDeviceAsTheOneDeviceTakes) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, Env({{"ECHOTAPS_LINE_OUT", "list"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out, "<- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "default "), 1u) << r.out;
  const std::string marked = r.out.substr(r.out.find("default "));
  EXPECT_LT(marked.find("<- device"), marked.find('\n')) << "ALSA's default is the one taken:\n" << r.out;
  EXPECT_EQ(r.out.find("JACK"), std::string::npos) << r.out;
}

TEST_P(LivePulseTest, WithAJackServerRunningTooDeviceMeansJack) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed";
  JackServer jack(kRate, 256);
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_LINE_OUT", "list"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out, "<- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "JACK Audio Connection Kit   in  2  out  2   44100 Hz  <- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "default "), 1u) << "ALSA's default is there, and not taken:\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, LivePulseTest, ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const auto& info) { return info.param == Kind::PulseAudio ? "PulseAudio" : "PipeWire"; });

}  // namespace
