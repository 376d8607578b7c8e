#pragma once
// Running the echotaps program end to end: a scratch folder, audio files in
// and out, a key script, and the program's exit status and console text.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;
  std::string out;    // standard output
  std::string err;    // standard error
  long maxRssKb = 0;  // the process's peak resident memory
};

// A fresh folder under the test's temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// What the process is started with beyond its arguments and environment.
struct RunLimits {
  long fileSizeBytes = -1;  // RLIMIT_FSIZE (ulimit -f), in bytes; -1: none
};

// The program running in dir with the arguments and environment given. The
// machine settings not named in env default to files-off wiring:
// ECHOTAPS_LINE_IN=none, ECHOTAPS_LINE_OUT=none, keys from /dev/null. ULTRASND
// is unset unless named. SIGPIPE and SIGXFSZ start with their default action,
// whatever the test's own. Standard input is stdinPath, or /dev/null when it is
// empty. A run still going when the object goes is killed.
class BackgroundRun {
 public:
  BackgroundRun(const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const RunLimits& limits = {},
                const std::string& stdinPath = "");
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  // True once standard output holds text; false if the run ends or `seconds` pass first.
  bool waitForOutput(const std::string& text, double seconds);
  void signal(int sig) const;
  pid_t pid() const { return pid_; }
  // Waits for the end. A run still going after `seconds` (0: no limit) is
  // killed, and its status is then 128 + SIGKILL.
  RunResult finish(double seconds = 0);

 private:
  bool ended() const;  // the process has ended (not yet collected)
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// Runs the program to its end (see BackgroundRun).
RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const RunLimits& limits = {},
                      double timeoutSeconds = 0);
// The same, telling `started` the program's process id as soon as it runs (on the
// calling thread, before the wait), for tests that signal it.
RunResult RunEchoTaps(const std::string& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::function<void(pid_t)>& started);

// The usual ULTRASND of the tests: port 220, playback DMA 1, record DMA 5, IRQs 11 and 7.
inline const char* kUltrasnd = "220,1,5,11,7";

// Lines of `text` (a run's standard error, say) that hold `containing`.
std::size_t Lines(const std::string& text, const std::string& containing);

}  // namespace testsupport
