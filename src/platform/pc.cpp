#include "platform/pc.h"

#include <limits>
#include <string>

#include "machine/machine.h"
#include "platform/machine_link.h"

namespace {

machine::Machine& M() { return PlatformMachine(); }

std::uint32_t Phys(std::uint16_t segment, std::uint16_t offset) {
  return (static_cast<std::uint32_t>(segment) << 4) + offset;
}

}  // namespace

std::uint8_t inp(std::uint16_t port) { return M().ports().in8(port); }
void outp(std::uint16_t port, std::uint8_t value) { M().ports().out8(port, value); }
std::uint16_t inpw(std::uint16_t port) { return M().ports().in16(port); }
void outpw(std::uint16_t port, std::uint16_t value) { M().ports().out16(port, value); }

unsigned IntSave(void) {
  const unsigned was = M().interruptFlag() ? 1u : 0u;
  M().setInterruptFlag(false);
  return was;
}

void IntRestore(unsigned state) { M().setInterruptFlag(state != 0); }
void disable(void) { M().setInterruptFlag(false); }
void enable(void) { M().setInterruptFlag(true); }

InterruptVector getvect(int n) { return M().cpu().vector(n); }
void setvect(int n, InterruptVector v) { M().cpu().setVector(n, v); }

void* farcalloc(unsigned long n, unsigned long size) {
  if (size != 0 && n > std::numeric_limits<std::uint32_t>::max() / size) return nullptr;
  const unsigned long bytes = n * size;
  if (bytes >= machine::Memory::kSize) return nullptr;
  const std::uint32_t phys = M().heap().allocate(static_cast<std::uint32_t>(bytes), true);
  return phys ? M().memory().data() + phys : nullptr;
}

void* farmalloc(unsigned long size) {
  if (size >= machine::Memory::kSize) return nullptr;
  const std::uint32_t phys = M().heap().allocate(static_cast<std::uint32_t>(size), false);
  return phys ? M().memory().data() + phys : nullptr;
}

void farfree(void* block) {
  if (!block) return;
  if (!M().memory().contains(block)) return;
  M().heap().release(M().memory().physOf(block));
}

std::uint32_t FarPhys(const void* p) { return M().memory().physOf(p); }

std::uint8_t* MK_FP(std::uint16_t segment, std::uint16_t offset) {
  return &M().memory().at(Phys(segment, offset));
}

std::uint8_t peekb(std::uint16_t segment, std::uint16_t offset) {
  return M().memory().at(Phys(segment, offset));
}

void pokeb(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
  M().memory().at(Phys(segment, offset)) = value;
}

const char* DosGetEnv(const char* name) { return M().environment(name); }

const char* DosWriteRefused(const char* name) {
  static std::string why;
  why = platform_link::writeRefusal ? platform_link::writeRefusal(name) : std::string();
  return why.empty() ? nullptr : why.c_str();
}

bool DosWriteLater(DosLaterJob job, const void* bytes, std::uint32_t n) {
  return platform_link::writeLater && platform_link::writeLater(job, bytes, n);
}

void IdleWait(void) { M().poll(true, false); }

[[noreturn]] void DosExit(int status) { throw ProgramExit{status}; }
