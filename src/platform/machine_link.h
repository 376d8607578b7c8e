#pragma once
// Which machine the program runs on. The host attaches one before the program
// starts and detaches it afterwards.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

namespace machine {
class Machine;
}

namespace platform_link {
extern machine::Machine* attached;
// Set once the program has asked its keyboard for a key (kbhit, getch or
// GetLine): from then on it runs, and its start-up is over. Cleared on attach;
// safe to read from a signal handler.
extern std::atomic<int> keysAsked;  // read by signal handlers, on any thread
// The host's answer to "may the program write this file?": why not (it is a
// file the run reads or writes already), or empty. Unset: any name may.
extern std::function<std::string(const char* name)> writeRefusal;
// The host's taker of DosWriteLater's jobs (a lock-step run's worker); unset: none.
using LaterJob = void (*)(const std::uint8_t* bytes, std::uint32_t n, void (*print)(const char* text));
extern std::function<bool(LaterJob job, const void* bytes, std::uint32_t n)> writeLater;
[[noreturn]] void NoMachine();
}  // namespace platform_link

void PlatformAttach(machine::Machine* m);

// Inline: every port access and interrupt-flag change of the program comes through here.
inline machine::Machine& PlatformMachine() {
  if (!platform_link::attached) platform_link::NoMachine();
  return *platform_link::attached;
}
