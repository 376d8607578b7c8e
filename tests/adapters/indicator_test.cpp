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

}  // namespace
