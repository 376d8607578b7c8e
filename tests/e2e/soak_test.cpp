// A long run on the virtual clock: stereo, 14 voices, keys every few seconds,
// record-to-disk switched on and off. The engine never stops by itself, memory
// does not grow, the echoes are still at their delays at the end, and the data
// file holds exactly the input of its periods. ECHOTAPS_SOAK_SECONDS sets the
// length (tools/soak.sh runs an hour of card time).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// The shortest soak whose schedule still has room for two disk-write periods
// before the final configuration's last 24 s.
constexpr double kShortestSoak = 60.0;

// 0 when ECHOTAPS_SOAK_SECONDS is set to something no soak can be.
double SoakSeconds() {
  const char* v = std::getenv("ECHOTAPS_SOAK_SECONDS");
  if (!v) return 240.0;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  return end != v && *end == '\0' && s >= kShortestSoak && s <= 1e7 ? s : 0.0;
}

// Disk write on for half of every period: 40 s, or shorter where two periods
// of 40 s would not fit.
double DiskPeriod(double T) { return std::min(40.0, (T - 24.0 - 5.1) / 2.0); }

// A slow chirp (so every stretch of the recording is unique), silent for the
// last ten seconds but for two clicks, whose echoes are measured.
void WriteInput(const std::string& path, double seconds, const std::vector<double>& clicks) {
  const int rate = 11025;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const auto total = static_cast<sf_count_t>(seconds * rate);
  std::vector<float> block(rate);
  double phase = 0;
  for (sf_count_t start = 0; start < total; start += rate) {
    const sf_count_t n = std::min<sf_count_t>(rate, total - start);
    for (sf_count_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      const double hz = 200.0 + 2300.0 * t / seconds;
      phase += 2 * M_PI * hz / rate;
      block[i] = t < seconds - 10.0 ? static_cast<float>(0.12 * std::sin(phase)) : 0.0f;
      for (double c : clicks)
        if (start + i == static_cast<sf_count_t>(c * rate)) block[i] = 0.9f;
    }
    sf_writef_float(f, block.data(), n);
  }
  sf_close(f);
}

// The last `seconds` of a WAV file, without reading all of it; *start is the
// time of its first frame (output frame k leaves the card at k / rate).
Audio ReadTail(const std::string& path, double seconds, double* start) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Audio a;
  if (!f) return a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  const auto frames = std::min<sf_count_t>(info.frames, static_cast<sf_count_t>(seconds * info.samplerate));
  sf_seek(f, info.frames - frames, SEEK_SET);
  *start = static_cast<double>(info.frames - frames) / info.samplerate;
  a.samples.resize(static_cast<std::size_t>(frames) * info.channels);
  sf_readf_float(f, a.samples.data(), frames);
  sf_close(f);
  return a;
}

std::string Keys(double T) {
  // Every 3 s a key from the rotation; LUT pair steps come three at a time, so
  // that each group returns to pair 0.
  const char* rotation[] = {"Right", "Up", "PgUp", ">", "p", "Ctrl-Right", "Down", "Left", "<",
                            "P", "Ctrl-Left", "m", "Ctrl-Up", "m", "Ctrl-Down", "PgDn", "*", "/"};
  std::string script;
  int k = 0;
  char line[96];
  for (double t = 3.0; t < T - 24.0; t += 3.0, ++k) {
    if (k % 20 == 19) {
      std::snprintf(line, sizeof line, "%.2f l\n%.2f l\n%.2f l\n", t, t + 0.5, t + 1.0);
    } else {
      std::snprintf(line, sizeof line, "%.2f %s\n", t, rotation[k % (sizeof rotation / sizeof *rotation)]);
    }
    script += line;
  }
  // Disk write on for half of every period.
  std::string disk;
  const double period = DiskPeriod(T);
  for (double t = 5.1; t + period / 2 < T - 24.0; t += period) {
    std::snprintf(line, sizeof line, "%.2f d\n%.2f d\n", t, t + period / 2);
    disk += line;
  }
  // Merge by time: both lists are in order, so sort the lines by their time.
  std::vector<std::pair<double, std::string>> lines;
  for (const std::string* part : {&script, &disk}) {
    std::size_t p = 0;
    while (p < part->size()) {
      const std::size_t e = part->find('\n', p);
      const std::string l = part->substr(p, e - p);
      lines.emplace_back(std::atof(l.c_str()), l);
      p = e + 1;
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [t, l] : lines) out += l + "\n";
  std::snprintf(line, sizeof line, "%.2f c\n%.2f Line final.cfg\n%.2f q\n", T - 22.0, T - 21.9, T - 0.5);
  return out + line;
}

// True when `file` is made of stretches of `reference`, each contiguous there and
// each later than the one before. Counts the stretches.
bool PiecesInOrder(const std::string& file, const std::string& reference, int* pieces) {
  *pieces = 0;
  std::size_t at = 0, from = 0;
  while (at < file.size()) {
    const std::size_t probe = std::min<std::size_t>(4096, file.size() - at);
    const std::size_t found = reference.find(file.substr(at, probe), from);
    if (found == std::string::npos) return false;
    std::size_t n = 0;
    while (at + n < file.size() && found + n < reference.size() && file[at + n] == reference[found + n]) ++n;
    at += n;
    from = found + n;
    ++*pieces;
  }
  return true;
}

TEST(Soak, LongRunStaysExact) {
  const double T = SoakSeconds();
  ASSERT_GT(T, 0.0) << "ECHOTAPS_SOAK_SECONDS must be a number of seconds from " << kShortestSoak;
  ScratchDir dir;
  const double clicks[] = {T - 6.0, T - 3.0};
  WriteInput(dir.file("in.flac"), T, {clicks[0], clicks[1]});
  dir.write("final.cfg",
            "V 0 N +4095 d 2756 b 0\nV 1 N +4095 d 2756 b 15\nV 2 N -3800 d 6615 b 0\nV 3 N -3800 d 6615 b 15\n");
  std::string start;
  for (int v = 0; v < 14; ++v) {
    char l[64];
    std::snprintf(l, sizeof l, "V %d N %+d d %d b %d\n", v, (v % 4 < 2 ? 1 : -1) * (3000 + 60 * v), 500 + 900 * v,
                  v % 2 ? 12 : 3);
    start += l;
  }
  dir.write("start.cfg", start);
  dir.write("soak.keys", Keys(T));
  char quit[32];
  std::snprintf(quit, sizeof quit, "%.2f q\n", T - 0.5);
  dir.write("reference.keys", std::string("0.05 d\n") + quit);
  const std::string lut = std::string(ECHOTAPS_SOURCE_DIR) + "/data/demo.lut";
  auto run = [&](const std::string& keys, const std::string& data, const std::string& out) {
    return RunEchoTaps(dir.path(), {"-s", "-c", "start.cfg", "-t", lut, "-o", data},
                       {{"ULTRASND", kUltrasnd},
                        {"ECHOTAPS_LINE_IN", dir.file("in.flac")},
                        {"ECHOTAPS_LINE_OUT", out},
                        {"ECHOTAPS_KEYS", dir.file(keys)}});
  };

  const auto soak = run("soak.keys", "soak.snd", dir.file("soak.wav"));
  ASSERT_EQ(soak.status, 0) << soak.err;
  EXPECT_EQ(soak.err, "");
  EXPECT_NE(soak.out.find("Quit.\nThanks for using EchoTaps!\n"), std::string::npos) << "the engine never stopped";
  EXPECT_EQ(soak.out.find("overrun"), std::string::npos);

  // The data file: stretches of the whole recording, in order, one per disk-write period.
  const auto reference = run("reference.keys", "reference.snd", "none");
  ASSERT_EQ(reference.status, 0);
  const std::string recorded = dir.read("soak.snd");
  const std::string whole = dir.read("reference.snd");
  ASSERT_GT(recorded.size(), 8192u);
  EXPECT_EQ(recorded.size() % 2, 0u);
  int pieces = 0;
  EXPECT_TRUE(PiecesInOrder(recorded, whole, &pieces));
  int periods = 0;
  for (std::size_t p = 0; (p = soak.out.find("Disk write on.", p)) != std::string::npos; ++p) ++periods;
  EXPECT_GE(periods, 2);
  EXPECT_LE(pieces, periods);

  // Memory: no more than a short run of the same set-up.
  dir.write("short.keys", "30 q\n");
  const auto shortRun = run("short.keys", "short.snd", dir.file("short.wav"));
  EXPECT_LE(soak.maxRssKb, shortRun.maxRssKb + 3 * 1024) << "peak memory grew over the long run";

  // The echoes at the end, at their delays from the final configuration.
  double tailStart = 0;
  const Audio out = ReadTail(dir.file("soak.wav"), 12.0, &tailStart);
  ASSERT_EQ(out.channels, 2);
  for (double click : clicks) {
    // Find the dry click in the tail, then each echo relative to it.
    const double local = click - tailStart;
    const Peak dry = FindPeak(out, 0, local - 0.05, local + 0.05);
    ASSERT_GT(dry.value, 0.5f);
    struct Echo {
      int channel;
      double delay;
      bool positive;
    } echoes[] = {{0, 2756 / 11025.0, true}, {1, 2756 / 11025.0, true}, {0, 6615 / 11025.0, false},
                  {1, 6615 / 11025.0, false}};
    for (const auto& e : echoes) {
      SCOPED_TRACE(e.delay);
      const Peak p = FindPeak(out, e.channel, dry.time + e.delay - 0.02, dry.time + e.delay + 0.02);
      EXPECT_NEAR(p.time, dry.time + e.delay, 1.0 / 11025);
      EXPECT_EQ(p.value > 0, e.positive);
    }
  }
}

}  // namespace
