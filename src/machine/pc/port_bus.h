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

// What one port of a device does, for a device that decodes its ports once,
// when it is mapped, rather than at every access: functions that run the
// device's own register code for that very port. They must do what the
// device's in8 and out8 do there.
struct PortRoute {
  std::uint8_t (*in8)(PortDevice& device, std::uint16_t port);
  void (*out8)(PortDevice& device, std::uint16_t port, std::uint8_t value);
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
  // Byte accesses reach the device's in8 and out8, until a port is routed.
  void map(std::uint16_t first, std::uint16_t last, PortDevice* device);
  void unmap(std::uint16_t first, std::uint16_t last);
  // The port's byte accesses go through `route` from now on; for the device it
  // is mapped to, which must be `device` (anything else is ignored). Word
  // accesses still reach the device's in16 and out16.
  void route(std::uint16_t port, const PortDevice* device, const PortRoute& route);

  std::uint8_t in8(std::uint16_t port) { return behind_ ? lateIn8(port) : deviceIn8(port); }
  void out8(std::uint16_t port, std::uint8_t v) { behind_ ? lateOut8(port, v) : deviceOut8(port, v); }
  std::uint16_t in16(std::uint16_t port) { return behind_ ? lateIn16(port) : deviceIn16(port); }
  void out16(std::uint16_t port, std::uint16_t v) { behind_ ? lateOut16(port, v) : deviceOut16(port, v); }

  // The settler is called once before the next access after markBehind().
  void setSettler(PortSettler* settler) { settler_ = settler; }
  void markBehind() { behind_ = settler_ != nullptr; }
  void markCurrent() { behind_ = false; }
  bool behind() const { return behind_; }

 private:
  struct Entry {
    PortDevice* device;  // null: nothing answers
    PortRoute route;
  };
  std::uint8_t deviceIn8(std::uint16_t port) {
    const Entry& e = map_[port];
    return e.device ? e.route.in8(*e.device, port) : 0xFF;
  }
  void deviceOut8(std::uint16_t port, std::uint8_t v) {
    const Entry& e = map_[port];
    if (e.device) e.route.out8(*e.device, port, v);
  }
  std::uint16_t deviceIn16(std::uint16_t port) {
    auto* d = map_[port].device;
    return d ? d->in16(port) : 0xFFFF;
  }
  void deviceOut16(std::uint16_t port, std::uint16_t v) {
    if (auto* d = map_[port].device) d->out16(port, v);
  }
  // An access with the settler behind: out of line, the catch-up and then the
  // access, so that every access in time stays a few instructions and keeps
  // nothing across a call.
  [[gnu::noinline]] std::uint8_t lateIn8(std::uint16_t port) {
    catchUp();
    return deviceIn8(port);
  }
  [[gnu::noinline]] void lateOut8(std::uint16_t port, std::uint8_t v) {
    catchUp();
    deviceOut8(port, v);
  }
  [[gnu::noinline]] std::uint16_t lateIn16(std::uint16_t port) {
    catchUp();
    return deviceIn16(port);
  }
  [[gnu::noinline]] void lateOut16(std::uint16_t port, std::uint16_t v) {
    catchUp();
    deviceOut16(port, v);
  }
  void catchUp() {
    behind_ = false;
    settler_->settle();
  }

  ZeroedArray<Entry> map_;  // none mapped
  PortSettler* settler_ = nullptr;
  bool behind_ = false;
};

}  // namespace machine
