#pragma once
// Running the whole program inside the test process, on a machine the test
// keeps afterwards, so card memory and the program's state can be inspected.
#include <memory>
#include <string>
#include <vector>

#include "machine/settings.h"
#include "machine/wiring.h"

namespace machine {
class Machine;
}

namespace testsupport {

// What looks into the machine includes machine/machine.h: the run itself does not need it.
struct InProcessRun {
  InProcessRun();
  ~InProcessRun();
  InProcessRun(InProcessRun&&) noexcept;
  InProcessRun& operator=(InProcessRun&&) noexcept;

  int status = -1;
  std::string out;                            // standard output of the run
  std::unique_ptr<machine::Machine> machine;  // still alive, detached from the platform
};

// Settings with nothing plugged in; tests wire what they need.
machine::Settings QuietMachine();

// Runs the program with args (argv[0] is added) on a machine built from
// settings and wiring, in a fresh working folder of its own that is gone
// afterwards (name files elsewhere to keep them). ULTRASND is set to ultrasnd for the run (empty: unset).
InProcessRun RunInProcess(const std::vector<std::string>& args, const machine::Settings& settings,
                          machine::Wiring wiring, const std::string& ultrasnd = "220,1,5,11,7");

}  // namespace testsupport
