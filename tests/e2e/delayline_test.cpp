// The delay line, filled: after a few seconds of noise each track's ring in
// card memory holds the converter's stream through its look-up table, in order,
// with the mirror byte in front; and a long run keeps running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/keys/key_script.h"
#include "engine/engine.h"
#include "machine/gf1/gf1.h"
#include "machine/machine.h"
#include "support/audio_files.h"
#include "support/program_harness.h"
#include "support/program_run.h"
#include "support/stream_match.h"

namespace {

using namespace testsupport;

// Deterministic noise around a per-channel offset, so that the channels can be told apart.
Audio MakeNoise(int rate, int channels, double seconds, std::uint32_t seed, const std::vector<float>& amplitudes) {
  Audio a;
  a.rate = rate;
  a.channels = channels;
  a.samples.resize(static_cast<std::size_t>(seconds * rate) * channels);
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float u = static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    a.samples[i] = amplitudes[i % channels] * u;
  }
  return a;
}

// The LUT file: pair 0 as by default, pair 1 two bijections that differ from pair 0 at every entry.
std::uint8_t Table(int table, int j) {
  switch (table) {
    case 0: return static_cast<std::uint8_t>(j);
    case 1: return static_cast<std::uint8_t>(255 - j);
    case 2: return static_cast<std::uint8_t>(3 * j + 7);
    default: return static_cast<std::uint8_t>(j ^ 0x55);
  }
}

std::string LutFileText() {
  std::string text = "; two pairs\n4 256 1\n2 Triple plus seven\n3 Xor 55\n";
  for (int t = 2; t < 4; ++t)
    for (int j = 0; j < 256; ++j) text += std::to_string(t) + " " + std::to_string(j) + " " + std::to_string(Table(t, j)) + "\n";
  return text;
}

// A track's stream as card memory holds it: through the table, top bit inverted by the download.
Bytes Through(int table, const Bytes& raw) {
  Bytes out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::uint8_t>(Table(table, raw[i]) ^ 0x80);
  return out;
}

Bytes EveryOther(const Bytes& in, std::size_t phase) {
  Bytes out;
  for (std::size_t i = phase; i < in.size(); i += 2) out.push_back(in[i]);
  return out;
}

// How far the bytes lie from the middle, on average.
double Spread(const Bytes& b) {
  double s = 0;
  for (auto v : b) s += std::abs(static_cast<int>(v) - 128);
  return b.empty() ? 0 : s / static_cast<double>(b.size());
}

struct RingCase {
  const char* name;
  bool stereo;
  const char* ultrasnd;  // selects 8- or 16-bit playback and record channels
};

class DelayLineTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(DelayLineTest, EveryRingHoldsTheConvertedStreamInOrderWithItsMirrorByte) {
  const RingCase& c = GetParam();
  ScratchDir dir;
  const int channels = c.stereo ? 2 : 1;
  // Rings of 256 KB / tracks at 44100 Hz: about 3 s mono, 1.5 s stereo; the run wraps each one.
  const double quit = c.stereo ? 3.0 : 4.6;
  const double lutSwitch = quit - (c.stereo ? 0.7 : 1.4);
  // The channels differ in loudness, which tells them apart (no steady level crosses the input).
  const std::vector<float> amplitudes = c.stereo ? std::vector<float>{0.4f, 0.1f} : std::vector<float>{0.3f};
  WriteAudio(dir.file("in.wav"), MakeNoise(44100, channels, quit + 1.0, 77, amplitudes));
  dir.write("pairs.lut", LutFileText());

  machine::Settings settings = QuietMachine();
  settings.card.dramKb = 256;
  machine::Wiring wiring;
  wiring.lineIn = adapters::MakeFileInput(dir.file("in.wav"));
  char script[128];
  std::snprintf(script, sizeof script, "0.05 d\n%.2f l\n%.2f q\n", lutSwitch, quit);
  wiring.keys = adapters::MakeScriptKeys(adapters::ParseKeyScript(script));
  std::vector<std::string> args = {"-r", "44100", "-t", dir.file("pairs.lut"), "-o", dir.file("rec.snd")};
  if (c.stereo) args.push_back("-s");
  const InProcessRun run = RunInProcess(args, settings, std::move(wiring), c.ultrasnd);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(etError, 0);
  ASSERT_NE(run.out.find("Now using LUT pair 1.\n"), std::string::npos) << run.out;

  // What the converter sampled, from the data file of the same run.
  const Bytes recorded = ReadBytes(dir.file("rec.snd"));
  ASSERT_GT(recorded.size(), 44100u * channels * (quit - 0.5)) << run.out;
  std::vector<Bytes> channelStream;
  if (c.stereo) {
    Bytes a = EveryOther(recorded, 0), b = EveryOther(recorded, 1);
    // The first channel is the left one, the louder.
    if (Spread(a) < Spread(b)) std::swap(a, b);
    ASSERT_GT(Spread(a), 20.0);
    ASSERT_LT(Spread(b), 10.0);
    channelStream = {a, b};
  } else {
    channelStream = {recorded};
  }

  const std::uint8_t* dram = run.machine->card()->dram();
  const std::uint32_t tolerance = 8192 + 512;  // the newest bytes, still in the disk ring at quit
  std::size_t startOffset[2] = {kNowhere, kNowhere};
  for (int t = 0; t < MaxTracks; ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const TrackRecord& tr = Track[t];
    const int channel = c.stereo ? (t & 1) : 0;
    const int polarity = c.stereo ? (t >> 1) : t;  // 0 positive table, 1 negative
    ASSERT_GT(tr.RingSize, 60000u);
    ASSERT_LE(tr.RingStart + tr.RingSize, run.machine->card()->dramSize());

    // Oldest byte first: the ring has wrapped, so RingWrite is where the oldest byte lies.
    const std::uint32_t w = tr.RingWrite - tr.RingStart;
    Bytes ring(tr.RingSize);
    for (std::uint32_t j = 0; j < tr.RingSize; ++j) ring[j] = dram[tr.RingStart + (w + j) % tr.RingSize];

    EXPECT_EQ(dram[tr.RingStart - 1], dram[tr.RingStart + tr.RingSize - 1]) << "mirror byte";

    const Bytes before = Through(polarity, channelStream[channel]);
    const Bytes after = Through(2 + polarity, channelStream[channel]);
    const auto old = FindStretches(ring, before);
    ASSERT_FALSE(old.empty());
    ASSERT_NE(old[0].from, kNowhere) << "the ring's oldest bytes are not the old pair's stream: " << Describe(old);
    const std::size_t k = old[0].length;  // where the new pair takes over
    EXPECT_GT(k, tr.RingSize / 4) << Describe(old);
    ASSERT_LT(k, tr.RingSize) << "the new pair never reached the ring";
    const Bytes rest(ring.begin() + static_cast<std::ptrdiff_t>(k), ring.end());
    const auto fresh = FindStretches(rest, after);
    ASSERT_NE(fresh[0].from, kNowhere) << Describe(fresh);
    EXPECT_EQ(fresh[0].from, old[0].from + k) << "the new pair's bytes do not follow on";
    const std::size_t matched = k + fresh[0].length;
    const bool ranOutOfRecording = fresh[0].from + fresh[0].length == after.size();
    EXPECT_TRUE(matched == ring.size() || ranOutOfRecording) << Describe(fresh);
    EXPECT_LE(ring.size() - matched, tolerance) << "newest bytes not matched: " << Describe(fresh);

    // A channel's sample i lies at ring offset i mod RingSize in every track of that channel,
    // so where the recording begins is the same ring offset in all of them.
    const std::size_t recordingStart = (w + tr.RingSize - old[0].from % tr.RingSize) % tr.RingSize;
    if (startOffset[channel] == kNowhere) {
      startOffset[channel] = recordingStart;
    } else {
      EXPECT_EQ(recordingStart, startOffset[channel]) << "tracks of one channel disagree on the ring position";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, DelayLineTest,
                         ::testing::Values(RingCase{"MonoRec8Play8", false, "220,1,3,11,7"},
                                           RingCase{"MonoRec16Play8", false, "220,1,5,11,7"},
                                           RingCase{"MonoRec8Play16", false, "220,5,1,11,7"},
                                           RingCase{"MonoRec16Play16", false, "220,5,7,11,7"},
                                           RingCase{"StereoRec8Play8", true, "220,1,3,11,7"},
                                           RingCase{"StereoRec16Play8", true, "220,1,5,11,7"},
                                           RingCase{"StereoRec8Play16", true, "220,5,1,11,7"},
                                           RingCase{"StereoRec16Play16", true, "220,5,7,11,7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A key source that notes the engine's counters every few seconds of card time.
class CounterWatch final : public machine::KeySource {
 public:
  struct Note {
    double seconds;
    std::uint32_t dram, timer;
    std::int16_t flag, error;
  };
  CounterWatch(std::unique_ptr<machine::KeySource> inner, double every, std::vector<Note>* notes)
      : inner_(std::move(inner)), every_(every), notes_(notes) {}
  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    while (machine::ToSeconds(now) >= next_) {
      notes_->push_back({next_, DramCount, TimerCount, RecordFlag, etError});
      next_ += every_;
    }
    inner_->collect(now, out);
  }
  bool exhausted(machine::CardTime now) const override { return inner_->exhausted(now); }

 private:
  std::unique_ptr<machine::KeySource> inner_;
  double every_;
  double next_ = 5.0;
  std::vector<Note>* notes_;
};

TEST(DelayLineLongRun, SixtySecondsOfStereoAt44100KeepRunning) {
  ScratchDir dir;
  // The input ends after 2 s; the card goes on sampling silence.
  WriteAudio(dir.file("in.wav"), MakeNoise(44100, 2, 2.0, 5, {0.3f, 0.3f}));
  std::vector<CounterWatch::Note> notes;
  machine::Wiring wiring;
  wiring.lineIn = adapters::MakeFileInput(dir.file("in.wav"));
  wiring.keys = std::make_unique<CounterWatch>(adapters::MakeScriptKeys(adapters::ParseKeyScript("60 q\n")), 5.0, &notes);
  const InProcessRun run =
      RunInProcess({"-s", "-r", "44100", "-o", dir.file("rec.snd")}, QuietMachine(), std::move(wiring));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Quit.\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Thanks for using EchoTaps!\n"), std::string::npos);
  EXPECT_EQ(etError, 0);
  EXPECT_FALSE(dir.exists("rec.snd"));
  ASSERT_GE(notes.size(), 11u);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE("at " + std::to_string(notes[i].seconds) + " s");
    if (notes[i].seconds >= 60.0) break;  // the quit key
    EXPECT_EQ(notes[i].flag, 2);
    EXPECT_EQ(notes[i].error, 0);
    if (i > 0) {
      // 5 s of 88200 bytes/s: the pump runs hundreds of passes a second.
      EXPECT_GT(notes[i].dram - notes[i - 1].dram, 1000u);
      EXPECT_GT(notes[i].timer, notes[i - 1].timer);
    }
  }
}

}  // namespace
