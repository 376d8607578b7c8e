#include "platform/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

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

// Where a line being typed is echoed: standard output on a terminal, or else
// the terminal itself while it is still the keyboard (output into a pipe or a
// file), so that typing is never blind. Null when nobody sees the keys.
std::FILE* EchoStream() {
  static std::FILE* const echo = [] {
    if (StdoutIsTerminal()) return stdout;
    if (!PlatformMachine().keyboard().interactive() || !isatty(STDIN_FILENO)) return static_cast<std::FILE*>(nullptr);
    const int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    std::FILE* tty = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!tty && fd >= 0) close(fd);
    if (tty) setvbuf(tty, nullptr, _IONBF, 0);
    return tty;
  }();
  return echo;
}

// A standard output that goes to a pipe may reach the screen (through tee) or
// not: its line end is written there, and on the terminal as well only when it
// cannot be the screen's.
bool StdoutIsPipe() {
  struct stat st {};
  return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void EndEchoedLine(std::FILE* echo) {
  std::fputc('\n', stdout);
  if (echo && echo != stdout && !StdoutIsPipe()) std::fputc('\n', echo);
  std::fflush(stdout);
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

bool IsContinuation(int c) { return (c & 0xC0) == 0x80; }

// Bytes in the UTF-8 character that starts with lead (1 for any other byte).
int CharLength(int lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t Decode(const unsigned char* p, int n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0x7F >> n);
  for (int i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// Columns a character takes on the terminal: 0 for one that goes with the
// character before it (a combining mark, a joiner, a variation selector).
// The terminal's characters are UTF-8 whatever the program's locale.
int Columns(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return 1;
  if (utf8) {
    const locale_t before = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(before);
    if (w >= 0) return w;
  }
  if ((c >= 0x300 && c <= 0x36F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  return 1;
}

// The line being typed as what it shows: characters with the marks that go
// on them (graphemes, as far as the terminal's widths tell), each with where
// it starts in the buffer and the columns it takes.
struct Shown {
  int start;
  int columns;
};

void EchoText(std::FILE* echo, const char* text, std::size_t n) {
  if (echo) std::fwrite(text, 1, n, echo);
}

// Takes the last shown character off the line, all of its bytes, and off the screen.
void RubOut(char* buf, int& len, std::vector<Shown>& shown, std::FILE* echo) {
  if (shown.empty()) return;
  const Shown last = shown.back();
  shown.pop_back();
  len = last.start;
  buf[len] = '\0';
  for (int i = 0; i < (last.columns > 0 ? last.columns : 1); ++i) EchoText(echo, "\b \b", 3);
}

bool IsBlank(const char* buf, const Shown& s) { return buf[s.start] == ' '; }

}  // namespace

char* GetLine(char* buf, int size) {
  LineWasInterrupted = false;
  if (size <= 0) return nullptr;
  MarkKeysAsked();
  int len = 0;
  std::vector<Shown> shown;
  // A character whose bytes are still coming.
  unsigned char part[4];
  int partLen = 0, partNeed = 0;
  buf[0] = '\0';
  std::FILE* const echo = EchoStream();
  std::fflush(stdout);  // the prompt, before what is typed after it
  machine::Keyboard& keys = M().keyboard();
  auto flush = [&] {
    if (echo) std::fflush(echo);
  };
  while (true) {
    if (keys.quitPending()) {
      // Asked to quit from outside: the line is given up and the quit key
      // stays in the buffer for the dispatch.
      buf[0] = '\0';
      LineWasInterrupted = true;
      if (echo) EndEchoedLine(echo);
      return nullptr;
    }
    if (!keys.hasKey()) {
      // A keyboard that has nothing more to give ends the line as end of input would.
      if (keys.silentForever(M().now())) {
        buf[len] = '\0';  // a character cut short is no character
        if (echo) EndEchoedLine(echo);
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
    if (c < 0x20 || c == 0x7F) {
      partLen = partNeed = 0;  // a character cut short is no character
      if (c == 8) {
        RubOut(buf, len, shown, echo);
      } else if (c == 0x15 || c == 27) {  // Ctrl-U, and Esc as DOS line input has it: the whole line
        while (!shown.empty()) RubOut(buf, len, shown, echo);
      } else if (c == 0x17) {  // Ctrl-W: the word before the cursor, and the blanks after it
        while (!shown.empty() && IsBlank(buf, shown.back())) RubOut(buf, len, shown, echo);
        while (!shown.empty() && !IsBlank(buf, shown.back())) RubOut(buf, len, shown, echo);
      }
      // Any other control character is no part of a name.
      flush();
      continue;
    }
    // Characters are the terminal's (UTF-8): gathered whole before they are used.
    if (partNeed > 0 && IsContinuation(c)) {
      part[partLen++] = static_cast<unsigned char>(c);
      --partNeed;
    } else if (IsContinuation(c)) {
      partLen = partNeed = 0;  // a stray continuation byte is no character
      continue;
    } else {
      part[0] = static_cast<unsigned char>(c);
      partLen = 1;
      partNeed = CharLength(c) - 1;
    }
    if (partNeed > 0) continue;
    const int n = partLen;
    partLen = 0;
    if (len + n > size - 1) continue;  // the rest of an over-long line is dropped, whole characters
    const int columns = Columns(Decode(part, n));
    if (columns == 0 && !shown.empty()) {
      // A mark on the character before: one shown character with it.
    } else {
      shown.push_back({len, columns});
    }
    std::memcpy(buf + len, part, static_cast<std::size_t>(n));
    len += n;
    buf[len] = '\0';
    EchoText(echo, reinterpret_cast<const char*>(part), static_cast<std::size_t>(n));
    flush();
  }
  buf[len] = '\0';  // a character cut short is no character
  if (echo) EndEchoedLine(echo);
  return buf;
}

int LineInterrupted(void) { return LineWasInterrupted ? 1 : 0; }

int OutsideQuitAsked(void) { return platform_link::attached && M().keyboard().quitPending() ? 1 : 0; }

void clrscr(void) {
  if (!StdoutIsTerminal()) return;
  std::fputs("\033[H\033[2J", stdout);
  std::fflush(stdout);
}
