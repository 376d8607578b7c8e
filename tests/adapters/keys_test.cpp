// Keyboard sources: key scripts, streams, and a terminal's escape sequences.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "adapters/keys/key_script.h"
#include "adapters/terminal/terminal_keys.h"
#include "machine/keyboard.h"

namespace adapters {
using namespace machine;
namespace {

using Bytes = std::vector<std::uint8_t>;

struct GoodLine {
  const char* text;
  double seconds;
  Bytes bytes;
};

TEST(KeyScript, ResolvesEveryKindOfKey) {
  const GoodLine cases[] = {
      {"0 m", 0, {'m'}},
      {"1.5 +", 1.5, {'+'}},
      {"2 5", 2, {'5'}},
      {"2 ?", 2, {'?'}},
      {"2 <", 2, {'<'}},
      {"2 #", 2, {'#'}},
      {"  3\t\tq  ", 3, {'q'}},
      {".25 Space", 0.25, {' '}},
      {"4. Esc", 4, {27}},
      {"0.001 Enter", 0.001, {13}},
      {"1 Up", 1, {0, 0x48}},
      {"1 Down", 1, {0, 0x50}},
      {"1 Left", 1, {0, 0x4B}},
      {"1 Right", 1, {0, 0x4D}},
      {"1 Ctrl-Up", 1, {0, 0x8D}},
      {"1 Ctrl-Down", 1, {0, 0x91}},
      {"1 Ctrl-Left", 1, {0, 0x73}},
      {"1 Ctrl-Right", 1, {0, 0x74}},
      {"1 PgUp", 1, {0, 0x49}},
      {"1 PgDn", 1, {0, 0x51}},
      {"1 Ins", 1, {0, 0x52}},
      {"1 Del", 1, {0, 0x53}},
      {"1 Alt-M", 1, {0, 0x32}},
      {"1 F10", 1, {0, 0x44}},
      {"1 Ext-0x3b", 1, {0, 0x3B}},
      {"1 Ext-0xFF", 1, {0, 0xFF}},
      {"1 ctrl-up", 1, {0, 0x8D}},  // names in any case
      {"1 ESC", 1, {27}},
      {"1 alt-m", 1, {0, 0x32}},
      {"1 Line echo.cfg", 1, {'e', 'c', 'h', 'o', '.', 'c', 'f', 'g', 13}},
      {"1 Line  two  blanks ", 1, {' ', 't', 'w', 'o', ' ', ' ', 'b', 'l', 'a', 'n', 'k', 's', ' ', 13}},
      {"1 Line ", 1, {13}},
      {"1 Line", 1, {13}},
      {"1 Line # not a comment", 1, {'#', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 13}},
      {"1 M\r", 1, {'M'}},  // a script written with CR LF line ends
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ScriptKey> keys;
    ASSERT_NO_THROW(keys = ParseKeyScript(c.text));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].time, std::llround(c.seconds * kUnitsPerSecond));
    EXPECT_EQ(keys[0].bytes, c.bytes);
  }
}

TEST(KeyScript, SkipsBlankAndCommentLinesAndCountsThem) {
  const auto keys = ParseKeyScript("# a script\n\n   \n  # indented comment\n0.5 a\n0.5 b\n\n10 Esc\n");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].bytes, Bytes{'a'});
  EXPECT_EQ(keys[1].time, keys[0].time);  // the same time twice is fine
  EXPECT_EQ(keys[2].time, 10 * kUnitsPerSecond);
  EXPECT_TRUE(ParseKeyScript("").empty());
  EXPECT_TRUE(ParseKeyScript("# only\n").empty());
}

struct BadScript {
  const char* text;
  const char* message;
};

TEST(KeyScript, RefusesBadLinesNamingLineAndProblem) {
  const BadScript cases[] = {
      {"1 Foo", "line 1: unknown key 'Foo'"},
      {"\n# c\n1 a\n2 PageUp", "line 4: unknown key 'PageUp'"},
      {"1 ab", "line 1: unknown key 'ab'"},
      {"1 \x01", "line 1: unknown key '\x01'"},
      {"1 \xc3\xa9", "line 1: unknown key '\xc3\xa9'"},
      {"1 Ext-0x", "line 1: unknown key 'Ext-0x'"},
      {"1 Ext-0x1FF", "line 1: unknown key 'Ext-0x1FF'"},
      {"1 Ext-0xZZ", "line 1: bad scan code in 'Ext-0xZZ'"},
      {"m", "line 1: bad time 'm'"},
      {"-1 m", "line 1: bad time '-1'"},
      {"1e3 m", "line 1: bad time '1e3'"},
      {"1.2.3 m", "line 1: bad time '1.2.3'"},
      {". m", "line 1: bad time '.'"},
      {"+1 m", "line 1: bad time '+1'"},
      {"nan m", "line 1: bad time 'nan'"},
      {"1,5 m", "line 1: bad time '1,5'"},
      {"99999999999 m", "line 1: time 99999999999 is too large"},
      {"3", "line 1: missing key"},
      {"3   ", "line 1: missing key"},
      {"2 a\n1 b", "line 2: time 1 goes back before 2"},
      {"1 a\n0.99999 b", "line 2: time 0.99999 goes back before 1"},
      {"1 Up now", "line 1: trailing junk 'now'"},
      {"1 m # mute", "line 1: trailing junk '# mute'"},
  };
  for (const BadScript& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseKeyScript(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ScriptKeys, PressesEachKeyOnceItsTimeHasCome) {
  auto src = MakeScriptKeys(ParseKeyScript("0 a\n1 Up\n1 b\n2 Line x\n"));
  std::deque<std::uint8_t> out;
  EXPECT_FALSE(src->interactive());
  src->collect(0, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes{'a'});
  src->collect(kUnitsPerSecond - 1, out);
  EXPECT_EQ(out.size(), 1u);
  src->collect(kUnitsPerSecond, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'a', 0, 0x48, 'b'}));
  EXPECT_FALSE(src->exhausted(kUnitsPerSecond));
  src->collect(5 * kUnitsPerSecond, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'a', 0, 0x48, 'b', 'x', 13}));
  EXPECT_TRUE(src->exhausted(5 * kUnitsPerSecond));
  src->collect(6 * kUnitsPerSecond, out);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_TRUE(MakeScriptKeys({})->exhausted(0));
}

TEST(StreamKeys, ReadsWhatHasArrivedWithoutWaitingAndEndsAtEof) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto src = MakeStreamKeys(fds[0]);
  std::deque<std::uint8_t> out;
  src->collect(0, out);  // nothing there: returns at once
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(src->exhausted(0));
  ASSERT_EQ(write(fds[1], "ab\nc\r\nd\r\0", 9), 9);  // a zero byte is no key, not an extended-key prefix
  src->collect(0, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{'a', 'b', 13, 'c', 13, 'd', 13}));
  EXPECT_FALSE(src->exhausted(0));
  close(fds[1]);
  src->collect(0, out);
  EXPECT_TRUE(src->exhausted(0));
  EXPECT_EQ(out.size(), 7u);
  close(fds[0]);
}

TEST(StreamKeys, ANonTerminalIsRefusedAsATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_THROW(MakeTerminalKeys(fds[0]), std::runtime_error);
  RestoreTerminalNow();  // nothing held: does nothing
  close(fds[0]);
  close(fds[1]);
}

// ---------------------------------------------------------------- escape sequences

using Clock = KeySequenceParser::Clock;

Bytes Parse(const std::string& input, bool settle = true) {
  KeySequenceParser p;
  std::deque<std::uint8_t> out;
  const Clock::time_point t0{};
  for (char c : input) p.feed(static_cast<std::uint8_t>(c), t0, out);
  if (settle) p.settle(t0 + KeySequenceParser::kSequenceWait + std::chrono::milliseconds(1), out);
  return Bytes(out.begin(), out.end());
}

struct SeqCase {
  const char* name;
  std::string input;
  Bytes keys;
};

TEST(KeySequenceParser, TranslatesXtermKeys) {
  const SeqCase cases[] = {
      {"Up", "\x1b[A", {0, 0x48}},
      {"Down", "\x1b[B", {0, 0x50}},
      {"Right", "\x1b[C", {0, 0x4D}},
      {"Left", "\x1b[D", {0, 0x4B}},
      {"Up, application mode", "\x1bOA", {0, 0x48}},
      {"Down, application mode", "\x1bOB", {0, 0x50}},
      {"Right, application mode", "\x1bOC", {0, 0x4D}},
      {"Left, application mode", "\x1bOD", {0, 0x4B}},
      {"Ctrl-Up", "\x1b[1;5A", {0, 0x8D}},
      {"Ctrl-Down", "\x1b[1;5B", {0, 0x91}},
      {"Ctrl-Right", "\x1b[1;5C", {0, 0x74}},
      {"Ctrl-Left", "\x1b[1;5D", {0, 0x73}},
      {"PgUp", "\x1b[5~", {0, 0x49}},
      {"PgDn", "\x1b[6~", {0, 0x51}},
      {"Ins", "\x1b[2~", {0, 0x52}},
      {"Del", "\x1b[3~", {0, 0x53}},
      {"F10", "\x1b[21~", {0, 0x44}},
      {"Alt-M", "\x1bm", {0, 0x32}},
      {"Enter as CR", "\r", {13}},
      {"Enter as LF", "\n", {13}},
      {"backspace", "\x7f", {8}},
      {"plain keys", "q+5 B", {'q', '+', '5', ' ', 'B'}},
      {"keys around a sequence", "a\x1b[Ab", {'a', 0, 0x48, 'b'}},
      {"two sequences back to back", "\x1b[5~\x1b[1;5D", {0, 0x49, 0, 0x73}},
      {"unknown CSI dropped whole", "\x1b[15~x", {'x'}},
      {"shifted arrow dropped whole", "\x1b[1;2Ax", {'x'}},
      {"Home dropped", "\x1b[Hx", {'x'}},
      {"Alt-x dropped", "\x1bxy", {'y'}},
      {"Alt-Shift-M dropped", "\x1bM", {}},
      {"unknown SS3 dropped", "\x1bOPz", {'z'}},
      {"overlong CSI dropped whole", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13Az", {'z'}},
      {"lone Esc after the wait", "\x1b", {27}},
      {"Esc Esc is two Escs", "\x1b\x1b", {27, 27}},
      {"Esc then a sequence", "\x1b\x1b[A", {27, 0, 0x48}},
      {"control byte cuts a sequence short", "\x1b[1\r", {13}},
      {"cut-off sequence dropped after the wait", "\x1b[1;5", {}},
      {"zero byte (Ctrl-Space) is no key", std::string("\0H", 2), {'H'}},
      {"zero byte inside a sequence", std::string("\x1b[\0q", 4), {'q'}},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(Parse(c.input), c.keys) << c.name;
}

TEST(KeySequenceParser, LoneEscWaitsForWhatMayFollow) {
  using std::chrono::milliseconds;
  const auto wait = KeySequenceParser::kEscWait;
  KeySequenceParser p;
  std::deque<std::uint8_t> out;
  const Clock::time_point t0{};
  p.feed(0x1b, t0, out);
  p.settle(t0 + wait - milliseconds(1), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(p.pending());
  p.settle(t0 + wait, out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes{27});
  EXPECT_FALSE(p.pending());

  // A key typed well after Esc is its own key, even if no settle came between.
  out.clear();
  p.feed(0x1b, t0, out);
  p.feed('[', t0 + wait + milliseconds(10), out);
  p.feed('A', t0 + wait + milliseconds(10), out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{27, '[', 'A'}));

  // Over a slow link the bytes of a sequence come apart: 50 ms, or more once
  // the sequence has begun, is still one key.
  out.clear();
  p.feed(0x1b, t0, out);
  p.settle(t0 + milliseconds(50), out);
  p.feed('[', t0 + milliseconds(50), out);
  p.settle(t0 + milliseconds(50) + wait + milliseconds(100), out);
  EXPECT_TRUE(out.empty());
  p.feed('1', t0 + milliseconds(600), out);
  p.feed(';', t0 + milliseconds(650), out);
  p.feed('5', t0 + milliseconds(700), out);
  p.feed('C', t0 + milliseconds(750), out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0, 0x74}));
  // A sequence that stops short is dropped once its wait has passed.
  out.clear();
  p.feed(0x1b, t0, out);
  p.feed('[', t0, out);
  p.settle(t0 + KeySequenceParser::kSequenceWait, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(p.pending());

  // Esc and then a key while the Esc still waits: both keys, unless the key
  // came with the Esc (an Alt key). A control key has no Alt form.
  struct Timed {
    const char* name;
    std::uint8_t key;
    milliseconds after;
    Bytes keys;
  };
  const Timed timed[] = {
      {"Esc, Enter at once", '\r', milliseconds(0), {27, 13}},
      {"Esc, Enter", '\r', milliseconds(80), {27, 13}},
      {"Esc, Backspace", 0x7f, milliseconds(80), {27, 8}},
      {"Esc, Space", ' ', milliseconds(80), {27, ' '}},
      {"Esc, q", 'q', milliseconds(150), {27, 'q'}},
      {"Esc, q just inside the wait", 'q', wait - milliseconds(1), {27, 'q'}},
      {"Alt-m sent whole", 'm', milliseconds(0), {0, 0x32}},
      {"Alt-m split by a few ms", 'm', milliseconds(5), {0, 0x32}},
      {"Alt-q sent whole", 'q', milliseconds(0), {}},
  };
  for (const Timed& c : timed) {
    out.clear();
    p.feed(0x1b, t0, out);
    p.feed(c.key, t0 + c.after, out);
    p.settle(t0 + c.after + KeySequenceParser::kSequenceWait, out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.keys) << c.name;
  }

  // The end of input settles at once.
  out.clear();
  p.feed(0x1b, t0, out);
  p.finish(out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes{27});
}

}  // namespace
}  // namespace adapters

namespace adapters {
using namespace machine;
namespace {

// A pseudo-terminal stands in for the user's terminal.
class TerminalKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  termios Now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  void Type(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Collects until `count` bytes arrived (the pty passes them on asynchronously).
  Bytes Collect(KeySource& src, std::size_t count) {
    std::deque<std::uint8_t> out;
    for (int i = 0; i < 200 && out.size() < count; ++i) {
      src.collect(0, out);
      if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Bytes(out.begin(), out.end());
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
};

TEST_F(TerminalKeysTest, RawWhileHeldRestoredAfter) {
  {
    auto keys = MakeTerminalKeys(slave_);
    EXPECT_TRUE(keys->interactive());
    const termios raw = Now();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u);  // Ctrl-C still interrupts
    EXPECT_EQ(raw.c_cc[VMIN], 0);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_THROW(MakeTerminalKeys(slave_), std::runtime_error);  // one holder at a time

    Type("a\x1b[1;5C\r\x7f");
    EXPECT_EQ(Collect(*keys, 5), (Bytes{'a', 0, 0x74, 13, 8}));
    Type("\x1b");
    EXPECT_EQ(Collect(*keys, 1), Bytes{27});  // a lone Esc, once the wait is over
    EXPECT_FALSE(keys->exhausted(0));

    // A signal handler's restore puts the saved settings back at once.
    RestoreTerminalNow();
    EXPECT_NE(Now().c_lflag & ICANON, 0u);
  }
  const termios after = Now();
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before_.c_cc[VMIN]);
  // Released: another holder may take the terminal.
  EXPECT_NO_THROW(MakeTerminalKeys(slave_));
}

TEST_F(TerminalKeysTest, HangUpExhaustsTheKeyboard) {
  auto keys = MakeTerminalKeys(slave_);
  Type("x");
  EXPECT_EQ(Collect(*keys, 1), Bytes{'x'});
  close(master_);
  master_ = -1;
  std::deque<std::uint8_t> out;
  for (int i = 0; i < 100 && !keys->exhausted(0); ++i) {
    keys->collect(0, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(keys->exhausted(0));
}

}  // namespace
}  // namespace adapters
