#pragma once
#include <functional>

namespace host {

// Reads the machine settings, builds the machine, runs the program on it and
// tidies up. Returns the process's exit status.
int Run(int argc, char** argv);

}  // namespace host
