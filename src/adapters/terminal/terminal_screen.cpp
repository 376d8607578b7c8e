#include "adapters/terminal/terminal_screen.h"

#include "adapters/terminal/terminal_caps.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

namespace adapters {

namespace {

// What a signal handler needs, outside any object. The release text is kept in
// two buffers: the one not in use is rewritten, then published by its index.
// Atomics rather than volatile flags: a signal can be handled on any thread
// (an audio library's as well as ours), and lock-free atomics are safe in handlers.
std::atomic<int> gFd = -1;
std::atomic<int> gHeld = 0;  // the row is taken on the terminal
std::atomic<int> gResized = 0;
std::atomic<int> gRetake = 0;
char gRelease[2][64];
std::atomic<int> gReleaseLength[2] = {0, 0};
std::atomic<int> gReleaseIndex = 0;  // publishes gRelease[i] and its length
static_assert(std::atomic<int>::is_always_lock_free);
// The terminal a screen writes on, and whether its cursor stands after text
// on a line not yet ended (a prompt): see EndOpenLineNow.
std::atomic<int> gLineFd = -1;
std::atomic<int> gLineOpen = 0;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a terminal that is gone: nothing more to show
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

extern "C" void OnResize(int) { gResized = 1; }

std::string At(int row, int col) { return "\033[" + std::to_string(row) + ";" + std::to_string(col) + "H"; }

// Columns a character of the terminal's (UTF-8) takes, whatever the locale.
int Columns(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return 1;
  if (utf8) {
    const locale_t before = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(c));
    uselocale(before);
    if (w >= 0) return w;
  }
  return (c >= 0x300 && c <= 0x36F) ? 0 : 1;
}

// Where the program's open line (the text since its last line end) stands on
// a terminal `cols` wide: the cell of every column it printed, and the cursor.
// A character too wide for what is left of a row starts the next one, as the
// terminal wraps it. A backspace goes to the cell of the last column printed,
// on the row above if that is where it is (a terminal's own backspace stops at
// the left margin, or lands on the blank a wide character left): so a rubout
// erases what the line shows, across a wrap. A plain terminal is sent
// backspaces only, one a cell, for one that goes back over its wrap (tmux).
class OpenLine {
 public:
  explicit OpenLine(bool plain = false) : plain_(plain) {}

  void reset(int cols) {
    cols_ = cols;
    cells_.clear();
    row_ = 0;
    col_ = 1;
    need_ = 0;
  }

  // Follows byte b of the line and appends to out what the terminal is sent for it.
  void put(std::uint8_t b, std::string& out) {
    if (b == '\b') {
      back(out);
      return;
    }
    out += static_cast<char>(b);
    if (b == '\n') {
      reset(cols_);
    } else if (b == '\r') {
      cells_.clear();
      row_ = 0;
      col_ = 1;
    } else if (b == '\t') {
      const int stop = std::min(cols_, ((std::min(col_, cols_) - 1) / 8 + 1) * 8 + 1);
      while (col_ < stop) cells_.push_back({row_, col_++});
    } else if (b >= 0xC0 && b < 0xF8) {
      need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
      char_ = b & (0x3F >> need_);
    } else if ((b & 0xC0) == 0x80) {
      if (need_ == 0) return;  // no character of its own
      char_ = (char_ << 6) | (b & 0x3F);
      if (--need_ == 0) printed(char_);
    } else if (b >= 0x20 && b != 0x7F) {
      need_ = 0;
      printed(b);
    }
  }

  // The cursor waits at the right margin for the wrap the next character makes.
  bool atMargin() const { return col_ > cols_; }
  // Columns the line takes unwrapped.
  int columns() const { return static_cast<int>(cells_.size()); }

 private:
  void printed(char32_t c) {
    const int w = Columns(c);
    if (w == 0 || w > cols_) return;
    if (col_ + w - 1 > cols_) {
      ++row_;
      col_ = 1;
    }
    for (int k = 0; k < w && cells_.size() < kMostCells; ++k) cells_.push_back({row_, col_ + k});
    col_ += w;
  }

  void back(std::string& out) {
    if (cells_.empty()) return;  // at the line's start: nowhere to go
    const Cell to = cells_.back();
    cells_.pop_back();
    if (to.row == row_ && to.col == col_ - 1 && col_ <= cols_) {
      out += '\b';
    } else if (plain_) {
      const int steps =
          to.row == row_ ? col_ - to.col : (col_ - 1) + (row_ - to.row - 1) * cols_ + 1 + (cols_ - to.col);
      out.append(static_cast<std::size_t>(std::max(steps, 0)), '\b');
    } else {
      // Placed outright: a backspace from the margin's wait goes two columns
      // back on some terminals, and none go up a row.
      if (row_ > to.row) out += "\033[" + std::to_string(row_ - to.row) + "A";
      out += '\r';
      if (to.col > 1) out += "\033[" + std::to_string(to.col - 1) + "C";
    }
    row_ = to.row;
    col_ = to.col;
  }

  struct Cell {
    int row, col;
  };
  static constexpr std::size_t kMostCells = 4096;  // as much of a line as is kept
  bool plain_;
  int cols_ = 80;
  std::vector<Cell> cells_;
  int row_ = 0, col_ = 1;  // the cursor: rows below the line's first, column
  int need_ = 0;           // continuation bytes still to come
  char32_t char_ = 0;
};

constexpr int kFewestRows = 3;
constexpr int kFewestCols = 8;
constexpr std::size_t kLongestLine = 4096;
constexpr std::size_t kLongestWhole = 16384;  // a whole screen's text, kept to draw it again

class TerminalScreen final : public StatusLine {
 public:
  explicit TerminalScreen(int fd) : fd_(fd) {
    readSize();
    open_.reset(cols_);
    struct sigaction resize {};
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, &savedResize_);
    gResized = 0;
    gRetake = 0;
    gFd = fd;
    gLineOpen = 0;
    gLineFd = fd;

    std::fflush(stdout);
    const cookie_io_functions_t io{nullptr, &TerminalScreen::Write, nullptr, nullptr};
    file_ = fopencookie(this, "w", io);
    if (file_) {
      setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
      savedStdout_ = stdout;
      stdout = file_;
    }
    std::string out;
    if (fits()) take(out);
    emit(out);
  }

  ~TerminalScreen() override {
    if (file_) {
      std::fflush(file_);
      stdout = savedStdout_;
      std::fclose(file_);
    }
    ReleaseTerminalScreenNow();
    if (pendingNewline_) WriteAll(fd_, "\n", 1);
    gLineFd = -1;
    gFd = -1;
    sigaction(SIGWINCH, &savedResize_, nullptr);
  }

  void show(const std::string& text) override {
    status_ = text;
    std::string out;
    drawStatus(out);
    emit(out);
  }

  void poll() override {
    // The program has come back to its keyboard: what it wrote since the
    // clear is the whole of that screen.
    settled_ = true;
    if (overflow_ && !noted_) {
      std::string out;
      drawNote(out);
      emit(out);
    }
    if (!gResized && !gRetake) return;
    if (file_) std::fflush(file_);  // the program's text first, where it belongs
    std::string out;
    if (gResized) {
      gResized = 0;
      resize(out);
    }
    if (gRetake) {
      gRetake = 0;
      retake(out);
    }
    emit(out);
  }

 private:
  enum class Mode { Off, Row, Whole };

  static ssize_t Write(void* cookie, const char* data, std::size_t size) {
    static_cast<TerminalScreen*>(cookie)->program(data, size);
    return static_cast<ssize_t>(size);
  }

  void readSize() {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows_ = ws.ws_row;
      cols_ = ws.ws_col;
    } else {
      rows_ = 24;  // a terminal that does not say: the usual size
      cols_ = 80;
    }
  }

  bool fits() const { return rows_ >= kFewestRows && cols_ >= kFewestCols; }

  void emit(const std::string& out) {
    if (!out.empty()) WriteAll(fd_, out.data(), out.size());
  }

  // What gives the row back from the state now, ready for a signal handler.
  void prepareRelease() {
    std::string text;
    if (mode_ == Mode::Row) {
      text = "\0337\033[1;1H\033[2K\033[r\0338";
    } else if (mode_ == Mode::Whole && drawnAt_ > 0) {
      text = "\0337" + At(1, drawnAt_) + std::string(status_.size(), ' ') + "\0338";
    }
    const int next = 1 - gReleaseIndex;
    std::memcpy(gRelease[next], text.data(), text.size());
    gReleaseLength[next] = static_cast<int>(text.size());
    gReleaseIndex = next;
    gHeld = mode_ == Mode::Off ? 0 : 1;
  }

  // Makes room for the top row: a blank line inserted at the top moves every
  // row down one. An index and a reverse index first make sure there is a row
  // below the cursor's to take the bottom one: only when the cursor is on the
  // bottom row does the screen scroll, moving its top row into the history as
  // a line end there would. A screen with room (after a clear) keeps its rows.
  // The cursor stays on its text, below the top row.
  void take(std::string& out) {
    const std::string rows = std::to_string(rows_);
    out += "\033D\033M\0337\033[H\033[L\0338\033[B";
    if (below_ == 0) ++scrolled_;
    below_ = std::max(0, std::min(below_, rows_ - 1) - 1);
    out += "\0337\033[2;" + rows + "r\0338";
    mode_ = Mode::Row;
    drawnAt_ = 0;
    prepareRelease();
    drawStatus(out);
  }

  void eraseDrawn(std::string& out) {
    if (drawnAt_ > 0) out += "\0337" + At(1, drawnAt_) + std::string(status_.size(), ' ') + "\0338";
    drawnAt_ = 0;
  }

  void drawStatus(std::string& out) {
    if (status_.empty() || !gHeld) return;
    statusDeferred_ = (mode_ == Mode::Row && open_.atMargin()) || (mode_ == Mode::Whole && col_ > cols_);
    if (statusDeferred_) return;  // drawn once the cursor has moved on
    const int width = static_cast<int>(status_.size());
    const int col = cols_ - width + 1;
    // On the whole screen only beside a top line that has ended short of it.
    if (mode_ == Mode::Whole && (row_ == 1 || topExtent_ >= col - 1)) return;
    if (mode_ == Mode::Off) return;
    out += "\0337" + At(1, col) + status_ + "\0338";
    if (drawnAt_ != col) {
      drawnAt_ = col;
      prepareRelease();
    }
  }

  void clearScreen(std::string& out) {
    pendingNewline_ = false;
    widths_.clear();
    settled_ = false;
    overflow_ = noted_ = false;
    hiddenLines_ = 0;
    line_.clear();
    open_.reset(cols_);
    whole_.clear();
    if (mode_ == Mode::Off) {
      out += "\033[H\033[2J";
      return;
    }
    if (mode_ == Mode::Row) out += "\033[1;1H\033[2K\033[r";
    eraseDrawn(out);
    out += "\033[H\033[2J";
    mode_ = Mode::Whole;
    row_ = col_ = 1;
    topExtent_ = 0;
    prepareRelease();
  }

  // Text that would scroll the whole screen: the row is taken back first.
  void leaveWhole(std::string& out) {
    whole_.clear();
    eraseDrawn(out);
    below_ = 0;
    take(out);
  }

  // A screen's worth written at once after a clear (the help) that does not
  // fit: what fits is shown from the top, and the rest is held back, the last
  // row saying how to see it (a resize draws it all again).
  void hide(std::uint8_t b) {
    if (b == '\n') {
      ++hiddenLines_;
      hiddenPartial_ = false;
    } else {
      hiddenPartial_ = true;
    }
  }

  void drawNote(std::string& out) {
    noted_ = true;
    // And the line under the note, unless the held text is its own rest.
    const int more = hiddenLines_ + (hiddenPartial_ ? 1 : 0) + (overflowInLine_ ? 0 : 1);
    std::string note = "-- " + std::to_string(more) + " more lines: a taller window shows them --";
    if (static_cast<int>(note.size()) > cols_ - 1) note.resize(static_cast<std::size_t>(std::max(cols_ - 1, 0)));
    out += "\0337" + At(rows_, 1) + "\033[2K" + note + "\0338";
  }

  // Text after a screen that did not fit: the note gives way to it, the row is
  // taken again, and the text goes on from the bottom row.
  void leaveOverflow(std::uint8_t b, std::string& out) {
    overflow_ = noted_ = false;
    leaveWhole(out);
    out += At(rows_, 1) + "\033[2K";
    open_.reset(cols_);
    open_.put(b, out);
  }

  bool startOverflow(std::uint8_t b, bool inLine) {
    if (settled_) return false;
    overflow_ = true;
    overflowInLine_ = inLine;
    hiddenLines_ = 0;
    hiddenPartial_ = false;
    hide(b);
    return true;
  }

  void wholeByte(std::uint8_t b, std::string& out) {
    if (overflow_) {
      if (settled_)
        leaveOverflow(b, out);
      else
        hide(b);
      return;
    }
    if (pendingNewline_) {
      pendingNewline_ = false;
      if (startOverflow(b, false)) return;
      leaveWhole(out);
      lineEnded();
      open_.put('\n', out);
      open_.put(b, out);
      return;
    }
    switch (b) {
      case '\n':
        if (row_ < rows_) {
          ++row_;
          col_ = 1;
          lineEnded();
          open_.put('\n', out);
          if (row_ == 2) drawStatus(out);
        } else {
          pendingNewline_ = true;
        }
        return;
      case '\r': col_ = 1; break;
      case '\b':
        if (col_ > cols_) col_ = cols_;
        if (col_ > 1) --col_;
        break;
      default:
        if (b < 0x20 || (b & 0xC0) == 0x80) break;  // no column of its own
        if (col_ > cols_) {                         // the terminal wraps the line
          if (row_ == rows_) {
            if (startOverflow(b, true)) return;
            leaveWhole(out);
            lineEnded();
            open_.put('\n', out);
            open_.put(b, out);
            return;
          }
          ++row_;
          col_ = 1;
        }
        if (row_ == 1) topExtent_ = col_;
        ++col_;
        break;
    }
    open_.put(b, out);
  }

  void escape(std::string& out) {
    if (escape_ == "\033[2J") {
      clearScreen(out);
    } else if (escape_ == "\033[H") {
      if (mode_ == Mode::Off) out += escape_;  // a clear follows: it homes the cursor itself
    } else {
      out += escape_;
    }
    escape_.clear();
  }

  // The program's text, as it is written.
  void program(const char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      const auto b = static_cast<std::uint8_t>(data[i]);
      if (!escape_.empty() || b == 0x1B) {
        escape_.push_back(static_cast<char>(b));
        const bool csi = escape_.size() >= 2 && escape_[1] == '[';
        if ((escape_.size() == 2 && !csi) || (csi && escape_.size() >= 3 && b >= 0x40 && b <= 0x7E) ||
            escape_.size() > 32)
          escape(out);
        continue;
      }
      if (mode_ == Mode::Whole) {
        if (whole_.size() < kLongestWhole) whole_.push_back(static_cast<char>(b));
        wholeByte(b, out);
      } else {
        if (b == '\n') lineEnded();
        open_.put(b, out);
        if (b == '\n') {
          if (below_ > 0)
            --below_;
          else
            ++scrolled_;
        }
      }
      if (b == '\n')
        line_.clear();
      else if (line_.size() < kLongestLine)
        line_.push_back(static_cast<char>(b));
    }
    gLineOpen = line_.empty() ? 0 : 1;
    if (statusDeferred_) drawStatus(out);
    emit(out);
  }

  // A new size moves the rows. A new width wraps them again: the status row
  // into pieces, the last with the status on it, and the lines that now wrap,
  // or no longer do, move it up or down, into the history even; the top row
  // may hold text now. A smaller height takes rows from below the cursor
  // while there are any, then moves the top ones into the history (the
  // status row with them, out of reach); a taller one brings rows back from
  // the history above the status row, as many as it holds. So the status is
  // erased where it most likely went (where the history held enough, and
  // where it held only what is known to be there), and the top row is taken
  // again the way it was at start, which overwrites nothing. A whole screen
  // of the program's (the help) is drawn again from its start.
  void resize(std::string& out) {
    const int oldRows = rows_, oldCols = cols_;
    readSize();
    // The terminal wraps the open line again at the new width.
    open_.reset(cols_);
    std::string unsent;
    for (const char c : line_) open_.put(static_cast<std::uint8_t>(c), unsent);
    if (mode_ == Mode::Whole) {
      redrawWhole(out);
      return;
    }
    pendingNewline_ = false;
    // The rows the status row may be on now (0: in the history).
    int first = 1, last = 1;
    if (rows_ < oldRows) {
      const int pushed = std::max(0, oldRows - rows_ - below_);
      if (pushed > 0) first = last = 0;
      scrolled_ += pushed;
      below_ = std::max(0, below_ - (oldRows - rows_));
    } else {
      const int grown = rows_ - oldRows;
      first = 1 + std::min(grown, scrolled_);
      last = 1 + grown;
      below_ += grown - std::min(grown, scrolled_);
      scrolled_ = std::max(0, scrolled_ - grown);
    }
    if (mode_ == Mode::Row) {
      out += "\0337\033[r";  // the whole screen scrolls again
      // On a narrower screen the status is away from the right margin, where
      // text is more often: only the likelier row is erased, and none when
      // the program's lines wrap again (they move the status row's pieces
      // into the history, and a line of text to the top).
      if (cols_ < oldCols) first = last = linesWrapAgain() ? 0 : last;
      if (first > 0) eraseMovedStatus(first, oldCols, out);
      if (last != first && last <= rows_) eraseMovedStatus(last, oldCols, out);
      out += "\0338";
    }
    drawnAt_ = 0;
    mode_ = Mode::Off;
    prepareRelease();
    if (fits()) take(out);
  }

  // The program's lines on the screen, as wide as they are unwrapped: the last
  // rows' worth (the first rows may be the shell's, not known; a clear
  // forgets them).
  void lineEnded() {
    widths_.push_back(open_.columns());
    while (static_cast<int>(widths_.size()) > std::max(rows_, 1)) widths_.pop_front();
  }

  // Whether a line of the program's on the screen is wider than cols: the
  // terminal wraps it again, and the rows above it move up.
  bool linesWrapAgain() const {
    int n = 0;
    for (auto w = widths_.rbegin(); w != widths_.rend() && n < rows_ - 1; ++w, ++n)
      if (*w > cols_) return true;
    return open_.columns() > cols_;
  }

  // Erases, on the given row, the status drawn on a row oldCols wide: where
  // it was, or on a narrower screen where the terminal wrapped it, in the
  // last piece of that row (the pieces before go into the history).
  void eraseMovedStatus(int row, int oldCols, std::string& out) {
    if (drawnAt_ <= 0) return;
    const int width = static_cast<int>(status_.size());
    int from = drawnAt_, to = drawnAt_ + width - 1;  // columns on the old row
    if (cols_ < oldCols) {
      const int lastPiece = (oldCols - 1) / cols_ * cols_;  // the columns before it
      from = std::max(from, lastPiece + 1) - lastPiece;
      to -= lastPiece;
    }
    to = std::min(to, cols_);
    if (from <= to) out += At(row, from) + std::string(static_cast<std::size_t>(to - from + 1), ' ');
  }

  void redrawWhole(std::string& out) {
    const std::string text = std::move(whole_);
    drawnAt_ = 0;
    clearScreen(out);
    // Erased row by row rather than cleared whole: some terminals (tmux) keep
    // a screen cleared whole in their history, and this one is already there.
    out.resize(out.size() - 7);
    for (int r = rows_; r >= 1; --r) out += At(r, 1) + "\033[2K";
    settled_ = false;  // the text again, as it first came
    for (const char c : text) {
      const auto b = static_cast<std::uint8_t>(c);
      if (mode_ == Mode::Whole) {
        whole_.push_back(c);
        wholeByte(b, out);
      } else {
        open_.put(b, out);
      }
      if (b == '\n')
        line_.clear();
      else if (line_.size() < kLongestLine)
        line_.push_back(c);
    }
    settled_ = true;
    if (overflow_) drawNote(out);
    drawStatus(out);
  }

  void retake(std::string& out) {
    const pid_t foreground = tcgetpgrp(fd_);
    if (foreground >= 0 && foreground != getpgrp()) {
      gRetake = 1;  // continued in the background: the terminal is not ours to draw on yet
      return;
    }
    readSize();
    if (!gHeld) {
      pendingNewline_ = false;
      mode_ = Mode::Off;
      below_ = kUnknownRows;  // the shell has had the screen
      if (fits()) take(out);
      // The line being typed when the stop came, on the fresh line the shell left.
      if (!line_.empty()) {
        out += "\r\033[K";
        open_.reset(cols_);
        for (const char c : line_) open_.put(static_cast<std::uint8_t>(c), out);
      }
    } else {
      drawStatus(out);
    }
  }

  int fd_;
  int rows_ = 24, cols_ = 80;
  Mode mode_ = Mode::Off;
  std::string status_;
  int drawnAt_ = 0;    // column of the status drawn on the top row, 0 when none
  std::string line_;   // the program's text since its last line end
  OpenLine open_;      // where that text stands on the terminal
  std::string whole_;  // on the whole screen: the program's text since the clear
  std::string escape_;
  int row_ = 1, col_ = 1, topExtent_ = 0;  // on the whole screen: where the cursor is
  bool pendingNewline_ = false;
  static constexpr int kUnknownRows = 1 << 20;
  std::deque<int> widths_;       // the program's last lines, how many columns each
  int below_ = kUnknownRows;     // rows below the cursor, at most (not known at start)
  int scrolled_ = 0;             // rows known to have gone into the history since start
  bool statusDeferred_ = false;  // the status waits for the cursor to leave the right margin
  // On the whole screen: whether the program has polled since the clear, and
  // the text that did not fit (held back, and said so on the last row).
  bool settled_ = false;
  bool overflow_ = false, noted_ = false, hiddenPartial_ = false, overflowInLine_ = false;
  int hiddenLines_ = 0;
  std::FILE* file_ = nullptr;
  std::FILE* savedStdout_ = nullptr;
  struct sigaction savedResize_ {};
};

// A terminal that cannot keep a status row (TERM dumb, vt100, unset): no
// status, and the program's text without its control sequences, a clear
// screen as the terminal clears (or a line end where it cannot).
class PlainScreen final : public StatusLine {
 public:
  PlainScreen(int fd, std::string clear) : fd_(fd), clear_(std::move(clear)) {
    open_.reset(Width());
    std::fflush(stdout);
    gLineOpen = 0;
    gLineFd = fd;
    const cookie_io_functions_t io{nullptr, &PlainScreen::Write, nullptr, nullptr};
    file_ = fopencookie(this, "w", io);
    if (file_) {
      setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
      savedStdout_ = stdout;
      stdout = file_;
    }
  }
  ~PlainScreen() override {
    if (file_) {
      std::fflush(file_);
      stdout = savedStdout_;
      std::fclose(file_);
    }
    if (heldNewline_) WriteAll(fd_, "\n", 1);
    gLineFd = -1;
  }
  void show(const std::string&) override {}

 private:
  static ssize_t Write(void* cookie, const char* data, std::size_t size) {
    static_cast<PlainScreen*>(cookie)->program(data, size);
    return static_cast<ssize_t>(size);
  }

  // After a clear, the line end that would scroll a full screen (the help's
  // last) is held back until more text comes, so that the screen's worth of
  // lines stays whole, title and all.
  void text(char b, std::string& out) {
    if (heldNewline_) {
      heldNewline_ = false;
      linesSinceClear_ = -1;
      out += '\n';
      open_.reset(Width());
    }
    if (b == '\n' && linesSinceClear_ >= 0 && ++linesSinceClear_ == rows_) {
      heldNewline_ = true;
      return;
    }
    open_.put(static_cast<std::uint8_t>(b), out);
    if (b == '\n') open_.reset(Width());  // the width the next line wraps at
  }

  int Width() const {
    winsize ws{};
    return ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  }

  void cleared(std::string& out) {
    heldNewline_ = false;
    out += clear_.empty() ? "\n" : clear_;
    open_.reset(Width());
    winsize ws{};
    rows_ = ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
    linesSinceClear_ = clear_.empty() ? -1 : 0;  // a line end is no clear: the lines just scroll
  }

  void program(const char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      const char b = data[i];
      if (escape_.empty() && b != 0x1B) {
        text(b, out);
        continue;
      }
      escape_.push_back(b);
      const bool csi = escape_.size() >= 2 && escape_[1] == '[';
      const auto u = static_cast<unsigned char>(b);
      if ((escape_.size() == 2 && !csi) || (csi && escape_.size() >= 3 && u >= 0x40 && u <= 0x7E) ||
          escape_.size() > 32) {
        if (escape_ == "\033[2J") cleared(out);
        escape_.clear();
      }
    }
    if (!out.empty()) gLineOpen = out.back() == '\n' ? 0 : 1;
    WriteAll(fd_, out.data(), out.size());
  }

  int fd_;
  std::string clear_;
  std::string escape_;
  OpenLine open_{true};  // where the open line stands, for its backspaces
  int rows_ = 24;
  int linesSinceClear_ = -1;  // -1: no clear to count from
  bool heldNewline_ = false;
  std::FILE* file_ = nullptr;
  std::FILE* savedStdout_ = nullptr;
};

}  // namespace

void ReleaseTerminalScreenNow() {
  const int fd = gFd;
  if (fd < 0 || !gHeld) return;
  const int savedErrno = errno;
  const int i = gReleaseIndex;
  WriteAll(fd, gRelease[i], static_cast<std::size_t>(gReleaseLength[i]));
  gHeld = 0;
  errno = savedErrno;
}

void RetakeTerminalScreenSoon() { gRetake = 1; }

void EndOpenLineNow() {
  const int fd = gLineFd;
  if (fd < 0 || !gLineOpen) return;
  const int savedErrno = errno;
  WriteAll(fd, "\n", 1);
  gLineOpen = 0;
  errno = savedErrno;
}

std::unique_ptr<StatusLine> OpenTerminalScreen(int fd) {
  if (!isatty(fd)) return nullptr;
  TerminalCaps caps = ReadTerminalCaps(fd);
  if (!caps.keepsStatusRow) return std::make_unique<PlainScreen>(fd, std::move(caps.clear));
  return std::make_unique<TerminalScreen>(fd);
}

}  // namespace adapters
