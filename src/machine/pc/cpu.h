#pragma once
#include <array>
#include <cstdint>

namespace machine {

// What the machine keeps of the processor: the interrupt flag and the
// interrupt vector table. A vector is a host function: the installed service.
class Cpu {
 public:
  using Vector = void (*)();

  bool interruptFlag() const { return if_; }
  void setInterruptFlag(bool on) { if_ = on; }
  Vector vector(int n) const { return vectors_[n & 0xFF]; }
  void setVector(int n, Vector v) { vectors_[n & 0xFF] = v; }

 private:
  bool if_ = true;
  std::array<Vector, 256> vectors_{};
};

}  // namespace machine
