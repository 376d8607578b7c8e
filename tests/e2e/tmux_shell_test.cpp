// The program among a shell's jobs and on terminals of every kind: job control,
// resizes, pipes, the prompts' line editing, TERM, signals' statuses and small
// screens, each in a tmux pane as a person would meet it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"
#include "support/tmux_pane.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HaveTmux;
using testsupport::Lines;
using testsupport::Pane;
using testsupport::TrimRight;

struct Screen {
  const char* term;  // "" leaves TERM unset
  int width;
  int height;
};

// Whether the terminal can hold the indicator at its top right.
bool PlacesCursor(const Screen& s) {
  const std::string t = s.term;
  return t == "xterm" || t == "screen";
}

std::string ScreenName(const testing::TestParamInfo<Screen>& info) {
  const std::string term = info.param.term[0] ? info.param.term : "unset";
  return term + "_" + std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

// The top row when it holds only the indicator at its right end.
bool IsStatusRow(const std::string& row, int width) {
  static const std::regex status("^ *[0-9A-F]{4}$");
  return static_cast<int>(row.size()) == width && std::regex_match(row, status);
}

class TmuxShell : public testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
  int width() const { return GetParam().width; }
  int height() const { return GetParam().height; }
  bool placesCursor() const { return PlacesCursor(GetParam()); }
  // Waits for the indicator at the top right where the terminal can hold one.
  void expectIndicator(const Pane& pane) const {
    if (!placesCursor()) return;
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width()); }))
        << pane.screen();
  }
  // A pane of this screen's size and TERM, in the test's own folder, with a
  // tmux server of its own (the one before, if any, ended first).
  Pane& openPane() {
    pane_.reset();
    pane_ = std::make_unique<Pane>(dir, width(), height(), GetParam().term);
    return *pane_;
  }

  testsupport::ScratchDir dir;

 private:
  std::unique_ptr<Pane> pane_;
};

// The lines as written: rows the terminal wrapped joined again.
std::string Joined(const std::string& screen, int width) {
  std::string joined;
  for (const std::string& l : Lines(screen)) joined += TrimRight(l) + (static_cast<int>(l.size()) < width ? "\n" : "");
  return joined;
}

int IndicatorCopies(const std::string& history) {
  int copies = 0;
  for (const std::string& l : Lines(history)) copies += std::regex_match(l, std::regex("^ *[0-9A-F]{4} *$"));
  return copies;
}

// Stopped, sent to the background and brought back, again and again: the
// program never reads the terminal in the background, so it neither stops on
// SIGTTIN nor takes a key nobody typed, and each time it is back in the
// foreground its keys work at once, one by one.
TEST_P(TmuxShell, StopBackgroundAndForegroundKeepTheRunGoing) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
  const char* arrows[] = {"Right", "Left", "Right"};
  const char* delays[] = {"Delay = 2806", "Delay = 2756", "Delay = 2806"};
  for (int round = 0; round < 3; ++round) {
    const int stops = pane.countLines("[1]+  Stopped                 ./go");
    pane.key("C-z");
    ASSERT_TRUE(pane.waitFor([&](const std::string&) {
      return pane.countLines("[1]+  Stopped                 ./go") > stops;
    })) << pane.history();
    pane.line("bg");
    std::this_thread::sleep_for(800ms);  // running in the background a while
    pane.line("fg");
    std::this_thread::sleep_for(300ms);
    const int before =
        pane.countLines(TrimRight(std::string("Voice  0: Pan = 15  Volume [0] = +0     ") + delays[round]));
    pane.key(arrows[round]);  // no Enter: the terminal is raw again
    ASSERT_TRUE(pane.waitFor([&](const std::string&) {
      return pane.countLines(std::string("Voice  0: Pan = 15  Volume [0] = +0     ") + delays[round]) > before;
    })) << "round "
        << round << "\n"
        << pane.history();
    EXPECT_EQ(pane.history().find("Quit."), std::string::npos) << pane.history();
  }
  expectIndicator(pane);
  pane.quit();
}

// Resizes leave no copy of the indicator on the screen or in the history: it
// is erased where it stood and drawn at the new top right. A help screen on
// display when the size changes is drawn again whole, title first.
TEST_P(TmuxShell, ResizesMoveTheIndicatorAndRedrawTheHelp) {
  const int other = width() == 120 ? 80 : 120;
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
  expectIndicator(pane);
  for (const int w : {other, width(), other, width()}) {
    pane.tmux("resize-window -x " + std::to_string(w) + " -y " + std::to_string(height()));
    std::this_thread::sleep_for(300ms);
  }
  pane.key("Right");
  ASSERT_TRUE(pane.waitForText("Delay = 2806")) << pane.screen();
  expectIndicator(pane);
  // A terminal that cannot place the cursor shows the help as plain text, once.
  if (placesCursor() && height() >= 24 && width() >= 80) {
    pane.key("?");
    const std::string last = "                     '?'   Prints this help screen - See docs for full info";
    ASSERT_TRUE(pane.waitForLine(last));
    pane.tmux("resize-window -x " + std::to_string(other) + " -y " + std::to_string(height()));
    std::this_thread::sleep_for(500ms);
    const std::vector<std::string> rows = Lines(pane.screen());
    ASSERT_GE(rows.size(), 24u);
    EXPECT_EQ(rows[0].rfind("EchoTaps - Version 1.0", 0), 0u) << pane.screen();
    EXPECT_EQ(TrimRight(rows[2]), "               KeyStroke   What it does") << pane.screen();
    EXPECT_EQ(TrimRight(rows[23]), last) << pane.screen();
    for (std::size_t r = 1; r < rows.size(); ++r)
      EXPECT_FALSE(std::regex_search(rows[r], std::regex("  [0-9A-F]{4} *$"))) << "[" << rows[r] << "]";
    pane.key("Space");
    ASSERT_TRUE(pane.waitForLine("Current voice:"));
  }
  pane.quit();
  for (const std::string& l : Lines(pane.history()))
    EXPECT_FALSE(std::regex_match(l, std::regex("^ *[0-9A-F]{4} *$"))) << "a copy of the indicator: [" << l << "]";
}

// Resizes of every kind leave no copy of the indicator in the history: where
// the terminal moves the rows (lines brought back from its history above the
// status row, rows taken from below the cursor, the line at a prompt wrapped
// again), the status is erased where it went and drawn at the new top right.
TEST_P(TmuxShell, ResizesLeaveNoCopyOfTheIndicatorInTheHistory) {
  if (!placesCursor()) GTEST_SKIP() << "no indicator on this terminal";
  struct Resize {
    const char* name;
    bool cleared;   // `clear` first: the screen has room below the cursor, the history is empty
    bool atPrompt;  // the sizes change while a name is being typed
    bool help;      // or while the help is shown
    std::vector<std::pair<int, int>> sizes;  // columns and rows added to the pane's own
  };
  const Resize resizes[] = {
      {"taller, lines come back from the history", false, false, false, {{0, 4}}},
      {"taller twice, at a prompt", false, true, false, {{0, 2}, {0, 5}}},
      {"taller after a clear", true, false, false, {{0, 4}}},
      {"shorter, then taller, then shorter, after a clear", true, false, false, {{0, -3}, {0, 2}, {0, -2}}},
      {"wider, then taller after a clear", true, false, false, {{20, 0}, {20, 3}}},
      {"wider, then taller and narrower, at a prompt", false, true, false, {{20, 0}, {0, 3}}},
      {"shorter, then taller, while the help is shown", false, false, true, {{0, -4}, {0, 4}}},
  };
  for (const Resize& r : resizes) {
    SCOPED_TRACE(r.name);
    Pane& pane = openPane();
    ASSERT_TRUE(pane.started());
    if (r.cleared) {
      pane.line("clear");
      ASSERT_TRUE(pane.waitFor([](const std::string& s) {
        return s.rfind("$", 0) == 0 && s.find("clear") == std::string::npos;
      })) << pane.screen();
    } else {
      pane.line("for i in $(seq 1 30); do echo \"shell line $i\"; done");
      ASSERT_TRUE(pane.waitForLine("shell line 30"));
    }
    pane.start();
    pane.key("Insert");  // downloads run: the indicator is drawn
    ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
    expectIndicator(pane);
    if (r.atPrompt) {
      pane.key("C");
      ASSERT_TRUE(pane.waitForText("to write:")) << pane.history();
      pane.type("name");
    }
    if (r.help) {
      pane.key("?");
      ASSERT_TRUE(pane.waitForText("KeyStroke")) << pane.screen();
    }
    for (const auto& [dx, dy] : r.sizes) {
      pane.tmux("resize-window -x " + std::to_string(width() + dx) + " -y " + std::to_string(height() + dy));
      std::this_thread::sleep_for(400ms);
    }
    const int w = width() + r.sizes.back().first;
    if (r.help) {
      pane.key("Space");
      ASSERT_TRUE(pane.waitForLine("Current voice:")) << pane.screen();
    }
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), w); })) << pane.screen();
    if (r.atPrompt) {
      pane.key("Enter");
      ASSERT_TRUE(pane.waitForLine("Configuration file name written.")) << pane.history();
    }
    pane.key("Right");
    ASSERT_TRUE(pane.waitForText("Delay = 2806")) << pane.screen();
    pane.quit();
    EXPECT_EQ(IndicatorCopies(pane.history()), 0) << pane.history();
    if (!r.cleared) {
      for (int i = 1; i <= 30; ++i) EXPECT_EQ(pane.countLines("shell line " + std::to_string(i)), 1) << i;
    }
    // The banner once (the help has it as its title, drawn again at each resize).
    if (!r.help) {
      EXPECT_EQ(pane.countLines("EchoTaps - Version 1.0"), 1) << pane.history();
    }
  }
}

// A width narrower than the lines on the screen: the terminal wraps them
// again and moves rows into its history, the status row's pieces with them
// (what copy of the status goes there, goes with them: out of reach). The top
// row is then a line of text, taken for nothing: every line is still there
// once the program has ended, at that width and back at the first.
TEST_P(TmuxShell, ANarrowerWidthThatWrapsLinesAgainLosesNoLine) {
  if (!placesCursor()) GTEST_SKIP() << "no status row on this terminal";
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "and back" : "narrower");
    Pane& pane = openPane();
    ASSERT_TRUE(pane.started());
    pane.line("for i in $(seq 1 30); do echo \"shell line $i\"; done");
    ASSERT_TRUE(pane.waitForLine("shell line 30"));
    pane.start();
    pane.key("Insert");
    ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
    expectIndicator(pane);
    pane.tmux("resize-window -x 44 -y " + std::to_string(height()));  // the program's lines are up to 58 wide
    std::this_thread::sleep_for(400ms);
    if (back) {
      pane.tmux("resize-window -x " + std::to_string(width()) + " -y " + std::to_string(height()));
      std::this_thread::sleep_for(400ms);
    }
    pane.key("Right");
    const int now = back ? width() : 44;
    ASSERT_TRUE(
        pane.waitFor([&](const std::string& s) { return Joined(s, now).find("Delay = 2806\n") != std::string::npos; },
                     Pane::kTimeout, true))
        << pane.screen();
    pane.quit();
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(pane.countLines("shell line " + std::to_string(i)), 1) << i;
    EXPECT_EQ(pane.countLines("EchoTaps - Version 1.0"), 1) << pane.history();
    EXPECT_EQ(pane.countLines("Quit."), 1) << pane.history();
  }
}

// Started on a screen just cleared, the program keeps the command line that
// started it on the screen: the row it takes comes from the room below, and
// nothing goes into the history.
TEST_P(TmuxShell, StartingAfterAClearKeepsTheCommandLineOnTheScreen) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.line("echo before the clear");
  ASSERT_TRUE(pane.waitForLine("before the clear"));
  // Cleared as the terminal clears, or as tmux does where TERM says it cannot.
  const bool clears = std::string(GetParam().term) != "dumb" && GetParam().term[0] != '\0';
  pane.line(clears ? "clear" : "printf '\\033[H\\033[2J\\033[3J'");
  ASSERT_TRUE(pane.waitFor([](const std::string& s) { return s.find("before the clear") == std::string::npos; }))
      << pane.screen();
  const int before = static_cast<int>(Lines(pane.history()).size()) - static_cast<int>(Lines(pane.screen()).size());
  pane.start();
  expectIndicator(pane);
  const std::vector<std::string> rows = Lines(pane.screen());
  int at = -1;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (TrimRight(rows[r]) == "$ ./go") at = static_cast<int>(r);
  EXPECT_EQ(at, placesCursor() ? 1 : 0) << pane.screen();
  const int after = static_cast<int>(Lines(pane.history()).size()) - static_cast<int>(Lines(pane.screen()).size());
  EXPECT_EQ(after, before) << "rows pushed into the history\n" << pane.history();
  EXPECT_EQ(pane.countLines("$ ./go"), 1) << pane.history();
  pane.quit();
}

// Backspace over the wrap at the right margin erases, on the screen, what it
// takes from the name: a letter at the margin, a wide character the terminal
// put on the next row (leaving the margin's column blank), the letter before
// that blank.
TEST_P(TmuxShell, BackspaceAcrossAWrappedLineErasesWhatItTakes) {
  const std::string prompt = "Enter the name of the configuration file to write: ";
  const int room = width() - static_cast<int>(prompt.size());  // columns left on the prompt's row
  struct Wrap {
    const char* name;
    std::string typed;
    int backspaces;
    std::string then;
    std::string want;
    std::string shown;  // the name's rows, joined where the terminal wrapped them
  };
  const std::string fill(static_cast<std::size_t>(room - 1), 'a');
  const Wrap wraps[] = {
      {"letters over the wrap", fill + "bcd", 3, "XY", fill + "XY", fill + "XY"},
      {"letters back to the wrap", fill + "bcd", 2, "XY", fill + "bXY", fill + "bXY"},
      {"a wide character at the wrap", fill + "\xe6\x97\xa5x", 3, "XY", fill.substr(1) + "XY", fill.substr(1) + "XY"},
      {"a wide character at the wrap, then another", fill + "\xe6\x97\xa5x", 2, "\xe6\x9c\xac", fill + "\xe6\x9c\xac",
       fill + "\n\xe6\x9c\xac"},
  };
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  for (const Wrap& w : wraps) {
    SCOPED_TRACE(w.name);
    const int asked = pane.countLines(TrimRight(prompt));
    pane.key("C");
    ASSERT_TRUE(pane.waitFor([&](const std::string&) { return pane.countLines(TrimRight(prompt)) > asked; }));
    pane.type(w.typed);
    for (int i = 0; i < w.backspaces; ++i) {
      std::this_thread::sleep_for(50ms);
      pane.key("BSpace");
    }
    std::this_thread::sleep_for(50ms);
    pane.type(w.then);
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) {
      return Joined(s, width()).find(prompt + w.shown + "\n") != std::string::npos;
    })) << pane.screen();
    pane.key("Enter");
    EXPECT_TRUE(pane.waitForLine("Configuration file " + w.want + " written.")) << pane.screen();
    EXPECT_TRUE(dir.exists(w.want));
  }
  pane.quit();
}

// Ctrl-C ends the run cleanly and then as an interrupted program ends, so a
// shell loop over runs stops there, and the status is 130.
TEST_P(TmuxShell, CtrlCStopsAShellLoopOfRuns) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.line("for i in 1 2; do ./go; echo \"[after $i]\"; done");
  ASSERT_TRUE(pane.waitForText("negative polarity")) << pane.history();
  std::this_thread::sleep_for(300ms);
  pane.key("C-c");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!")) << pane.history();
  EXPECT_EQ(pane.lastStatus(), 130);
  EXPECT_EQ(pane.countLines("[after 1]"), 0) << pane.history();
  EXPECT_EQ(pane.countLines("EchoTaps - Version 1.0"), 1) << pane.history();
}

// A reader of standard output that goes away (head has its lines) ends the
// run as a quit does: the shutdown runs and the output file is closed whole.
TEST_P(TmuxShell, AStandardOutputThatGoesAwayEndsTheRun) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.line("./go | head -3");
  ASSERT_TRUE(pane.waitForLine("Press '?' for help.")) << pane.history();
  // The shell's prompt after head's lines: the run has ended (keys typed before would be its own).
  ASSERT_TRUE(pane.waitFor([](const std::string& s) {
    const std::size_t at = s.find("Press '?' for help.\n");
    return at != std::string::npos && s.find("\n$", at) != std::string::npos;
  })) << pane.screen();
  EXPECT_EQ(pane.lastStatus(), 0) << pane.history();
  const testsupport::Audio out = testsupport::ReadAudio(dir.file("out.wav"));
  EXPECT_GT(out.frames(), 0u);
  EXPECT_LT(out.frames(), 44100u * 30) << "the run went on";
}

// With standard output into a pipe and the terminal still the keyboard, what
// is typed at a prompt is echoed on the terminal, and the answer comes on the
// line below it, on the screen and in the log alike.
TEST_P(TmuxShell, APromptEchoesOnTheTerminalWhenOutputIsAPipe) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.line("./go | tee log");
  ASSERT_TRUE(pane.waitForText("negative polarity")) << pane.history();
  std::this_thread::sleep_for(300ms);
  pane.key("C");
  ASSERT_TRUE(pane.waitForText("to write:")) << pane.history();
  pane.type("ab");
  pane.key("BSpace");
  pane.type("x.cfg");
  const std::string prompt = "Enter the name of the configuration file to write: ";
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) {
    std::string joined;  // the prompt's line, wrapped or not
    for (const std::string& l : Lines(s)) joined += TrimRight(l);
    return joined.find(prompt + "ax.cfg") != std::string::npos;
  })) << pane.screen();
  pane.key("Enter");
  ASSERT_TRUE(pane.waitForLine("Configuration file ax.cfg written.")) << pane.history();
  EXPECT_TRUE(dir.exists("ax.cfg"));
  pane.key("q");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!")) << pane.history();
  EXPECT_NE(dir.read("log").find(prompt + "\nConfiguration file ax.cfg written.\n"), std::string::npos)
      << dir.read("log");
}

// At the prompt the screen shows the name that is used: Backspace takes what
// is shown (a wide character, a letter with its accent), Ctrl-U and Ctrl-W
// edit as a shell's prompt does, other control keys are not taken.
TEST_P(TmuxShell, ThePromptShowsTheNameItUses) {
  struct Edit {
    std::vector<std::string> keys;  // "-l text" is typed as it is, anything else is a key's name
    std::string name;
  };
  const Edit edits[] = {
      {{"-l 日本語", "BSpace", "BSpace", "-l ab"}, "日ab"},
      {{"-l cafe\xcc\x81", "BSpace", "-l x"}, "cafx"},
      {{"-l bad", "C-u", "-l good"}, "good"},
      {{"-l one two", "C-w", "C-w", "-l three"}, "three"},
      {{"-l k", "C-k", "Tab", "-l 1"}, "k1"},
  };
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  const std::string prompt = "Enter the name of the configuration file to write: ";
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    const int asked = pane.countLines(TrimRight(prompt));
    pane.key("C");
    ASSERT_TRUE(pane.waitFor([&](const std::string&) { return pane.countLines(TrimRight(prompt)) > asked; }));
    for (const std::string& k : e.keys) {
      if (k.rfind("-l ", 0) == 0)
        pane.type(k.substr(3));
      else
        pane.key(k);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(pane.waitFor([&](const std::string& s) {
      return Joined(s, width()).find(prompt + e.name + "\n") != std::string::npos;
    })) << pane.screen();
    pane.key("Enter");
    EXPECT_TRUE(pane.waitForLine("Configuration file " + e.name + " written.")) << pane.screen();
    EXPECT_TRUE(dir.exists(e.name));
  }
  pane.quit();
}

// What the program sends follows TERM's terminfo entry: where the terminal
// cannot keep a status row (dumb, vt100, TERM unset) there is no indicator and
// no cursor move, scroll region or erase, only plain text and the terminal's
// own clear; where it can, the indicator is at the top right.
TEST_P(TmuxShell, OutputFollowsTheTerminalsCapabilities) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.tmux("pipe-pane -o " + testsupport::ShellQuote("cat > " + testsupport::ShellQuote(dir.file("sent"))));
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
  pane.key("Right");
  ASSERT_TRUE(pane.waitForText("Delay = 2806")) << pane.screen();
  std::this_thread::sleep_for(500ms);  // time for the indicator to be drawn
  expectIndicator(pane);
  pane.key("?");
  ASSERT_TRUE(pane.waitForText("KeyStroke   What it does")) << pane.screen();
  if (std::string(GetParam().term) == "vt100" && height() >= 24 && width() >= 80) {
    // Cleared as the terminal clears, the whole help fits the 24 rows.
    EXPECT_TRUE(pane.waitFor([](const std::string& s) { return s.rfind("EchoTaps - Version 1.0\n", 0) == 0; }))
        << pane.screen();
  }
  pane.key("Space");
  ASSERT_TRUE(pane.waitForLine("Current voice:")) << pane.screen();
  pane.tmux("pipe-pane");
  const std::string sent = dir.read("sent");
  const std::size_t from = sent.find("EchoTaps - Version 1.0");  // after the shell's own
  ASSERT_NE(from, std::string::npos) << sent;
  const std::string program = sent.substr(from);
  if (placesCursor()) {
    EXPECT_NE(program.find("\x1b"
                           "7\x1b[1;" +
                           std::to_string(width() - 3) + "H"),
              std::string::npos);
  } else {
    const std::string clear = std::string(GetParam().term) == "vt100" ? "\x1b[H\x1b[J" : "";
    std::string rest = program;
    if (!clear.empty()) {
      for (std::size_t at; (at = rest.find(clear)) != std::string::npos;) rest.erase(at, clear.size());
    }
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << "a control sequence: " << rest.substr(rest.find('\x1b'), 12);
    if (!clear.empty()) {
      EXPECT_NE(program.find(clear), std::string::npos) << "the help clears the screen";
    }
    for (const std::string& l : Lines(pane.history()))
      EXPECT_FALSE(std::regex_search(l, std::regex("  [0-9A-F]{4} *$"))) << "an indicator: [" << l << "]";
  }
  pane.quit();
}

// Ctrl-\\ at a prompt ends the run at once (SIGQUIT); the line it left is ended,
// so the shell's text starts on a line of its own.
TEST_P(TmuxShell, CtrlBackslashAtAPromptLeavesTheShellALineOfItsOwn) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("c");
  ASSERT_TRUE(pane.waitForText("to read:")) << pane.history();
  pane.type("half");
  ASSERT_TRUE(pane.waitForText("to read: half")) << pane.history();
  pane.key("C-\\\\");
  EXPECT_EQ(pane.lastStatus(), 128 + 3);
  const std::string joined = Joined(pane.history(), width());
  EXPECT_NE(joined.find("\nEnter the name of the configuration file to read: half\n"), std::string::npos) << joined;
}

// A name that reaches the right margin: the indicator's redraws while the
// cursor waits there do not make the next character overwrite the last column.
TEST_P(TmuxShell, TypingPastTheRightMarginWrapsWhileTheIndicatorRedraws) {
  const std::string prompt = "Enter the name of the configuration file to write: ";
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");  // downloads run: the indicator changes
  ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
  pane.key("C");
  ASSERT_TRUE(pane.waitForText("to write:")) << pane.history();
  std::string name;
  for (int i = 0; static_cast<int>(prompt.size() + name.size()) < width(); ++i) name += static_cast<char>('a' + i % 26);
  pane.type(name);
  std::this_thread::sleep_for(800ms);  // the indicator redrawn while the cursor waits at the margin
  pane.type("Z");
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> rows = Lines(pane.screen());
  bool seen = false;
  for (std::size_t r = 0; r + 1 < rows.size(); ++r)
    seen = seen || (rows[r] == prompt + name && TrimRight(rows[r + 1]) == "Z");
  EXPECT_TRUE(seen) << pane.screen();
  pane.key("Enter");
  EXPECT_TRUE(pane.waitForLine("Configuration file " + name + "Z written.")) << pane.screen();
  pane.quit();
}

// A help screen bigger than the window shows what fits from its title down
// and says on the last row how to see the rest; a window made big enough then
// shows it whole.
TEST_P(TmuxShell, AHelpBiggerThanTheWindowStartsAtItsTitle) {
  if (!placesCursor()) GTEST_SKIP() << "plain text scrolls as it comes";
  const std::string last = "                     '?'   Prints this help screen - See docs for full info";
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("?");
  ASSERT_TRUE(pane.waitForText("KeyStroke")) << pane.screen();
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> rows = Lines(pane.screen());
  ASSERT_EQ(static_cast<int>(rows.size()), height()) << pane.screen();
  EXPECT_EQ(rows[0].rfind("EchoTaps - Version 1.0", 0), 0u) << pane.screen();
  const bool fits = height() >= 24 && width() >= 80;
  if (fits) {
    EXPECT_EQ(TrimRight(rows.back()), last) << pane.screen();
  } else {
    EXPECT_NE(rows.back().find("more lines: a taller window shows them"), std::string::npos) << pane.screen();
    EXPECT_NE(TrimRight(rows[height() - 2]), "") << "a row left unused\n" << pane.screen();
    pane.tmux("resize-window -x 120 -y 30");
    ASSERT_TRUE(pane.waitForLine(last)) << pane.screen();
    EXPECT_TRUE(pane.waitFor([](const std::string& s) { return s.rfind("EchoTaps - Version 1.0", 0) == 0; }))
        << pane.screen();
  }
  pane.key("Space");
  ASSERT_TRUE(pane.waitForLine("Active voices:")) << pane.screen();
  pane.quit();
}

// Esc and then, within the Esc's wait, another key: both keys count. At a
// prompt Esc clears the line and Enter gives it; in the main loop Esc quits.
TEST_P(TmuxShell, EscThenAKeySoonAfterGivesBothKeys) {
  Pane& pane = openPane();
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("c");
  ASSERT_TRUE(pane.waitForText("to read:")) << pane.history();
  pane.type("abc");
  ASSERT_TRUE(pane.waitForText("to read: abc")) << pane.history();
  pane.key("Escape");
  std::this_thread::sleep_for(60ms);
  pane.key("Enter");
  ASSERT_TRUE(pane.waitForLine("No file name specified.")) << pane.history();
  pane.key("Escape");
  std::this_thread::sleep_for(60ms);
  pane.key("Space");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!")) << pane.history();
  EXPECT_EQ(pane.lastStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, TmuxShell,
                         testing::Values(Screen{"xterm", 80, 24}, Screen{"xterm", 60, 20}, Screen{"xterm", 120, 24},
                                         Screen{"screen", 80, 24}, Screen{"screen", 120, 20}, Screen{"screen", 60, 24},
                                         Screen{"vt100", 80, 24}, Screen{"vt100", 60, 20}, Screen{"dumb", 80, 24},
                                         Screen{"dumb", 120, 20}, Screen{"", 80, 24}),
                         ScreenName);

}  // namespace
