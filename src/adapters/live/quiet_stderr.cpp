#include "adapters/live/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Passes what comes through the pipe on to the real standard error, a line at a time.
void Drain(int from, int to) {
  std::string pending;
  bool said = false;
  char buf[4096];
  auto line = [&](const std::string& l) {
    std::string what;
    if (!IsLibraryLine(l, &what)) {
      WriteAll(to, l.data(), l.size());
      return;
    }
    if (said) return;
    said = true;
    const std::string ours =
        "echotaps: the audio library reported a fault (" + what + "); its own messages are kept off the screen\n";
    WriteAll(to, ours.data(), ours.size());
  };
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      line(pending.substr(0, end + 1));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) line(pending);
}

// The pipe while the filter runs. Its write end stands where standard error stood:
// on descriptor 2, or, while a QuietStderr holds it aside, on the descriptor it
// will put back.
struct Filter {
  bool on = false;
  int real = -1, read = -1;
  std::thread worker;
  ~Filter() { StopLibraryLineFilter(); }
};

Filter& TheFilter() {
  static Filter f;
  return f;
}

}  // namespace

bool IsLibraryLine(const std::string& line, std::string* what) {
  auto starts = [&](const char* s) { return line.rfind(s, 0) == 0; };
  if (starts("Expression '") && line.find("' failed in '") != std::string::npos) {
    // Expression 'alsa_snd_pcm_poll_descriptors_revents( self->pcm, ... )' failed in '...'
    if (what) *what = "PortAudio: " + line.substr(12, line.find_first_of("( '", 12) - 12) + " failed";
    return true;
  }
  if (starts("ALSA lib ")) {
    if (what) {
      const std::size_t colon = line.find(") ");
      *what = "ALSA: " + (colon == std::string::npos ? std::string("a failed call") : line.substr(colon + 2));
      while (!what->empty() && (what->back() == '\n' || what->back() == '\r')) what->pop_back();
    }
    return true;
  }
  if (starts("PaAlsa") || starts("PaUnixThread") || line.find("pa_linux_alsa.c") != std::string::npos) {
    if (what) *what = "PortAudio";
    return true;
  }
  return false;
}

void StartLibraryLineFilter() {
  std::lock_guard<std::mutex> lock(Mutex());  // made first, so it outlives the filter at exit
  Filter& f = TheFilter();
  if (f.on) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;  // the libraries' lines then show: no worse than before
  const int target = depth > 0 ? held : STDERR_FILENO;
  std::fflush(stderr);
  f.real = fcntl(target, F_DUPFD_CLOEXEC, 0);
  if (f.real < 0 || dup2(fds[1], target) < 0) {
    if (f.real >= 0) close(f.real);
    close(fds[0]);
    close(fds[1]);
    return;
  }
  close(fds[1]);
  f.read = fds[0];
  f.worker = std::thread(Drain, f.read, f.real);
  f.on = true;
}

void StopLibraryLineFilter() {
  Filter& f = TheFilter();
  {
    std::lock_guard<std::mutex> lock(Mutex());
    if (!f.on) return;
    f.on = false;
    std::fflush(stderr);
    // Putting the real one back closes the pipe's last write end: the worker ends at its end.
    dup2(f.real, depth > 0 ? held : STDERR_FILENO);
  }
  f.worker.join();
  close(f.read);
  close(f.real);
  f.read = f.real = -1;
}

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
