// The console's line editing: what is used is what is shown. Keys as the
// terminal's keyboard gives them (UTF-8 bytes, Backspace 8, Ctrl-U 21,
// Ctrl-W 23), the name GetLine returns, and what was echoed for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "platform/console.h"
#include "support/attached_machine.h"

namespace {

class TypedKeys final : public machine::KeySource {
 public:
  explicit TypedKeys(std::string bytes) : bytes_(std::move(bytes)) {}
  void collect(machine::CardTime, std::deque<std::uint8_t>& out) override {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    bytes_.clear();
  }
  bool exhausted(machine::CardTime) const override { return bytes_.empty(); }

 private:
  std::string bytes_;
};

struct EditCase {
  const char* name;
  std::string typed;  // up to Enter
  std::string used;
};

TEST(ConsoleLine, EditsWorkOnWhatIsShown) {
  const std::string bs = "\b", ctrlU = "\x15", ctrlW = "\x17";
  const EditCase cases[] = {
      {"plain", "name.cfg", "name.cfg"},
      {"Backspace", "namx" + bs + "e.cfg", "name.cfg"},
      {"Backspace past the start", bs + bs + "a", "a"},
      {"Ctrl-U clears the line", "bad" + ctrlU + "good.cfg", "good.cfg"},
      {"Ctrl-U on an empty line", ctrlU + "x", "x"},
      {"Ctrl-W removes the last word", "my old name" + ctrlW + "new", "my old new"},
      {"Ctrl-W takes the blanks after the word too", "my old  " + ctrlW + "new", "my new"},
      {"Ctrl-W twice", "a b c" + ctrlW + ctrlW, "a "},
      {"Esc clears the line",
       "abc\x1b"
       "d",
       "d"},
      {"Ctrl-K is not taken",
       "ab\x0b"
       "c",
       "abc"},
      {"Tab is not taken", "a\tb", "ab"},
      {"other control characters are not taken",
       "a\x01\x02\x1c\x1d\x7f"
       "b",
       "ab"},
      {"a wide character is one character", "日本語" + bs + bs + "ab", "日ab"},
      {"a decomposed accent goes with its letter", "cafe\xcc\x81" + bs + "x", "cafx"},
      {"a composed accent", "caf\xc3\xa9" + bs + "e", "cafe"},
      {"two accents on one letter", "ae\xcc\x81\xcc\xa3" + bs + "b", "ab"},
      {"Ctrl-W on a wide word", "ok 日本" + ctrlW + "x", "ok x"},
      {"an over-long line keeps whole characters", "abcdefghijklm日z", "abcdefghijklmz"},
      {"a mark that does not fit goes with nothing", "abcdefghijklmno\xcc\x81", "abcdefghijklmno"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine::Wiring w;
    w.keys = std::make_unique<TypedKeys>(c.typed + "\r");
    testsupport::AttachedMachine m(testsupport::QuietSettings(), std::move(w));
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    const char* got = GetLine(buf, sizeof buf);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.used);
  }
}

}  // namespace
