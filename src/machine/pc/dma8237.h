#pragma once
#include <array>
#include <cstdint>
#include <utility>

#include "machine/pc/memory.h"
#include "machine/pc/port_bus.h"

namespace machine {

// The AT's two 8237 DMA controllers: channels 0-3 move bytes (ports 0x00-0x0F),
// channels 4-7 move 16-bit words (ports 0xC0-0xDF, at even addresses), with
// their page registers at 0x81-0x8F. Devices ask for one cycle at a time.
//
// Byte channels reach page << 16 | address; word channels count words and
// reach (page & 0xFE) << 16 | address << 1. The address wraps within its
// 16 bits, so a transfer never leaves its 64K (128K) page, as on the real
// chip. The cycle made at count 0 is the terminal count: the count becomes
// 0xFFFF, the status bit is set, and the channel masks itself unless it
// auto-initialises (then address and count reload from their base values).
// The command register's disable bit (2) stops all cycles of its controller.
// Channel 4's cascade role is not modelled: it is an ordinary channel here.
class Dma8237 final : public PortDevice {
 public:
  explicit Dma8237(Memory& memory);
  void attach(PortBus& bus);

  struct Channel {
    std::uint16_t baseAddress = 0, baseCount = 0;
    std::uint16_t address = 0, count = 0;  // current values
    std::uint8_t mode = 0;                 // as written to the mode register
    std::uint8_t page = 0;
    bool masked = true;
    bool terminalCount = false;  // status bit, cleared when status is read
    bool operator==(const Channel&) const = default;
  };

  static bool isWordChannel(int ch) { return ch >= 4; }
  const Channel& channel(int ch) const { return channels_[ch & 7]; }
  bool masked(int ch) const { return channels_[ch & 7].masked; }

  // Transfer direction set by the mode register: bits 3-2 = 01 write (device
  // to memory), 10 read (memory to device).
  bool writesMemory(int ch) const { return ((channels_[ch & 7].mode >> 2) & 3) == 1; }
  bool readsMemory(int ch) const { return ((channels_[ch & 7].mode >> 2) & 3) == 2; }
  bool autoInit(int ch) const { return (channels_[ch & 7].mode >> 4) & 1; }

  // Physical address of the current cycle (words: the low byte's address).
  std::uint32_t currentPhys(int ch) const;

  // One cycle from a device into memory: one byte (channels 0-3) or one word,
  // low byte first (channels 4-7). Returns false when the channel is masked or
  // not set to write, and nothing moves. *tc reports the terminal count.
  // tc may be null.
  bool deviceWrite(int ch, std::uint16_t value, bool* tc);
  // One cycle from memory to a device; false when masked or not set to read.
  bool deviceRead(int ch, std::uint16_t* value, bool* tc);

  // Bulk forms for fast devices: up to `cycles` cycles, stopping right after
  // the terminal count (or before the first cycle the channel refuses).
  // bytes holds one byte per cycle on channels 0-3, two (low first) on 4-7.
  // Return the cycles made; *tc (may be null) says whether the last one was
  // the terminal count. Same result as that many single cycles.
  std::uint32_t deviceWriteBlock(int ch, const std::uint8_t* bytes, std::uint32_t cycles, bool* tc);
  std::uint32_t deviceReadBlock(int ch, std::uint8_t* bytes, std::uint32_t cycles, bool* tc);
  // For a device that takes the bytes straight from memory: the cycles of one
  // run (up to `cycles`, the terminal count or the end of the page), made as
  // deviceReadBlock makes them, their bytes left at `from`. False, and nothing
  // made, for a channel that counts down: the block form serves it.
  bool deviceReadSpan(int ch, std::uint32_t cycles, const std::uint8_t*& from, std::uint32_t& done, bool* tc);

  // A fast path for a driver: in one call, what its usual programming sequence
  // does through the ports (mask the channel, clear the flip-flop, write the
  // mode, its bits 0-1 clear, with the channel's number there, the address and the count low
  // byte first, each after a flip-flop clear, the page, then unmask): the same
  // state afterwards, flip-flop cleared, the status bits untouched.
  void program(int ch, std::uint8_t mode, std::uint16_t address, std::uint16_t count, std::uint8_t page);

  // Cycles left before terminal count: count + 1 (0 when masked).
  std::uint32_t cyclesToTerminalCount(int ch) const {
    const Channel& c = channels_[ch & 7];
    return c.masked ? 0 : static_cast<std::uint32_t>(c.count) + 1;
  }

  std::uint8_t in8(std::uint16_t port) override;
  void out8(std::uint16_t port, std::uint8_t value) override;

 private:
  bool ready(int ch, bool toMemory) const;
  std::uint32_t transferBlock(int ch, std::uint8_t* bytes, std::uint32_t cycles, bool* tc, bool toMemory);
  void step(int ch, bool* tc);
  // The next run of up to `cycles` cycles, ending at the terminal count or where
  // the address wraps within its page: the channel moved past it, `terminal`
  // set when the run ends at the count (reachTerminalCount is then still to do).
  std::uint32_t takeRun(Channel& c, std::uint32_t cycles, bool& terminal);
  // At the terminal count: the status bit, then a reload (auto-initialise) or the mask.
  void reachTerminalCount(Channel& c);
  // Inlined into the ports' routes, each of which names its controller and register.
  [[gnu::always_inline]] void controllerWrite(int ctl, int reg, std::uint8_t value);
  [[gnu::always_inline]] std::uint8_t controllerRead(int ctl, int reg);
  template <int Ctl, int Reg>
  static std::uint8_t routedIn(PortDevice& d, std::uint16_t port);
  template <int Ctl, int Reg>
  static void routedOut(PortDevice& d, std::uint16_t port, std::uint8_t value);
  template <int... Regs>
  void routeRegisters(PortBus& bus, std::integer_sequence<int, Regs...>);
  static int pageChannel(std::uint16_t port);

  Memory& memory_;
  std::array<Channel, 8> channels_{};
  bool flipFlop_[2] = {false, false};
  std::uint8_t command_[2] = {0, 0};
  std::uint8_t request_[2] = {0, 0};
  std::array<std::uint8_t, 16> spare_{};  // page ports no channel uses: plain latches
};

}  // namespace machine
