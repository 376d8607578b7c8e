// The line out's and the take's files: the format their name asks for, the
// header past 4 GiB, an earlier file kept until the run has started, and the
// header kept up with the frames while the file grows.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "support/program_run.h"

namespace adapters {
namespace {

namespace fs = std::filesystem;

struct Opened {
  SF_INFO info{};
  std::vector<std::int16_t> samples;
  bool ok = false;
};

Opened ReadBack(const std::string& path) {
  Opened o;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &o.info);
  if (!f) return o;
  o.samples.resize(static_cast<std::size_t>(o.info.frames) * o.info.channels);
  o.ok = sf_readf_short(f, o.samples.data(), o.info.frames) == o.info.frames;
  sf_close(f);
  return o;
}

std::vector<std::int16_t> Frames(std::size_t n) {
  std::vector<std::int16_t> v;
  for (std::size_t i = 0; i < n; ++i)
    v.insert(v.end(), {static_cast<std::int16_t>((i * 37) % 20000 - 10000), static_cast<std::int16_t>(-(i % 3000))});
  return v;
}

TEST(OutputFormat, TheExtensionChoosesTheFormat) {
  const struct {
    const char* name;
    int format;  // 0: refused
  } cases[] = {
      {"out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"OUT.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"dir.flac/out", SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // no extension of its own
      {".hidden", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"a/take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"take.oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"take.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"take.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"take.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},
      {"take.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
      {"take.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
      {"take.wave", 0},
      {"take.mp4", 0},
      {"take.", 0},
      {"take.wav.txt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.format == 0) {
      EXPECT_THROW(OutputFormatFor(c.name), std::runtime_error);
      EXPECT_THROW(MakeFileOutput((fs::temp_directory_path() / c.name).string(), 44100), std::runtime_error);
    } else {
      EXPECT_EQ(OutputFormatFor(c.name), c.format);
    }
  }
}

TEST(OutputFormat, AnUnknownExtensionIsNamedInTheRefusal) {
  try {
    MakeFileOutput("/tmp/take.xyz", 44100);
    ADD_FAILURE() << "taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot write audio file /tmp/take.xyz: '.xyz' is no audio file type this program writes "
              "(.wav, .flac, .ogg, .aiff, ...)");
  }
}

TEST(FileOutput, EachFormatReadsBackAsWritten) {
  testsupport::ScratchDir dir;
  const auto frames = Frames(100000);  // past a second: the header is rewritten on the way
  const struct {
    const char* name;
    int format;
    bool exact;  // lossless: the very samples
  } cases[] = {
      {"out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
      {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
      {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = MakeFileOutput(dir.file(c.name), 44100);
    out->write(frames.data(), 700);
    out->write(frames.data() + 1400, 99300);
    out->close();
    const Opened back = ReadBack(dir.file(c.name));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.info.format, c.format);
    EXPECT_EQ(back.info.samplerate, 44100);
    EXPECT_EQ(back.info.channels, 2);
    EXPECT_EQ(back.info.frames, 100000);
    if (c.exact) {
      EXPECT_TRUE(back.samples == frames);
    }
  }
}

// The header's sizes at the edges of 4 GiB, without writing 4 GiB: the header
// for that many frames over a sparse file of the length they take.
TEST(FileOutput, PastFourGibTheHeaderIsRf64AndBelowPlainWav) {
  testsupport::ScratchDir dir;
  const std::uint64_t lastPlain = (0xFFFFFFFFull - (kWavHeaderBytes - 8)) / 4;
  const struct {
    const char* name;
    std::uint64_t frames;
    int format;
  } cases[] = {
      {"a second", 44100, SF_FORMAT_WAV},
      {"the most a plain header holds", lastPlain, SF_FORMAT_WAV},
      {"a frame more", lastPlain + 1, SF_FORMAT_RF64},
      {"seven hours", 7ull * 3600 * 44100, SF_FORMAT_RF64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("big.wav");
    std::uint8_t h[kWavHeaderBytes];
    MakeWavHeader(h, c.frames, 44100);
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(h), sizeof h);
    }
    fs::resize_file(path, kWavHeaderBytes + c.frames * 4);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, c.format | SF_FORMAT_PCM_16);
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), c.frames);
    sf_close(f);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), c.format == SF_FORMAT_WAV ? "RIFF" : "RF64");
  }
}

// Until the run has started, an earlier file is not replaced, not even at
// close; a file that was not there is still made.
TEST(FileOutput, AnEarlierFileWaitsForTheRunToStart) {
  testsupport::ScratchDir dir;
  const auto frames = Frames(100);
  for (const char* name : {"out.wav", "out.flac"}) {
    SCOPED_TRACE(name);
    std::atomic<int> started = 0;
    dir.write(name, "an earlier take");
    auto out = MakeFileOutput(dir.file(name), 44100, &started);
    out->write(frames.data(), 1);
    out->close();
    EXPECT_EQ(dir.read(name), "an earlier take");

    fs::remove(dir.file(name));
    auto fresh = MakeFileOutput(dir.file(name), 44100, &started);
    fresh->write(frames.data(), 1);
    fresh->close();
    EXPECT_TRUE(ReadBack(dir.file(name)).ok) << "no file made";

    dir.write(name, "an earlier take");
    auto run = MakeFileOutput(dir.file(name), 44100, &started);
    started = 1;
    run->write(frames.data(), 100);
    run->close();
    EXPECT_EQ(ReadBack(dir.file(name)).info.frames, 100);
  }
}

// While the file grows its header follows, within a second of output: what a
// process killed outright leaves. The file is read as it stands, unclosed.
TEST(FileOutput, TheHeaderFollowsTheFramesWithinASecond) {
  testsupport::ScratchDir dir;
  const auto frames = Frames(44100);
  dir.write("out.wav", std::string(3 << 20, 'U'));  // an earlier, longer file
  auto out = MakeFileOutput(dir.file("out.wav"), 44100);
  for (int second = 1; second <= 6; ++second) {
    out->write(frames.data(), 44100);
    // The header is rewritten on a thread of its own: give it the time it takes.
    SF_INFO info{};
    const auto inFile = [&] { return (fs::file_size(dir.file("out.wav")) - kWavHeaderBytes) / 4; };
    for (int i = 0; i < 200; ++i) {
      SNDFILE* f = sf_open(dir.file("out.wav").c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
      sf_close(f);
      if (info.frames > 0 && inFile() - static_cast<std::uint64_t>(info.frames) <= 44100) break;
      usleep(10000);
    }
    SCOPED_TRACE(second);
    EXPECT_LE(inFile() - static_cast<std::uint64_t>(info.frames), 44100u);
    EXPECT_GT(info.frames, 0);
  }
  out->close();
  EXPECT_EQ(ReadBack(dir.file("out.wav")).info.frames, 6 * 44100);
  EXPECT_EQ(fs::file_size(dir.file("out.wav")), kWavHeaderBytes + 6u * 44100 * 4);
}

}  // namespace
}  // namespace adapters
