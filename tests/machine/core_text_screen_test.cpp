#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine/memory.h"
#include "machine/text_screen.h"

namespace {

using machine::Memory;
using machine::TextScreen;

class TextScreenTest : public ::testing::Test {
 protected:
  TextScreenTest() : file(std::tmpfile()) {}
  ~TextScreenTest() override {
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

TEST_F(TextScreenTest, DrawsTheFourCellsOnlyWhenTheyChange) {
  ASSERT_NE(file, nullptr);
  TextScreen screen(mem, true, file);
  screen.refresh();
  EXPECT_EQ(written(), "") << "blank memory is nothing new";
  put(75, "01A0");
  EXPECT_EQ(screen.cell(75), '0');
  EXPECT_EQ(screen.cell(77), 'A');
  screen.refresh();
  const std::string once = "\0337\033[1;76H01A0\0338";
  EXPECT_EQ(written(), once);
  screen.refresh();
  EXPECT_EQ(written(), once);
  put(74, "X");
  put(79, "Y");
  mem.at(Memory::kMonoText + 2 * 75) = 'Z';
  screen.refresh();
  EXPECT_EQ(written(), once) << "cells outside 75-78 and the mono segment are not shown";
  put(78, "F");
  mem.at(Memory::kColourText + 2 * 76) = 0x1B;
  screen.refresh();
  EXPECT_EQ(written(), once + "\0337\033[1;76H0 AF\0338") << "control bytes show as blanks";
}

TEST_F(TextScreenTest, WritesNothingWithoutTerminal) {
  ASSERT_NE(file, nullptr);
  TextScreen screen(mem, false, file);
  put(75, "1234");
  screen.refresh();
  EXPECT_EQ(written(), "");
  EXPECT_EQ(screen.cell(78), '4');
  EXPECT_EQ(screen.cell(-1), 0);
  EXPECT_EQ(screen.cell(80), 0);
  TextScreen none(mem, true, nullptr);
  none.refresh();
}

}  // namespace
