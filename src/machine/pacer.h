#pragma once
#include "machine/card_time.h"

namespace machine {

// Paces card time: by a live device, or by the wall clock for a person at a
// terminal. Without one the machine runs on the virtual clock: each poll point
// is one fixed slice of CPU time.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // How far card time may go now (the input received so far, the output a
  // fixed latency ahead of the device).
  virtual CardTime limit(CardTime now) = 0;
  // Called when there is nothing to do: waits briefly for the device.
  virtual void wait() = 0;
  // Whether card time follows a device, which the mixer then lags by little.
  virtual bool followsDevice() const { return true; }
};

// Lock-step with a host's cycles, on the virtual clock: the CPU's time never
// passes the end of the cycle the host has handed in.
class CycleGate {
 public:
  virtual ~CycleGate() = default;
  // The CPU has reached the cycle's end (the card is up to date and has
  // written its output): the end of the next cycle, once the host hands it in.
  virtual CardTime nextCycleEnd(CardTime now) = 0;
};

}  // namespace machine
