// The plug-in in Debian's lv2apply: a file through it, at the file's rate, is
// the offline render of the same file and tap set through the same converters,
// as late as the latency it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters/cycle/lock_step.h"
#include "adapters/files/low_delay_converter.h"
#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

bool Installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The offline render's 44100 Hz frames at a host's rate, as the plug-in's line
// out converter makes them.
std::vector<float> AtHostRate(const Audio& card, int rate) {
  std::vector<float> frames(card.samples.begin(), card.samples.end());
  if (rate == adapters::LockStep::kCardOutputRate) return frames;
  adapters::LowDelayConverter c(static_cast<double>(rate) / adapters::LockStep::kCardOutputRate, 1e9);
  std::vector<float> out(2 * (frames.size() / 2 * rate / adapters::LockStep::kCardOutputRate + 16));
  std::size_t in = frames.size() / 2, made = out.size() / 2;
  c.process(frames.data(), in, out.data(), made);
  out.resize(2 * made);
  return out;
}

TEST(Lv2Apply, AFileThroughThePluginIsTheOfflineRender) {
  if (!Installed("lv2apply")) GTEST_SKIP() << "lv2apply is not installed (lilv-utils)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized plug-in loads only into a sanitized host (LilvHost runs it here)";
#endif
  ScratchDir dir;
  // The host's search path holds our bundle alone.
  ASSERT_EQ(std::system(("mkdir -p " + dir.file("lv2") + " && ln -s " ECHOTAPS_LV2_BUNDLE " " + dir.file("lv2") +
                         "/echotaps.lv2")
                            .c_str()),
            0);
  // The file's rate (the host's, in lv2apply), the preset control's value, and
  // the command line that gives the same taps.
  const struct {
    int rate;
    int preset;
    std::vector<std::string> args;
  } cases[] = {
      {44100, 0, {}},  // the defaults: the program run with no options
      {44100, 2, {"-c", std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/pingpong.cfg"}},
      {44100, 5, {"-c", std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/inverted-comb.cfg"}},
      {48000, 2, {"-c", std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/pingpong.cfg"}},
      {96000, 5, {"-c", std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/inverted-comb.cfg"}},
      {22050, 2, {"-c", std::string(ECHOTAPS_SOURCE_DIR) + "/data/presets/pingpong.cfg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, preset " + std::to_string(c.preset));
    const Audio in = MakeClicks(c.rate, 2, 3.0, {0.2, 0.9, 1.6}, 0.6f, 3);
    WriteAudio(dir.file("in.wav"), in);
    // The plug-in's converters by default: the low-delay ones.
    const auto plain = RunEchoTaps(dir.path(), c.args,
                                   {{"ULTRASND", kUltrasnd},
                                    {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                    {"ECHOTAPS_LINE_OUT", dir.file("plain.wav")},
                                    {"ECHOTAPS_PC", "converters=low-delay"},
                                    {"ECHOTAPS_KEYS", "/dev/null"}});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string command = "LV2_PATH=" + dir.file("lv2") + " lv2apply -i " + dir.file("in.wav") + " -o " +
                                dir.file("plugin.wav") + " -c preset " + std::to_string(c.preset) +
                                " urn:echotaps:lv2 >" + dir.file("log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("log");
    // The program's screen goes to the host's log (lv2apply has none: its standard error), each line named.
    EXPECT_NE(dir.read("log").find("echotaps: EchoTaps - Version 1.0\n"), std::string::npos) << dir.read("log");
    const std::vector<float> want = AtHostRate(ReadAudio(dir.file("plain.wav")), c.rate);
    const Audio got = ReadAudio(dir.file("plugin.wav"));
    ASSERT_EQ(got.channels, 2);
    ASSERT_EQ(got.frames(), in.frames());
    const std::size_t latency = adapters::LockStep::LatencyFrames(c.rate, machine::Converters::LowDelay);
    if (c.rate == 44100) {
      EXPECT_LE(latency, 44u) << "more than a millisecond";
    }
    ASSERT_GT(want.size() / 2, got.frames() - latency);
    double worst = 0, energy = 0;
    std::size_t worstAt = 0;
    for (std::size_t k = 0; k + latency < got.frames(); ++k)
      for (int ch = 0; ch < 2; ++ch) {
        const double w = want[2 * k + static_cast<std::size_t>(ch)];
        const double d = std::fabs(got.at(k + latency, ch) - w) * 32768.0;
        energy += w * w;
        if (d > worst) worst = d, worstAt = k;
      }
    EXPECT_GT(energy, 0.5) << "the render is silent";
    EXPECT_LE(worst, 1.0) << "frame " << worstAt << " is " << worst << " steps off";
    for (std::size_t k = 0; k < latency; ++k) ASSERT_EQ(got.at(k, 0), 0.0f) << "frame " << k << " before the latency";
  }
}

}  // namespace
