#pragma once
// The take: what the line out plays, also written to an audio file.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "machine/jacks.h"

namespace adapters {

// The line out with an audio file at `rate` beside it that gets the same
// frames, in the format its name asks for (see MakeFileOutput, also for
// `started`). The file is closed with the line out. A failure to write it is
// reported once on err (a line naming ECHOTAPS_TAKE) and the take stops there;
// the line out never hears of it. Throws std::runtime_error when the file
// cannot be created.
std::unique_ptr<machine::OutputJack> MakeTake(std::unique_ptr<machine::OutputJack> lineOut, const std::string& path,
                                              int rate, std::FILE* err, const std::atomic<int>* started = nullptr);

}  // namespace adapters
