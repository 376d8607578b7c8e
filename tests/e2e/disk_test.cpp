// Record to disk: the data file holds exactly the record stream of each
// disk-write period, written in the ring's steps; earlier files survive runs
// that record nothing; write errors and overruns are reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adapters/keys/key_script.h"
#include "engine/engine.h"
#include "files/disk.h"
#include "support/audio_files.h"
#include "support/program_harness.h"
#include "support/program_run.h"
#include "support/stream_match.h"

namespace {

using namespace testsupport;

constexpr std::uint32_t kSeed = 4242;
constexpr std::size_t kRing = 32768;
constexpr std::size_t kStep = 8192;

struct PatternRun {
  InProcessRun run;
  Bytes file;        // the data file, empty when there is none
  bool fileExists = false;
  Bytes stream;      // the pattern's record stream from frame 0
};

// Runs the program on the pattern input with the key script; the data file is rec.snd in dir.
PatternRun RunOnPattern(const ScratchDir& dir, bool stereo, double seconds, const std::string& script,
                        std::vector<std::string> args, const std::string& ultrasnd = kUltrasnd) {
  const auto frames = static_cast<std::uint64_t>((seconds + 1.0) * 44100);
  machine::Wiring wiring;
  wiring.lineIn = MakePatternInput(kSeed, stereo, frames);
  wiring.keys = adapters::MakeScriptKeys(adapters::ParseKeyScript(script));
  args.insert(args.end(), {"-o", dir.file("rec.snd")});
  if (stereo) args.push_back("-s");
  PatternRun r;
  r.run = RunInProcess(args, QuietMachine(), std::move(wiring), ultrasnd);
  r.fileExists = dir.exists("rec.snd");
  if (r.fileExists) r.file = ReadBytes(dir.file("rec.snd"));
  r.stream = PatternStream(kSeed, stereo, frames);
  return r;
}

// Where each text appears in out, in this order.
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    const std::size_t found = out.find(t, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) \"" << t << "\" in:\n" << out;
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

// The text between the first `before` and the next `after`; empty when there is none.
std::string Between(const std::string& out, const std::string& before, const std::string& after) {
  const std::size_t from = out.find(before);
  if (from == std::string::npos) return "";
  const std::size_t start = from + before.size();
  const std::size_t end = out.find(after, start);
  return end == std::string::npos ? "" : out.substr(start, end - start);
}

std::size_t Count(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// ---- content and lengths of several periods ----

struct PeriodCase {
  const char* name;
  bool diskOnly;
  bool stereo;
  const char* ultrasnd;  // 8- or 16-bit record channel
};
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class DiskPeriodsTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(DiskPeriodsTest, FileIsTheRecordStreamOfEachPeriodInRingSteps) {
  const PeriodCase& c = GetParam();
  ScratchDir dir;
  // Three periods, the last one ended by the quit key.
  const double on[3] = {0.2, 1.4, 2.5}, off[3] = {1.0, 2.2, 3.3};
  std::string script;
  for (int i = 0; i < 3; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%.1f d\n%.1f %s\n", on[i], off[i], i < 2 ? "d" : "q");
    script += line;
  }
  std::vector<std::string> args = {"-r", "44100"};
  if (c.diskOnly) args.push_back("-d");
  const PatternRun r = RunOnPattern(dir, c.stereo, 3.5, script, args, c.ultrasnd);
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_TRUE(InOrder(r.run.out, {"Disk write on.\n", "Disk write off.\n", "Disk write on.\n", "Disk write off.\n",
                                  "Disk write on.\n", "Disk write off.\nQuit.\n", "Thanks for using EchoTaps!\n"}));
  EXPECT_EQ(Count(r.run.out, "Disk write off.\n"), 3u) << r.run.out;
  EXPECT_EQ(r.run.out.find("Error"), std::string::npos) << r.run.out;
  ASSERT_TRUE(r.fileExists);

  const auto stretches = FindStretches(r.file, r.stream);
  ASSERT_EQ(stretches.size(), 3u) << "one stretch of the stream per period: " << Describe(stretches);
  const double bytesPerSecond = 44100.0 * (c.stereo ? 2 : 1);
  // In disk-only mode the head moves a whole timer-2 harvest (81.6 ms) at a time.
  const double harvest = (c.diskOnly ? 0.09 : 0.005) * bytesPerSecond;

  // The ring offset of stream byte 0 follows from where the last period left the tail.
  const Stretch& last = stretches.back();
  const std::size_t streamAtRingZero = (last.from + last.length + kRing - DiskBuffTail) % kRing;
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    SCOPED_TRACE("period " + std::to_string(i));
    const Stretch& s = stretches[i];
    ASSERT_NE(s.from, kNowhere) << Describe(stretches);
    const double seconds = off[i] - on[i];
    EXPECT_GT(s.length, seconds * bytesPerSecond - kStep - harvest) << Describe(stretches);
    EXPECT_LT(s.length, seconds * bytesPerSecond + harvest) << Describe(stretches);
    // Steps of 8192 from the head at switch-on, the piece up to the ring's end, then steps from 0.
    const std::size_t head = (s.from + kRing - streamAtRingZero) % kRing;
    if (head + s.length < kRing) {
      EXPECT_EQ(s.length % kStep, 0u) << "head at switch-on " << head;
    } else {
      EXPECT_EQ((head + s.length) % kStep, 0u) << "head at switch-on " << head << ", " << s.length << " bytes";
    }
    if (i + 1 < stretches.size()) {
      // The off period and the bytes still waiting at switch-off are skipped, with no marker.
      const std::size_t next = stretches[i + 1].from;
      ASSERT_GT(next, s.from + s.length);
      const double gap = static_cast<double>(next - (s.from + s.length));
      const double offBytes = (on[i + 1] - off[i]) * bytesPerSecond;
      EXPECT_GT(gap, offBytes - harvest);
      EXPECT_LT(gap, offBytes + harvest + kStep);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskPeriodsTest,
                         ::testing::Values(PeriodCase{"DelayMonoRec8", false, false, "220,1,3,11,7"},
                                           PeriodCase{"DelayMonoRec16", false, false, "220,1,5,11,7"},
                                           PeriodCase{"DelayStereoRec8", false, true, "220,1,3,11,7"},
                                           PeriodCase{"DelayStereoRec16", false, true, "220,1,5,11,7"},
                                           PeriodCase{"DiskOnlyMonoRec8", true, false, "220,1,3,11,7"},
                                           PeriodCase{"DiskOnlyMonoRec16", true, false, "220,1,5,11,7"},
                                           PeriodCase{"DiskOnlyStereoRec8", true, true, "220,1,3,11,7"},
                                           PeriodCase{"DiskOnlyStereoRec16", true, true, "220,1,5,11,7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the first harvest ----

// Disk write on before the first harvest: the file is the record stream from
// its first byte. The toolkit programs the first half one cycle short of the
// engine's count, so the first switch would count a cycle the converter never
// delivered; the switch leaves it out, so nothing is inserted (in stereo on an
// 8-bit channel an inserted byte would swap the channels for the rest of the run).
class FirstHarvestTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(FirstHarvestTest, TheFileIsTheStreamFromItsFirstByte) {
  const PeriodCase& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> args = {"-r", "44100"};
  if (c.diskOnly) args.push_back("-d");
  const PatternRun r = RunOnPattern(dir, c.stereo, 1.5, "0.0 d\n1.2 q\n", args, c.ultrasnd);
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  ASSERT_TRUE(r.fileExists);
  ASSERT_GT(r.file.size(), kStep);
  const auto stretches = FindStretches(r.file, r.stream);
  ASSERT_EQ(stretches.size(), 1u) << Describe(stretches);
  EXPECT_EQ(stretches[0].from, 0u) << "the file starts at the stream's first byte: " << Describe(stretches);
  EXPECT_EQ(stretches[0].length, r.file.size()) << Describe(stretches);
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstHarvestTest,
                         ::testing::Values(PeriodCase{"DelayMonoRec8", false, false, "220,1,3,11,7"},
                                           PeriodCase{"DelayMonoRec16", false, false, "220,1,5,11,7"},
                                           PeriodCase{"DelayStereoRec8", false, true, "220,1,3,11,7"},
                                           PeriodCase{"DelayStereoRec16", false, true, "220,1,5,11,7"},
                                           PeriodCase{"DiskOnlyMonoRec8", true, false, "220,1,3,11,7"},
                                           PeriodCase{"DiskOnlyStereoRec8", true, true, "220,1,3,11,7"},
                                           PeriodCase{"DiskOnlyStereoRec16", true, true, "220,1,5,11,7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the file's life: created, kept, replaced, deleted ----

struct LifeCase {
  const char* name;
  const char* script;     // at 11025 Hz mono: 11025 bytes a second
  bool earlierFile;       // a file of that name exists before the run
  bool expectWritten;     // the run writes bytes (so the file is this run's recording)
  std::size_t length;     // bytes written, when known (0: not checked)
  bool tailAtRingStart;   // the last write was the piece up to the ring's end
};

class DataFileLifeTest : public ::testing::TestWithParam<LifeCase> {};

TEST_P(DataFileLifeTest, FileExistsExactlyWhenThisRunWroteOrAnEarlierOneWasThere) {
  const LifeCase& c = GetParam();
  ScratchDir dir;
  const std::string earlier(200000, 'X');
  if (c.earlierFile) dir.write("rec.snd", earlier);
  const PatternRun r = RunOnPattern(dir, false, 3.5, c.script, {"-r", "11025"});
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  if (!c.expectWritten) {
    if (c.earlierFile) {
      ASSERT_TRUE(r.fileExists) << "an earlier file of that name is kept";
      EXPECT_TRUE(std::string(r.file.begin(), r.file.end()) == earlier) << "the earlier file was changed";
    } else {
      EXPECT_FALSE(r.fileExists) << "a run that writes nothing leaves no file";
    }
    return;
  }
  ASSERT_TRUE(r.fileExists);
  const auto stretches = FindStretches(r.file, r.stream);
  ASSERT_EQ(stretches.size(), 1u) << "only this run's bytes, none of the earlier file: " << Describe(stretches);
  ASSERT_NE(stretches[0].from, kNowhere) << Describe(stretches);
  if (c.length) {
    EXPECT_EQ(r.file.size(), c.length);
  }
  if (c.tailAtRingStart) {
    EXPECT_EQ(DiskBuffTail, 0u) << "the write went up to the ring's end";
    EXPECT_LT(r.file.size(), kStep);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DataFileLifeTest,
    ::testing::Values(
        LifeCase{"NeverOnNoFile", "1.0 q\n", false, false, 0, false},
        LifeCase{"NeverOnEarlierKept", "1.0 q\n", true, false, 0, false},
        // On at about 1100 bytes, quit at about 5500: under one step, and the head never wraps.
        LifeCase{"ShortPeriodNoFile", "0.1 d\n0.5 q\n", false, false, 0, false},
        LifeCase{"ShortPeriodEarlierKept", "0.1 d\n0.5 q\n", true, false, 0, false},
        LifeCase{"OffAgainEarlierKept", "0.1 d\n0.5 d\n1.0 q\n", true, false, 0, false},
        // About 20000 bytes from the switch-on, head below the ring's end: two steps, and
        // the earlier, longer file is gone.
        LifeCase{"TwoStepsReplaceEarlier", "0.1 d\n2.0 q\n", true, true, 2 * kStep, false},
        // On at about 27500 and quit past the ring's end: only the piece up to the end.
        LifeCase{"PieceToRingEnd", "2.5 d\n3.2 q\n", false, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- overrun ----

TEST(DiskOverrun, LongPromptLosesAStretchAndSaysHowMuch) {
  ScratchDir dir;
  // Stereo at 44100 Hz fills the 32768-byte ring in 0.37 s; the prompt holds the foreground for 3 s.
  const PatternRun r = RunOnPattern(dir, true, 5.0, "0.1 d\n1.0 c\n4.0 Line\n4.6 q\n", {"-r", "44100"});
  ASSERT_EQ(r.run.status, 0) << r.run.out;
  EXPECT_TRUE(InOrder(r.run.out, {"Disk write on.\n", "Enter the name of the configuration file to read: ",
                                  "No file name specified.\n", "Disk buffer overrun: ", " bytes lost.\n",
                                  "Disk write off.\nQuit.\n"}));
  EXPECT_EQ(Count(r.run.out, "Disk buffer overrun: "), 1u) << r.run.out;
  const std::string said = Between(r.run.out, "Disk buffer overrun: ", " bytes lost.\n");
  ASSERT_FALSE(said.empty()) << r.run.out;
  ASSERT_EQ(said.find_first_not_of("0123456789"), std::string::npos) << said;
  const std::size_t lost = std::stoul(said);
  EXPECT_GT(lost, 200000u);  // 3 s of 88200 bytes, less the ring

  const auto stretches = FindStretches(r.file, r.stream);
  ASSERT_EQ(stretches.size(), 2u) << "a prefix, then a later stretch: " << Describe(stretches);
  ASSERT_NE(stretches[0].from, kNowhere);
  ASSERT_NE(stretches[1].from, kNowhere);
  EXPECT_EQ(stretches[1].from, stretches[0].from + stretches[0].length + lost)
      << "the bytes said lost are exactly the ones missing: " << Describe(stretches);
}

// ---- write errors, and files that are not plain files (the program as a process) ----

class DiskAsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    Audio noise;
    noise.rate = 11025;
    noise.channels = 1;
    std::uint32_t seed = 9;
    for (int i = 0; i < 11025 * 3; ++i) {
      seed = seed * 1664525u + 1013904223u;
      noise.samples.push_back(static_cast<float>(seed >> 8) / 16777216.0f * 0.6f - 0.3f);
    }
    WriteAudio(dir.file("in.wav"), noise);
  }
  RunResult Run(const std::string& keys, const std::vector<std::string>& args, const RunLimits& limits = {}) {
    dir.write("keys", keys);
    return RunEchoTaps(dir.path(), args,
                       {{"ULTRASND", kUltrasnd},
                        {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                        {"ECHOTAPS_KEYS", dir.file("keys")}},
                       limits, 120);
  }
  // The names in the folder, but the run's own and the harness's.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n != "in.wav" && n != "keys" && n[0] != '.') names.push_back(n);
      if (n[0] == '.' && n != ".stdout" && n != ".stderr") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  ScratchDir dir;
};

TEST_F(DiskAsProcess, DefaultNameNeverOnLeavesNoFile) {
  const auto r = Run("1.0 q\n", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(dir.exists("ECHOTAPS.SND"));
}

TEST_F(DiskAsProcess, DefaultNameRecordingIsTheRawStream) {
  const auto r = Run("0.1 d\n2.5 q\n", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(dir.exists("ECHOTAPS.SND"));
  const Bytes data = ReadBytes(dir.file("ECHOTAPS.SND"));
  // About 26000 bytes from a head near 1100: three steps, or the piece to the ring's end and more.
  EXPECT_GE(data.size(), 2 * kStep);
  EXPECT_LE(data.size(), 4 * kStep);
  // Unsigned samples around the silence value 128, as sox reads them: noise of +-0.3 stays near it.
  std::size_t far = 0;
  for (auto b : data) far += (b < 70 || b > 186);
  EXPECT_EQ(far, 0u);
}

TEST_F(DiskAsProcess, FullDeviceStopsDiskWriteAndTheRunGoesOn) {
  const auto r = Run("0.1 d\n2.5 q\n", {"-o", "/dev/full"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string reason = Between(r.out, "Error: can't write data file /dev/full (", ").\nDisk write off.\n");
  ASSERT_FALSE(reason.empty()) << r.out;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << r.out;
  EXPECT_EQ(reason, std::strerror(ENOSPC)) << "the reason is the write's own";
  EXPECT_EQ(Count(r.out, "Error: can't write data file"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "Disk write off.\n"), 1u) << "disk write is off already at quit: " << r.out;
  EXPECT_TRUE(InOrder(r.out, {"Disk write on.\n", "Error: can't write data file /dev/full (", "Quit.\n",
                              "Thanks for using EchoTaps!\n"}));
}

TEST_F(DiskAsProcess, RecordingToDevNullIsNoError) {
  const auto r = Run("0.1 d\n2.5 q\n", {"-o", "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_TRUE(InOrder(r.out, {"Disk write on.\n", "Disk write off.\nQuit.\n", "Thanks for using EchoTaps!\n"}));
}

// A pipe whose reader takes 10000 bytes and goes: a later write finds no
// reader. That is a write error like any other, never the end of the process.
TEST_F(DiskAsProcess, APipeWhoseReaderLeavesStopsDiskWriteAndTheRunGoesOn) {
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = open(dir.file("pipe").c_str(), O_RDONLY);  // until the program opens it
    if (fd < 0) return;
    char buf[4096];
    while (got.size() < 10000) {
      const ssize_t n = read(fd, buf, std::min(sizeof buf, 10000 - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
  // At 44100 bytes a second more than the pipe holds (64 KB) beyond what the
  // reader takes: however the two are scheduled, a write finds the reader gone.
  const auto r = Run("0.1 d\n2.9 q\n", {"-o", "pipe", "-r", "44100"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(got.size(), 10000u);
  EXPECT_TRUE(InOrder(r.out, {"Disk write on.\n", "Error: can't write data file pipe (" + std::string(std::strerror(EPIPE)) +
                                                      ").\nDisk write off.\n",
                              "Quit.\n", "Thanks for using EchoTaps!\n"}));
  EXPECT_EQ(Count(r.out, "Disk write off.\n"), 1u) << r.out;
  EXPECT_EQ(r.err, "");
}

// A first write that fails (here past the file-size limit, part of it written)
// leaves an earlier recording as it was, and no file of this run anywhere.
TEST_F(DiskAsProcess, AFirstWriteThatFailsLeavesTheEarlierFile) {
  const std::string tooLarge = std::strerror(EFBIG);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier file" : "no earlier file");
    std::filesystem::remove(dir.file("take.snd"));
    if (earlier) dir.write("take.snd", "OLD");
    // Room for the program's console text, not for a ring step of 8192 bytes.
    const auto r = Run("0.1 d\n1.5 q\n", {"-o", "take.snd"}, RunLimits{4096});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.out, {"Disk write on.\n", "Error: can't write data file take.snd (" + tooLarge +
                                                        ").\nDisk write off.\n",
                                "Quit.\n", "Thanks for using EchoTaps!\n"}));
    if (earlier) {
      const std::string kept = dir.read("take.snd");
      EXPECT_TRUE(kept == "OLD") << kept.size() << " bytes instead of the earlier 3";
      EXPECT_EQ(Others(), std::vector<std::string>{"take.snd"});
    } else {
      EXPECT_EQ(Others(), std::vector<std::string>{});
    }
  }
}

// The first bytes written, the recording takes the name: an earlier file's
// permissions are kept, and a link to it still leads to the recording.
TEST_F(DiskAsProcess, TheRecordingReplacesTheEarlierFileOnceWritten) {
  struct Case {
    const char* name;
    bool earlier;
    bool throughLink;
  } cases[] = {{"NoEarlierFile", false, false}, {"EarlierFile", true, false}, {"EarlierFileThroughALink", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"take.snd", "real.snd"}) std::filesystem::remove(dir.file(n));
    if (c.earlier) {
      dir.write("real.snd", std::string(100000, 'X'));
      ASSERT_EQ(chmod(dir.file("real.snd").c_str(), 0640), 0);
      if (c.throughLink)
        std::filesystem::create_symlink("real.snd", dir.file("take.snd"));
      else
        std::filesystem::rename(dir.file("real.snd"), dir.file("take.snd"));
    }
    const auto r = Run("0.1 d\n2.5 q\n", {"-o", "take.snd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    const std::string file = c.throughLink ? "real.snd" : "take.snd";
    const Bytes data = ReadBytes(dir.file(file));
    EXPECT_GE(data.size(), 2 * kStep);
    EXPECT_EQ(data.size() % kStep, 0u);
    EXPECT_EQ(std::count(data.begin(), data.end(), 'X'), 0) << "nothing of the earlier file";
    struct stat st {};
    ASSERT_EQ(stat(dir.file(file).c_str(), &st), 0);
    if (c.earlier) {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    if (c.throughLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file("take.snd")));
    }
    const std::vector<std::string> names =
        c.throughLink ? std::vector<std::string>{"real.snd", "take.snd"} : std::vector<std::string>{"take.snd"};
    EXPECT_EQ(Others(), names);
  }
}

}  // namespace
