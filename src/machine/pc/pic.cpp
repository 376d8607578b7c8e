#include "machine/pc/pic.h"

namespace machine {

namespace {
std::uint8_t chipBits(std::uint16_t bits, int chip) {
  return static_cast<std::uint8_t>(chip == 0 ? bits & 0xFF : bits >> 8);
}
}  // namespace

Pic::Pic() = default;

inline std::uint8_t Pic::read(int chip, bool odd) const {
  if (odd) return chip == 0 ? mask1_ : mask2_;
  return chipBits(readIsr_[chip] ? inService_ : requests_, chip);
}

inline void Pic::write(int chip, bool odd, std::uint8_t value) {
  if (odd)
    data(chip, value);
  else
    command(chip, value);
}

template <int Chip, bool Odd>
std::uint8_t Pic::routedIn(PortDevice& d, std::uint16_t) {
  return static_cast<Pic&>(d).read(Chip, Odd);
}

template <int Chip, bool Odd>
void Pic::routedOut(PortDevice& d, std::uint16_t, std::uint8_t value) {
  static_cast<Pic&>(d).write(Chip, Odd, value);
}

// Each port straight to its own code: every interrupt service ends with an EOI.
void Pic::attach(PortBus& bus) {
  bus.map(0x20, 0x21, this);
  bus.map(0xA0, 0xA1, this);
  bus.route(0x20, this, {&routedIn<0, false>, &routedOut<0, false>});
  bus.route(0x21, this, {&routedIn<0, true>, &routedOut<0, true>});
  bus.route(0xA0, this, {&routedIn<1, false>, &routedOut<1, false>});
  bus.route(0xA1, this, {&routedIn<1, true>, &routedOut<1, true>});
}

int Pic::normalise(int irq) {
  if (irq < 0 || irq > 15) return -1;
  return irq == 2 ? 9 : irq;
}

int Pic::vectorOf(int irq) {
  irq = normalise(irq);
  if (irq < 0) return -1;
  return irq < 8 ? 8 + irq : 0x70 + (irq - 8);
}

int Pic::irqOf(int vector) {
  if (vector >= 8 && vector <= 15 && vector != 10) return vector - 8;
  if (vector >= 0x70 && vector <= 0x77) return 8 + (vector - 0x70);
  return -1;
}

void Pic::request(int irq) {
  irq = normalise(irq);
  if (irq >= 0) requests_ |= static_cast<std::uint16_t>(1u << irq);
}

bool Pic::masked(int irq) const {
  irq = normalise(irq);
  if (irq < 0) return true;
  if (irq < 8) return (mask1_ >> irq) & 1;
  return ((mask2_ >> (irq - 8)) & 1) || ((mask1_ >> 2) & 1);
}

bool Pic::inService(int irq) const {
  irq = normalise(irq);
  return irq >= 0 && ((inService_ >> irq) & 1);
}

bool Pic::requested(int irq) const {
  irq = normalise(irq);
  return irq >= 0 && ((requests_ >> irq) & 1);
}

// The lines win in the order 0, 1, then the slave's 8 to 15 (they sit at the
// cascade input, 2, which is never requested itself: 2 arrives as 9), then 3 to 7.
int Pic::highestRequest() const {
  std::uint32_t open = requests_ & ~(mask1_ | (static_cast<std::uint32_t>(mask2_) << 8));
  if (mask1_ & 0x04) open &= 0x00FF;  // the cascade line closed: no slave line gets through
  if (open == 0) return -1;
  int irq;
  if (open & 0x0003)
    irq = __builtin_ctz(open & 0x0003);
  else if (open & 0xFF00)
    irq = __builtin_ctz(open & 0xFF00);
  else
    irq = __builtin_ctz(open & 0x00F8);
  return vectorOf(irq);
}

void Pic::acknowledge(int vector) {
  const int irq = irqOf(vector);
  if (irq < 0) return;
  requests_ &= static_cast<std::uint16_t>(~(1u << irq));
  inService_ |= static_cast<std::uint16_t>(1u << irq);
  if (irq >= 8) inService_ |= 1u << 2;  // the master sees the cascade line in service
}

std::uint8_t Pic::in8(std::uint16_t port) { return read(port >= 0xA0 ? 1 : 0, (port & 1) != 0); }

void Pic::out8(std::uint16_t port, std::uint8_t value) { write(port >= 0xA0 ? 1 : 0, (port & 1) != 0, value); }

void Pic::command(int chip, std::uint8_t value) {
  const int shift = chip * 8;
  if (value & 0x10) {  // ICW1: start of initialisation; the mask opens
    initStep_[chip] = 2;
    expectIcw4_[chip] = value & 1;
    (chip == 0 ? mask1_ : mask2_) = 0;
    inService_ &= static_cast<std::uint16_t>(~(0xFFu << shift));
    readIsr_[chip] = false;
    return;
  }
  if (value & 0x08) {  // OCW3: register read select
    if (value & 0x02) readIsr_[chip] = value & 1;
    return;
  }
  // OCW2: end of interrupt.
  const int eoi = (value >> 5) & 7;
  if (eoi == 1 || eoi == 5) {  // non-specific, lowest level first; no rotation
    const unsigned chipBits = (inService_ >> shift) & 0xFFu;
    if (chipBits) inService_ &= static_cast<std::uint16_t>(~(1u << (shift + __builtin_ctz(chipBits))));
  } else if (eoi == 3 || eoi == 7) {  // specific: the level named in bits 0-2
    inService_ &= static_cast<std::uint16_t>(~(1u << (shift + (value & 7))));
  }
}

void Pic::data(int chip, std::uint8_t value) {
  if (initStep_[chip] > 0) {
    // ICW2 (vector base), ICW3 (cascade wiring), ICW4 (mode): the AT wiring is fixed.
    ++initStep_[chip];
    if (initStep_[chip] > (expectIcw4_[chip] ? 4 : 3)) initStep_[chip] = 0;
    return;
  }
  (chip == 0 ? mask1_ : mask2_) = value;
}

}  // namespace machine
