// Starting a timer that is already running restarts it from the new preload.
#include <gtest/gtest.h>

#include "support/ultra_fixture.h"

namespace {

using ultra_test::UltraRig;

int expiries = 0;
void CountExpiry() { ++expiries; }

TEST(UltraTimerRestart, ARunningTimerReloads) {
  UltraRig rig;
  rig.open();
  expiries = 0;
  UltraTimer1Handler(CountExpiry);
  UltraStartTimer(1, 100);
  rig.advanceUs(50 * 80);
  UltraStartTimer(1, 100);
  rig.advanceUs(90 * 80);
  EXPECT_EQ(expiries, 0) << "the first run's expiry at 100 ticks is gone";
  rig.advanceUs(20 * 80);
  EXPECT_EQ(expiries, 1) << "the restarted run expires 100 ticks after the restart";
  UltraStopTimer(1);
}

}  // namespace
