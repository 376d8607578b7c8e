#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

#include "machine/machine.h"
#include "platform/machine_link.h"

namespace {

machine::Machine& M() { return PlatformMachine(); }

// Asked at every poll of the main loop: a plain load, and the (locked) store only once.
void MarkKeysAsked() {
  if (platform_link::keysAsked.load(std::memory_order_relaxed) == 0) platform_link::keysAsked = 1;
}

bool StdoutIsTerminal() {
  static const bool tty = isatty(STDOUT_FILENO) != 0;
  return tty;
}

}  // namespace

int kbhit(void) {
  MarkKeysAsked();
  M().poll();
  return M().keyboard().hasKey() ? 1 : 0;
}

int getch(void) {
  MarkKeysAsked();
  while (!M().keyboard().hasKey()) M().poll();
  return M().keyboard().take();
}

namespace {

bool LineWasInterrupted = false;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes in the UTF-8 character that starts with lead (1 for any other byte).
int CharLength(int lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Takes the last character off the line, all of its bytes, and off the screen.
void RubOut(char* buf, int& len, bool echo) {
  if (len == 0) return;
  --len;
  while (len > 0 && IsContinuation(buf[len])) --len;
  buf[len] = '\0';
  if (echo) std::fputs("\b \b", stdout);
}

}  // namespace

char* GetLine(char* buf, int size) {
  LineWasInterrupted = false;
  if (size <= 0) return nullptr;
  MarkKeysAsked();
  int len = 0;
  // The character being typed: where it starts, the bytes still to come, and
  // whether it fits (the rest of an over-long line is dropped, whole characters).
  int charStart = 0, charLeft = 0;
  bool keeping = true;
  buf[0] = '\0';
  const bool echo = StdoutIsTerminal();
  machine::Keyboard& keys = M().keyboard();
  while (true) {
    if (keys.quitPending()) {
      // Asked to quit from outside: the line is given up and the quit key
      // stays in the buffer for the dispatch.
      buf[0] = '\0';
      LineWasInterrupted = true;
      if (echo) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
      return nullptr;
    }
    if (!keys.hasKey()) {
      // A keyboard that has nothing more to give ends the line as end of input would.
      if (keys.silentForever(M().now())) {
        if (charLeft > 0 && keeping) len = charStart;  // a character cut short is no character
        buf[len] = '\0';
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
    // Characters are the terminal's (UTF-8): edits take whole characters.
    if (c == 8) {
      charLeft = 0;
      RubOut(buf, len, echo);
      if (echo) std::fflush(stdout);
      continue;
    }
    if (c == 27) {  // Esc cancels what was typed, as DOS line input does
      charLeft = 0;
      while (len > 0) RubOut(buf, len, echo);
      if (echo) std::fflush(stdout);
      continue;
    }
    if (charLeft > 0 && IsContinuation(static_cast<char>(c))) {
      --charLeft;
    } else {
      if (charLeft > 0 && keeping) len = charStart;  // a character cut short is no character
      charStart = len;
      charLeft = IsContinuation(static_cast<char>(c)) ? 0 : CharLength(c) - 1;
      keeping = len + charLeft + 1 <= size - 1;
    }
    if (keeping) {
      buf[len++] = static_cast<char>(c);
      if (echo) std::fputc(c, stdout);
    }
    if (echo) std::fflush(stdout);
    buf[len] = '\0';
  }
  if (charLeft > 0 && keeping) len = charStart;
  buf[len] = '\0';
  if (echo) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return buf;
}

int LineInterrupted(void) { return LineWasInterrupted ? 1 : 0; }

int OutsideQuitAsked(void) { return platform_link::attached && M().keyboard().quitPending() ? 1 : 0; }

void clrscr(void) {
  if (!StdoutIsTerminal()) return;
  std::fputs("\033[H\033[2J", stdout);
  std::fflush(stdout);
}
