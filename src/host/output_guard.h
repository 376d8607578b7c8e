#pragma once
// The line output while the program runs: a write that fails ends the run
// through the program's own quit and shutdown, not by an exception under it.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "machine/jacks.h"
#include "machine/keyboard.h"

namespace host {

// Whether the guarded output has failed; shared by the jack and the keyboard.
struct OutputFailure {
  bool failed = false;
};

// The jack as the card sees it: the first write (or the closing) that fails is
// reported in one line on err, "VARIABLE: reason" (standard output flushed
// first, so the lines keep their order); the frames after it go nowhere, and
// `failure` says so. Null stays null.
std::unique_ptr<machine::OutputJack> GuardOutput(std::unique_ptr<machine::OutputJack> jack, const char* variable,
                                                 std::shared_ptr<OutputFailure> failure, std::FILE* err = stderr);

// The keyboard the program sees: `keys` until the output has failed, then the
// quit key, as for a quit signal (a prompt being read gives up its line), put
// back whenever it was taken without quitting. `keys` may be null.
std::unique_ptr<machine::KeySource> QuitWhenOutputFails(std::unique_ptr<machine::KeySource> keys,
                                                        std::shared_ptr<const OutputFailure> failure,
                                                        std::uint8_t quitKey);

// Keys from `keys` until the reader of standard output (a pipe or socket) has
// gone, as when `echotaps | head` has its lines: then the quit key, so the run
// ends as a quit does. Looked at every 10 ms of card time. `keys` may be null.
std::unique_ptr<machine::KeySource> QuitWhenStdoutGoes(std::unique_ptr<machine::KeySource> keys, std::uint8_t quitKey);

}  // namespace host
