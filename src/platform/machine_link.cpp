#include "platform/machine_link.h"

#include <cstdio>
#include <cstdlib>

namespace platform_link {

machine::Machine* attached = nullptr;

void NoMachine() {
  std::fprintf(stderr, "echotaps: the program ran without a machine\n");
  std::abort();
}

}  // namespace platform_link

void PlatformAttach(machine::Machine* m) { platform_link::attached = m; }
