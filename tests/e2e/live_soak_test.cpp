// A long live run on the test's own JACK server at a period of 128 frames:
// 14 voices, a key every few seconds (delays, volumes, pans, mutes, LUT pairs,
// disk write on and off). No underrun, the echoes still at their delays at the
// end, and the data file the input the probe played, byte for byte: one
// stretch of it a disk-write period (on a server that reported xruns, a break
// only where it skipped a whole cycle of the program).
// ECHOTAPS_LIVE_SOAK_SECONDS sets the length (default 60; tools/live-soak.sh
// runs ten minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/files/low_delay_converter.h"
#include "adapters/files/low_delay_decimator.h"
#include "machine/gf1/analogue.h"
#include "support/jack_probe.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr int kPeriod = 128;
constexpr double kAdcRate = 11025.0;

double SoakSeconds() {
  const char* v = std::getenv("ECHOTAPS_LIVE_SOAK_SECONDS");
  const double s = v ? std::atof(v) : 0.0;
  return s >= 60.0 ? s : 60.0;
}

// Noise (a fixed sequence), so that no stretch of the input looks like another,
// not even one a frame or a few cycles away (a slow chirp nearly matches itself a
// period later), silent for the last twelve seconds but for two clicks, whose
// echoes are measured.
std::vector<float> Input(double seconds, const std::vector<double>& clicks) {
  std::vector<float> s(static_cast<std::size_t>(seconds * kRate), 0.0f);
  std::uint32_t seed = 12345;
  const auto noisy = static_cast<std::size_t>((seconds - 12.0) * kRate);
  for (std::size_t i = 0; i < noisy && i < s.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<float>(0.6 * (static_cast<double>(seed >> 8) / (1 << 24) - 0.5));
  }
  for (double c : clicks) s[static_cast<std::size_t>(c * kRate)] = 0.9f;
  return s;
}

// Keys every 3 s from a rotation; LUT pair steps three at a time; disk write
// on for 20 s out of every 40; the final configuration loaded, then quit.
std::string Keys(double T) {
  const char* rotation[] = {"Right", "Up",        "PgUp", ">",       "p", "Ctrl-Right", "Down", "Left", "<",
                            "P",     "Ctrl-Left", "m",    "Ctrl-Up", "m", "Ctrl-Down",  "PgDn", "*",    "/"};
  std::vector<std::pair<double, std::string>> lines;
  char line[96];
  int k = 0;
  for (double t = 3.0; t < T - 26.0; t += 3.0, ++k) {
    if (k % 20 == 19) {
      for (double d : {0.0, 0.5, 1.0}) lines.emplace_back(t + d, "l");
    } else {
      lines.emplace_back(t, rotation[k % (sizeof rotation / sizeof *rotation)]);
    }
  }
  for (double t = 5.1; t + 20 < T - 26.0; t += 40.0) {
    lines.emplace_back(t, "d");
    lines.emplace_back(t + 20.0, "d");
  }
  std::stable_sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [t, key] : lines) {
    std::snprintf(line, sizeof line, "%.2f %s\n", t, key.c_str());
    out += line;
  }
  std::snprintf(line, sizeof line, "%.2f c\n%.2f Line final.cfg\n%.2f q\n", T - 22.0, T - 21.9, T - 0.5);
  return out + line;
}

std::size_t Largest(const std::vector<float>& s, std::size_t from, std::size_t to) {
  std::size_t at = from;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i)
    if (std::fabs(s[i]) > std::fabs(s[at])) at = i;
  return at;
}

// The ADC's byte for a level, as the card makes it (unsigned, 128 for 0).
int AdcByte(float x) {
  const double v = std::clamp(static_cast<double>(x) * 128.0, -128.0, 127.0);
  return static_cast<int>(std::lround(v)) + 128;
}

// The card's record stream for the input, made as the live path makes it: a whole
// factor down through the low-delay decimator (in lock-step, `lockStep`, the file
// jacks' own decimator), the line input's coupling capacitor, the ADC. One for each
// of the four 44.1 kHz frames a capture may have started on.
std::vector<std::vector<int>> Expected(const std::vector<float>& input, bool lockStep) {
  std::vector<std::vector<int>> phases;
  for (int p = 0; p < 4; ++p) {
    std::vector<float> in;  // stereo, the same on both sides
    for (std::size_t i = static_cast<std::size_t>(p); i < input.size(); ++i) in.insert(in.end(), 2, input[i]);
    in.resize(in.size() + 2 * 4096, 0.0f);
    std::size_t inFrames = in.size() / 2, outFrames = inFrames / 4;
    std::vector<float> out(2 * outFrames);
    if (lockStep) {
      // The lock-step's own converter, within its look-ahead.
      adapters::LowDelayConverter dec(kAdcRate / kRate,
                                      static_cast<double>(adapters::LowDelayLookAheadFrames(static_cast<int>(kRate))));
      dec.process(in.data(), inFrames, out.data(), outFrames);
    } else {
      adapters::LowDelayDecimator dec(static_cast<int>(kRate / kAdcRate));
      dec.process(in.data(), inFrames, out.data(), outFrames);
    }
    machine::CouplingFilter coupling(kAdcRate);
    std::vector<int> bytes(outFrames);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = AdcByte(static_cast<float>(coupling.step(out[2 * i])));
    phases.push_back(std::move(bytes));
  }
  return phases;
}

// One stretch of the data file that is a stretch of the expected bytes.
struct Stretch {
  std::size_t at = 0, length = 0;  // in the data file
  long start44 = 0;                // where it starts in the input, in 44.1 kHz frames
};

struct Pieces {
  std::vector<Stretch> stretches;
  std::size_t unmatched = 0;  // data bytes in none
  int worst = 0;              // largest byte difference inside the stretches
};

// Cuts the data file into stretches of the expected bytes: windows of 256 bytes
// that match within a level (rounding), followed on while they go on matching. A
// stretch is looked for from a little before where the last one ended on (a
// repeated stretch is found as one); where none starts, 16 bytes go unmatched.
Pieces Cut(const std::string& data, const std::vector<std::vector<int>>& expected) {
  constexpr std::size_t kWindow = 256, kStep = 16, kBack = 1024;
  constexpr int kClose = 1;
  const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(data[i])); };
  const auto matches = [&](const std::vector<int>& e, std::size_t at, std::size_t from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (std::abs(byte(at + i) - e[from + i]) > kClose) return false;
    return true;
  };
  Pieces r;
  std::size_t at = 0, from = 0;
  while (at + kWindow <= data.size()) {
    int phase = -1;
    std::size_t found = 0;
    for (std::size_t j = from > kBack ? from - kBack : 0; phase < 0 && j + kWindow <= expected[0].size(); ++j)
      for (int p = 0; p < 4 && phase < 0; ++p)
        if (j + kWindow <= expected[p].size() && matches(expected[p], at, j, kWindow)) phase = p, found = j;
    if (phase < 0) {
      r.unmatched += kStep;
      at += kStep;
      continue;
    }
    const std::vector<int>& e = expected[phase];
    std::size_t n = 0;
    while (at + n < data.size() && found + n < e.size() && std::abs(byte(at + n) - e[found + n]) <= kClose) {
      r.worst = std::max(r.worst, std::abs(byte(at + n) - e[found + n]));
      ++n;
    }
    r.stretches.push_back({at, n, 4 * static_cast<long>(found) + phase});
    at += n;
    from = found + n;
  }
  r.unmatched += data.size() - at;
  return r;
}

// `cycle`: ECHOTAPS_JACK_CYCLE, ring (the program on a thread of its own) or same
// (in the process callback).
void Soak(const std::string& cycle) {
  const double T = SoakSeconds();
  JackServer server(kRate, kPeriod);
  ScratchDir dir;
  std::string start;
  for (int v = 0; v < 14; ++v) {
    char l[64];
    std::snprintf(l, sizeof l, "V %d N %+d d %d b %d\n", v, (v % 4 < 2 ? 1 : -1) * (3000 + 60 * v), 500 + 900 * v,
                  v % 2 ? 12 : 3);
    start += l;
  }
  dir.write("start.cfg", start);
  dir.write("final.cfg",
            "V 0 N +4095 d 2756 b 0\nV 1 N +4095 d 2756 b 15\nV 2 N -3800 d 6615 b 0\nV 3 N -3800 d 6615 b 15\n");
  dir.write("soak.keys", Keys(T));
  const std::vector<double> clicks = {T - 9.0, T - 6.0};  // of the probe's clock, which starts a little later
  const std::vector<float> input = Input(T, clicks);
  JackProbe probe("probe", T + 20.0);
  const std::string lut = std::string(ECHOTAPS_SOURCE_DIR) + "/data/demo.lut";

  RunResult result;
  std::thread program([&] {
    // device:system is the JACK server's own device, whatever else PortAudio lists.
    result = RunEchoTaps(dir.path(), {"-c", "start.cfg", "-t", lut, "-o", "soak.snd"},
                         {{"ULTRASND", kUltrasnd},
                          {"ECHOTAPS_LINE_IN", "device:system"},
                          {"ECHOTAPS_LINE_OUT", "device:system"},
                          {"ECHOTAPS_JACK_CYCLE", cycle},
                          {"ECHOTAPS_KEYS", dir.file("soak.keys")}});
  });
  const bool up = probe.waitConnected("echotaps:in_0", std::chrono::seconds(10)) &&
                  probe.waitConnected("echotaps:out_0", std::chrono::seconds(5));
  if (up) {
    const auto ins = probe.ports("echotaps:in_");
    const auto outs = probe.ports("echotaps:out_");
    for (const auto& p : ins) probe.disconnectAll(p);
    for (const auto& p : outs) probe.disconnectAll(p);
    for (const auto& p : ins) probe.connect(probe.port("out"), p);
    for (std::size_t i = 0; i < outs.size() && i < 2; ++i) probe.connect(outs[i], probe.port(i == 0 ? "in_1" : "in_2"));
    probe.start(input);
  }
  program.join();
  ASSERT_TRUE(up) << "the program's ports never came up\n" << result.out << result.err;
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The output starts without slack, at the lowest latency; on a busy machine it may go
  // short once, and then plays 5 ms later for the rest of the run, saying so. After that
  // (and without it) no underrun, and nothing else on standard error.
  const std::string adapted = "ECHOTAPS_LINE_OUT: the output now plays 221 frames (5.0 ms) later, to keep up\n";
  // Cycles the server itself ran late are its to report, and the program passes them on.
  // In the process callback there is no slack to adapt: nothing at all.
  std::string err = WithoutServerXruns(result.err);
  if (cycle == "ring" && err.rfind(adapted, 0) == 0) {
    err.erase(0, adapted.size());
    const std::string burst = "ECHOTAPS_LINE_OUT: ";
    if (err.rfind(burst, 0) == 0 && err.find(" underrun") < err.find('\n')) err.erase(0, err.find('\n') + 1);
  }
  EXPECT_EQ(err, "") << "no underrun past the one the output adapts to, nothing else:\n" << result.err;
  std::printf("standard error: %s", result.err.empty() ? "nothing\n" : ("\n" + result.err).c_str());
  EXPECT_NE(result.out.find("Quit.\nThanks for using EchoTaps!\n"), std::string::npos);

  // The echoes of the final configuration, after minutes of keys: each its
  // delay after the dry click within 1.5 samples at the sampling rate.
  const std::vector<float> out[2] = {probe.recorded(0), probe.recorded(1)};
  const double tolerance = 1.5 * kRate / kAdcRate;
  for (double click : clicks) {
    SCOPED_TRACE("click at " + std::to_string(click));
    const auto sent = static_cast<std::size_t>(click * kRate);
    ASSERT_GT(out[0].size(), sent + kRate) << "the program ran for less than the input";
    const std::size_t dry = Largest(out[0], sent, sent + kRate / 10);
    ASSERT_GT(out[0][dry], 0.5f) << "dry click missing";
    struct Echo {
      int channel;
      double delay;
      bool positive;
    } echoes[] = {{0, 2756 / kAdcRate, true},
                  {1, 2756 / kAdcRate, true},
                  {0, 6615 / kAdcRate, false},
                  {1, 6615 / kAdcRate, false}};
    for (const auto& e : echoes) {
      SCOPED_TRACE("echo " + std::to_string(e.delay) + " on channel " + std::to_string(e.channel));
      const double expected = static_cast<double>(dry) + e.delay * kRate;
      const auto from = static_cast<std::size_t>(expected - 0.02 * kRate);
      const std::size_t echo = Largest(out[e.channel], from, from + static_cast<std::size_t>(0.04 * kRate));
      EXPECT_NEAR(static_cast<double>(echo), expected, tolerance);
      EXPECT_GT(std::fabs(out[e.channel][echo]), 0.05f) << "echo missing";
      EXPECT_EQ(out[e.channel][echo] > 0, e.positive);
    }
  }

  // The data file: the input as sampled, one stretch a disk-write period, each
  // later than the last by about the 20 s disk write was off.
  const std::string data = dir.read("soak.snd");
  int periods = 0;
  for (std::size_t p = 0; (p = result.out.find("Disk write on.", p)) != std::string::npos; ++p) ++periods;
  ASSERT_GE(periods, 1);
  ASSERT_GT(data.size(), static_cast<std::size_t>(10 * kAdcRate)) << "ten seconds or more recorded";
  const Pieces pieces = Cut(data, Expected(input, cycle == "same"));
  ASSERT_FALSE(pieces.stretches.empty()) << "no stretch of the data file is the input";
  EXPECT_LE(pieces.worst, 1);
  // A jump between stretches of more than 10 s is the time disk write was off; any
  // other is a break inside a period. The server runs its clients on one clock, frame
  // for frame: a break comes only of a cycle the server did not run the program in (or
  // ran it late, on a cycle the probe had already played), which it reports as an xrun,
  // and is then a whole number of its periods.
  int offs = 0;
  std::vector<long> breaks;
  for (std::size_t i = 1; i < pieces.stretches.size(); ++i) {
    const Stretch& a = pieces.stretches[i - 1];
    const Stretch& b = pieces.stretches[i];
    // Against where the input would have got to by then, unmatched bytes and all.
    const long jump = b.start44 - (a.start44 + 4 * static_cast<long>(b.at - a.at));
    if (jump > 10 * kRate)
      ++offs;
    else
      breaks.push_back(jump);
  }
  EXPECT_EQ(offs, periods - 1) << "one stretch of the input a disk-write period";
  const std::int64_t xruns = probe.serverXruns();
  std::string jumps;
  for (long jump : breaks) jumps += " " + std::to_string(jump);
  if (xruns == 0) {
    EXPECT_TRUE(breaks.empty()) << "breaks inside a period (44.1 kHz frames):" << jumps;
    EXPECT_EQ(pieces.unmatched, 0u) << "bytes of the data file that are no stretch of the input";
  } else {
    // Each such cycle lost (or repeated) costs a jump and the bytes the decimator's
    // window spans across it.
    for (long jump : breaks) EXPECT_EQ(jump % kPeriod, 0) << "a break of no whole server period:" << jumps;
    EXPECT_LE(static_cast<std::int64_t>(breaks.size()), 2 * xruns) << jumps;
    EXPECT_LE(pieces.unmatched, 128 * breaks.size()) << "bytes of the data file that are no stretch of the input";
  }
  ::testing::Test::RecordProperty("stretches", std::to_string(pieces.stretches.size()));
  ::testing::Test::RecordProperty("breaks", std::to_string(breaks.size()));
  ::testing::Test::RecordProperty("server_xruns", std::to_string(xruns));
  ::testing::Test::RecordProperty("data_bytes", std::to_string(data.size()));
  std::printf(
      "data file: %zu bytes in %d disk-write periods: %zu stretches of the input, %zu breaks inside a period%s%s, "
      "%zu bytes unmatched; the server reported %lld xruns\n",
      data.size(), periods, pieces.stretches.size(), breaks.size(), breaks.empty() ? "" : " (frames):",
      jumps.c_str(), pieces.unmatched, static_cast<long long>(xruns));
}

TEST(LiveJackSoak, KeysForMinutesAtPeriod128WithoutUnderrunTheEchoesOnTimeTheRecordingTheInput) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
  Soak("ring");
}

// The same in the process callback itself; tools/live-soak.sh 300 is the five minutes.
TEST(LiveJackSoak, InTheProcessCallbackKeysForMinutesWithoutUnderrunTheEchoesOnTimeTheRecordingTheInput) {
  if (!JackServer::Installed()) GTEST_SKIP() << "jackd is not installed (tools/install-live-deps.sh)";
  Soak("same");
}

}  // namespace
