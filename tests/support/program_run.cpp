#include "support/program_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  return RunEchoTaps(dir, args, env, {});
}

RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& started) {
  std::map<std::string, std::string> vars = {
      {"ECHOTAPS_LINE_IN", "none"},
      {"ECHOTAPS_LINE_OUT", "none"},
  };
  for (const auto& [k, v] : env) vars[k] = v;

  const std::string outPath = dir + "/.stdout";
  const std::string errPath = dir + "/.stderr";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    unsetenv("ULTRASND");
    // ECHOTAPS_KERNELS is left as the suite was started with: CI forces the portable kernels so.
    for (const char* v : {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN", "ECHOTAPS_LINE_OUT", "ECHOTAPS_KEYS",
                          "ECHOTAPS_CARD", "ECHOTAPS_PC", "ECHOTAPS_MIDI", "ECHOTAPS_MIDI_MAP", "ECHOTAPS_TAKE",
                          "ECHOTAPS_KEYLOG"})
      unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string binary = ECHOTAPS_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  if (started) started(pid);
  int wstatus = 0;
  struct rusage usage {};
  while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.maxRssKb = usage.ru_maxrss;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return r;
}

}  // namespace testsupport
