#pragma once
// Two keyboards in one: a terminal or key script, and MIDI.
#include <memory>

#include "machine/keyboard.h"

namespace adapters {

// Keys from both sources as they arrive (at each poll, first's before second's).
// It is live when either is. It has ended once both have, or once first has
// when first is live (a terminal that hung up ends the keyboard). Either may be null.
std::unique_ptr<machine::KeySource> MergeKeys(std::unique_ptr<machine::KeySource> first,
                                              std::unique_ptr<machine::KeySource> second);

}  // namespace adapters
