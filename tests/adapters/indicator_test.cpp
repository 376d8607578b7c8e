#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapters/terminal/indicator.h"
#include "machine/pc/memory.h"
#include "machine/pc/text_screen.h"

namespace {

using machine::Memory;
using machine::TextScreen;

// A status line that keeps what it was asked to show.
class ShownLine final : public adapters::StatusLine {
 public:
  explicit ShownLine(std::vector<std::string>* shown) : shown_(shown) {}
  void show(const std::string& text) override { shown_->push_back(text); }

 private:
  std::vector<std::string>* shown_;
};

class IndicatorTest : public ::testing::Test {
 protected:
  void put(int col, const char* text) {
    for (int i = 0; text[i]; ++i) {
      mem.at(Memory::kColourText + 2 * (col + i)) = static_cast<std::uint8_t>(text[i]);
      mem.at(Memory::kColourText + 2 * (col + i) + 1) = 7;
    }
  }
  Memory mem;
  std::vector<std::string> shown;
};

TEST_F(IndicatorTest, DrawsTheFourCellsOnlyWhenTheyChange) {
  TextScreen screen(mem);
  auto view = adapters::MakeIndicator(75, 4, std::make_unique<ShownLine>(&shown));
  view->refresh(screen);
  EXPECT_TRUE(shown.empty()) << "blank memory is nothing new";
  put(75, "01A0");
  EXPECT_EQ(screen.cell(75), '0');
  EXPECT_EQ(screen.cell(77), 'A');
  view->refresh(screen);
  EXPECT_EQ(shown, (std::vector<std::string>{"01A0"}));
  view->refresh(screen);
  EXPECT_EQ(shown.size(), 1u);
  put(74, "X");
  put(79, "Y");
  mem.at(Memory::kMonoText + 2 * 75) = 'Z';
  view->refresh(screen);
  EXPECT_EQ(shown.size(), 1u) << "cells outside 75-78 and the mono segment are not shown";
  put(78, "F");
  mem.at(Memory::kColourText + 2 * 76) = 0x1B;
  view->refresh(screen);
  EXPECT_EQ(shown, (std::vector<std::string>{"01A0", "0 AF"})) << "control bytes show as blanks";
}

TEST_F(IndicatorTest, CellsOutsideTheRowReadAsZero) {
  TextScreen screen(mem);
  put(75, "1234");
  EXPECT_EQ(screen.cell(78), '4');
  EXPECT_EQ(screen.cell(-1), 0);
  EXPECT_EQ(screen.cell(80), 0);
  adapters::MakeIndicator(75, 4, nullptr)->refresh(screen);  // no terminal: nothing to draw on
}

// Cells that flip faster than the redraw interval are drawn at most once an
// interval, always ending on their latest text: an idle run's flipping
// download position costs a few bytes a second, not a line's worth.
TEST_F(IndicatorTest, CellsThatFlipFastAreDrawnOnceAnIntervalEndingOnTheLatest) {
  using std::chrono::milliseconds;
  TextScreen screen(mem);
  std::chrono::steady_clock::time_point now{};
  auto view =
      adapters::MakeIndicator(75, 4, std::make_unique<ShownLine>(&shown), milliseconds(200), [&] { return now; });
  // A second of flips every 16 ms, as an idle run's.
  for (int i = 0; i <= 62; ++i) {
    put(75, i % 2 ? "0020" : "0010");
    view->refresh(screen);
    now += milliseconds(16);
  }
  EXPECT_GE(shown.size(), 5u);
  EXPECT_LE(shown.size(), 6u);
  EXPECT_EQ(shown.front(), "0010") << "the first text is drawn at once";
  // Left alone, the last text is drawn once its time has come, and then nothing more.
  now += milliseconds(200);
  view->refresh(screen);
  EXPECT_EQ(shown.back(), "0010");
  const std::size_t drawn = shown.size();
  for (int i = 0; i < 10; ++i, now += milliseconds(100)) view->refresh(screen);
  EXPECT_EQ(shown.size(), drawn);
}

}  // namespace
