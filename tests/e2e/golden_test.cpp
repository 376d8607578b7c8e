// Golden renders: fixed inputs, settings and key scripts whose output bytes are
// pinned by hash. A change that moves one byte of a render changes what people
// hear (or what the data file holds), and has to be made on purpose: update the
// hash below together with a comment saying why it changed.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

using namespace testsupport;

std::uint64_t Fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string Hex(std::uint64_t h) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
  return buf;
}

// Integer-only signal, so that the input file is the same on every host: a
// noise floor from a fixed LCG, a triangle wave, and full clicks.
void WriteInput(const std::string& path, int rate, int channels, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::int16_t> s(frames * channels);
  std::uint32_t seed = 0x2545F491u;
  for (std::size_t i = 0; i < frames; ++i) {
    const int period = rate / 441;  // a 441 Hz triangle
    const int phase = static_cast<int>(i % period);
    const int tri = (phase < period / 2 ? phase : period - phase) * 16000 / (period / 2) - 8000;
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 20) - 2048;
      int v = noise + (c == 0 ? tri : -tri / 2);
      if (i % static_cast<std::size_t>(rate / 2) == static_cast<std::size_t>(rate / 8)) v = 30000;
      s[i * channels + c] = static_cast<std::int16_t>(v);
    }
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_short(f, s.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// Fourteen taps, every other one inverted, panned across, as the benchmark renders.
std::string FourteenTaps() {
  std::string cfg;
  for (int v = 0; v < 14; ++v) {
    char line[64];
    std::snprintf(line, sizeof line, "V %d N %+d d %d b %d\n", v, (v % 2 ? -1 : 1) * (3000 + 70 * v), 300 + 350 * v,
                  v % 16);
    cfg += line;
  }
  return cfg;
}

struct Golden {
  const char* name;
  int inRate, inChannels;
  std::vector<std::string> args;
  const char* keys;
  // FNV-1a 64 of the output WAV and of the data file ("" when no recording).
  const char* wavHash;
  const char* sndHash;
};

// Each hash was taken from the render as it stands; when one changes, say why here.
// DefaultRate and OddRates: the jacks' rate conversion moved from libsamplerate
// (fastest sinc) to speexdsp (quality 4), so the sampled input differs in its
// low bits (was f53041b2a319c17b/9449f59933a26095 and 5936091d1125b484/bf607c8e347484ac).
// DefaultRate: 44.1 kHz into 11025 Hz is a whole factor, which now goes through
// our own decimator (flat to 4.85 kHz, 70 dB down from 5.62 kHz) instead of
// speexdsp: the sampled input differs in its low bits (was 9cfdf2ca383a20e0/8db41f804751e1ac).
// Stereo44k converts nothing and keeps its hash; OddRates keeps speexdsp.
// All three: the card's jacks are AC-coupled now (a 1.6 Hz high-pass at the line
// input, before the ADC and the dry mix, and at the line output, before its
// switch), and a voice's level follows a written volume along a 23 ms line, a
// stopped voice fading out on its last sample: the output differs throughout,
// and the data files in the low bits of what was sampled (were 8d7ed9513896e729/
// a8531904cd65b746, ec798fde7fc80646, 5b2fce95018918c4/94ac288c60053dbc).
// All three: a voice's level changes at once again, from the frame its volume
// write lands in, as the card's does, instead of along a 23 ms line, and a
// stopped voice puts out the sample at its address at its register's level
// instead of fading: the output differs where levels changed and voices came
// in (were 159e13856b861424, 1767bfe3ff70b367, 4235869afdae469d); the data
// files, which no level reaches, keep theirs.
// All three, after that: the WAV header is 80 bytes, a JUNK chunk keeping the
// room a file past 4 GiB needs for its RF64 sizes; the frames after it are the
// same bytes as behind the 44-byte header before (were 5c7255a85883d509,
// 120273d1880395b5, b997e4617d7033cb).
const Golden kGolden[] = {
    {"DefaultRate",
     44100,
     1,
     {"-c", "taps.cfg"},
     "0.3 d\n0.4 Up\n0.6 PgUp\n0.8 Right\n1.0 m\n1.2 <\n1.4 p\n2.4 d\n2.5 Ctrl-Left\n2.6 l\n3.4 q\n",
     "4a6ce78e19394b57",
     "f9656347b29659e5"},
    {"Stereo44k",
     44100,
     2,
     {"-s", "-r", "44100", "-c", "taps.cfg"},
     "0.3 PgDn\n0.5 Ctrl-Up\n0.7 >\n0.9 b\n1.1 Del\n1.3 Ins\n1.5 *\n2.8 q\n",
     "d37a16e49f72ae42",
     ""},
    {"OddRates",
     48000,
     2,
     {"-r", "16000", "-c", "taps.cfg"},
     "0.5 Down\n0.7 7\n0.9 Alt-M\n1.1 Alt-M\n1.4 d\n2.0 d\n2.9 q\n",
     "2a711d6fdfa037a5",
     "22572b9040896318"},
};

void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

class GoldenRender : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenRender, OutputBytesMatchTheirHash) {
  const Golden& g = GetParam();
  ScratchDir dir;
  WriteInput(dir.file("in.wav"), g.inRate, g.inChannels, 2.5);
  dir.write("taps.cfg", FourteenTaps());
  dir.write("keys", g.keys);
  const auto r = RunEchoTaps(dir.path(), g.args,
                             {{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                              {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                              {"ECHOTAPS_KEYS", dir.file("keys")}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string wav = Hex(Fnv1a64(dir.read("out.wav")));
  std::string snd;
  if (dir.exists("ECHOTAPS.SND")) snd = Hex(Fnv1a64(dir.read("ECHOTAPS.SND")));
  EXPECT_EQ(wav, g.wavHash) << g.name << ": the render's bytes changed";
  EXPECT_EQ(snd, g.sndHash) << g.name << ": the data file's bytes changed";
}

INSTANTIATE_TEST_SUITE_P(E2e, GoldenRender, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

}  // namespace
