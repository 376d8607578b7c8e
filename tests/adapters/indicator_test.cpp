#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "adapters/indicator.h"
#include "machine/memory.h"
#include "machine/text_screen.h"

namespace {

using machine::Memory;
using machine::TextScreen;

class IndicatorTest : public ::testing::Test {
 protected:
  IndicatorTest() : file(std::tmpfile()) {}
  ~IndicatorTest() override {
    if (file) std::fclose(file);
  }
  void put(int col, const char* text) {
    for (int i = 0; text[i]; ++i) {
      mem.at(Memory::kColourText + 2 * (col + i)) = static_cast<std::uint8_t>(text[i]);
      mem.at(Memory::kColourText + 2 * (col + i) + 1) = 7;
    }
  }
  std::string written() {
    std::fflush(file);
    std::string s;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
  Memory mem;
  std::FILE* file;
};

TEST_F(IndicatorTest, DrawsTheFourCellsOnlyWhenTheyChange) {
  ASSERT_NE(file, nullptr);
  TextScreen screen(mem);
  auto view = adapters::MakeTerminalIndicator(75, 4, file);
  view->refresh(screen);
  EXPECT_EQ(written(), "") << "blank memory is nothing new";
  put(75, "01A0");
  EXPECT_EQ(screen.cell(75), '0');
  EXPECT_EQ(screen.cell(77), 'A');
  view->refresh(screen);
  const std::string once = "\0337\033[1;76H01A0\0338";
  EXPECT_EQ(written(), once);
  view->refresh(screen);
  EXPECT_EQ(written(), once);
  put(74, "X");
  put(79, "Y");
  mem.at(Memory::kMonoText + 2 * 75) = 'Z';
  view->refresh(screen);
  EXPECT_EQ(written(), once) << "cells outside 75-78 and the mono segment are not shown";
  put(78, "F");
  mem.at(Memory::kColourText + 2 * 76) = 0x1B;
  view->refresh(screen);
  EXPECT_EQ(written(), once + "\0337\033[1;76H0 AF\0338") << "control bytes show as blanks";
}

TEST_F(IndicatorTest, CellsOutsideTheRowReadAsZero) {
  TextScreen screen(mem);
  put(75, "1234");
  EXPECT_EQ(screen.cell(78), '4');
  EXPECT_EQ(screen.cell(-1), 0);
  EXPECT_EQ(screen.cell(80), 0);
  adapters::MakeTerminalIndicator(75, 4, nullptr)->refresh(screen);  // no terminal: nothing to draw on
}

}  // namespace
