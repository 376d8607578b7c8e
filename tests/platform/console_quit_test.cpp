// The console's line read when a quit is asked for from outside (a signal):
// the line is given up and the quit key stays for the dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/console.h"
#include "support/attached_machine.h"

namespace {

// Gives its bytes on the first collect; from collect number `quitAt` on it
// asks to quit and gives Esc once, as the host's signal keyboard does.
class QuittingKeys final : public machine::KeySource {
 public:
  QuittingKeys(std::string bytes, int quitAt) : bytes_(std::move(bytes)), quitAt_(quitAt) {}
  void collect(machine::CardTime, std::deque<std::uint8_t>& out) override {
    ++calls_;
    if (calls_ == 1) out.insert(out.end(), bytes_.begin(), bytes_.end());
    if (quitAt_ > 0 && calls_ >= quitAt_ && !quit_) {
      quit_ = true;
      out.push_back(27);
    }
  }
  bool exhausted(machine::CardTime) const override { return quit_; }
  bool quitRequested() const override { return quit_; }

 private:
  std::string bytes_;
  int quitAt_;
  int calls_ = 0;
  bool quit_ = false;
};

struct LineCase {
  const char* name;
  std::string typed;
  int quitAt;         // 0: never
  bool gotLine;
  std::string line;   // when gotLine
  std::vector<int> left;  // what the keyboard still holds afterwards
};

TEST(ConsoleLine, AQuitGivesUpTheLineAndLeavesEscForTheDispatch) {
  const LineCase cases[] = {
      {"no quit: the line as typed", "ab\r", 0, true, "ab", {}},
      {"quit before anything was typed", "", 1, false, "", {27}},
      {"quit halfway through a line", "half", 3, false, "", {27}},
      // The Esc is taken as the scan code; the host's keyboard gives it again.
      {"quit while an extended key waits for its scan code", std::string("x\0", 2), 3, false, "", {}},
      {"keys that came with the quit stay for the dispatch", "ok\rq", 1, false, "", {'o', 'k', 13, 'q', 27}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    machine::Wiring w;
    w.keys = std::make_unique<QuittingKeys>(c.typed, c.quitAt);
    testsupport::AttachedMachine m(testsupport::QuietSettings(), std::move(w));
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    const char* got = GetLine(buf, sizeof buf);
    EXPECT_EQ(got != nullptr, c.gotLine);
    if (got) {
      EXPECT_EQ(std::string(got), c.line);
    } else {
      EXPECT_EQ(buf[0], '\0');  // nothing half-typed is left to be taken for a name
    }
    std::vector<int> left;
    while (m->keyboard().hasKey()) left.push_back(m->keyboard().take());
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
