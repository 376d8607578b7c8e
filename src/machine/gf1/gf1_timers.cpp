// The two timers: 80 us and 320 us ticks counted up from their preloads. An
// expiry raises its cause when the timer's interrupt is on; the timer reloads
// and goes on counting until it is stopped.
#include <algorithm>

#include "machine/gf1/gf1_chip.h"

namespace machine::gf1 {

void Chip::setTimerRun(int i, bool on) {
  if (on && !running()) on = false;
  if (on == timerRun[i]) return;
  timerRun[i] = on;
  timerExpiry[i] = on && config.timersWork ? now + timerPeriod(i) : kNever;
}

void Chip::setTimerPending(int i) {
  if (timerPending[i] || !(timerControl & kTimerIrq[i])) return;
  timerPending[i] = true;
  raise(true);
}

void Chip::runTimers(CardTime t) {
  for (int i = 0; i < 2; ++i) {
    if (timerExpiry[i] > t) continue;
    setTimerPending(i);
    // The preload in force at the first expiry is the one every reload takes until t.
    const CardTime period = timerPeriod(i);
    timerExpiry[i] += period;
    timerExpiry[i] += Due(timerExpiry[i], period, t) * period;
  }
}

// Only an expiry whose interrupt is on is an event: the others raise nothing.
CardTime Chip::timerEventTime() const {
  CardTime t = kNever;
  for (int i = 0; i < 2; ++i)
    if (timerRun[i] && (timerControl & kTimerIrq[i])) t = std::min(t, timerExpiry[i]);
  return t;
}

// Writing a 0 to a timer's interrupt bit clears its pending flag.
void Chip::writeTimerControl(std::uint8_t value) {
  timerControl = value;
  for (int i = 0; i < 2; ++i)
    if (!(value & kTimerIrq[i])) timerPending[i] = false;
}

void Chip::writeTimerData(std::uint8_t value) {
  if (timerSelect != kTimerDataRegister) return;
  // As on the AdLib: a write with bit 7 only resets the flags and leaves the timers alone.
  if (value & kTimerClearFlags) {
    timerPending[0] = timerPending[1] = false;
    return;
  }
  setTimerRun(0, value & kTimerStart[0]);
  setTimerRun(1, value & kTimerStart[1]);
}

std::uint8_t Chip::timerStatus() const {
  return static_cast<std::uint8_t>(((timerPending[0] || timerPending[1]) ? kTimerAnyPending : 0) |
                                   (timerRun[0] ? 0 : kTimerIdle[0]) | (timerRun[1] ? 0 : kTimerIdle[1]));
}

void Chip::resetTimers() {
  for (int i = 0; i < 2; ++i) {
    timerRun[i] = false;
    timerExpiry[i] = kNever;
    timerPending[i] = false;
  }
}

}  // namespace machine::gf1
