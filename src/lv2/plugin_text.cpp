// The program's standard output and error, inside the plug-in: a stream of
// our own that queues its text for the host's log (plugin_engine.cpp gives the
// queue). The engine is linked with stdout and stderr bound to it, and with
// the C library's calls that write to standard output wrapped to write to it.
#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "adapters/cycle/text_queue.h"
#include "lv2/plugin_text.h"

namespace {

adapters::TextQueue* queue = nullptr;
char buffer[4096];  // the stream's own, so that its first write allocates nothing

ssize_t Write(void*, const char* text, std::size_t n) {
  if (queue) {
    queue->put(text, n);
  } else {
    (void)!::write(STDERR_FILENO, text, n);  // before any instance: where the host's own errors go
  }
  return static_cast<ssize_t>(n);
}

FILE* Open() {
  cookie_io_functions_t io{};
  io.write = Write;
  FILE* f = fopencookie(nullptr, "w", io);
  if (f) {
    setvbuf(f, buffer, _IOLBF, sizeof buffer);
    __fsetlocking(f, FSETLOCKING_BYCALLER);  // one writer, the program's thread: no lock to take
  }
  return f;
}

}  // namespace

// The wrappers are named by the linker's --wrap alone: kept whole through
// link-time optimisation, which sees no call to them (it may even make a
// printf a puts after the wrapping was planned).
#define ECHOTAPS_WRAPPER __attribute__((used, visibility("default")))

extern "C" {
FILE* echotaps_program_text = Open();

ECHOTAPS_WRAPPER int __wrap_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vfprintf(echotaps_program_text, format, args);
  va_end(args);
  return n;
}
ECHOTAPS_WRAPPER int __wrap_vprintf(const char* format, va_list args) {
  return vfprintf(echotaps_program_text, format, args);
}
ECHOTAPS_WRAPPER int __wrap_puts(const char* text) {
  if (fputs(text, echotaps_program_text) < 0) return EOF;
  return fputc('\n', echotaps_program_text);
}
ECHOTAPS_WRAPPER int __wrap_putchar(int c) { return fputc(c, echotaps_program_text); }
}

namespace lv2host {

void ProgramTextTo(adapters::TextQueue* q) {
  if (echotaps_program_text) fflush(echotaps_program_text);
  queue = q;
}

}  // namespace lv2host
