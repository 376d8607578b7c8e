#include "platform/machine_link.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform_link {

machine::Machine* attached = nullptr;
std::atomic<int> keysAsked = 0;
std::function<std::string(const char*)> writeRefusal;
std::function<bool(LaterJob, const void*, std::uint32_t)> writeLater;

void NoMachine() {
  std::fprintf(stderr, "echotaps: the program ran without a machine\n");
  std::abort();
}

}  // namespace platform_link

void PlatformAttach(machine::Machine* m) {
  platform_link::attached = m;
  platform_link::keysAsked = 0;
}
