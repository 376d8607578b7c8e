// Names and lines from files and settings, as messages show them.
#include <gtest/gtest.h>

#include <string>

#include "adapters/settings/shown.h"

namespace adapters {
namespace {

TEST(Shown, ControlCharactersAreEscapedAndTheRestKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"take.wav", "take.wav"},
      {"", ""},
      {"red\x1b[31m.wav", "red\\x1b[31m.wav"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"bell\a tab\t nul" + std::string(1, '\0'), "bell\\x07 tab\\x09 nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},                                                         // C1 as UTF-8
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},  // printable UTF-8 stays
      {"end\xc2", "end\xc2"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace adapters
