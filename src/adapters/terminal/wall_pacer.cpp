#include "adapters/terminal/wall_pacer.h"

#include <thread>

namespace adapters {

namespace {

// Ahead by less than this, a poll goes on: a sleep that short is mostly the scheduler's.
constexpr std::chrono::milliseconds kLeastSleep{2};
// How far card time may fall behind the wall clock before the clock is taken
// as it stands instead of caught up with.
constexpr std::chrono::milliseconds kMostBehind{250};

}  // namespace

machine::CardTime WallPacer::limit(machine::CardTime now) {
  const auto card = std::chrono::nanoseconds(static_cast<std::int64_t>(machine::ToSeconds(now) * 1e9));
  const auto ahead = card - (std::chrono::steady_clock::now() - start_);
  // Nor race to make up for time the process did not run (stopped, or starved):
  // after such a gap the card goes on in real time from where it stood.
  if (ahead < -kMostBehind) start_ = std::chrono::steady_clock::now() - card;
  if (ahead > kLeastSleep) {
    ahead_ = ahead;
    return now;
  }
  return machine::kNever;
}

void WallPacer::wait() {
  if (ahead_ > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(ahead_);
  ahead_ = std::chrono::nanoseconds::zero();
}

}  // namespace adapters
