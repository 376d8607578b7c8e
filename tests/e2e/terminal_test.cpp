// The program on a real terminal: a pseudo-terminal is its keyboard, screen
// and controlling terminal. Real key sequences with pauses between them, the
// download indicator, signals, and the terminal settings put back afterwards.
// The terminal keyboard paces the card to the wall clock, so real time passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapters/keys/key_script.h"
#include "host/signals.h"
#include "support/program_run.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStepTimeout = 15s;

// The indicator's redraw: cursor saved, top row at the right end of the
// terminal (this one does not give its size: 80 columns are taken), four hex
// digits, cursor back.
const std::string kCellStart = "\x1b" "7\x1b[1;77H";
const std::string kCellEnd = "\x1b" "8";
constexpr std::size_t kCellSize = 9 + 4 + 2;

bool IsCellAt(const std::string& raw, std::size_t at) {
  if (raw.compare(at, kCellStart.size(), kCellStart) != 0) return false;
  if (raw.size() < at + kCellSize) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(raw[at + 9 + i])) || std::islower(raw[at + 9 + i])) return false;
  return raw.compare(at + 13, kCellEnd.size(), kCellEnd) == 0;
}

// The console text without the indicator's redraws, the screen's own control
// sequences (its status row) and the terminal's CRs.
std::string Clean(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (IsCellAt(raw, i)) {
      i += kCellSize;
    } else if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] != '[') {
      i += 2;  // Esc 7, Esc 8, Esc D
    } else if (raw[i] == '\x1b' && i + 1 < raw.size()) {
      std::size_t end = i + 2;
      while (end < raw.size() && !(raw[end] >= 0x40 && raw[end] <= 0x7e)) ++end;
      i = end + 1;
    } else {
      if (raw[i] != '\r') out += raw[i];
      ++i;
    }
  }
  return out;
}

// One run of echotaps with a pseudo-terminal for its standard streams. The
// test keeps the terminal's own side open to read its settings.
class TerminalRun {
 public:
  // `env` adds to (or replaces) the run's ULTRASND and files-off jacks.
  explicit TerminalRun(const std::string& dir, const std::string& ultrasnd = "220,1,5,11,7",
                       std::vector<std::string> args = {}, std::map<std::string, std::string> settings = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (!name) return;
    slaveName_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0 || tcgetattr(slave_, &before_) != 0) return;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("ULTRASND=", 0) == 0 || var.rfind("ECHOTAPS_", 0) == 0 || var.rfind("TERM=", 0) == 0) continue;
      env.push_back(var);
    }
    // This side of the terminal reads and sends what an xterm does, whatever the test's own terminal.
    settings.insert(
        {{"ULTRASND", ultrasnd}, {"ECHOTAPS_LINE_IN", "none"}, {"ECHOTAPS_LINE_OUT", "none"}, {"TERM", "xterm"}});
    for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = ECHOTAPS_BINARY;
    std::vector<char*> argv = {binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ != 0) return;
    // The child: a session of its own with the pseudo-terminal as controlling terminal.
    setsid();
    const int tty = open(slaveName_.c_str(), O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    if (tty > 2) close(tty);
    close(master_);
    close(slave_);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  ~TerminalRun() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }

  // The terminal's window is closed: its other side hangs up.
  void hangUp() {
    close(master_);
    master_ = -1;
  }
  bool running() const { return pid_ > 0 && !status_; }

  void send(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Where the output stands now; waitFor looks only at what comes after it.
  std::size_t mark() const { return raw_.size(); }

  // Reads the terminal until `text` has appeared after `from`.
  bool waitFor(const std::string& text, std::size_t from, Clock::duration timeout = kStepTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      if (Clean(raw_.substr(from)).find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline || !pump(20ms)) return false;
    }
  }

  // Reads the terminal until the program ends; its wait status, or none on a timeout.
  std::optional<int> waitExit(Clock::duration timeout = kStepTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_ && Clock::now() < deadline) {
      int ws = 0;
      if (waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
      pump(20ms);  // keep reading: a full terminal would hold the program up
    }
    pump(50ms);
    return status_;
  }

  // Reads what the program wrote, for up to `wait`. False once the terminal is gone.
  bool pump(Clock::duration wait) {
    if (master_ < 0) {
      std::this_thread::sleep_for(wait);
      return false;
    }
    pollfd p{master_, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  void setTerminal(const termios& t) { tcsetattr(slave_, TCSANOW, &t); }
  const termios& before() const { return before_; }
  const std::string& raw() const { return raw_; }
  std::string text() const { return Clean(raw_); }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string slaveName_;
  termios before_{};
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string raw_;
};

void ExpectTerminalAsBefore(const TerminalRun& run) {
  const termios after = run.now();
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_EQ(after.c_lflag, run.before().c_lflag);
  EXPECT_EQ(after.c_iflag, run.before().c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], run.before().c_cc[VMIN]);
}

// Starts the program and waits until it polls its keyboard.
void StartAndWaitForKeys(TerminalRun& run) {
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor("Press '?' for help.\n", 0)) << run.text();
  ASSERT_TRUE(run.waitFor("negative polarity\n\n", 0)) << run.text();
  // Until it reads its keyboard the program is starting, and a signal ends it at
  // once. The indicator first moves with the engine's first download, after that.
  const auto deadline = Clock::now() + kStepTimeout;
  while (run.raw().find(kCellStart) == std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << "the indicator never moved: " << run.text();
    ASSERT_TRUE(run.pump(20ms)) << run.text();
  }
  // Held raw and unechoed while the program runs.
  const termios raw = run.now();
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_NE(raw.c_lflag & ISIG, 0u);
}

struct KeyStep {
  const char* key;
  std::string sequence;  // what an xterm sends
  std::string shows;     // what the command prints
};

TEST(Terminal, XtermKeySequencesDriveTheCommands) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);

  const KeyStep steps[] = {
      {"Insert", "\x1b[2~", "Now using 1 voices (0 - 0).\nVoice  0: Pan = 15  Volume [0] = +0     Delay = 2756"},
      {"m", "m", "Volume [1] = +3600"},
      {"Up", "\x1b[A", "Volume [1] = +3610"},
      {"Ctrl-Up", "\x1b[1;5A", "Volume [1] = +3710"},
      {"Down", "\x1b[B", "Volume [1] = +3700"},
      {"Ctrl-Down", "\x1b[1;5B", "Volume [1] = +3600"},
      {"Right", "\x1b[C", "Delay = 2806"},
      {"Ctrl-Right", "\x1b[1;5C", "Delay = 3306"},
      {"Left", "\x1b[D", "Delay = 3256"},
      {"Ctrl-Left", "\x1b[1;5D", "Delay = 2756"},
      {"Right, application cursor mode", "\x1bOC", "Delay = 2806"},
      {"Insert again", "\x1b[2~", "Now using 2 voices (0 - 1).\nVoice  1:"},
      {"PgUp", "\x1b[5~", "Voice  0: Pan = 15  Volume [1] = +3600  Delay = 2806"},
      {"PgDn", "\x1b[6~", "Voice  1:"},
      {"Alt-M", "\x1bm", "Muted all voices.\n"},
      {"Delete", "\x1b[3~", "Now using 1 voices  (0 - 0).\nVoice  0: Pan = 15  Volume [0] = +0"},
      {"q", "q", "Quit.\nThanks for using EchoTaps!\n"},
  };
  for (const KeyStep& step : steps) {
    SCOPED_TRACE(step.key);
    std::this_thread::sleep_for(100ms);
    const std::size_t from = run.mark();
    run.send(step.sequence);
    ASSERT_TRUE(run.waitFor(step.shows, from)) << Clean(run.raw().substr(from));
  }
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ExpectTerminalAsBefore(run);

  // Nothing typed was echoed (an echoed Esc would show as ^[ or leave "[A" behind).
  const std::string text = run.text();
  EXPECT_EQ(text.find("^["), std::string::npos) << text;
  EXPECT_EQ(text.find("[A"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(Terminal, DownloadIndicatorIsDrawnAtTheTopRight) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  const std::size_t from = run.mark();
  run.send("\x1b[2~");  // a voice, so that downloads run
  ASSERT_TRUE(run.waitFor("Now using 1 voices", from));
  const auto deadline = Clock::now() + kStepTimeout;
  std::string cell;
  while (cell.empty() && Clock::now() < deadline) {
    const std::string raw = run.raw().substr(from);
    for (std::size_t at = raw.find(kCellStart); at != std::string::npos; at = raw.find(kCellStart, at + 1)) {
      if (IsCellAt(raw, at)) {
        cell = raw.substr(at, kCellSize);
        break;
      }
    }
    run.pump(20ms);
  }
  ASSERT_FALSE(cell.empty()) << "no indicator drawn";
  run.send("q");
  ASSERT_TRUE(run.waitExit().has_value());
}

struct SignalCase {
  const char* name;
  int sig;
};

class TerminalSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminalSignal, QuitsAsAQuitKeyAndPutsTheTerminalBack) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  std::this_thread::sleep_for(300ms);
  const std::size_t from = run.mark();
  ASSERT_EQ(kill(run.pid(), GetParam().sig), 0);
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running: " << run.text();
  // After the clean shutdown it ends as the signal's default would: shells see 128 + signal.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().sig) << *status;
  EXPECT_EQ(Clean(run.raw().substr(from)), "Quit.\nThanks for using EchoTaps!\n");
  ExpectTerminalAsBefore(run);
  EXPECT_FALSE(dir.exists("ECHOTAPS.SND"));  // closed, and removed since nothing was written
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Terminal, SignalAtAPromptGivesUpTheLineAndQuits) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  const std::size_t from = run.mark();
  run.send("c");
  ASSERT_TRUE(run.waitFor("Enter the name of the configuration file to read: ", from));
  run.send("half");
  ASSERT_TRUE(run.waitFor("read: half", from));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running: " << run.text();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(Clean(run.raw().substr(from)),
            "Enter the name of the configuration file to read: half\n"
            "Quit.\nThanks for using EchoTaps!\n");  // no word of a name not given: the line was given up
  ExpectTerminalAsBefore(run);
}

TEST(Terminal, CtrlCTypedAtTheTerminalQuits) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  const std::size_t from = run.mark();
  run.send("\x03");  // the terminal turns it into SIGINT for its foreground group
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running: " << run.text();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_NE(Clean(run.raw().substr(from)).find("Quit.\nThanks for using EchoTaps!\n"), std::string::npos);
  ExpectTerminalAsBefore(run);
}

TEST(Terminal, AHungUpTerminalEndsTheRunAsAQuit) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  run.hangUp();
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  // The hang-up comes as SIGHUP, or as a terminal that reads nothing, whichever is seen first.
  EXPECT_TRUE((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
              (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP))
      << *status;
}

TEST(Terminal, AFatalStartUpErrorPutsTheTerminalBack) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path(), "220,1,1,11,7");  // one DMA channel for both: exit 255
  ASSERT_TRUE(run.started());
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << *status;
  EXPECT_NE(run.text().find("Record and playback DMA channels MUST be different.\n"), std::string::npos);
  ExpectTerminalAsBefore(run);
}

// Waiting at start-up for a pipe's reader (the data file), Ctrl-C ends the run
// at once: there is nothing to close yet.
TEST(Terminal, ASignalWhileTheStartWaitsEndsAtOnceWithTheTerminalBack) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  TerminalRun run(dir.path(), "220,1,5,11,7", {"-o", "pipe"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor("negative polarity\n\n", 0)) << run.text();
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still waiting: " << run.text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status;
  ExpectTerminalAsBefore(run);
}

// A data file that is a pipe whose reader goes: a write error the program
// reports, disk write off, and the run goes on to its quit.
TEST(Terminal, APipeWhoseReaderLeavesIsAWriteErrorAndTheRunGoesOn) {
  testsupport::ScratchDir dir;
  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::thread reader([pipe] {
    const int fd = open(pipe.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[1000];
    for (std::size_t got = 0; got < 10000;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  TerminalRun run(dir.path(), "220,1,5,11,7", {"-o", "pipe"});
  StartAndWaitForKeys(run);
  const std::size_t from = run.mark();
  run.send("d");
  const bool failed = run.waitFor("Error: can't write data file pipe (", from);
  reader.join();
  ASSERT_TRUE(failed) << run.text();
  ASSERT_TRUE(run.waitFor("Disk write off.\n", from)) << run.text();
  run.send("q");
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running: " << run.text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(run.text().find("Quit.\nThanks for using EchoTaps!\n"), std::string::npos) << run.text();
  ExpectTerminalAsBefore(run);
}

// Stopped, the program receives both signals together when it goes on: the
// first asks for the quit, the second cannot wait for it.
void SendTwoQuitSignalsAtOnce(TerminalRun& run) {
  ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(run.pid(), SIGINT), 0);
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
}

TEST(Terminal, ASecondSignalEndsAtOnceWithTheTerminalBack) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  ASSERT_NO_FATAL_FAILURE(SendTwoQuitSignalsAtOnce(run));
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_TRUE(WEXITSTATUS(*status) == 128 + SIGINT || WEXITSTATUS(*status) == 128 + SIGTERM)
      << WEXITSTATUS(*status);
  EXPECT_EQ(run.text().find("Thanks for using EchoTaps!"), std::string::npos);
  ExpectTerminalAsBefore(run);
}

// Ended at once, a run writing over an earlier line-out file leaves none of the
// earlier bytes behind the frames it wrote.
TEST(Terminal, ASecondSignalLeavesNoneOfAnEarlierLineOutFileBehind) {
  testsupport::ScratchDir dir;
  const std::size_t earlier = 8 << 20;
  dir.write("out.wav", std::string(earlier, 'U'));
  TerminalRun run(dir.path(), "220,1,5,11,7", {}, {{"ECHOTAPS_LINE_OUT", dir.file("out.wav")}});
  StartAndWaitForKeys(run);
  std::this_thread::sleep_for(1s);  // a few of the writes gathered in memory have gone out
  ASSERT_NO_FATAL_FAILURE(SendTwoQuitSignalsAtOnce(run));
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  const std::string out = dir.read("out.wav");
  EXPECT_LT(out.size(), earlier);
  EXPECT_GE(out.size(), 44u);
  EXPECT_EQ((out.size() - 44) % 4, 0u) << out.size();
  EXPECT_EQ(out.find("UUUU", 44), std::string::npos) << "earlier bytes stayed";
  ExpectTerminalAsBefore(run);
}

TEST(Terminal, SigQuitPutsTheTerminalBackBeforeItsDefaultEnd) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  ASSERT_EQ(kill(run.pid(), SIGQUIT), 0);
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << *status;
  ExpectTerminalAsBefore(run);
}

// Every other signal that ends a process puts the terminal back first, then
// takes its course (under a sanitizer, the sanitizer's report and exit).
class TerminalEndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminalEndingSignal, PutsTheTerminalBackBeforeItsEnd) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  ASSERT_EQ(kill(run.pid(), GetParam()), 0);
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "no normal end: " << *status;
  ExpectTerminalAsBefore(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalEndingSignal, ::testing::Values(SIGUSR1, SIGALRM, SIGSEGV, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(sigabbrev_np(i.param)); });

// A key still reaches the program unechoed, and q still ends it cleanly.
void ExpectKeysStillWork(TerminalRun& run) {
  const std::size_t from = run.mark();
  run.send("\x1b[2~");
  ASSERT_TRUE(run.waitFor("Now using 1 voices (0 - 0).\n", from)) << Clean(run.raw().substr(from));
  run.send("q");
  const auto status = run.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(run.text().find("[2~"), std::string::npos) << "the key was echoed";
  ExpectTerminalAsBefore(run);
}

// Polls the terminal's settings until they are raw again, for up to a few seconds.
bool BecomesRaw(TerminalRun& run) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if ((run.now().c_lflag & (ECHO | ICANON)) == 0) return true;
    run.pump(20ms);
  }
  return false;
}

// Stopped from outside and the terminal given back to its line mode meanwhile,
// as a shell does: continued, the program holds it raw again and reads keys.
TEST(Terminal, AContinueAfterAStopHoldsTheTerminalRawAgain) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
  int ws = 0;
  ASSERT_EQ(waitpid(run.pid(), &ws, WUNTRACED), run.pid());
  ASSERT_TRUE(WIFSTOPPED(ws));
  run.setTerminal(run.before());
  ASSERT_NE(run.now().c_lflag & ICANON, 0u);
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  ASSERT_TRUE(BecomesRaw(run)) << "still in line mode after the continue";
  ExpectKeysStillWork(run);
}

// Ctrl-Z: the terminal goes back to line mode for the stop and is held raw
// again after it. (This run's process group has no shell above it, so the
// kernel lets the stop itself pass; the handler's way through is the same.)
TEST(Terminal, AStopKeyLeavesTheTerminalRawOnceTheProgramRunsAgain) {
  testsupport::ScratchDir dir;
  TerminalRun run(dir.path());
  StartAndWaitForKeys(run);
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(kill(run.pid(), SIGTSTP), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(BecomesRaw(run));
  }
  ExpectKeysStillWork(run);
}

// ---------------------------------------------------------------- the keyboard decorator, in process

using Bytes = std::vector<std::uint8_t>;

// A key source that hands out what the test gives it.
class FedKeys final : public machine::KeySource {
 public:
  FedKeys(std::deque<std::uint8_t>* pending, bool* gone, bool interactive)
      : pending_(pending), gone_(gone), interactive_(interactive) {}
  void collect(machine::CardTime, std::deque<std::uint8_t>& out) override {
    out.insert(out.end(), pending_->begin(), pending_->end());
    pending_->clear();
  }
  bool exhausted(machine::CardTime) const override { return *gone_ && pending_->empty(); }
  bool interactive() const override { return interactive_; }

 private:
  std::deque<std::uint8_t>* pending_;
  bool* gone_;
  bool interactive_;
};

class QuitOnSignalTest : public ::testing::Test {
 protected:
  machine::Keyboard Keys(bool interactive) {
    return machine::Keyboard(host::QuitOnSignal(std::make_unique<FedKeys>(&pending_, &gone_, interactive)));
  }
  Bytes Drain(machine::Keyboard& k) {
    Bytes b;
    while (k.hasKey()) b.push_back(k.take());
    return b;
  }
  std::deque<std::uint8_t> pending_;
  bool gone_ = false;
};

TEST_F(QuitOnSignalTest, ASignalGivesEscAfterTheWaitingKeysAndNothingMore) {
  host::QuitSignals signals;
  auto k = Keys(true);
  pending_ = {'a', 0, 0x48};
  k.update(0);
  EXPECT_FALSE(k.quitPending());
  EXPECT_EQ(host::QuitSignal(), 0);

  pending_ = {'b'};
  k.update(0);  // 'b' is in the buffer when the signal comes
  raise(SIGTERM);
  EXPECT_EQ(host::QuitSignal(), SIGTERM);
  EXPECT_TRUE(k.quitPending());
  EXPECT_FALSE(k.silentForever(0));  // the Esc is still to come
  pending_ = {'z'};                 // typed after the signal: never seen
  k.update(0);
  EXPECT_EQ(Drain(k), (Bytes{'a', 0, 0x48, 'b', 27}));
  // An Esc taken without quitting (as a scan code) comes again.
  k.update(0);
  EXPECT_EQ(Drain(k), Bytes{27});
  k.update(0);
  k.update(0);
  EXPECT_EQ(Drain(k), Bytes{27});
}

// The keyboard asks a script only when its next key is due, but a signal in
// between is seen at the next poll all the same.
TEST_F(QuitOnSignalTest, ASignalWhileAScriptWaitsForItsNextKeyQuitsAtOnce) {
  host::QuitSignals signals;
  machine::Keyboard k(host::QuitOnSignal(adapters::MakeScriptKeys(adapters::ParseKeyScript("0 a\n50 b\n"))));
  const machine::CardTime second = machine::kUnitsPerSecond;
  k.update(0);
  EXPECT_EQ(Drain(k), Bytes{'a'});
  k.update(2 * second);
  EXPECT_FALSE(k.hasKey());
  raise(SIGINT);
  k.update(3 * second);
  EXPECT_EQ(Drain(k), Bytes{27});
  k.update(60 * second);  // the script gives nothing more once the quit is asked for
  EXPECT_EQ(Drain(k), Bytes{27});
}

// Without a signal the script's keys come when due, however far apart the polls.
TEST(ScriptedKeyboard, KeysComeWhenDueWhateverThePollTimes) {
  machine::Keyboard k(host::QuitOnSignal(adapters::MakeScriptKeys(adapters::ParseKeyScript("1 a\n1 b\n2.5 c\n"))));
  const machine::CardTime second = machine::kUnitsPerSecond;
  std::string seen;
  for (machine::CardTime t : {machine::CardTime{0}, second - 1, second, second + 1, 2 * second, 3 * second, 9 * second}) {
    k.update(t);
    seen += '|';
    while (k.hasKey()) seen += static_cast<char>(k.take());
  }
  EXPECT_EQ(seen, "|||ab|||c|");
  EXPECT_TRUE(k.silentForever(9 * second));
}

TEST_F(QuitOnSignalTest, OnlyTheFirstSignalCountsAndAHangUpSignalNeverForces) {
  host::QuitSignals signals;
  raise(SIGHUP);
  raise(SIGHUP);  // a terminal going away may say so twice: still only a quit
  EXPECT_EQ(host::QuitSignal(), SIGHUP);
}

TEST_F(QuitOnSignalTest, HandlersArePutBackAfterwards) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    host::QuitSignals signals;
    struct sigaction during {};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
    EXPECT_NE(during.sa_flags & SA_RESTART, 0);  // console output is not cut short
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  host::QuitSignals again;  // a fresh run starts without a quit
  EXPECT_EQ(host::QuitSignal(), 0);
}

TEST_F(QuitOnSignalTest, AHungUpTerminalQuitsButAnEndedStreamDoesNot) {
  host::QuitSignals signals;
  {
    auto k = Keys(true);
    pending_ = {'x'};
    gone_ = true;
    k.update(0);
    EXPECT_TRUE(k.quitPending());
    EXPECT_EQ(Drain(k), (Bytes{'x', 27}));
  }
  {
    // An ended stream or script: the machine presses Esc itself once the inputs end.
    auto k = Keys(false);
    pending_ = {'y'};
    k.update(0);
    EXPECT_FALSE(k.quitPending());
    EXPECT_EQ(Drain(k), Bytes{'y'});
    EXPECT_TRUE(k.silentForever(0));
  }
  EXPECT_TRUE(machine::Keyboard(host::QuitOnSignal(nullptr)).silentForever(0));  // no keyboard at all
}

}  // namespace
