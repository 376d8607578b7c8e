#pragma once
// Which machine the program runs on. The host attaches one before the program
// starts and detaches it afterwards.
namespace machine {
class Machine;
}

void PlatformAttach(machine::Machine* m);
machine::Machine& PlatformMachine();
