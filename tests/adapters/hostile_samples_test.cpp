// Samples no converter or filter can take, in a file on a jack: whatever the
// rate path, the stream gives what it gives for the sample clamped (NaN as
// silence, infinities and huge values at full scale, denormals as 0).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/files/sample_range.h"
#include "support/program_run.h"

namespace adapters {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min() * 1000;

struct Hostile {
  const char* name;
  float value;
  float tamed;  // what the card should hear instead
};

const Hostile kHostile[] = {
    {"NaN", kNaN, 0.0f},
    {"MinusNaN", -kNaN, 0.0f},
    {"Inf", kInf, 1.0f},
    {"MinusInf", -kInf, -1.0f},
    {"Huge", 1e30f, 1.0f},
    {"MinusHuge", -1e30f, -1.0f},
    {"MinusMillion", -1e6f, -1.0f},
    {"Denormal", kDenormal, 0.0f},
    {"MinusDenormal", -kDenormal, 0.0f},
};

TEST(TameSample, ClampsWhatTheConvertersCannotTakeAndKeepsTheRest) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(TameSample(h.value), h.tamed);
  }
  for (float kept : {0.0f, 1.0f, -1.0f, 0.5f, -0.25f, 1e-30f, std::numeric_limits<float>::min()})
    EXPECT_EQ(TameSample(kept), kept);
  EXPECT_EQ(TameSample(1.0000001f), 1.0f);
}

struct RatePath {
  const char* name;
  int fileRate;
  double hz;
};

const RatePath kPaths[] = {
    {"PassThrough", 44100, 44100},  // the samples as they are
    {"Decimator", 44100, 11025},    // a whole factor down
    {"Speexdsp", 44100, 617400.0 / (27 + 2)},
};

// A file of `channels` channels: a tone on every one, `bad` at a few samples of
// the first; the rest of the file is the same whatever `bad` is.
std::string WriteTone(const std::string& path, int rate, int channels, float bad) {
  const int frames = rate / 2;
  std::vector<float> s(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      s[i * channels + c] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * (300.0 + 50 * c) * i / rate));
  for (int at : {frames / 8, frames / 8 + 1, frames / 4}) s[at * channels] = bad;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (f) {
    sf_writef_float(f, s.data(), frames);
    sf_close(f);
  }
  return path;
}

std::vector<float> Drain(machine::SignalStream& s) {
  std::vector<float> out;
  while (!s.ended() && out.size() < 4'000'000) {
    out.resize(out.size() + 2 * 37);
    s.pull(out.data() + out.size() - 2 * 37, 37);
  }
  return out;
}

TEST(HostileSamples, EveryRatePathHearsTheSampleClamped) {
  testsupport::ScratchDir dir;
  for (const RatePath& path : kPaths) {
    for (int channels : {1, 2, 3}) {
      for (const Hostile& h : kHostile) {
        SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(channels) + " channels, " + h.name);
        const std::string tamedFile = WriteTone(dir.file("tamed.wav"), path.fileRate, channels, h.tamed);
        const std::string badFile = WriteTone(dir.file("bad.wav"), path.fileRate, channels, h.value);
        const std::vector<float> want = Drain(*MakeFileInput(tamedFile)->openStream(path.hz));
        const std::vector<float> got = Drain(*MakeFileInput(badFile)->openStream(path.hz));
        ASSERT_EQ(got.size(), want.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
          if (!(got[i] == want[i])) ++differ;
        EXPECT_EQ(differ, 0u) << "of " << got.size() << " samples";
        // And the signal lives on: the tone's level over the file's last quarter.
        double sum = 0;
        const std::size_t from = got.size() / 2 * 3 / 4;
        for (std::size_t i = from; i < got.size() / 2; ++i) sum += got[2 * i] * got[2 * i];
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(got.size() / 2 - from)), 0.5 / std::sqrt(2.0), 0.02);
      }
    }
  }
}

}  // namespace
}  // namespace adapters
