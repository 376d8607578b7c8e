// The program in lock-step with a host's cycles gives the virtual clock's
// output, frame for frame, however the host cuts its cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/files/decimator.h"
#include "adapters/files/low_delay_converter.h"
#include "adapters/files/rate_kernel.h"
#include "adapters/keys/key_script.h"
#include "lv2/cycle_program.h"
#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;

struct Render {
  std::vector<std::int16_t> frames;  // interleaved stereo
  std::uint64_t underruns = 0, overruns = 0;
  bool ended = false;
};

std::int16_t Sample16(float s) { return static_cast<std::int16_t>(std::lround(s * 32768.0f)); }

// The input through the program in cycles whose lengths come from `next`, on
// past the input with silence until the program has quit.
template <class NextLength>
Render RunInCycles(const Audio& in, const std::vector<std::string>& args, const std::string& keys, NextLength next,
                   machine::Converters converters = machine::Converters::Exact, std::size_t* latency = nullptr,
                   int rate = kRate) {
  machine::Settings settings;
  settings.environment.emplace_back("ULTRASND", kUltrasnd);
  settings.pc.converters = converters;
  lv2host::CycleProgram program(rate, args, settings, adapters::MakeScriptKeys(adapters::ParseKeyScript(keys)));
  if (latency) *latency = program.lockStep().latency();
  Render r;
  const std::size_t inFrames = in.samples.size() / 2;
  std::vector<float> inL, inR, outL, outR;
  std::size_t at = 0;
  const std::size_t limit = inFrames + 10 * static_cast<std::size_t>(rate);
  while ((!program.ended() || program.lockStep().pending() > 0) && at < limit) {
    const std::size_t n = next();
    inL.assign(n, 0.0f), inR.assign(n, 0.0f), outL.assign(n, 0.0f), outR.assign(n, 0.0f);
    for (std::size_t i = 0; i < n && at + i < inFrames; ++i) {
      inL[i] = in.samples[2 * (at + i)];
      inR[i] = in.samples[2 * (at + i) + 1];
    }
    program.cycle(inL.data(), inR.data(), outL.data(), outR.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      r.frames.push_back(Sample16(outL[i]));
      r.frames.push_back(Sample16(outR[i]));
    }
    at += n;
  }
  r.underruns = program.lockStep().underruns();
  r.overruns = program.lockStep().overruns();
  r.ended = program.ended();
  return r;
}

// The card's 44100 Hz frames at a host's rate, through the line out converter
// the lock-step uses for these converters.
std::vector<float> AtHostRate(const std::vector<float>& card, int rate, machine::Converters converters) {
  if (rate == kRate) return card;
  const double ratio = static_cast<double>(rate) / kRate;
  std::unique_ptr<adapters::LowDelayConverter> low;
  std::unique_ptr<adapters::RateKernel> exact;
  if (converters == machine::Converters::LowDelay)
    low = std::make_unique<adapters::LowDelayConverter>(ratio, 1e9);
  else if (const int factor = adapters::Decimator::FactorFor(ratio); factor >= 2)
    exact = std::make_unique<adapters::DecimatorKernel>(factor, 2, machine::Kernels::Best);
  else
    exact = std::make_unique<adapters::SpeexKernel>(kRate, 2, ratio);
  std::vector<float> out(2 * (card.size() / 2 * static_cast<std::size_t>(rate) / kRate + 64));
  std::size_t in = card.size() / 2, made = out.size() / 2;
  if (low)
    low->process(card.data(), in, out.data(), made);
  else
    exact->process(card.data(), in, out.data(), made);
  out.resize(2 * made);
  return out;
}

// The offline render through the same converters is the reference: the exact
// ones' (the file jacks' default) and the low-delay ones' (the plug-in's), at
// the card's rate and, a converter on the line out, at others.
struct Kind {
  const char* name;
  machine::Converters converters;
  int rate;
};
class LockStep : public ::testing::TestWithParam<Kind> {};

TEST_P(LockStep, CyclesOfAnyLengthGiveTheVirtualClocksBytes) {
  const bool lowDelay = GetParam().converters == machine::Converters::LowDelay;
  const int rate = GetParam().rate;
  ScratchDir dir;
  Audio in = MakeClicks(rate, 2, 2.0, {0.3, 0.8, 1.2}, 0.7f, 3);
  // Noise, so that any rounding would show; the last 0.3 s silent, where the
  // file's end and the host's silence after it meet.
  unsigned seed = 777;
  const std::size_t quietFrom = 2 * static_cast<std::size_t>(1.7 * rate);
  for (std::size_t i = 0; i < quietFrom; ++i) {
    seed = seed * 1103515245u + 12345u;
    in.samples[i] += static_cast<float>((seed >> 16) & 0x7FFF) / 32768.0f * 0.1f - 0.05f;
  }
  for (std::size_t i = quietFrom; i < in.samples.size(); ++i) in.samples[i] = 0.0f;
  WriteAudio(dir.file("in.wav"), in);
  const Audio heard = ReadAudio(dir.file("in.wav"));  // as the file jack reads it: 16-bit steps
  dir.write("taps.cfg", "V 0 N +4000 d 2000 b 2\nV 1 N -3500 d 3100 b 13\nV 2 N 3000 d 777 b 8\n");
  const std::string keys = "0.3 Up\n0.5 PgUp\n0.6 Right\n0.8 p\n1.0 m\n1.1 Ins\n1.2 m\n2.5 q\n";
  dir.write("keys", keys);
  const std::vector<std::string> args = {"-s", "-c", dir.file("taps.cfg")};
  std::map<std::string, std::string> env = {{"ULTRASND", kUltrasnd},
                                            {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                            {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                                            {"ECHOTAPS_KEYS", dir.file("keys")}};
  if (lowDelay) env["ECHOTAPS_PC"] = "converters=low-delay";
  const auto plain = RunEchoTaps(dir.path(), args, env);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const Audio expectedAudio = ReadAudio(dir.file("out.wav"));
  std::vector<std::int16_t> expected;
  for (float s : AtHostRate(expectedAudio.samples, rate, GetParam().converters)) expected.push_back(Sample16(s));
  ASSERT_GT(expected.size(), 2u * 2 * static_cast<std::size_t>(rate));

  unsigned lengths = 99;
  struct Case {
    const char* name;
    std::function<std::size_t()> next;
  } cases[] = {
      {"one frame a cycle", [] { return std::size_t{1}; }},
      {"4096 frames a cycle", [] { return std::size_t{4096}; }},
      {"random lengths",
       [&lengths] {
         lengths = lengths * 1103515245u + 12345u;
         const unsigned r = (lengths >> 16) % 100;
         return std::size_t{r < 10 ? 1u : r < 20 ? 4096u + r : 1u + (lengths >> 8) % 3000};
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t frames = 0;
    const Render got = RunInCycles(heard, args, keys, c.next, GetParam().converters, &frames, rate);
    EXPECT_TRUE(got.ended) << "the program did not quit";
    EXPECT_EQ(got.underruns, 0u);
    EXPECT_EQ(got.overruns, 0u);
    EXPECT_EQ(frames, adapters::LockStep::LatencyFrames(rate, GetParam().converters));
    if (rate == kRate) {
      EXPECT_EQ(frames, lowDelay ? 22u : adapters::LockStep::kLatencyFrames);
    }
    const std::size_t latency = 2 * frames;
    ASSERT_GE(got.frames.size(), latency + expected.size());
    // Silence first, then the virtual clock's frames, then silence once it has quit.
    EXPECT_TRUE(std::all_of(got.frames.begin(), got.frames.begin() + latency, [](std::int16_t s) { return s == 0; }));
    std::size_t firstDiff = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (got.frames[latency + i] != expected[i]) {
        firstDiff = i;
        break;
      }
    EXPECT_EQ(firstDiff, expected.size()) << "first differing frame " << firstDiff / 2 << " of " << expected.size() / 2;
    EXPECT_TRUE(std::all_of(got.frames.begin() + latency + expected.size(), got.frames.end(),
                            [](std::int16_t s) { return s == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockStep,
                         ::testing::Values(Kind{"Exact", machine::Converters::Exact, 44100},
                                           Kind{"LowDelay", machine::Converters::LowDelay, 44100},
                                           Kind{"ExactAt48000", machine::Converters::Exact, 48000},
                                           Kind{"LowDelayAt48000", machine::Converters::LowDelay, 48000},
                                           Kind{"LowDelayAt96000", machine::Converters::LowDelay, 96000},
                                           Kind{"LowDelayAt22050", machine::Converters::LowDelay, 22050}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
