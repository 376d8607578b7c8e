#include "adapters/terminal/terminal_keys.h"

#include "adapters/terminal/terminal_screen.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace adapters {

using machine::CardTime;

namespace {

std::uint8_t PlainByte(std::uint8_t byte) {
  if (byte == '\r' || byte == '\n') return 13;
  if (byte == 0x7f) return 8;  // the backspace key of most terminals sends DEL
  return byte;
}

// Scan code of an escape sequence, or 0 when it means nothing to the program.
std::uint8_t ScanCode(const std::vector<std::uint8_t>& seq) {
  const std::string s(seq.begin() + 1, seq.end());  // without the Esc
  struct Entry {
    const char* text;
    std::uint8_t scan;
  };
  static constexpr Entry kTable[] = {
      {"[A", 0x48},  {"[B", 0x50},  {"[C", 0x4D},    {"[D", 0x4B},    {"OA", 0x48},    {"OB", 0x50},
      {"OC", 0x4D},  {"OD", 0x4B},  {"[1;5A", 0x8D}, {"[1;5B", 0x91}, {"[1;5C", 0x74}, {"[1;5D", 0x73},
      {"Oa", 0x8D},  {"Ob", 0x91},  {"Oc", 0x74},    {"Od", 0x73},  // rxvt's Ctrl arrows
      {"[5~", 0x49}, {"[6~", 0x51}, {"[2~", 0x52},   {"[3~", 0x53},   {"[21~", 0x44},  {"m", 0x32},
  };
  for (const Entry& e : kTable)
    if (s == e.text) return e.scan;
  return 0;
}

constexpr std::size_t kLongestSequence = 16;

}  // namespace

void KeySequenceParser::plain(std::uint8_t byte, std::deque<std::uint8_t>& out) {
  if (byte == 27) {
    seq_.assign(1, 27);
    return;
  }
  if (byte == 0) return;  // Ctrl-Space or Ctrl-@: no key of the PC's
  out.push_back(PlainByte(byte));
}

bool KeySequenceParser::overdue(Clock::time_point now) const {
  return !seq_.empty() && now - last_ >= (seq_.size() == 1 ? kEscWait : kSequenceWait);
}

void KeySequenceParser::complete(std::deque<std::uint8_t>& out) {
  if (seq_.size() <= kLongestSequence) {
    if (const std::uint8_t scan = ScanCode(seq_)) {
      out.push_back(0);
      out.push_back(scan);
    }
  }
  seq_.clear();
}

void KeySequenceParser::feed(std::uint8_t byte, Clock::time_point at, std::deque<std::uint8_t>& out) {
  // What came before a long pause was not the start of this byte's sequence.
  if (overdue(at)) finish(out);
  const auto gap = at - last_;
  last_ = at;
  if (seq_.empty()) {
    plain(byte, out);
    return;
  }
  if (byte == 27) {  // a new sequence cuts the one under way short
    finish(out);
    plain(byte, out);
    return;
  }
  if (seq_.size() == 1) {
    if (byte == '[' || byte == 'O') {
      seq_.push_back(byte);
    } else if (byte < 0x20 || byte == 0x7f || gap > kAltWait) {
      // A control key has no Alt form here, and a key typed after the Esc
      // (not sent with it) is a key of its own: Esc, then that key.
      finish(out);
      plain(byte, out);
    } else {
      seq_.push_back(byte);  // Esc and one key sent together: the Alt form of that key
      complete(out);
    }
    return;
  }
  if (byte < 0x20 || byte >= 0x7f) {  // no sequence holds control bytes: the key stands alone
    seq_.clear();
    plain(byte, out);
    return;
  }
  if (seq_[1] == 'O') {
    seq_.push_back(byte);
    complete(out);
    return;
  }
  // Control sequence: parameter and intermediate bytes up to a final byte.
  if (seq_.size() <= kLongestSequence) seq_.push_back(byte);
  if (byte >= 0x40) complete(out);
}

void KeySequenceParser::settle(Clock::time_point now, std::deque<std::uint8_t>& out) {
  if (overdue(now)) finish(out);
}

void KeySequenceParser::finish(std::deque<std::uint8_t>& out) {
  if (seq_.size() == 1) out.push_back(27);
  seq_.clear();
}

// ---------------------------------------------------------------------------

namespace {

// The saved settings live outside any object so that a signal handler can
// reach them; the fd is published last.
termios gSaved;
termios gRaw;
std::atomic<int> gFd = -1;        // atomic: a handler may run on any thread
std::atomic<int> gContinues = 0;  // counts continues after stops

bool SameMode(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

RawTerminal::RawTerminal(int fd) {
  if (gFd >= 0) throw std::runtime_error("the terminal is already held raw");
  if (!isatty(fd)) throw std::runtime_error("keyboard input is not a terminal");
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) throw std::runtime_error(Reason("cannot read the terminal settings"));
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);  // ISIG stays: Ctrl-C interrupts
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  gSaved = saved;
  gRaw = raw;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gFd = fd;
  static const bool atExit = (std::atexit([] { RestoreTerminalNow(); }), true);
  (void)atExit;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const std::string reason = Reason("cannot set the terminal to raw mode");
    gFd = -1;
    throw std::runtime_error(reason);
  }
}

RawTerminal::~RawTerminal() {
  RestoreTerminalNow();
  gFd = -1;
}

void RawTerminal::RestoreTerminalNow() {
  const int fd = gFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

void RestoreTerminalNow() {
  ReleaseTerminalScreenNow();
  RawTerminal::RestoreTerminalNow();
}

void ReapplyRawTerminal() {
  gContinues.fetch_add(1);
  RetakeTerminalScreenSoon();
  const int fd = gFd;
  // From the background a terminal write would only stop the process again;
  // the next continue in the foreground comes back here.
  if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) tcsetattr(fd, TCSANOW, &gRaw);
}

namespace {

class TerminalKeys final : public KeySource {
 public:
  explicit TerminalKeys(int fd) : raw_(fd), fd_(fd) {}

  void collect(CardTime, std::deque<std::uint8_t>& out) override {
    if (hungUp_) return;
    const auto now = KeySequenceParser::Clock::now();
    if (!inForeground(now)) return;
    for (int round = 0; round < 16; ++round) {
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, 0);
      if (r == 0 || (r < 0 && errno == EINTR)) break;
      if (r < 0 || (p.revents & POLLIN) == 0) {
        if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) hungUp_ = true;
        break;
      }
      std::uint8_t buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
      if (n < 0 && errno == EIO && tcgetpgrp(fd_) != getpgrp()) break;  // sent to the background just now
      if (n <= 0) {  // readable yet nothing to read: the terminal has gone
        hungUp_ = true;
        break;
      }
      const auto at = KeySequenceParser::Clock::now();
      for (ssize_t i = 0; i < n; ++i) parser_.feed(buf[i], at, out);
    }
    if (hungUp_)
      parser_.finish(out);
    else
      parser_.settle(KeySequenceParser::Clock::now(), out);
  }

  bool exhausted(CardTime) const override { return hungUp_ && !parser_.pending(); }
  bool interactive() const override { return true; }

 private:
  static constexpr std::chrono::milliseconds kModeCheck{100};

  // In the background the terminal is the shell's: a read would stop the
  // process (SIGTTIN) or fail as if the terminal had gone. Back in the
  // foreground the terminal is made raw again, whatever the shell left: at
  // each continue and every kModeCheck, as a shell may set its modes after
  // the continue has been handled.
  bool inForeground(KeySequenceParser::Clock::time_point now) {
    const pid_t foreground = tcgetpgrp(fd_);
    if (foreground >= 0 && foreground != getpgrp()) {
      background_ = true;
      return false;
    }
    const int continues = gContinues.load();
    if (background_ || continues != continuesSeen_ || now - modeCheckedAt_ >= kModeCheck) {
      background_ = false;
      continuesSeen_ = continues;
      modeCheckedAt_ = now;
      termios mode{};
      if (tcgetattr(fd_, &mode) == 0 && !SameMode(mode, gRaw)) tcsetattr(fd_, TCSANOW, &gRaw);
    }
    return true;
  }

  RawTerminal raw_;
  int fd_;
  KeySequenceParser parser_;
  bool hungUp_ = false;
  bool background_ = false;
  int continuesSeen_ = 0;
  KeySequenceParser::Clock::time_point modeCheckedAt_{};
};

}  // namespace

std::unique_ptr<KeySource> MakeTerminalKeys(int fd) { return std::make_unique<TerminalKeys>(fd); }

}  // namespace adapters
