// Hostile input, end to end: samples no converter can take, rates and channel
// counts past what the jacks are made for, settings files that are no files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"
#include "support/stream_match.h"

namespace {

using namespace testsupport;

// Writes interleaved float samples as a float WAV.
void WriteFloatWav(const std::string& path, int rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

// One bad sample in a float WAV line in: clicks before and after it are heard
// dry and as their echo, and the data file holds the silence between them.
TEST(HostileSamplesHeard, DryEchoAndDataFileSurviveASampleNoConverterTakes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    float value;
  } cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN()},
      {"Inf", kInf},
      {"MinusInf", -kInf},
      {"Huge", 1e30f},
      {"MinusMillion", -1e6f},
  };
  constexpr int kRate = 44100;
  const double clicks[] = {0.5, 2.0};
  const double badAt = 1.0, echo = 0.25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<float> in(3 * kRate);
    for (double t : clicks) in[static_cast<std::size_t>(t * kRate)] = 0.9f;
    for (int k : {0, 1, 100}) in[static_cast<std::size_t>(badAt * kRate) + k] = c.value;
    WriteFloatWav(dir.file("in.wav"), kRate, 1, in);
    dir.write("tap.cfg", "V 0 m 0 N +4095 d " + std::to_string(static_cast<int>(echo * 11025)) + " b 7\n");
    dir.write("keys", "0.1 d\n3.0 q\n");
    const auto r = RunEchoTaps(dir.path(), {"-c", "tap.cfg", "-o", "rec.snd"},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                                {"ECHOTAPS_KEYS", dir.file("keys")}},
                               {}, 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Audio out = ReadAudio(dir.file("out.wav"));
    for (double t : clicks) {
      EXPECT_GT(FindPeak(out, 0, t - 0.01, t + 0.01).value, 0.5f) << "dry at " << t;
      EXPECT_GT(FindPeak(out, 0, t + echo - 0.01, t + echo + 0.01).value, 0.05f) << "echo of " << t;
    }
    EXPECT_LT(std::fabs(FindPeak(out, 0, badAt + echo + 0.1, clicks[1] - 0.01).value), 0.05f)
        << "quiet after the bad sample's own click";
    const Bytes data = ReadBytes(dir.file("rec.snd"));
    ASSERT_GT(data.size(), 16384u);
    std::size_t loud = 0;
    for (auto b : data) loud += (b < 0x60 || b > 0xA0);
    EXPECT_LT(loud, 40u) << "of " << data.size() << " bytes";
  }
}

}  // namespace
