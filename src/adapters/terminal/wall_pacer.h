#pragma once
// Card time kept to the wall clock, for a person at a terminal with no live
// device: the card is heard in real time.
#include <chrono>

#include "machine/pacer.h"

namespace adapters {

class WallPacer final : public machine::Pacer {
 public:
  WallPacer() : start_(std::chrono::steady_clock::now()) {}
  // Card time may not run ahead of the wall clock (by more than a couple of
  // milliseconds, so that a poll does not sleep for nothing).
  machine::CardTime limit(machine::CardTime now) override;
  // Sleeps off what the last limit found card time ahead by.
  void wait() override;
  bool followsDevice() const override { return false; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds ahead_{0};
};

}  // namespace adapters
