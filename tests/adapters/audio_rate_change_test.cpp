// The input streams convert a block ahead of what the card pulls. A rate change
// must give exactly the frames a stream converting frame by frame would give:
// pulled one frame at a time (served from the block ahead) or in large blocks
// (converted straight into the caller's buffer), the frames are the same.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "machine/jacks.h"
#include "support/program_run.h"

namespace adapters {
using namespace machine;
namespace {

namespace fs = std::filesystem;

class RateChangeReplayTest : public ::testing::Test {
 protected:

  std::string Write(int rate, int channels, int frames) {
    const std::string path = (dir_ / ("in" + std::to_string(channels) + ".wav")).string();
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        samples[static_cast<std::size_t>(i * channels + c)] =
            static_cast<float>(0.4 * std::sin(i * (0.013 + 0.02 * c)) + 0.3 * std::sin(i * 0.71));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    if (f) {
      sf_writef_float(f, samples.data(), frames);
      sf_close(f);
    }
    return path;
  }

  testsupport::ScratchDir scratch_;
  fs::path dir_ = scratch_.path();
};

// (rate, frames pulled before it) steps, then the stream is drained.
struct Step {
  double hz;
  std::size_t frames;
};

std::vector<float> Render(InputJack& jack, double hz, const std::vector<Step>& steps, std::size_t block) {
  auto s = jack.openStream(hz);
  std::vector<float> out;
  const auto take = [&](std::size_t frames) {
    std::vector<float> buf(2 * block);
    while (frames > 0) {
      const std::size_t n = std::min(frames, block);
      s->pull(buf.data(), n);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * n));
      frames -= n;
    }
  };
  for (const Step& st : steps) {
    take(st.frames);
    s->setRate(st.hz);
  }
  while (!s->ended() && out.size() < 2u * 1000000) take(1);
  return out;
}

TEST_F(RateChangeReplayTest, FramesDoNotDependOnHowTheyArePulled) {
  const struct {
    const char* name;
    int channels;
    double hz;
    std::vector<Step> steps;
  } cases[] = {
      {"down, then further down", 1, 11025, {{11025.0 / 2, 3001}}},
      {"several changes", 1, 22050, {{32000, 777}, {617400.0 / 19, 5000}, {8000, 65}}},
      {"from pass-through", 1, 44100, {{11025, 1234}, {22050, 999}}},
      {"stereo", 2, 617400.0 / 56, {{617400.0 / 14, 2500}, {617400.0 / 30, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jack = MakeFileInput(Write(44100, c.channels, 44100));
    const std::vector<float> oneByOne = Render(*jack, c.hz, c.steps, 1);
    const std::vector<float> blocks = Render(*jack, c.hz, c.steps, 4096);
    ASSERT_EQ(oneByOne.size(), blocks.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) differ += oneByOne[i] != blocks[i];
    EXPECT_EQ(differ, 0u);
  }
}

// A consumer that pulls `ahead` frames ahead of what it uses, uses them
// `use` at a time, and gives back what it has not used before each rate
// change, as the card's ADC reads a file. It uses frames until the stream says
// it had ended as of the last one used.
std::vector<float> RenderAhead(InputJack& jack, double hz, const std::vector<Step>& steps, std::size_t ahead,
                               std::size_t use) {
  auto s = jack.openStream(hz);
  EXPECT_TRUE(s->canReadAhead());
  std::vector<float> out, buf(2 * ahead);
  std::size_t pos = 0, len = 0;
  const auto take = [&](std::size_t frames) {
    while (frames > 0) {
      if (pos == len) {
        s->pull(buf.data(), ahead);
        pos = 0, len = ahead;
      }
      const std::size_t n = std::min({frames, use, len - pos});
      out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                 buf.begin() + static_cast<std::ptrdiff_t>(2 * (pos + n)));
      pos += n;
      frames -= n;
    }
  };
  for (const Step& st : steps) {
    take(st.frames);
    s->unread(len - pos);
    pos = len = 0;
    s->setRate(st.hz);
  }
  while (!s->endedBefore(len - pos) && out.size() < 2u * 1000000) take(1);
  return out;
}

// Read ahead and given back, a stream gives what one pulled only as far as it
// is used gives, and ends as of the same frame: a rate change takes over
// from the first frame given back, and the end is not foretold by the frames ahead.
TEST_F(RateChangeReplayTest, FramesGivenBackAreGivenAgainAtTheNewRate) {
  const struct {
    const char* name;
    int channels;
    double hz;
    std::vector<Step> steps;
  } cases[] = {
      {"no change", 1, 11025, {}},
      {"down, then further down", 1, 11025, {{11025.0 / 2, 3001}}},
      {"several changes", 1, 22050, {{32000, 777}, {617400.0 / 19, 5000}, {8000, 65}}},
      {"from pass-through", 1, 44100, {{11025, 1234}, {22050, 999}}},
      {"to pass-through and back", 2, 11025, {{44100, 300}, {22050, 2000}}},
      {"stereo", 2, 617400.0 / 56, {{617400.0 / 14, 2500}, {617400.0 / 30, 128}}},
      {"before the first frame is used", 1, 11025, {{44100, 0}}},
      {"changes with nothing used between", 1, 22050, {{32000, 3}, {44100, 0}, {11025, 0}, {16000, 1}}},
      {"after the end", 1, 44100, {{22050, 44100 + 900}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jack = MakeFileInput(Write(44100, c.channels, 44100));
    const std::vector<float> used = Render(*jack, c.hz, c.steps, 1);
    for (const auto& [ahead, use] : {std::pair<std::size_t, std::size_t>{256, 6}, {1000, 1}, {64, 64}, {7, 3}}) {
      SCOPED_TRACE("ahead " + std::to_string(ahead) + ", using " + std::to_string(use));
      const std::vector<float> readAhead = RenderAhead(*jack, c.hz, c.steps, ahead, use);
      ASSERT_EQ(readAhead.size(), used.size()) << "ended as of another frame";
      std::size_t differ = 0;
      for (std::size_t i = 0; i < used.size(); ++i) differ += used[i] != readAhead[i];
      EXPECT_EQ(differ, 0u);
    }
  }
}

}  // namespace
}  // namespace adapters
