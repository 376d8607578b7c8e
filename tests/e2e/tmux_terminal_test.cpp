// The program at a real terminal, in a tmux pane with a shell (see tmux_pane.h).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_files.h"
#include "support/program_run.h"
#include "support/tmux_pane.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HaveTmux;
using testsupport::Lines;
using testsupport::Pane;
using testsupport::TrimRight;

constexpr auto kTimeout = Pane::kTimeout;

std::string Quote(const std::string& s) { return testsupport::ShellQuote(s); }

// The top row when it holds only the indicator at its right end.
bool IsStatusRow(const std::string& row, int width) {
  static const std::regex status("^ *[0-9A-F]{4}$");
  return static_cast<int>(row.size()) == width && std::regex_match(row, status);
}

struct Size {
  const char* term;
  int width;
};

std::string SizeName(const testing::TestParamInfo<Size>& info) {
  return std::string(info.param.term) + "_" + std::to_string(info.param.width);
}

class TmuxTerminal : public testing::TestWithParam<Size> {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

// The indicator sits at the top right of the pane whatever its width, never on
// the shell's text or the program's, and leaves nothing on the screen or in the
// history once the program has ended, however much the text scrolled meanwhile.
TEST_P(TmuxTerminal, TheIndicatorSitsAtTheTopRightAndLeavesNothingBehind) {
  const int width = GetParam().width;
  testsupport::ScratchDir dir;
  Pane pane(dir, width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.line("for i in $(seq 1 30); do echo \"shell line $i\"; done");
  ASSERT_TRUE(pane.waitForLine("shell line 30"));
  pane.start();
  pane.key("Insert");  // a voice, so that downloads run
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width); }))
      << pane.screen();
  // The shell's last lines and the command line are still there, whole.
  std::string screen = pane.screen();
  EXPECT_NE(screen.find("shell line 30\n$ ./go\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nEchoTaps - Version 1.0\n"), std::string::npos) << screen;

  // Enough listings to scroll the screen over and over.
  for (int i = 0; i < 40; ++i) pane.key(i % 2 ? "Left" : "Right");
  ASSERT_TRUE(pane.waitFor([](const std::string& s) {
    return s.find("Delay = 2756\n") != std::string::npos && s.find("Delay = 2806\n") != std::string::npos &&
           s.rfind("Delay = 2756") > s.rfind("Delay = 2806");
  }));
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width); }));
  pane.quit();

  const std::vector<std::string> all = Lines(pane.history());
  static const std::regex listing("^Voice  0: Pan = 15  Volume \\[0\\] = \\+0     Delay = (2756|2806)$");
  static const std::regex hex("[0-9A-F]{4} *$");
  int listings = 0;
  for (const std::string& raw : all) {
    const std::string l = TrimRight(raw);
    if (l.rfind("Voice  0:", 0) == 0) {
      EXPECT_TRUE(std::regex_match(l, listing)) << "[" << l << "]";
      ++listings;
    }
    EXPECT_FALSE(std::regex_match(l, std::regex("^ *[0-9A-F]{4}$"))) << "a copy of the indicator: [" << l << "]";
  }
  EXPECT_EQ(listings, 41);
  for (int i = 10; i <= 30; ++i) {
    const std::string want = "shell line " + std::to_string(i);
    int seen = 0;
    for (const std::string& l : all) seen += TrimRight(l) == want;
    EXPECT_EQ(seen, 1) << want;
  }
  // The banner and the shell's lines are whole: nothing drawn over them.
  int banners = 0;
  for (const std::string& l : all) banners += TrimRight(l) == "EchoTaps - Version 1.0";
  EXPECT_EQ(banners, 1) << pane.history();
}

// A new size is followed: the indicator moves to the new top right, and no
// line of the shell's or the program's is lost on the way.
TEST_P(TmuxTerminal, TheIndicatorFollowsANewWidth) {
  const int width = GetParam().width;
  const int first = width == 120 ? 60 : 120;
  testsupport::ScratchDir dir;
  Pane pane(dir, first, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.line("for i in $(seq 1 30); do echo \"shell line $i\"; done");
  ASSERT_TRUE(pane.waitForLine("shell line 30"));
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), first); }))
      << pane.screen();
  pane.tmux("resize-window -x " + std::to_string(width) + " -y 24");
  pane.key("Right");
  EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width); }))
      << pane.screen();
  pane.quit();
  const std::vector<std::string> all = Lines(pane.history());
  for (int i = 1; i <= 30; ++i) {
    const std::string want = "shell line " + std::to_string(i);
    int seen = 0;
    for (const std::string& l : all) seen += TrimRight(l) == want;
    EXPECT_EQ(seen, 1) << want << "\n" << pane.history();
  }
}

// The help screen on 24 rows: all of it, title to last line, is on the screen.
TEST_P(TmuxTerminal, TheWholeHelpScreenFitsTwentyFourRows) {
  if (GetParam().width < 80) GTEST_SKIP() << "the help's lines are up to 78 characters wide";
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  pane.key("?");
  const std::string last = "                     '?'   Prints this help screen - See docs for full info";
  ASSERT_TRUE(pane.waitForLine(last));
  const std::vector<std::string> rows = Lines(pane.screen());
  ASSERT_GE(rows.size(), 24u);
  EXPECT_EQ(rows[0].rfind("EchoTaps - Version 1.0", 0), 0u) << pane.screen();
  EXPECT_EQ(TrimRight(rows[2]), "               KeyStroke   What it does");
  EXPECT_EQ(TrimRight(rows[23]), last) << pane.screen();
  // The next text scrolls the help away as usual, and the indicator row comes back.
  pane.key("Space");
  ASSERT_TRUE(pane.waitForLine("Current voice:"));
  EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), GetParam().width); }))
      << pane.screen();
  pane.quit();
  for (const std::string& l : Lines(pane.history()))
    EXPECT_FALSE(std::regex_search(l, std::regex("  +[0-9A-F]{4} *$"))) << "[" << l << "]";
}

// Keys typed while the program shuts down (about a second and a half) reach the shell.
TEST_P(TmuxTerminal, KeysTypedWhileItQuitsReachTheShell) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("q");
  ASSERT_TRUE(pane.waitForLine("Quit."));
  pane.line("echo typed-ahead");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!"));
  EXPECT_TRUE(pane.waitForLine("typed-ahead")) << pane.history();
}

// An arrow whose bytes come 50 ms apart (a slow link) is still an arrow; a lone
// Esc still quits.
TEST_P(TmuxTerminal, AnArrowSplitBySlowLinkIsOneKeyAndEscStillQuits) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Delay = 2756"));
  for (const char* part : {"Escape", "[", "C"}) {
    pane.tmux(std::string("send-keys ") + (part[0] == 'E' ? part : "-l " + Quote(part)));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(pane.waitForText("Delay = 2806")) << pane.screen();
  EXPECT_EQ(pane.history().find("Quit."), std::string::npos) << pane.history();
  const auto before = Clock::now();
  pane.key("Escape");
  ASSERT_TRUE(pane.waitForLine("Quit."));
  EXPECT_LT(Clock::now() - before, 5s);
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!"));
}

// Ctrl-Space sends a zero byte: it is no key, so what follows is itself.
TEST_P(TmuxTerminal, AZeroByteIsNoExtendedKeyPrefix) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Delay = 2756"));
  pane.key("C-Space");
  pane.key("H");  // help, not the scan code of Up
  ASSERT_TRUE(pane.waitForText("KeyStroke   What it does")) << pane.screen();
  EXPECT_EQ(pane.history().find("Volume [0] = +10"), std::string::npos);
  pane.key("C-Space");
  pane.key("q");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!")) << pane.screen();
}

// A zero byte as all of standard input: the end of the input ends the run.
TEST_P(TmuxTerminal, AZeroByteOnAPipeThenItsEndEndsTheRun) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term, 2.0);
  ASSERT_TRUE(pane.started());
  pane.line("printf '\\0' | ./go; echo \"[exit $?]\"");
  EXPECT_TRUE(pane.waitForLine("[exit 0]")) << pane.screen();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("out.wav").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 10 * 1000 * 1000) << "the output ran on";
  pane.key("C-c");  // whatever is still running
}

// Backspace over a character of several bytes takes the whole character: the
// name written is the name shown.
TEST_P(TmuxTerminal, LineEditingWorksOnCharacters) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("C");
  ASSERT_TRUE(pane.waitForText("to write:"));
  pane.type("café");
  pane.key("BSpace");
  pane.type("e.cfg");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitForLine("Configuration file cafe.cfg written.")) << pane.screen();
  EXPECT_TRUE(dir.exists("cafe.cfg"));
  EXPECT_FALSE(dir.exists("caf\303e.cfg"));
  pane.quit();
}

// Ctrl-C at a prompt gives the prompt up and quits, with no word of a missing name.
TEST_P(TmuxTerminal, CtrlCAtAPromptQuitsWithoutAMisleadingMessage) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("c");
  ASSERT_TRUE(pane.waitForText("to read:"));
  pane.type("half");
  ASSERT_TRUE(pane.waitForText("to read: half"));
  pane.key("C-c");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!")) << pane.screen();
  const std::string text = pane.history();
  EXPECT_EQ(text.find("No file name specified."), std::string::npos) << text;
  EXPECT_NE(text.find("to read: half\nQuit.\nThanks for using EchoTaps!\n"), std::string::npos) << text;
}

// Ctrl-Z at a prompt, then fg: the prompt and what was typed are drawn again,
// and typing goes on from there. While stopped the indicator is gone; after fg
// it is back at the top right.
TEST_P(TmuxTerminal, AStopAtAPromptRedrawsItAfterFg) {
  const int width = GetParam().width;
  testsupport::ScratchDir dir;
  Pane pane(dir, width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.start();
  pane.key("Insert");
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width); })) << pane.screen();
  pane.key("c");
  ASSERT_TRUE(pane.waitForText("to read:"));
  pane.type("half");
  ASSERT_TRUE(pane.waitForText("to read: half"));
  pane.key("C-z");
  ASSERT_TRUE(pane.waitForText("Stopped")) << pane.screen();
  for (const std::string& l : Lines(pane.history()))
    EXPECT_FALSE(std::regex_search(l, std::regex("^ *[0-9A-F]{4}$"))) << "left while stopped: [" << l << "]";
  pane.line("fg");
  const std::string prompt = "Enter the name of the configuration file to read: half";
  ASSERT_TRUE(pane.waitFor([&](const std::string& s) {
    const std::size_t fg = s.rfind("$ fg\n");
    if (fg == std::string::npos) return false;
    return s.find(prompt, fg) != std::string::npos;
  }, kTimeout, true)) << pane.history();
  EXPECT_TRUE(pane.waitFor([&](const std::string& s) { return IsStatusRow(Lines(s).at(0), width); })) << pane.screen();
  pane.type("x");
  pane.key("Enter");
  ASSERT_TRUE(pane.waitForLine("Can't open configuration file halfx for reading.")) << pane.screen();
  pane.quit();
}

// Through a pipe the text comes as it is printed, not at the end.
TEST_P(TmuxTerminal, OutputThroughAPipeComesAsItIsPrinted) {
  testsupport::ScratchDir dir;
  Pane pane(dir, GetParam().width, 24, GetParam().term);
  ASSERT_TRUE(pane.started());
  pane.line("./go | tee log");
  ASSERT_TRUE(pane.waitForLine("Press '?' for help.")) << pane.screen();
  ASSERT_TRUE(pane.waitForText("negative polarity"));
  std::this_thread::sleep_for(200ms);
  pane.key("Insert");
  ASSERT_TRUE(pane.waitForText("Now using 1 voices (0 - 0).")) << pane.screen();
  pane.key("q");
  ASSERT_TRUE(pane.waitForLine("Thanks for using EchoTaps!"));
  EXPECT_NE(dir.read("log").find("Now using 1 voices (0 - 0).\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TmuxTerminal,
                         testing::Values(Size{"xterm", 60}, Size{"xterm", 80}, Size{"xterm", 120},
                                         Size{"screen", 60}, Size{"screen", 80}, Size{"screen", 120}),
                         SizeName);

}  // namespace
