#pragma once
#include <cstdint>
#include <limits>

namespace machine {

// Card time counts in units of 1/154350000 s: 250 units per cycle of the GF1's
// 617400 Hz master clock, so output samples, ADC periods and the 80/320 us timer
// ticks are all whole numbers of units.
using CardTime = std::int64_t;

constexpr CardTime kUnitsPerSecond = 154'350'000;
constexpr CardTime kMasterClock = 250;                  // one 617400 Hz cycle
constexpr CardTime kTimer1Tick = 12'348;                // 80 us
constexpr CardTime kTimer2Tick = 49'392;                // 320 us
constexpr CardTime kPollSlice = 15'435;                 // 100 us of CPU time per poll point
constexpr CardTime kNever = std::numeric_limits<CardTime>::max();

constexpr CardTime Microseconds(std::int64_t us) { return us * kUnitsPerSecond / 1'000'000; }
inline double ToSeconds(CardTime t) { return static_cast<double>(t) / kUnitsPerSecond; }

}  // namespace machine
