// A line output that fails while the program runs: one line names the jack and
// the reason, then the program's own quit and shutdown run (the data file
// flushed and closed, the closing lines printed), and the run ends with status 3.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "adapters/keys/key_script.h"
#include "host/output_guard.h"
#include "support/audio_files.h"
#include "support/program_harness.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

const std::string kClosing = "Disk write off.\nQuit.\nThanks for using EchoTaps!\n";

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Over the file-size limit (ulimit -f 200): the process is not killed, the
// output file keeps what was written, and the data file is closed whole.
TEST(LineOutFailure, PastTheFileSizeLimitTheProgramQuitsAndShutsDown) {
  ScratchDir dir;
  Audio noise;
  noise.rate = 44100;
  noise.channels = 1;
  for (int i = 0; i < 44100 * 4; ++i) noise.samples.push_back(0.2f * static_cast<float>((i * 7919) % 200 - 100) / 100);
  WriteAudio(dir.file("in.wav"), noise);
  dir.write("keys", "0.1 d\n");  // nothing more: the failure brings the quit
  const long limit = 200 * 1024;
  const auto r = RunEchoTaps(dir.path(), {"-o", "take.snd"},
                             {{"ULTRASND", kUltrasnd},
                              {"ECHOTAPS_LINE_IN", dir.file("in.wav")},
                              {"ECHOTAPS_LINE_OUT", dir.file("out.wav")},
                              {"ECHOTAPS_KEYS", dir.file("keys")}},
                             RunLimits{limit}, 120);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  const std::string said = "ECHOTAPS_LINE_OUT: cannot write audio file " + dir.file("out.wav") + ": ";
  EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << "the reason: " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(EndsWith(r.out, kClosing)) << r.out;
  // What fitted under the limit is a whole WAV file: its header was finished at closing.
  const Audio out = ReadAudio(dir.file("out.wav"));
  EXPECT_GT(out.frames(), 44100u);
  EXPECT_LE(out.frames() * 4 + 44, static_cast<std::size_t>(limit));
  const std::string data = dir.read("take.snd");
  EXPECT_GE(data.size(), 8192u);
  EXPECT_EQ(data.size() % 8192, 0u) << "whole ring steps, nothing left in a buffer";
}

// A line output whose writes fail from some point on, as a disk that fills up.
class FailingOutput final : public machine::OutputJack {
 public:
  FailingOutput(std::size_t framesThatFit, int* closes) : left_(framesThatFit), closes_(closes) {}
  void write(const std::int16_t*, std::size_t frames) override {
    if (frames > left_) throw std::runtime_error("cannot write audio file out.wav: disk full");
    left_ -= frames;
  }
  void close() override {
    ++*closes_;
    throw std::runtime_error("cannot write audio file out.wav: disk full");  // closing says it again
  }

 private:
  std::size_t left_;
  int* closes_;
};

// At a prompt, the line is given up and the quit follows; the failure is said
// once, however often the card writes afterwards and at closing.
TEST(LineOutFailure, AtAPromptTheLineIsGivenUpAndTheProgramQuits) {
  for (const char* script : {"0.2 c\n", "0.2 d\n", "0.2 c\n0.3 Line half\n"}) {
    SCOPED_TRACE(script);
    auto failure = std::make_shared<host::OutputFailure>();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    int closes = 0;
    machine::Wiring wiring;
    wiring.lineOut = host::GuardOutput(std::make_unique<FailingOutput>(44100, &closes), "ECHOTAPS_LINE_OUT", failure, err);
    wiring.keys = host::QuitWhenOutputFails(adapters::MakeScriptKeys(adapters::ParseKeyScript(script)), failure, 27);
    const auto run = RunInProcess({}, QuietMachine(), std::move(wiring));
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(failure->failed);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(EndsWith(run.out, "Quit.\nThanks for using EchoTaps!\n")) << run.out;
    std::rewind(err);
    char line[256] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(line, n), "ECHOTAPS_LINE_OUT: cannot write audio file out.wav: disk full\n");
  }
}

}  // namespace
