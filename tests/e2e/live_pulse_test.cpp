// The live path on a PulseAudio server the test starts (null sinks, no sound card),
// reached the way a desktop reaches it: `device` is ALSA's default device, which
// the ALSA plug-ins send to PulseAudio. pacat plays clicks into the sink whose
// monitor is the line in; parec records the sink the line out plays into.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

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

std::size_t Lines(const std::string& text, const std::string& containing) {
  std::size_t n = 0, at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.substr(at, end - at).find(containing) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

class LivePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::Installed()) GTEST_SKIP() << "PulseAudio is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<PulseServer>(kRate);
  }
  // No JACK server, whatever runs on the machine: the choice falls to ALSA.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more) const {
    more["JACK_DEFAULT_SERVER"] = "echotaps-no-such-server-" + std::to_string(getpid());
    return more;
  }
  std::unique_ptr<PulseServer> server_;
};

TEST_F(LivePulseTest, ClicksThroughTheDefaultDeviceComeBackWithTheirEchoOnTimeWithoutUnderrun) {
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

// PortAudio's ALSA layer prints its failed calls ("Expression '...' failed in
// 'src/hostapi/alsa/pa_linux_alsa.c'") when the server goes under a running stream.
TEST_F(LivePulseTest, TheServerGoingAwayGivesLinesOfOursAndNoneOfTheLibraries) {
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

TEST_F(LivePulseTest, ListMarksAlsasDefaultDeviceAsTheOneDeviceTakes) {
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, Env({{"ECHOTAPS_LINE_OUT", "list"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out, "<- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "default "), 1u) << r.out;
  const std::string marked = r.out.substr(r.out.find("default "));
  EXPECT_LT(marked.find("<- device"), marked.find('\n')) << "ALSA's default is the one taken:\n" << r.out;
  EXPECT_EQ(r.out.find("JACK"), std::string::npos) << r.out;
}

TEST_F(LivePulseTest, WithAJackServerRunningTooDeviceMeansJack) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed";
  JackServer jack(kRate, 256);
  ScratchDir dir;
  const auto r = RunEchoTaps(dir.path(), {}, {{"ECHOTAPS_LINE_OUT", "list"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out, "<- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "JACK Audio Connection Kit   in  2  out  2   44100 Hz  <- device"), 1u) << r.out;
  EXPECT_EQ(Lines(r.out, "default "), 1u) << "ALSA's default is there, and not taken:\n" << r.out;
}

}  // namespace
