#include "platform/machine_link.h"

#include <cstdio>
#include <cstdlib>

namespace {
machine::Machine* attached = nullptr;
}

void PlatformAttach(machine::Machine* m) { attached = m; }

machine::Machine& PlatformMachine() {
  if (!attached) {
    std::fprintf(stderr, "echotaps: the program ran without a machine\n");
    std::abort();
  }
  return *attached;
}
