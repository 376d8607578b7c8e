#include "control/ethelp.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/control_capture.h"

namespace {

using control_test::BeginCapture;
using control_test::EndCapture;
using control_test::WithoutClearScreen;

const std::vector<std::string> kDelayScreen = {
    "EchoTaps - Version 1.0",
    "",
    "               KeyStroke   What it does",
    "",
    "        <Up|Down Arrows>   Increase|Decrease volume of current voice by 10",
    "   Ctrl-<Up|Down Arrows>   Increase|Decrease volume of current voice by 100",
    "     <Right|Left Arrows>   Increase|Decrease delay of current voice by 50",
    "Ctrl-<Right|Left Arrows>   Increase|Decrease delay of current voice by 500",
    "          <Page Up|Down>   Make next|previous active voice the current voice",
    "         <Insert|Delete>   Activate|Deactivate a voice",
    "                 <Space>   Display parameters of active voices",
    "     0,1,2,3,4,5,6,7,8,9   Set last digit of delay to number pressed",
    "                 '+'|'-'   Increase|Decrease delay of current voice by 10",
    "                 '*'|'/'   Increase|Decrease delay of current voice by 100",
    "                 '>'|'<'   Increase|Decrease pan of current voice",
    "                'b', 'B'   Bind voice delays",
    "                'c', 'C'   Write current configuration to file",
    "                'd', 'D'   Toggle recording to disk on/off",
    "                'l', 'L'   Use next LUT pair",
    "                'm', 'M'   Toggle the mute of the current voice",
    "                 Alt-'M'   Mute all voices",
    "                'p', 'P'   Toggle polarity of the current voice's volume",
    "         <ESC>, 'q', 'Q'   Quit EchoTaps",
    "                     '?'   Prints this help screen - See docs for full info",
};

const std::vector<std::string> kDiskOnlyScreen = {
    "EchoTaps - Version 1.0",
    "",
    "               KeyStroke   What it does",
    "",
    "                'd', 'D'   Toggle recording to disk on/off",
    "         <ESC>, 'q', 'Q'   Quit EchoTaps",
    "                     '?'   Prints this help screen - See docs for full info",
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Screen {
  const char* name;
  void (*show)(void);
  const std::vector<std::string>* expected;
};

class HelpScreen : public testing::TestWithParam<Screen> {};

TEST_P(HelpScreen, PrintsItsLinesExactly) {
  BeginCapture();
  GetParam().show();
  const std::string out = WithoutClearScreen(EndCapture());
  EXPECT_EQ(out, Joined(*GetParam().expected));
}

// The key column is right-aligned so that every description starts in column 28.
TEST_P(HelpScreen, DescriptionsStartInColumn28) {
  BeginCapture();
  GetParam().show();
  const auto lines = SplitLines(WithoutClearScreen(EndCapture()));
  ASSERT_EQ(lines.size(), GetParam().expected->size());
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    ASSERT_GT(lines[i].size(), 27u) << lines[i];
    EXPECT_EQ(lines[i].substr(24, 3), "   ") << lines[i];
    EXPECT_NE(lines[i][23], ' ') << lines[i];
    EXPECT_NE(lines[i][27], ' ') << lines[i];
  }
}

// Showing the screen twice prints it twice the same: nothing of the run's state is in it.
TEST_P(HelpScreen, SameTextEveryTime) {
  BeginCapture();
  GetParam().show();
  const std::string first = WithoutClearScreen(EndCapture());
  BeginCapture();
  GetParam().show();
  EXPECT_EQ(WithoutClearScreen(EndCapture()), first);
}

INSTANTIATE_TEST_SUITE_P(Screens, HelpScreen,
                         testing::Values(Screen{"Delay", ShowRuntimeHelp, &kDelayScreen},
                                         Screen{"DiskOnly", ShowRuntimeHelpDiskOnly, &kDiskOnlyScreen}),
                         [](const testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

}  // namespace
