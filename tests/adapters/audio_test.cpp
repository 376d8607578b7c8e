// The analogue jacks: audio files in (any rate, converted), WAV files out.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/files/file_reader.h"
#include "machine/jacks.h"
#include "support/program_run.h"

namespace adapters {
using namespace machine;
namespace {

namespace fs = std::filesystem;

class AudioJackTest : public ::testing::Test {
 protected:

  // Writes interleaved samples (channels per frame) as a file libsndfile can read back.
  std::string Write(const std::string& name, int rate, int channels, const std::vector<float>& samples,
                    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    EXPECT_EQ(sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
              static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
    return path;
  }

  // Pulls frame by frame until the stream says it has ended: exactly the real frames.
  static std::vector<float> Drain(SignalStream& s, std::size_t limit = 10'000'000) {
    std::vector<float> out;
    while (!s.ended() && out.size() / 2 < limit) {
      out.resize(out.size() + 2);
      s.pull(out.data() + out.size() - 2, 1);
    }
    return out;
  }

  // Pulls in uneven blocks, as many frames as asked.
  static std::vector<float> PullBlocks(SignalStream& s, std::size_t frames) {
    std::vector<float> out(frames * 2);
    const std::size_t blocks[] = {1, 7, 64, 300, 4096, 0};
    for (std::size_t at = 0, k = 0; at < frames; ++k) {
      const std::size_t n = std::min(blocks[k % 6], frames - at);
      s.pull(out.data() + at * 2, n);
      at += n;
    }
    return out;
  }

  static std::size_t PeakFrame(const std::vector<float>& stereo, int channel) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < stereo.size() / 2; ++i)
      if (std::fabs(stereo[i * 2 + channel]) > std::fabs(stereo[best * 2 + channel])) best = i;
    return best;
  }

  testsupport::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
};

struct RateCase {
  int fileRate;
  double hz;
  int format;
};

class FileRateTest : public AudioJackTest, public ::testing::WithParamInterface<RateCase> {};

// A click lands at the same time in seconds, the length scales with the rate,
// a steady tone keeps its level, and the stream ends once the file has played.
TEST_P(FileRateTest, KeepsTimingLengthAndLevel) {
  const RateCase c = GetParam();
  const int frames = c.fileRate;  // one second
  const int click = c.fileRate / 4 + 3;
  std::vector<float> samples(frames);
  // Left: a sustained sine well inside every band; then a click far from it.
  for (int i = 0; i < frames / 8; ++i)
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * i / c.fileRate));
  samples[click] = 0.9f;
  const std::string path = Write("in", c.fileRate, 1, samples, c.format);

  auto jack = MakeFileInput(path);
  EXPECT_TRUE(jack->isFile());
  auto stream = jack->openStream(c.hz);
  EXPECT_FALSE(stream->ended());
  const std::vector<float> out = Drain(*stream);
  ASSERT_TRUE(stream->ended());

  const double ratio = c.hz / c.fileRate;
  // Length: the whole second, nothing lost, no tail of more than a frame or two.
  EXPECT_NEAR(static_cast<double>(out.size() / 2), frames * ratio, 1.0);
  // Timing of the click (searched away from the tone).
  std::vector<float> tail(out.begin() + static_cast<std::ptrdiff_t>(2 * std::llround(frames / 8.0 * ratio + 64)),
                          out.end());
  const double peakAt = PeakFrame(tail, 0) + std::llround(frames / 8.0 * ratio + 64);
  EXPECT_NEAR(peakAt / c.hz, static_cast<double>(click) / c.fileRate, 1.0 / c.hz);
  // Mono plays on both sides alike.
  for (std::size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
  // Level of the tone, measured in its middle.
  double sum = 0;
  const auto from = static_cast<std::size_t>(frames / 32 * ratio), to = static_cast<std::size_t>(frames / 10 * ratio);
  for (std::size_t i = from; i < to; ++i) sum += out[i * 2] * out[i * 2];
  EXPECT_NEAR(std::sqrt(sum / (to - from)), 0.5 / std::sqrt(2.0), 0.01);
  // Pulled in blocks of any size, the signal is the same, padded with silence.
  auto again = jack->openStream(c.hz);
  const std::vector<float> blocks = PullBlocks(*again, out.size() / 2 + 500);
  EXPECT_TRUE(again->ended());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), blocks.begin()));
  EXPECT_TRUE(std::all_of(blocks.begin() + static_cast<std::ptrdiff_t>(out.size()), blocks.end(),
                          [](float v) { return v == 0.0f; }));
  // After the end: silence.
  float more[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  stream->pull(more, 4);
  for (float v : more) EXPECT_EQ(v, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FileRateTest,
    ::testing::Values(RateCase{44100, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                      RateCase{11025, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                      RateCase{48000, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                      RateCase{44100, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                      RateCase{44100, 617400.0 / (27 + 2), SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                      RateCase{48000, 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                      RateCase{11025, 617400.0 / (20 + 2), SF_FORMAT_WAV | SF_FORMAT_FLOAT}));

TEST_F(AudioJackTest, PassesEqualRatesThroughUntouched) {
  std::vector<float> samples;
  for (int i = 0; i < 1000; ++i) {
    samples.push_back(static_cast<float>(i) / 2000.0f);
    samples.push_back(-static_cast<float>(i) / 4000.0f);
  }
  auto stream = MakeFileInput(Write("st", 22050, 2, samples))->openStream(22050);
  const std::vector<float> out = Drain(*stream);
  ASSERT_EQ(out.size(), samples.size());
  EXPECT_EQ(out, samples);
}

// The promise a file stream makes about its end holds: pulled at the card's
// rates, with the rate changed on the way or not, it never ends before it,
// and the promise is close enough to spare a caller almost every early check.
TEST_F(AudioJackTest, AFileStreamNeverEndsBeforeItsPromise) {
  struct Case {
    const char* name;
    int fileRate;
    double hz, laterHz;  // laterHz: the rate from 0.3 s on (0: unchanged)
  };
  const Case cases[] = {
      {"equal rates", 44100, 44100, 0},
      {"down to 11025", 44100, 11025, 0},
      {"up to a card rate", 22050, 617400.0 / 29, 0},
      {"changed midway", 44100, 11025, 617400.0 / 16},
      {"changed from plain to converted", 44100, 44100, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(std::string("end-") + c.name, c.fileRate, 1,
                                   std::vector<float>(static_cast<std::size_t>(c.fileRate), 0.25f));
    auto stream = MakeFileInput(path)->openStream(c.hz);
    const double promise = stream->endsNoEarlierThan();
    EXPECT_NEAR(promise, 0.99, 1e-9);
    double t = 0, hz = c.hz;
    float frame[2];
    while (!stream->ended() && t < 2.0) {
      if (c.laterHz != 0 && hz == c.hz && t >= 0.3) stream->setRate(hz = c.laterHz);
      stream->pull(frame, 1);
      t += 1.0 / hz;
    }
    ASSERT_TRUE(stream->ended());
    EXPECT_GE(t, promise) << "ended at " << t << " s";
    EXPECT_LE(t, 1.0 + 2.0 / hz);
  }
}

// 16-bit files are read as integers and scaled by the jack: each sample must
// come out as exactly x / 32768, the extremes included, in every container.
TEST_F(AudioJackTest, SixteenBitFilesGiveExactlyTheirSamples) {
  struct Case {
    const char* name;
    int channels, format;
  };
  const Case cases[] = {
      {"wav mono", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"wav stereo", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"flac stereo", 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"aiff mono (big-endian)", 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
  };
  std::vector<short> values = {-32768, -32767, -1, 0, 1, 12345, 32767};
  for (int i = 0; i < 3000; ++i) values.push_back(static_cast<short>((i * 7919) % 65536 - 32768));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / (std::string("s16-") + std::to_string(c.format) + std::to_string(c.channels))).string();
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = c.channels;
    info.format = c.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(values.size() / static_cast<std::size_t>(c.channels));
    ASSERT_EQ(sf_writef_short(f, values.data(), frames), frames);
    sf_close(f);

    const std::vector<float> out = Drain(*MakeFileInput(path)->openStream(22050));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(frames) * 2);
    for (std::size_t k = 0; k < static_cast<std::size_t>(frames); ++k) {
      const std::size_t first = k * static_cast<std::size_t>(c.channels);
      const float left = static_cast<float>(values[first]) / 32768.0f;
      const float right = static_cast<float>(values[first + (c.channels - 1)]) / 32768.0f;
      ASSERT_EQ(out[2 * k], left) << "frame " << k;
      ASSERT_EQ(out[2 * k + 1], right) << "frame " << k;
    }
  }
}

TEST_F(AudioJackTest, EndsRightAfterTheLastFrame) {
  auto stream = MakeFileInput(Write("short", 44100, 1, std::vector<float>(10, 0.25f)))->openStream(44100);
  float buf[20];
  stream->pull(buf, 9);
  EXPECT_FALSE(stream->ended());
  stream->pull(buf, 1);
  EXPECT_EQ(buf[0], 0.25f);
  EXPECT_TRUE(stream->ended());
}

TEST_F(AudioJackTest, EmptyFileHasEndedAtOnce) {
  auto stream = MakeFileInput(Write("empty", 44100, 2, {}))->openStream(30000);
  EXPECT_TRUE(stream->ended());
  float buf[4] = {1, 1, 1, 1};
  stream->pull(buf, 2);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
}

TEST_F(AudioJackTest, StereoKeepsItsSidesAndMoreChannelsGiveTheFirstTwo) {
  std::vector<float> two, three;
  for (int i = 0; i < 4410; ++i) {
    two.insert(two.end(), {0.5f, -0.25f});
    three.insert(three.end(), {0.5f, -0.25f, 0.75f});
  }
  for (const std::string& path : {Write("two", 44100, 2, two), Write("three", 44100, 3, three)}) {
    for (double hz : {44100.0, 32000.0}) {
      const std::vector<float> out = Drain(*MakeFileInput(path)->openStream(hz));
      const std::size_t mid = out.size() / 2 / 2 * 2;  // the middle frame, clear of the converter's edges
      EXPECT_NEAR(out[mid], 0.5f, 1e-3) << path << " at " << hz;
      EXPECT_NEAR(out[mid + 1], -0.25f, 1e-3) << path << " at " << hz;
    }
  }
}

TEST_F(AudioJackTest, StreamsOfOneJackAreIndependent) {
  std::vector<float> ramp(5000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 10000.0f;
  auto jack = MakeFileInput(Write("ramp", 44100, 1, ramp));
  auto a = jack->openStream(44100);
  auto b = jack->openStream(44100);
  float fa[200], fb[200];
  a->pull(fa, 100);
  a->pull(fa, 100);
  b->pull(fb, 100);
  EXPECT_EQ(fa[0], ramp[100]);
  EXPECT_EQ(fb[0], ramp[0]);
}

// The sampling rate register is rewritten while the signal plays: frames after
// the change come at the new rate and the timeline is not shifted.
TEST_F(AudioJackTest, RateChangeKeepsTheTimeline) {
  const int rate = 44100;
  std::vector<float> samples(rate);
  const int click = rate * 3 / 4;
  samples[click] = 0.9f;
  for (bool startPassingThrough : {true, false}) {
    SCOPED_TRACE(startPassingThrough ? "from pass-through" : "from converting");
    auto stream = MakeFileInput(Write("c", rate, 1, samples))->openStream(startPassingThrough ? 44100 : 22050);
    const double firstHz = startPassingThrough ? 44100 : 22050;
    const std::size_t firstFrames = static_cast<std::size_t>(firstHz / 2);  // half a second
    std::vector<float> first(firstFrames * 2);
    stream->pull(first.data(), firstFrames);
    stream->setRate(32000);
    const std::vector<float> rest = Drain(*stream);
    const double peak = 0.5 + PeakFrame(rest, 0) / 32000.0;
    EXPECT_NEAR(peak, static_cast<double>(click) / rate, 2.0 / 32000);
    EXPECT_NEAR(static_cast<double>(rest.size() / 2), 0.5 * 32000, 3);
  }
}

// The low-delay converters on a file: the timeline, the end and the channels
// as the exact ones keep them, from the pass-through, a decimator or a resampler.
TEST_F(AudioJackTest, LowDelayStreamsKeepTheTimelineTheEndAndTheSides) {
  const int rate = 44100;
  std::vector<float> mono(rate), stereo(2 * rate);
  const int click = rate * 3 / 4;
  mono[click] = 0.9f;
  for (int i = 0; i < rate; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  const std::string monoPath = Write("m", rate, 1, mono), stereoPath = Write("s", rate, 2, stereo);
  const struct { double first, second; } cases[] = {{44100, 32000}, {11025, 22050}, {22050, 44100}, {9800, 11025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " Hz then " + std::to_string(c.second) + " Hz");
    std::vector<float> got[2];
    for (int k = 0; k < 2; ++k) {
      auto stream = MakeFileInput(k == 0 ? monoPath : stereoPath)->openConverted(c.first, Converters::LowDelay);
      const auto firstFrames = static_cast<std::size_t>(c.first / 2);  // half a second
      std::vector<float> first = PullBlocks(*stream, firstFrames);
      EXPECT_FALSE(stream->ended());
      stream->setRate(c.second);
      got[k] = Drain(*stream);
      EXPECT_TRUE(stream->ended());
      // The click after the change at its time, within a frame of the new rate.
      const double changed = static_cast<double>(firstFrames) / c.first;
      const double peak = changed + static_cast<double>(PeakFrame(got[k], 0)) / c.second;
      EXPECT_NEAR(peak, static_cast<double>(click) / rate, 1.0 / c.second);
      // Its energy spread over the frames a lower rate keeps of it.
      EXPECT_GT(std::fabs(got[k][2 * PeakFrame(got[k], 0)]), 0.5 * 0.9 * std::min(1.0, c.second / rate));
      // The frames go on to the file's end, and no further.
      EXPECT_NEAR(static_cast<double>(got[k].size() / 2), (1.0 - changed) * c.second, 1);
    }
    EXPECT_TRUE(got[0] == got[1]) << "a mono file is not both sides of the stereo one";
  }
}

// A host's frames handed over as they come (any lengths) give a file's stream
// through the low-delay converters frame for frame: the lock-step's output is
// the offline render's.
TEST_F(AudioJackTest, LowDelayStreamOfASourceIsTheFilesStream) {
  class Chunks final : public FrameSource {
   public:
    explicit Chunks(const std::vector<float>& frames) : frames_(frames) {}
    int rate() const override { return 48000; }
    std::size_t read(float* stereo, std::size_t maxFrames) override {
      seed_ = seed_ * 1103515245u + 12345u;
      if (pos_ == frames_.size() / 2) {  // past the end: silence (a source never ends)
        stereo[0] = stereo[1] = 0.0f;
        return 1;
      }
      const std::size_t n = std::min<std::size_t>({maxFrames, 1 + (seed_ >> 16) % 700, frames_.size() / 2 - pos_});
      std::copy_n(frames_.data() + 2 * pos_, 2 * n, stereo);
      pos_ += n;
      return n;
    }
    bool seek(std::uint64_t frame) override {
      if (frame > frames_.size() / 2) return false;
      pos_ = static_cast<std::size_t>(frame);
      return true;
    }

   private:
    const std::vector<float>& frames_;
    std::size_t pos_ = 0;
    unsigned seed_ = 9;
  };
  std::vector<float> noise(2 * 48000);
  unsigned seed = 3;
  for (float& x : noise) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<float>((seed >> 16) & 0x7FFF) / 32768.0f - 0.5f;
  }
  const std::string path = Write("noise", 48000, 2, noise);
  for (double hz : {44100.0, 11025.0}) {
    SCOPED_TRACE(hz);
    auto file = MakeFileInput(path)->openConverted(hz, Converters::LowDelay);
    auto source = MakeSourceStream(std::make_unique<Chunks>(noise), hz, Kernels::Best, Converters::LowDelay);
    const auto frames = static_cast<std::size_t>(0.6 * hz);
    std::vector<float> a = PullBlocks(*file, frames), b = PullBlocks(*source, frames);
    file->setRate(hz / 2);
    source->setRate(hz / 2);
    const std::vector<float> a2 = PullBlocks(*file, frames / 4), b2 = PullBlocks(*source, frames / 4);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a2 == b2);
  }
}

TEST_F(AudioJackTest, SetRateBeforeTheFirstPullChoosesFreshly) {
  std::vector<float> samples(100, 0.125f);
  auto stream = MakeFileInput(Write("s", 8000, 1, samples))->openStream(44100);
  stream->setRate(8000);
  const std::vector<float> out = Drain(*stream);
  ASSERT_EQ(out.size(), 200u);
  for (float v : out) EXPECT_EQ(v, 0.125f);
}

TEST_F(AudioJackTest, UnreadableFilesAreRefusedWithTheReason) {
  const std::string garbage = (dir_ / "garbage.wav").string();
  std::ofstream(garbage) << "this is not audio at all, just some words in a file";
  const std::string missing = (dir_ / "missing.wav").string();
  for (const std::string& path : {garbage, missing, dir_.string()}) {
    try {
      MakeFileInput(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("cannot read audio file " + path + ": ", 0), 0u) << what;
      EXPECT_GT(what.size(), ("cannot read audio file " + path + ": ").size()) << what;
    }
  }
}

TEST_F(AudioJackTest, SilentInputIsEndedSilence) {
  auto jack = MakeSilentInput();
  auto s = jack->openStream(44100);
  EXPECT_TRUE(s->ended());
  float buf[6] = {1, 1, 1, 1, 1, 1};
  s->pull(buf, 3);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  auto out = MakeNullOutput();
  const std::int16_t frame[2] = {1, 2};
  out->write(frame, 1);
  out->close();
}

TEST_F(AudioJackTest, WavOutputRoundTrip) {
  const std::string path = (dir_ / "out.wav").string();
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 3000; ++i) frames.insert(frames.end(), {static_cast<std::int16_t>(i * 10 - 15000),
                                                              static_cast<std::int16_t>(i % 2 ? 32767 : -32768)});
  auto out = MakeFileOutput(path, 44100);
  out->write(frames.data(), 1000);
  out->write(frames.data() + 2000, 2000);
  out->close();
  out->close();  // closing again is harmless
  EXPECT_THROW(out->write(frames.data(), 1), std::runtime_error);

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(info.frames, 3000);
  std::vector<std::int16_t> back(6000);
  EXPECT_EQ(sf_readf_short(f, back.data(), 3000), 3000);
  sf_close(f);
  EXPECT_EQ(back, frames);
}

// An earlier file of the name is written over: whatever it held, the result
// is byte for byte the file a fresh write gives, closed or only destroyed.
TEST_F(AudioJackTest, WavOutputOverAnEarlierFileEndsAsAFreshOne) {
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 40000; ++i) frames.insert(frames.end(), {static_cast<std::int16_t>(i * 7),
                                                               static_cast<std::int16_t>(-i * 3)});
  const auto render = [&](const std::string& path, std::size_t n, bool close) {
    auto out = MakeFileOutput(path, 44100);
    out->write(frames.data(), 1000);
    out->write(frames.data() + 2000, n - 1000);  // past the gathering: some frames written in between
    if (close) out->close();
  };
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  render((dir_ / "fresh.wav").string(), 40000, true);
  render((dir_ / "short.wav").string(), 1500, true);
  const std::string fresh = bytes((dir_ / "fresh.wav").string());
  const std::string shorter = bytes((dir_ / "short.wav").string());
  const struct {
    const char* name;
    std::string earlier;
    bool close;
  } cases[] = {
      {"empty", "", true},
      {"a few bytes", "0123456789", true},
      {"a shorter WAV", shorter, true},
      {"three times as long", std::string(3 * fresh.size(), 'U'), true},
      {"three times as long, destroyed unclosed", std::string(3 * fresh.size(), 'U'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "over.wav").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.earlier;
    render(path, 40000, c.close);
    EXPECT_TRUE(bytes(path) == fresh) << bytes(path).size() << " bytes, fresh " << fresh.size();
  }
}

// A forced exit cuts a file being written over to the frames written so far:
// none of the earlier file's bytes stay behind them.
TEST_F(AudioJackTest, AForcedExitCutsAFileWrittenOverToItsNewFrames) {
  const std::string path = (dir_ / "over.wav").string();
  std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'U');
  std::vector<std::int16_t> frames(2 * 40000, 1234);
  auto out = MakeFileOutput(path, 44100);
  for (int i = 0; i < 40; ++i) out->write(frames.data(), 1000);  // some still gathered
  FinishOutputHeadersNow();
  const auto cut = fs::file_size(path);
  EXPECT_GT(cut, 44u);
  EXPECT_LT(cut, 44u + 40000 * 4);
  EXPECT_EQ((cut - 44) % 4, 0u) << cut << ": whole frames";
  std::ifstream in(path, std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(all.find(std::string(8, 'U')), std::string::npos);
  out->close();
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.frames, 40000);
  sf_close(f);
}

TEST_F(AudioJackTest, WavOutputFailuresThrow) {
  const std::string nowhere = (dir_ / "no" / "such" / "dir.wav").string();
  try {
    MakeFileOutput(nowhere, 44100);
    ADD_FAILURE() << "created " << nowhere;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(nowhere), std::string::npos) << e.what();
  }
  // A full disk: the failure surfaces by the time the file is closed, never silently.
  std::vector<std::int16_t> frames(2 * 44100, 1000);
  bool thrown = false;
  try {
    auto out = MakeFileOutput("/dev/full", 44100);
    for (int i = 0; i < 10; ++i) out->write(frames.data(), 44100);
    out->close();
  } catch (const std::runtime_error& e) {
    thrown = true;
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(thrown);
}

// The disk fills up while the run writes: the write that comes up short throws,
// and so does every later one.
TEST_F(AudioJackTest, WavOutputShortWriteThrows) {
  const std::string path = (dir_ / "full.wav").string();
  auto out = MakeFileOutput(path, 44100);
  std::vector<std::int16_t> frames(2 * 44100, 1000);
  out->write(frames.data(), 1000);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string first, second;
  try {
    out->write(frames.data(), 44100);
  } catch (const std::runtime_error& e) {
    first = e.what();
  }
  try {
    out->write(frames.data(), 10);
  } catch (const std::runtime_error& e) {
    second = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(first.find("cannot write audio file " + path + ": "), std::string::npos) << first;
  EXPECT_EQ(second, first);
  try {
    out->close();
  } catch (const std::runtime_error&) {
  }
  out->close();
}

}  // namespace
}  // namespace adapters
