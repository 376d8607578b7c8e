#include "machine/pc/port_bus.h"

namespace machine {

std::uint16_t PortDevice::in16(std::uint16_t port) {
  const std::uint8_t lo = in8(port);
  const std::uint8_t hi = in8(static_cast<std::uint16_t>(port + 1));
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

void PortDevice::out16(std::uint16_t port, std::uint16_t value) {
  out8(port, static_cast<std::uint8_t>(value & 0xFF));
  out8(static_cast<std::uint16_t>(port + 1), static_cast<std::uint8_t>(value >> 8));
}

namespace {

std::uint8_t DeviceIn8(PortDevice& device, std::uint16_t port) { return device.in8(port); }
void DeviceOut8(PortDevice& device, std::uint16_t port, std::uint8_t value) { device.out8(port, value); }

}  // namespace

void PortBus::map(std::uint16_t first, std::uint16_t last, PortDevice* device) {
  for (std::uint32_t p = first; p <= last; ++p) map_[p] = {device, {&DeviceIn8, &DeviceOut8}};
}

void PortBus::route(std::uint16_t port, const PortDevice* device, const PortRoute& route) {
  Entry& e = map_[port];
  if (e.device && e.device == device) e.route = route;
}

void PortBus::unmap(std::uint16_t first, std::uint16_t last) { map(first, last, nullptr); }

}  // namespace machine
