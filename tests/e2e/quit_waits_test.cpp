// One quit signal ends whatever the run is waiting on: a data file on a pipe
// whose reader has stopped taking bytes, a line being read at a prompt. The
// process is gone within a couple of seconds, through its own quit, and the
// line out is whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "adapters/files/audio_files.h"
#include "support/audio_files.h"
#include "support/program_run.h"

namespace {

using namespace testsupport;

// The frames the header says, and the frames the file holds.
std::pair<sf_count_t, sf_count_t> HeaderAndBody(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {-1, -1};
  sf_close(f);
  const auto body = static_cast<sf_count_t>((std::filesystem::file_size(path) - adapters::kWavHeaderBytes) / 4);
  return {info.frames, body};
}

// Holds a FIFO's other end open, neither reading nor writing.
class StalledEnd {
 public:
  explicit StalledEnd(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~StalledEnd() {
    if (fd_ >= 0) close(fd_);
  }
  StalledEnd(const StalledEnd&) = delete;
  StalledEnd& operator=(const StalledEnd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(QuitWaits, OneSignalEndsAnyWaitAndTheLineOutIsWhole) {
  struct Case {
    const char* name;
    bool dataOnPipe;  // -o names the FIFO; else the keys come from it
    int sig;
  };
  const Case cases[] = {
      {"DataFileReaderStallsSIGTERM", true, SIGTERM}, {"DataFileReaderStallsSIGHUP", true, SIGHUP},
      {"DataFileReaderStallsSIGINT", true, SIGINT},   {"LineAtThePromptSIGTERM", false, SIGTERM},
      {"LineAtThePromptSIGHUP", false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteAudio(dir.file("in.wav"), MakeClicks(44100, 1, 1.5, {0.2, 0.9}, 0.7f, 3));
    dir.write("taps.cfg", "V 0 N +4000 d 2000 b 2\n");
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // Opened before the program, so that its own open never waits.
    StalledEnd other(dir.file("pipe"));
    ASSERT_GE(other.fd(), 0);
    std::map<std::string, std::string> env = {
        {"ULTRASND", kUltrasnd}, {"ECHOTAPS_LINE_IN", dir.file("in.wav")}, {"ECHOTAPS_LINE_OUT", dir.file("out.wav")}};
    std::vector<std::string> args = {"-c", "taps.cfg"};
    std::string keysIn;
    if (c.dataOnPipe) {
      dir.write("keys", "0.1 d\n600 q\n");
      env["ECHOTAPS_KEYS"] = dir.file("keys");
      args.insert(args.end(), {"-o", "pipe", "-r", "44100"});
    } else {
      keysIn = dir.file("pipe");
      ASSERT_EQ(write(other.fd(), "C", 1), 1);  // the prompt, and no line ever
    }
    BackgroundRun run(dir.path(), args, env, {}, keysIn);
    const std::string waiting = c.dataOnPipe ? "Disk write on.\n" : "configuration file to write: ";
    ASSERT_TRUE(run.waitForOutput(waiting, 30));
    // Well into the wait: a pipe of 64 KB is full after 1.5 s of bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.dataOnPipe ? 2500 : 300));
    run.signal(c.sig);
    const auto signalled = std::chrono::steady_clock::now();
    const auto r = run.finish(3);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // After the clean shutdown the run ends by the signal, as shells expect (128 + its number).
    EXPECT_EQ(r.status, 128 + c.sig) << "took " << took << " s\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Quit.\nThanks for using EchoTaps!\n"), std::string::npos) << r.out;
    if (c.dataOnPipe) {
      EXPECT_NE(r.out.find("Error: can't write data file pipe (a quit came while its reader took nothing).\n"
                           "Disk write off.\nQuit.\n"),
                std::string::npos)
          << r.out;
    }
    const auto [header, body] = HeaderAndBody(dir.file("out.wav"));
    EXPECT_GT(header, 44100 / 2);
    EXPECT_EQ(header, body);
  }
}

}  // namespace
