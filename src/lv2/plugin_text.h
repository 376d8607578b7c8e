#pragma once
// Where the program's text goes inside the plug-in.
#include "adapters/cycle/text_queue.h"

namespace lv2host {

// From now on the program's standard output and error are queued on `queue`
// (null: the process's standard error). Not in a cycle.
void ProgramTextTo(adapters::TextQueue* queue);

}  // namespace lv2host
