// The files tests run on a quiet machine: no jacks, nothing but its heap and
// interrupt flag is used.
#include <optional>

#include "files_env.h"
#include "support/attached_machine.h"

namespace {
std::optional<testsupport::AttachedMachine> pc;
}

void FilesEnvStart(unsigned memoryKb) {
  machine::Settings s = testsupport::QuietSettings();
  s.pc.memoryKb = memoryKb;
  pc.emplace(s);
}

void FilesEnvStop() { pc.reset(); }

unsigned long FilesEnvHeapInUse() { return (*pc)->heap().bytesInUse(); }
bool FilesEnvInterruptsOn() { return (*pc)->interruptFlag(); }
void FilesEnvSetInterrupts(bool on) { (*pc)->setInterruptFlag(on); }
