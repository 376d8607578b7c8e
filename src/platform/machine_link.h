#pragma once
// Which machine the program runs on. The host attaches one before the program
// starts and detaches it afterwards.
namespace machine {
class Machine;
}

namespace platform_link {
extern machine::Machine* attached;
[[noreturn]] void NoMachine();
}  // namespace platform_link

void PlatformAttach(machine::Machine* m);

// Inline: every port access and interrupt-flag change of the program comes through here.
inline machine::Machine& PlatformMachine() {
  if (!platform_link::attached) platform_link::NoMachine();
  return *platform_link::attached;
}
