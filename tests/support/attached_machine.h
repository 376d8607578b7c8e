#pragma once
// A machine the program runs on, attached to the platform for as long as it
// lives. Header-only: the fuzz targets use it too.
#include <memory>
#include <utility>

#include "host/program_facts.h"
#include "machine/machine.h"
#include "platform/machine_link.h"

namespace testsupport {

// Nothing plugged in, output at 44100 Hz (the program opens 14 voices), Esc at
// the end of a virtual-clock run.
inline machine::Settings QuietSettings() {
  machine::Settings s;
  s.outputRate = host::kOutputRate;
  s.endKey = host::kQuitKey;
  return s;
}

// Builds the machine and attaches the platform to it. On the way out the
// interrupt flag comes back on, so what the program left pending is delivered
// while the machine is still attached, and the platform is detached.
class AttachedMachine {
 public:
  explicit AttachedMachine(const machine::Settings& settings = QuietSettings(), machine::Wiring wiring = {})
      : m_(std::make_unique<machine::Machine>(settings, std::move(wiring))) {
    PlatformAttach(m_.get());
  }
  ~AttachedMachine() { detach(); }
  AttachedMachine(const AttachedMachine&) = delete;
  AttachedMachine& operator=(const AttachedMachine&) = delete;

  machine::Machine& operator*() const { return *m_; }
  machine::Machine* operator->() const { return m_.get(); }
  machine::Machine* get() const { return m_.get(); }

  // Detaches now and hands the machine over, for a test to inspect afterwards.
  std::unique_ptr<machine::Machine> release() {
    detach();
    return std::move(m_);
  }

 private:
  void detach() {
    if (!attached_) return;
    attached_ = false;
    m_->setInterruptFlag(true);
    PlatformAttach(nullptr);
  }

  std::unique_ptr<machine::Machine> m_;
  bool attached_ = true;
};

}  // namespace testsupport
