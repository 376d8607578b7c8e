// The analogue stage on live devices, against a JACK server of the test's own
// (dummy backend): the program's line out is AC-coupled there as in a file
// render, a run starts and ends without a step, and mute all wakes no voice
// that is not in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;
constexpr float kLsb = 1.0f / 32768.0f;

// The program's output, both channels, from the probe's first frame on.
struct Take {
  RunResult result;
  bool up = false;
  std::vector<float> ch[2];
};

// Runs the program on the JACK server with its input fed by `signal` and its
// outputs recorded until it quits.
Take RunLive(const std::string& cfg, const std::string& keys, bool stereo, std::vector<float> signal) {
  ScratchDir dir;
  dir.write("taps.cfg", cfg);
  dir.write("keys", keys);
  JackProbe probe("probe", static_cast<double>(signal.size()) / kRate + 5.0);
  Take t;
  std::vector<std::string> args = {"-c", "taps.cfg"};
  if (stereo) args.push_back("-s");
  std::thread program([&] {
    t.result = RunEchoTaps(dir.path(), args,
                           {{"ULTRASND", kUltrasnd},
                            {"ECHOTAPS_LINE_IN", "device"},
                            {"ECHOTAPS_LINE_OUT", "device"},
                            {"ECHOTAPS_KEYS", dir.file("keys")}});
  });
  t.up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10)) &&
         probe.waitConnected("echotaps:out_0", std::chrono::seconds(5));
  if (t.up) {
    const auto ins = probe.ports("echotaps:in_");
    const auto outs = probe.ports("echotaps:out_");
    for (const auto& p : ins) probe.disconnectAll(p);
    for (const auto& p : outs) probe.disconnectAll(p);
    for (const auto& p : ins) probe.connect(probe.port("out"), p);
    for (std::size_t i = 0; i < outs.size() && i < 2; ++i) probe.connect(outs[i], probe.port(i == 0 ? "in_1" : "in_2"));
    probe.start(std::move(signal));
  }
  program.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the silence after the program's ports went
  t.ch[0] = probe.recorded(0);
  t.ch[1] = probe.recorded(1);
  return t;
}

std::string FullTaps() {
  std::string cfg;
  for (int v = 0; v < 14; ++v) {
    char line[64];
    std::snprintf(line, sizeof line, "V %d N %+d d %d b %d\n", v, v % 2 ? -4095 : 4095, 300 + 350 * v, v % 2 ? 3 : 12);
    cfg += line;
  }
  return cfg;
}

float LargestStep(const std::vector<float>& s, std::size_t from, std::size_t to) {
  float most = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, s.size()); ++i)
    most = std::max(most, std::fabs(s[i] - s[i - 1]));
  return most;
}

class LiveJackAnalogue : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
    server_ = std::make_unique<JackServer>(kRate, 256);
  }
  std::unique_ptr<JackServer> server_;
};

// A voice's level changes at once, as the card's does: each inverted voice
// coming in steps the output by its one step below zero (then coupled away).
TEST_P(LiveJackAnalogue, NoSteadyOffsetAndTheCardsOwnStepsAtTheEndsOfARun) {
  const bool stereo = GetParam();
  std::vector<float> tone(static_cast<std::size_t>(6.0 * kRate));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.003f * static_cast<float>(std::sin(2 * kPi * 100 * static_cast<double>(i) / kRate));
  const Take t = RunLive(FullTaps(), "4.0 q\n", stereo, tone);
  ASSERT_TRUE(t.up) << t.result.out << t.result.err;
  ASSERT_EQ(t.result.status, 0) << t.result.out << t.result.err;
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const std::vector<float>& s = t.ch[c];
    ASSERT_GT(s.size(), static_cast<std::size_t>(3.5 * kRate));
    double mean = 0;
    const std::size_t from = 2 * kRate, to = 3 * kRate;  // a whole number of the tone's cycles
    for (std::size_t i = from; i < to; ++i) mean += s[i];
    mean /= static_cast<double>(to - from);
    EXPECT_LT(std::fabs(mean), std::pow(10.0, -80.0 / 20)) << "steady offset " << 20 * std::log10(std::fabs(mean));
    const float own = LargestStep(s, from, to);
    float peak = 0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(s[i]));
    // One inverted voice's step below zero: sample -1 at level 4095, pan 3 or 12 (the far side's share).
    const double oneVoice = 256.0 * (511.0 / 512.0) * std::sqrt(12.0 / 15.0) / 32768.0;
    EXPECT_LE(LargestStep(s, 0, from), oneVoice + own + 2 * kLsb) << "start; own " << own / kLsb << " LSB";
    EXPECT_LE(LargestStep(s, to, s.size()), peak + 7 * oneVoice + 2 * kLsb) << "end; peak " << peak / kLsb << " LSB";
    EXPECT_EQ(s.back(), 0.0f) << "the run ends at silence";
  }
}

TEST_P(LiveJackAnalogue, MuteAllLeavesAVoiceNotInUseSilent) {
  const bool stereo = GetParam();
  std::vector<float> clicks(static_cast<std::size_t>(4.0 * kRate), 0.0f);
  clicks[static_cast<std::size_t>(2.0 * kRate)] = 0.9f;
  const Take t = RunLive("V 0 m 0 N +4095 d 5512 b 0\nv 3 m -4095 N +4095 d 8000 b 15\n", "1.5 Alt-M\n3.6 q\n", stereo,
                         clicks);
  ASSERT_TRUE(t.up) << t.result.out << t.result.err;
  ASSERT_EQ(t.result.status, 0) << t.result.out << t.result.err;
  ASSERT_NE(t.result.out.find("Muted all voices.\n"), std::string::npos) << t.result.out;
  // Where the dry click came back, and after it nothing: voice 3 would play it 8000 samples later.
  const std::vector<float>& left = t.ch[0];
  std::size_t dry = 0;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (std::fabs(left[i]) > std::fabs(left[dry])) dry = i;
  ASSERT_GT(left[dry], 0.5f) << "the dry click";
  const std::size_t after = dry + kRate / 20, end = std::min(dry + kRate, t.ch[1].size());
  for (int c = 0; c < 2; ++c) {
    float most = 0;
    for (std::size_t i = after; i < end; ++i) most = std::max(most, std::fabs(t.ch[c][i]));
    EXPECT_LT(most, 0.002f) << "channel " << c << ": nothing after the click, voice 3 included";
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, LiveJackAnalogue, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Stereo" : "Mono"); });

}  // namespace
