// The wall clock as a pacer: card time never runs ahead of it, and after a gap
// (the process stopped) it goes on from where it stood instead of racing.
#include "adapters/terminal/wall_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "machine/machine.h"
#include "support/ultra_fixture.h"

namespace {

using machine::CardTime;

CardTime Seconds(double s) { return static_cast<CardTime>(s * machine::kUnitsPerSecond); }

TEST(WallPacer, CardTimeMayNotRunAheadOfTheWallClock) {
  adapters::WallPacer pacer;
  EXPECT_EQ(pacer.limit(0), machine::kNever) << "at the wall clock: go on";
  EXPECT_EQ(pacer.limit(Seconds(0.5)), Seconds(0.5)) << "half a second ahead: not a step further";
  EXPECT_FALSE(pacer.followsDevice());
}

TEST(WallPacer, AfterAGapTheClockIsTakenAsItStands) {
  adapters::WallPacer pacer;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms behind: no racing to catch up; the clock restarts from card time 0.
  EXPECT_EQ(pacer.limit(0), machine::kNever);
  EXPECT_EQ(pacer.limit(Seconds(0.1)), Seconds(0.1)) << "0.1 s of card time is ahead of the restarted clock";
}

// With a person at the keyboard the card runs in real time: never ahead of the
// wall clock, and after a gap in which the process did not run (a stop with
// Ctrl-Z, a starved machine) not racing to make the gap up either.
class PersonAtTheKeys final : public machine::KeySource {
 public:
  void collect(CardTime, std::deque<std::uint8_t>&) override {}
  bool exhausted(CardTime) const override { return false; }
  bool interactive() const override { return true; }
};

std::chrono::steady_clock::duration TimeToReach(machine::Machine& m, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  while (machine::ToSeconds(m.now()) < seconds - 1e-9) m.poll();
  return std::chrono::steady_clock::now() - start;
}

TEST(WallPacer, AfterAGapTheMachinesCardGoesOnInRealTime) {
  using namespace std::chrono_literals;
  machine::Wiring wiring;
  wiring.keys = std::make_unique<PersonAtTheKeys>();
  wiring.pacer = std::make_unique<adapters::WallPacer>();
  machine::Machine m(ultra_test::QuietSettings(), std::move(wiring));
  EXPECT_GE(TimeToReach(m, 0.1), 90ms) << "100 ms of card time take about that long";
  std::this_thread::sleep_for(600ms);  // the process "stopped"
  EXPECT_GE(TimeToReach(m, 0.2), 90ms) << "the card raced to make up the gap";
}

}  // namespace
