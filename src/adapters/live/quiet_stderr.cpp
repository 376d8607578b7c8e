#include "adapters/live/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace adapters {

namespace {

// Nested or on two threads at once (the MIDI watcher, the CPU thread): the
// outermost holds the real descriptor, and the last one out puts it back.
std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
int depth = 0;
int held = -1;

}  // namespace

QuietStderr::QuietStderr() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  std::lock_guard<std::mutex> lock(Mutex());
  if (depth++ > 0) return;
  std::fflush(stderr);
  held = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (held >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
}

QuietStderr::~QuietStderr() {
  {
    std::lock_guard<std::mutex> lock(Mutex());
    if (--depth == 0 && held >= 0) {
      std::fflush(stderr);
      dup2(held, STDERR_FILENO);
      close(held);
      held = -1;
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

}  // namespace adapters
