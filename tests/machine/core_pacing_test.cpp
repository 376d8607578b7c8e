// With a person at the keyboard the card runs in real time: never ahead of the
// wall clock, and after a gap in which the process did not run (a stop with
// Ctrl-Z, a starved machine) not racing to make the gap up either.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "machine/machine.h"
#include "support/ultra_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PersonAtTheKeys final : public machine::KeySource {
 public:
  void collect(machine::CardTime, std::deque<std::uint8_t>&) override {}
  bool exhausted(machine::CardTime) const override { return false; }
  bool interactive() const override { return true; }
};

Clock::duration TimeOfPolls(machine::Machine& m, int polls) {
  const auto start = Clock::now();
  for (int i = 0; i < polls; ++i) m.poll();
  return Clock::now() - start;
}

TEST(Pacing, AfterAGapTheCardGoesOnInRealTime) {
  machine::Wiring wiring;
  wiring.keys = std::make_unique<PersonAtTheKeys>();
  machine::Machine m(ultra_test::QuietSettings(), std::move(wiring));
  // 1000 polls are 100 ms of card time: they take at least about that long.
  EXPECT_GE(TimeOfPolls(m, 1000), 90ms);
  std::this_thread::sleep_for(600ms);  // the process "stopped"
  EXPECT_GE(TimeOfPolls(m, 1000), 90ms) << "the card raced to make up the gap";
  EXPECT_NEAR(machine::ToSeconds(m.now()), 0.2, 1e-6);
}

}  // namespace
