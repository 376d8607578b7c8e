#include "machine/pc/dma8237.h"

#include <algorithm>
#include <cstring>

namespace machine {

namespace {

// Devices mostly move a handful of bytes per call: up to 32 go as two
// overlapping fixed-size copies (the buffers never overlap each other), which
// beats both a byte loop and the library call's dispatch.
void CopyFew(std::uint8_t* to, const std::uint8_t* from, std::uint32_t len) {
  if (len > 32) {
    std::memcpy(to, from, len);
  } else if (len >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + len - 16, from + len - 16, 16);
  } else if (len >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + len - 8, from + len - 8, 8);
  } else if (len >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + len - 4, from + len - 4, 4);
  } else {
    for (std::uint32_t i = 0; i < len; ++i) to[i] = from[i];
  }
}

}  // namespace

Dma8237::Dma8237(Memory& memory) : memory_(memory) {}

template <int Ctl, int Reg>
std::uint8_t Dma8237::routedIn(PortDevice& d, std::uint16_t) {
  return static_cast<Dma8237&>(d).controllerRead(Ctl, Reg);
}

template <int Ctl, int Reg>
void Dma8237::routedOut(PortDevice& d, std::uint16_t, std::uint8_t value) {
  static_cast<Dma8237&>(d).controllerWrite(Ctl, Reg, value);
}

// Each controller register's ports (the word controller's at an even and the
// odd port after it) straight to its own code: the 8237 is programmed port by
// port at every transfer.
template <int... Regs>
void Dma8237::routeRegisters(PortBus& bus, std::integer_sequence<int, Regs...>) {
  (bus.route(static_cast<std::uint16_t>(Regs), this, {&routedIn<0, Regs>, &routedOut<0, Regs>}), ...);
  (bus.route(static_cast<std::uint16_t>(0xC0 + 2 * Regs), this, {&routedIn<1, Regs>, &routedOut<1, Regs>}), ...);
  (bus.route(static_cast<std::uint16_t>(0xC1 + 2 * Regs), this, {&routedIn<1, Regs>, &routedOut<1, Regs>}), ...);
}

void Dma8237::attach(PortBus& bus) {
  bus.map(0x00, 0x0F, this);
  bus.map(0xC0, 0xDF, this);
  bus.map(0x81, 0x8F, this);
  routeRegisters(bus, std::make_integer_sequence<int, 16>());
}

int Dma8237::pageChannel(std::uint16_t port) {
  switch (port) {
    case 0x87: return 0;
    case 0x83: return 1;
    case 0x81: return 2;
    case 0x82: return 3;
    case 0x8F: return 4;
    case 0x8B: return 5;
    case 0x89: return 6;
    case 0x8A: return 7;
    default: return -1;
  }
}

std::uint32_t Dma8237::currentPhys(int ch) const {
  const Channel& c = channels_[ch & 7];
  if (isWordChannel(ch & 7))
    return (static_cast<std::uint32_t>(c.page & 0xFE) << 16) | (static_cast<std::uint32_t>(c.address) << 1);
  return (static_cast<std::uint32_t>(c.page) << 16) | c.address;
}

bool Dma8237::ready(int ch, bool toMemory) const {
  const Channel& c = channels_[ch];
  if (c.masked || (command_[ch >> 2] & 0x04)) return false;
  return toMemory ? writesMemory(ch) : readsMemory(ch);
}

void Dma8237::step(int ch, bool* tc) {
  Channel& c = channels_[ch];
  c.address = static_cast<std::uint16_t>(c.address + ((c.mode & 0x20) ? -1 : 1));
  const bool terminal = c.count == 0;
  c.count = static_cast<std::uint16_t>(c.count - 1);
  if (terminal) reachTerminalCount(c);
  if (tc) *tc = terminal;
}

bool Dma8237::deviceWrite(int ch, std::uint16_t value, bool* tc) {
  if (tc) *tc = false;
  ch &= 7;
  if (!ready(ch, true)) return false;
  const std::uint32_t phys = currentPhys(ch);
  memory_.at(phys) = static_cast<std::uint8_t>(value & 0xFF);
  if (isWordChannel(ch)) memory_.at(phys + 1) = static_cast<std::uint8_t>(value >> 8);
  step(ch, tc);
  return true;
}

bool Dma8237::deviceRead(int ch, std::uint16_t* value, bool* tc) {
  if (tc) *tc = false;
  ch &= 7;
  if (!ready(ch, false)) return false;
  const std::uint32_t phys = currentPhys(ch);
  std::uint16_t v = memory_.at(phys);
  if (isWordChannel(ch)) v = static_cast<std::uint16_t>(v | (memory_.at(phys + 1) << 8));
  if (value) *value = v;
  step(ch, tc);
  return true;
}

std::uint32_t Dma8237::transferBlock(int ch, std::uint8_t* bytes, std::uint32_t cycles, bool* tc, bool toMemory) {
  if (tc) *tc = false;
  ch &= 7;
  if (cycles == 0 || !ready(ch, toMemory)) return 0;
  Channel& c = channels_[ch];
  const bool word = isWordChannel(ch);
  const std::uint32_t width = word ? 2 : 1;
  const bool down = (c.mode & 0x20) != 0;
  std::uint8_t* mem = memory_.data();
  std::uint32_t done = 0;
  bool terminal = false;
  while (done < cycles && !terminal) {
    // Within a run the addresses stay inside one aligned 64K (128K) block, so inside the 1 MB.
    const std::uint32_t phys = currentPhys(ch) & (Memory::kSize - 1);
    const std::uint32_t n = takeRun(c, cycles - done, terminal);
    std::uint8_t* io = bytes + done * width;
    if (!down) {
      CopyFew(toMemory ? mem + phys : io, toMemory ? io : mem + phys, n * width);
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* m = mem + phys - i * width;
        std::uint8_t* b = io + i * width;
        if (toMemory) {
          m[0] = b[0];
          if (word) m[1] = b[1];
        } else {
          b[0] = m[0];
          if (word) b[1] = m[1];
        }
      }
    }
    done += n;
  }
  if (terminal) reachTerminalCount(c);
  if (tc) *tc = terminal;
  return done;
}

std::uint32_t Dma8237::takeRun(Channel& c, std::uint32_t cycles, bool& terminal) {
  const bool down = (c.mode & 0x20) != 0;
  const std::uint32_t left = static_cast<std::uint32_t>(c.count) + 1;
  const std::uint32_t n = std::min({cycles, left, down ? c.address + 1u : 0x10000u - c.address});
  terminal = n == left;
  c.address = static_cast<std::uint16_t>(down ? c.address - n : c.address + n);
  c.count = static_cast<std::uint16_t>(c.count - n);
  return n;
}

void Dma8237::reachTerminalCount(Channel& c) {
  c.terminalCount = true;
  if (c.mode & 0x10) {
    c.address = c.baseAddress;
    c.count = c.baseCount;
  } else {
    c.masked = true;
  }
}

bool Dma8237::deviceReadSpan(int ch, std::uint32_t cycles, const std::uint8_t*& from, std::uint32_t& done, bool* tc) {
  if (tc) *tc = false;
  done = 0;
  ch &= 7;
  Channel& c = channels_[ch];
  if (c.mode & 0x20) return false;
  // As one run of transferBlock: inside one aligned 64K (128K) block, so inside the 1 MB.
  from = memory_.data() + (currentPhys(ch) & (Memory::kSize - 1));
  if (cycles == 0 || !ready(ch, false)) return true;
  bool terminal = false;
  const std::uint32_t n = takeRun(c, cycles, terminal);
  if (terminal) reachTerminalCount(c);
  if (tc) *tc = terminal;
  done = n;
  return true;
}

std::uint32_t Dma8237::deviceWriteBlock(int ch, const std::uint8_t* bytes, std::uint32_t cycles, bool* tc) {
  // transferBlock only reads `bytes` when moving into memory.
  return transferBlock(ch, const_cast<std::uint8_t*>(bytes), cycles, tc, true);
}

std::uint32_t Dma8237::deviceReadBlock(int ch, std::uint8_t* bytes, std::uint32_t cycles, bool* tc) {
  return transferBlock(ch, bytes, cycles, tc, false);
}

void Dma8237::program(int ch, std::uint8_t mode, std::uint16_t address, std::uint16_t count, std::uint8_t page) {
  Channel& c = channels_[ch & 7];
  c.mode = static_cast<std::uint8_t>(mode | (ch & 3));
  c.baseAddress = c.address = address;
  c.baseCount = c.count = count;
  c.page = page;
  c.masked = false;
  flipFlop_[(ch & 7) >> 2] = false;
}

std::uint8_t Dma8237::in8(std::uint16_t port) {
  // One test for both controllers: 0x00-0x0F, and 0xC0-0xDF at even and odd ports alike.
  if (port <= 0x0F) return controllerRead(0, port);
  if (static_cast<std::uint16_t>(port - 0xC0) <= 0x1F) return controllerRead(1, (port - 0xC0) >> 1);
  const int ch = pageChannel(port);
  if (ch >= 0) return channels_[ch].page;
  return spare_[port & 0x0F];
}

void Dma8237::out8(std::uint16_t port, std::uint8_t value) {
  if (port <= 0x0F) return controllerWrite(0, port, value);
  if (static_cast<std::uint16_t>(port - 0xC0) <= 0x1F) return controllerWrite(1, (port - 0xC0) >> 1, value);
  const int ch = pageChannel(port);
  if (ch >= 0)
    channels_[ch].page = value;
  else
    spare_[port & 0x0F] = value;
}

inline std::uint8_t Dma8237::controllerRead(int ctl, int reg) {
  const int first = ctl * 4;
  if (reg < 8) {
    const Channel& c = channels_[first + (reg >> 1)];
    const std::uint16_t v = (reg & 1) ? c.count : c.address;
    const bool high = flipFlop_[ctl];
    flipFlop_[ctl] = !high;
    return static_cast<std::uint8_t>(high ? v >> 8 : v & 0xFF);
  }
  switch (reg) {
    case 0x8: {  // status: TC flags, cleared by the read; bits 4-7 software requests
      auto s = static_cast<std::uint8_t>(request_[ctl] << 4);
      for (int i = 0; i < 4; ++i) {
        Channel& c = channels_[first + i];
        if (c.terminalCount) s |= static_cast<std::uint8_t>(1u << i);
        c.terminalCount = false;
      }
      return s;
    }
    case 0xD:  // temporary register: only memory-to-memory transfers fill it
      return 0;
    case 0xF: {  // all mask bits, as the AT's later chipsets let them be read
      std::uint8_t m = 0xF0;
      for (int i = 0; i < 4; ++i)
        if (channels_[first + i].masked) m |= static_cast<std::uint8_t>(1u << i);
      return m;
    }
    default:  // write-only registers
      return 0xFF;
  }
}

inline void Dma8237::controllerWrite(int ctl, int reg, std::uint8_t value) {
  const int first = ctl * 4;
  if (reg < 8) {
    Channel& c = channels_[first + (reg >> 1)];
    const bool high = flipFlop_[ctl];
    flipFlop_[ctl] = !high;
    auto put = [&](std::uint16_t& r) {
      r = high ? static_cast<std::uint16_t>((r & 0x00FF) | (value << 8))
               : static_cast<std::uint16_t>((r & 0xFF00) | value);
    };
    if (reg & 1) {
      put(c.baseCount);
      put(c.count);
    } else {
      put(c.baseAddress);
      put(c.address);
    }
    return;
  }
  switch (reg) {
    case 0x8: command_[ctl] = value; break;
    case 0x9:  // software request: latched for the status read, no transfer of its own
      if (value & 4)
        request_[ctl] |= static_cast<std::uint8_t>(1u << (value & 3));
      else
        request_[ctl] &= static_cast<std::uint8_t>(~(1u << (value & 3)));
      break;
    case 0xA: channels_[first + (value & 3)].masked = (value & 4) != 0; break;
    case 0xB: channels_[first + (value & 3)].mode = value; break;
    case 0xC: flipFlop_[ctl] = false; break;
    case 0xD:  // master clear: as after reset
      command_[ctl] = 0;
      request_[ctl] = 0;
      flipFlop_[ctl] = false;
      for (int i = 0; i < 4; ++i) {
        channels_[first + i].masked = true;
        channels_[first + i].terminalCount = false;
      }
      break;
    case 0xE:
      for (int i = 0; i < 4; ++i) channels_[first + i].masked = false;
      break;
    case 0xF:
      for (int i = 0; i < 4; ++i) channels_[first + i].masked = (value >> i) & 1;
      break;
  }
}

}  // namespace machine
