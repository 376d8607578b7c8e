// Hostile input, end to end: samples no converter can take, rates and channel
// counts past what the jacks are made for, settings files that are no files.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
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

// A file that claims a rate the converters are not made for (a 176 KB WAV at
// 1 Hz would render for hours; speexdsp cannot be set up for 570 MHz) is
// refused at start, in one line naming it.
TEST(HostileInputFiles, RatesPastWhatTheConvertersTakeAreRefusedInOneLineNamingTheFile) {
  const struct {
    int rate;
    bool taken;
  } cases[] = {{1, false},   {2, false},     {999, false},    {1000, true},
               {8000, true}, {614912, true}, {614913, false}, {570447512, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    for (const char* jack : {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN"}) {
      ScratchDir dir;
      WriteFloatWav(dir.file("slow.wav"), c.rate, 1, std::vector<float>(100, 0.25f));
      const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {jack, dir.file("slow.wav")}}, {}, 60);
      if (c.taken) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, "");
      const std::string bound = c.rate < 1000 ? "below 1000 Hz, the lowest" : "above 614912 Hz, the highest";
      EXPECT_EQ(r.err, std::string(jack) + ": cannot read audio file " + dir.file("slow.wav") + ": its rate, " +
                           std::to_string(c.rate) + " Hz, is " + bound + " a jack takes\n");
    }
  }
}

// Of a file of more than two channels the first two are heard: said once, at start.
TEST(HostileInputFiles, ChannelsPastTheSecondAreDroppedWithOneWord) {
  for (int channels : {1, 2, 3, 6}) {
    SCOPED_TRACE(channels);
    ScratchDir dir;
    WriteFloatWav(dir.file("many.wav"), 44100, channels, std::vector<float>(4410 * channels, 0.25f));
    const auto r = RunEchoTaps(dir.path(), {"-s"},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_LINE_IN", dir.file("many.wav")},
                                {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}},
                               {}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, channels <= 2 ? std::string()
                                   : "ECHOTAPS_LINE_IN: " + dir.file("many.wav") + " has " + std::to_string(channels) +
                                         " channels: the first two are heard, the others dropped\n");
  }
}

// A MIDI map that is no file (endless, waiting, a folder, too long) is refused
// in one line when MIDI is in use, promptly and without growing; without MIDI
// it is not read at all.
TEST(HostileSettingsFiles, AMidiMapIsReadOnlyForMidiAndOnlyWhenItIsAFile) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);  // no writer ever comes
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  dir.write("huge", "");
  ASSERT_EQ(truncate(dir.file("huge").c_str(), 64L * 1024 * 1024 + 1), 0);  // sparse
  const struct {
    std::string path, why;
  } cases[] = {
      {"/dev/zero", "it is not a regular file"},
      {"/dev/urandom", "it is not a regular file"},
      {dir.file("pipe"), "it is not a regular file"},
      {dir.file("folder"), "it is a directory"},
      {dir.file("huge"), "it is longer than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto quiet = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_MIDI_MAP", c.path}}, {}, 20);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const auto r = RunEchoTaps(dir.path(), {},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_MIDI", "device"},
                                {"JACK_DEFAULT_SERVER", "echotaps-no-such-server"},
                                {"ECHOTAPS_MIDI_MAP", c.path}},
                               {}, 20);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ECHOTAPS_MIDI_MAP: cannot read MIDI map '" + c.path + "': " + c.why + "\n");
    EXPECT_LT(r.maxRssKb, 200 * 1024) << "read past its bound";
  }
}

TEST(HostileSettingsFiles, AFolderIsNoKeyScript) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_KEYS", dir.file("folder")}}, {}, 20);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ECHOTAPS_KEYS: cannot read key script '" + dir.file("folder") + "': it is a directory\n");
}

// The 'c' prompt refuses a folder or a socket with the line -c gives, then its own.
TEST(HostileSettingsFiles, TheConfigPromptSaysWhyAFolderOrSocketIsNoFile) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  dir.file("sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  dir.write("keys", "0.3 c\n0.4 Line folder\n0.5 c\n0.6 Line sock\n1.0 q\n");
  const auto r = RunEchoTaps(dir.path(), {}, {{"ULTRASND", kUltrasnd}, {"ECHOTAPS_KEYS", dir.file("keys")}}, {}, 60);
  close(sock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("folder is a directory.\nCan't open configuration file folder for reading.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sock is not a regular file.\nCan't open configuration file sock for reading.\n"),
            std::string::npos)
      << r.out;
}

// Names and lines from files and settings reach standard error with their
// control characters escaped: one line, and nothing that works the terminal.
TEST(HostileSettingsFiles, ControlCharactersInMessagesAreShownEscaped) {
  const std::string odd = "red\x1b[31m\a\x1b]0;title\x07\n";
  const std::string shown = "red\\x1b[31m\\x07\\x1b]0;title\\x07\\x0a";
  ScratchDir dir;
  dir.write("bad.keys", "0.1 " + odd + "\n");
  dir.write("bad.map", "note 60 " + odd + "\n");
  const struct {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"ECHOTAPS_LINE_IN", dir.file(odd)}}, "ECHOTAPS_LINE_IN: cannot read audio file " + dir.file(shown) + ": "},
      {{{"ECHOTAPS_KEYS", dir.file(odd)}}, "ECHOTAPS_KEYS: cannot read key script '" + dir.file(shown) + "'\n"},
      {{{"ECHOTAPS_KEYS", dir.file("bad.keys")}}, "ECHOTAPS_KEYS: " + dir.file("bad.keys") + ": line 1: "},
      {{{"ECHOTAPS_CARD", "port=" + odd}}, "ECHOTAPS_CARD: bad port "},
      {{{"ECHOTAPS_MIDI_MAP", dir.file("bad.map")}, {"ECHOTAPS_MIDI", "device"}},
       "ECHOTAPS_MIDI_MAP: " + dir.file("bad.map") + ": line 1: "},
      {{{"ECHOTAPS_KEYLOG", "/nonexistent-dir/" + odd}}, "ECHOTAPS_KEYLOG: cannot write '/nonexistent-dir/" + shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::map<std::string, std::string> env = c.env;
    env["ULTRASND"] = kUltrasnd;
    const auto r = RunEchoTaps(dir.path(), {}, env, {}, 60);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find_first_of(std::string("\x1b\a\r\0", 4)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
