// The virtual clock: the same inputs, settings and key script give
// byte-identical output.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

TEST(Determinism, TwoRunsWriteTheSameBytes) {
  ScratchDir dir;
  Audio in = MakeClicks(44100, 2, 2.0, {0.4, 0.9, 1.3}, 0.7f, 3);
  // Some noise as well, so that rounding anywhere would show.
  unsigned seed = 12345;
  for (float& s : in.samples) {
    seed = seed * 1103515245u + 12345u;
    s += static_cast<float>((seed >> 16) & 0x7FFF) / 32768.0f * 0.1f - 0.05f;
  }
  WriteAudio(dir.file("in.wav"), in);
  dir.write("taps.cfg", "V 0 N +4000 d 2000 b 2\nV 1 N -3500 d 3100 b 13\nV 2 N 3000 d 777 b 8\nV 3 M 0 n 0 d 40\n");
  dir.write("keys", "0.3 Up\n0.5 PgUp\n0.6 Right\n0.8 p\n1.0 m\n1.1 Ins\n1.2 m\n2.5 q\n");
  std::string outputs[2];
  for (int run = 0; run < 2; ++run) {
    const std::string out = "out" + std::to_string(run) + ".wav";
    const auto r = RunEchoTaps(dir.path(), {"-s", "-c", "taps.cfg", "-r", "16000"},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                {"ECHOTAPS_LINE_OUT", dir.file(out)},
                                {"ECHOTAPS_KEYS", dir.file("keys")}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    outputs[run] = dir.read(out);
  }
  EXPECT_GT(outputs[0].size(), 44u + 2 * 44100 * 4);
  EXPECT_TRUE(outputs[0] == outputs[1]) << "the two renders differ";
}


// With no quit key the run ends where its input does, in card time: when the
// keys fell silent, and how far the card's mixer happened to lag, must not move that.
TEST(Determinism, ARunEndedByItsInputEndsWhereTheInputDoes) {
  ScratchDir dir;
  WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 1.0, {0.2, 0.6}, 0.7f, 3));
  dir.write("taps.cfg", "V 0 N +4000 d 2000\nV 1 N -3500 d 3100\n");
  const char* scripts[] = {"", "0.05 Up\n", "0.3 Up\n", "0.2 Up\n0.71 Down\n0.93 Up\n"};
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    SCOPED_TRACE(scripts[i]);
    const std::string keys = "keys" + std::to_string(i), out = "out" + std::to_string(i) + ".wav";
    dir.write(keys, scripts[i]);
    const auto r = RunEchoTaps(dir.path(), {"-c", "taps.cfg"},
                               {{"ULTRASND", kUltrasnd},
                                {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                                {"ECHOTAPS_LINE_OUT", dir.file(out)},
                                {"ECHOTAPS_KEYS", dir.file(keys)}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    sizes.push_back(dir.read(out).size());
  }
  EXPECT_GT(sizes[0], 44u + 44100 * 4);
  for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], sizes[0]) << "script " << i;
}

}  // namespace
