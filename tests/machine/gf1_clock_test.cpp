// The count of a clock's ticks due by a time, which every catch-up of the card
// asks for: the same whichever division it takes.
#include <gtest/gtest.h>

#include <cstdint>

#include "machine/gf1/gf1_chip.h"

namespace {

using machine::CardTime;
using machine::gf1::Due;

// Ticks at next, next + period, ... that are <= t.
CardTime Reference(CardTime next, CardTime period, CardTime t) {
  if (next > t) return 0;
  return static_cast<CardTime>(static_cast<unsigned __int128>(t - next) / static_cast<unsigned __int128>(period)) + 1;
}

TEST(CardClock, TicksDueAgreeWithPlainDivisionOnBothSidesOfThirtyTwoBits) {
  constexpr CardTime k32 = CardTime{1} << 32;
  struct Case {
    CardTime next, period, t;
  };
  const Case cases[] = {
      {100, 7, 99},                      // not yet
      {100, 7, 100},                     // the tick itself
      {100, 7, 106},                     // within one period
      {100, 7, 107},                     // the second tick
      {0, 15'435, 154'350'000},          // a second of poll slices
      {5, 3, k32 - 1},                   // the largest span a 32-bit division takes
      {5, 3, k32 + 5},                   // a span just past it
      {0, k32 + 1, 3 * k32},             // a period past it
      {0, 1, k32 - 1},
      {0, 1, k32},
      {1'000'000, 140'000, 40 * k32},    // a long render's clock far from its start
      {-50, 13, 1'000},                  // a clock set before time 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(Due(c.next, c.period, c.t), Reference(c.next, c.period, c.t))
        << "next " << c.next << " period " << c.period << " t " << c.t;
}

}  // namespace
