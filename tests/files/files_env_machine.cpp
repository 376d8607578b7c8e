// The files tests run on a quiet machine: no jacks, nothing but its heap and
// interrupt flag is used.
#include <memory>

#include "files_env.h"
#include "machine/machine.h"
#include "platform/machine_link.h"

namespace {
std::unique_ptr<machine::Machine> pc;
}

void FilesEnvStart(unsigned memoryKb) {
  machine::Settings s;
  s.outputRate = 44100;  // the program opens 14 voices
  s.endKey = 27;  // Esc
  s.pc.memoryKb = memoryKb;
  pc = std::make_unique<machine::Machine>(s, machine::Wiring{});
  PlatformAttach(pc.get());
}

void FilesEnvStop() {
  PlatformAttach(nullptr);
  pc.reset();
}

unsigned long FilesEnvHeapInUse() { return pc->heap().bytesInUse(); }
bool FilesEnvInterruptsOn() { return pc->interruptFlag(); }
void FilesEnvSetInterrupts(bool on) { pc->setInterruptFlag(on); }
