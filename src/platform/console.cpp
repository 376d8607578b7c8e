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
  platform_link::keysAsked = 1;
  M().poll();
  return M().keyboard().hasKey() ? 1 : 0;
}

int getch(void) {
  platform_link::keysAsked = 1;
  while (!M().keyboard().hasKey()) M().poll();
  return M().keyboard().take();
}

char* GetLine(char* buf, int size) {
  if (size <= 0) return nullptr;
  platform_link::keysAsked = 1;
  int len = 0;
  buf[0] = '\0';
  const bool echo = StdoutIsTerminal();
  machine::Keyboard& keys = M().keyboard();
  while (true) {
    if (keys.quitPending()) {
      // Asked to quit from outside: the line is given up and the quit key
      // stays in the buffer for the dispatch.
      buf[0] = '\0';
      if (echo) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
      return nullptr;
    }
    if (!keys.hasKey()) {
      // A keyboard that has nothing more to give ends the line as end of input would.
      if (keys.silentForever(M().now())) {
        if (echo) std::fputc('\n', stdout);
        return len > 0 ? buf : nullptr;
      }
      M().poll(false);
      continue;
    }
    const int c = keys.take();
    if (c == 13 || c == 10) break;
    if (c == 0) {  // an extended key: its scan code means nothing here
      while (!keys.hasKey() && !keys.silentForever(M().now()) && !keys.quitPending()) M().poll(false);
      // Taken even after a quit was asked for: an Esc eaten here comes again.
      if (keys.hasKey()) keys.take();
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
