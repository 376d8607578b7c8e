#include "host/exit_signals.h"

#include <cerrno>

#include "adapters/files/audio_files.h"
#include "adapters/terminal/terminal_keys.h"
#include "adapters/terminal/terminal_screen.h"

namespace host {

namespace {

constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and the job-control signals are QuitSignals' own.
constexpr int kEnding[] = {SIGSEGV, SIGBUS,    SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS,    SIGXCPU,
                           SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSTKFLT};

struct sigaction gBefore[NSIG];

extern "C" void OnEnding(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  TidyForForcedExit();
  const struct sigaction& before = gBefore[sig];
  if (before.sa_flags & SA_SIGINFO) {
    if (before.sa_sigaction) before.sa_sigaction(sig, info, context);
  } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  } else if (before.sa_handler == SIG_DFL) {
    // Pending until this handler returns, then the default action ends the process.
    signal(sig, SIG_DFL);
    raise(sig);
  }
  errno = savedErrno;
}

}  // namespace

void TidyForForcedExit() {
  adapters::RestoreTerminalNow();
  adapters::EndOpenLineNow();
  adapters::FinishOutputHeadersNow();
}

ExitSignals::ExitSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int s : kIgnored) sigaction(s, &ignore, &gBefore[s]);

  struct sigaction ending {};
  ending.sa_sigaction = OnEnding;
  sigemptyset(&ending.sa_mask);
  // On the alternate stack where one is set up (a sanitizer's), so a stack overflow still gets here.
  ending.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  for (int s : kEnding) {
    sigaction(s, nullptr, &gBefore[s]);
    // One ignored already (by whoever started us) stays ignored.
    if (!(gBefore[s].sa_flags & SA_SIGINFO) && gBefore[s].sa_handler == SIG_IGN) continue;
    sigaction(s, &ending, nullptr);
  }
}

ExitSignals::~ExitSignals() {
  for (int s : kIgnored) sigaction(s, &gBefore[s], nullptr);
  for (int s : kEnding) sigaction(s, &gBefore[s], nullptr);
}

}  // namespace host
