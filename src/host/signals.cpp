#include "host/signals.h"

#include <atomic>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "adapters/terminal/terminal_keys.h"
#include "host/exit_signals.h"

namespace host {

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kEsc = 27;

// Atomics: a signal can be handled on any thread, an audio library's too.
std::atomic<int> gQuitSignal = 0;
// While it points at a flag still clear, the program is starting: see endAtOnceUntil.
std::atomic<const std::atomic<int>*> gStarted = nullptr;
std::terminate_handler gPreviousTerminate = nullptr;

extern "C" void OnQuitSignal(int sig) {
  const int savedErrno = errno;
  const std::atomic<int>* started = gStarted;
  if (started && *started == 0) {
    // Still starting, perhaps waiting on a file: nothing to close yet.
    TidyForForcedExit();
    _exit(128 + sig);
  }
  // The first quit signal is kept, in one exchange: two handled at once on two
  // threads are still a first and a second.
  int none = 0;
  if (!gQuitSignal.compare_exchange_strong(none, sig) && sig != SIGHUP) {
    // The quit asked for before has not ended the program: end it now.
    TidyForForcedExit();
    _exit(128 + sig);
  }
  errno = savedErrno;
}

extern "C" void OnSigQuit(int sig) {
  TidyForForcedExit();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with its default action once this handler returns
}

void InstallStopHandler();

// Ctrl-Z: the shell gets its terminal back as it was, then the stop happens.
extern "C" void OnStop(int) {
  const int savedErrno = errno;
  adapters::RestoreTerminalNow();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stopped here until continued
  InstallStopHandler();
  adapters::ReapplyRawTerminal();
  errno = savedErrno;
}

// Also after a stop this process could not see coming (SIGSTOP).
extern "C" void OnContinue(int) {
  const int savedErrno = errno;
  adapters::ReapplyRawTerminal();
  errno = savedErrno;
}

void InstallStopHandler() {
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &stop, nullptr);
}

void RestoreThenTerminate() {
  TidyForForcedExit();
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

class QuitOnSignalKeys final : public machine::KeySource {
 public:
  explicit QuitOnSignalKeys(std::unique_ptr<machine::KeySource> keys)
      : keys_(std::move(keys)), interactive_(keys_ && keys_->interactive()) {}

  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    if (!quit_) {
      if (!quitRequested()) {
        if (keys_) keys_->collect(now, out);
        if (!hungUp(now)) return;
      }
      quit_ = true;
      out.push_back(kEsc);
      return;
    }
    // The quit key was taken without quitting (as the second byte of an
    // extended key whose scan code never came): put it back.
    if (out.empty()) out.push_back(kEsc);
  }

  bool exhausted(machine::CardTime now) const override {
    if (quit_) return true;
    if (quitRequested()) return false;  // the Esc is still to come
    return !keys_ || keys_->exhausted(now);
  }

  bool interactive() const override { return interactive_; }

  // A signal shows in quitRequested(); a given quit key may need putting back,
  // and a terminal can hang up at any time.
  machine::CardTime nextArrival() const override {
    if (quit_ || interactive_) return 0;
    return keys_ ? keys_->nextArrival() : machine::kNever;
  }

  bool quitRequested() const override { return quit_ || gQuitSignal != 0 || hungUpSeen_; }

 private:
  // A terminal that is gone can never give the quit key: it is given for it.
  bool hungUp(machine::CardTime now) {
    if (interactive_ && keys_->exhausted(now)) hungUpSeen_ = true;
    return hungUpSeen_;
  }

  std::unique_ptr<machine::KeySource> keys_;
  bool interactive_;  // fixed for the source's life, asked at every poll
  bool quit_ = false;
  bool hungUpSeen_ = false;
};

}  // namespace

QuitSignals::QuitSignals() {
  gQuitSignal = 0;
  gStarted = nullptr;
  struct sigaction quit {};
  quit.sa_handler = OnQuitSignal;
  sigemptyset(&quit.sa_mask);
  for (int s : kQuitSignals) sigaddset(&quit.sa_mask, s);
  // Restarted calls: a signal must not cut short the program's console output.
  quit.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &quit, &saved_[i]);

  struct sigaction core {};
  core.sa_handler = OnSigQuit;
  sigemptyset(&core.sa_mask);
  core.sa_flags = SA_RESTART;
  sigaction(SIGQUIT, &core, &saved_[3]);

  sigaction(SIGTSTP, nullptr, &saved_[4]);
  InstallStopHandler();
  struct sigaction cont {};
  cont.sa_handler = OnContinue;
  sigemptyset(&cont.sa_mask);
  cont.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &cont, &saved_[5]);

  savedTerminate_ = std::set_terminate(RestoreThenTerminate);
  gPreviousTerminate = savedTerminate_;
}

void QuitSignals::endAtOnceUntil(const std::atomic<int>* started) { gStarted = started; }

QuitSignals::~QuitSignals() {
  gStarted = nullptr;
  for (int i = 0; i < 3; ++i) sigaction(kQuitSignals[i], &saved_[i], nullptr);
  sigaction(SIGQUIT, &saved_[3], nullptr);
  sigaction(SIGTSTP, &saved_[4], nullptr);
  sigaction(SIGCONT, &saved_[5], nullptr);
  std::set_terminate(savedTerminate_);
  gPreviousTerminate = nullptr;
}

int QuitSignal() { return gQuitSignal; }

void EndAsSignalled() {
  const int sig = gQuitSignal;
  if (sig == 0) return;
  std::fflush(nullptr);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

std::unique_ptr<machine::KeySource> QuitOnSignal(std::unique_ptr<machine::KeySource> keys) {
  return std::make_unique<QuitOnSignalKeys>(std::move(keys));
}

}  // namespace host
