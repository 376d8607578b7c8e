#include "support/program_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "echotaps-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
  std::ofstream out(file(name), std::ios::binary);
  out << text;
}

std::string ScratchDir::read(const std::string& name) const { return Slurp(file(name)); }

bool ScratchDir::exists(const std::string& name) const { return fs::exists(file(name)); }

BackgroundRun::BackgroundRun(const std::string& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const RunLimits& limits,
                             const std::string& stdinPath)
    : outPath_(dir + "/.stdout"), errPath_(dir + "/.stderr") {
  std::map<std::string, std::string> vars = {
      {"ECHOTAPS_LINE_IN", "none"},
      {"ECHOTAPS_LINE_OUT", "none"},
  };
  for (const auto& [k, v] : env) vars[k] = v;

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    unsetenv("ULTRASND");
    // ECHOTAPS_KERNELS is left as the suite was started with: CI forces the portable kernels so.
    for (const char* v : {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN", "ECHOTAPS_LINE_OUT", "ECHOTAPS_KEYS", "ECHOTAPS_CARD",
                          "ECHOTAPS_PC", "ECHOTAPS_MIDI", "ECHOTAPS_MIDI_MAP", "ECHOTAPS_TAKE", "ECHOTAPS_KEYLOG",
                          "ECHOTAPS_JACK_CYCLE", "ECHOTAPS_INPUT_TAKE", "ECHOTAPS_REPLAY", "ECHOTAPS_REPLAY_CYCLE"})
      unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (limits.fileSizeBytes >= 0) {
      const rlimit fsize{static_cast<rlim_t>(limits.fileSizeBytes), static_cast<rlim_t>(limits.fileSizeBytes)};
      if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(127);
    }
    std::vector<char*> argv;
    std::string binary = ECHOTAPS_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  pid_ = pid;
}

BackgroundRun::~BackgroundRun() {
  if (!done_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  fs::remove(outPath_);
  fs::remove(errPath_);
}

bool BackgroundRun::waitForOutput(const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (Slurp(outPath_).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ended()) return Slurp(outPath_).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void BackgroundRun::signal(int sig) const { kill(pid_, sig); }

bool BackgroundRun::ended() const {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

RunResult BackgroundRun::finish(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int wstatus = 0;
  struct rusage usage {};
  while (seconds > 0 && !ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  done_ = true;
  RunResult r;
  r.maxRssKb = usage.ru_maxrss;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = Slurp(outPath_);
  r.err = Slurp(errPath_);
  return r;
}

RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const RunLimits& limits, double timeoutSeconds) {
  return BackgroundRun(dir, args, env, limits).finish(timeoutSeconds);
}

RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& started) {
  BackgroundRun run(dir, args, env);
  if (started) started(run.pid());
  return run.finish();
}

std::size_t Lines(const std::string& text, const std::string& containing) {
  std::size_t n = 0, at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.substr(at, end - at).find(containing) != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace testsupport
