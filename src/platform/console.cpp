#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "machine/machine.h"
#include "platform/machine_link.h"

namespace {

machine::Machine& M() { return PlatformMachine(); }

bool StdoutIsTerminal() {
  static const bool tty = isatty(STDOUT_FILENO) != 0;
  return tty;
}

}  // namespace

int kbhit(void) {
  M().poll();
  return M().keyboard().hasKey() ? 1 : 0;
}

int getch(void) {
  while (!M().keyboard().hasKey()) M().poll();
  return M().keyboard().take();
}

char* GetLine(char* buf, int size) {
  if (size <= 0) return nullptr;
  int len = 0;
  buf[0] = '\0';
  const bool echo = StdoutIsTerminal();
  while (true) {
    if (!M().keyboard().hasKey()) {
      // A keyboard that has nothing more to give ends the line as end of input would.
      if (M().keyboard().silentForever(M().now())) {
        if (echo) std::fputc('\n', stdout);
        return len > 0 ? buf : nullptr;
      }
      M().poll(false);
      continue;
    }
    const int c = M().keyboard().take();
    if (c == 13 || c == 10) break;
    if (c == 0) {  // an extended key: its scan code means nothing here
      while (!M().keyboard().hasKey() && !M().keyboard().silentForever(M().now())) M().poll(false);
      if (M().keyboard().hasKey()) M().keyboard().take();
      continue;
    }
    if (c == 8) {
      if (len > 0) {
        --len;
        if (echo) std::fputs("\b \b", stdout);
      }
      continue;
    }
    if (c == 27) {  // Esc cancels what was typed, as DOS line input does
      if (echo) while (len > 0) { std::fputs("\b \b", stdout); --len; }
      len = 0;
      continue;
    }
    if (len < size - 1) {  // the rest of an over-long line is dropped
      buf[len++] = static_cast<char>(c);
      if (echo) std::fputc(c, stdout);
    }
    if (echo) std::fflush(stdout);
    buf[len] = '\0';
  }
  buf[len] = '\0';
  if (echo) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return buf;
}

void clrscr(void) {
  if (!StdoutIsTerminal()) return;
  std::fputs("\033[H\033[2J", stdout);
  std::fflush(stdout);
}
