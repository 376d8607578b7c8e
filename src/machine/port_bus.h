#pragma once
#include <cstdint>

#include "machine/zeroed_array.h"

namespace machine {

// A device on the ISA port bus. 16-bit accesses default to two byte accesses,
// low byte at the port, high byte at port + 1.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t in8(std::uint16_t port) = 0;
  virtual void out8(std::uint16_t port, std::uint8_t value) = 0;
  virtual std::uint16_t in16(std::uint16_t port);
  virtual void out16(std::uint16_t port, std::uint16_t value);
};

// Whoever may hold devices behind the CPU's time: brought up to date before
// any port is touched, so a device is never read or written out of time order.
class PortSettler {
 public:
  virtual void settle() = 0;

 protected:
  ~PortSettler() = default;
};

// The 64K I/O port space. Unclaimed ports read 0xFF and ignore writes, as an
// empty ISA bus does.
class PortBus {
 public:
  PortBus() : map_(65536) {}
  void map(std::uint16_t first, std::uint16_t last, PortDevice* device);
  void unmap(std::uint16_t first, std::uint16_t last);

  std::uint8_t in8(std::uint16_t port) { settle(); auto* d = map_[port]; return d ? d->in8(port) : 0xFF; }
  void out8(std::uint16_t port, std::uint8_t v) { settle(); if (auto* d = map_[port]) d->out8(port, v); }
  std::uint16_t in16(std::uint16_t port) { settle(); auto* d = map_[port]; return d ? d->in16(port) : 0xFFFF; }
  void out16(std::uint16_t port, std::uint16_t v) { settle(); if (auto* d = map_[port]) d->out16(port, v); }

  // The settler is called once before the next access after markBehind().
  void setSettler(PortSettler* settler) { settler_ = settler; }
  void markBehind() { behind_ = settler_ != nullptr; }
  void markCurrent() { behind_ = false; }
  bool behind() const { return behind_; }

 private:
  void settle() {
    if (behind_) catchUp();
  }
  // Out of line, so that every port access stays a few instructions.
  [[gnu::noinline]] void catchUp() {
    behind_ = false;
    settler_->settle();
  }

  ZeroedArray<PortDevice*> map_;  // none mapped
  PortSettler* settler_ = nullptr;
  bool behind_ = false;
};

}  // namespace machine
