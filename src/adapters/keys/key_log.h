#pragma once
// The key log: every key the keyboard gives, written as a key script.
#include <cstdio>
#include <memory>
#include <string>

#include "machine/keyboard.h"

namespace adapters {

// `keys` as they are, each key also written to the file at `path` as a key
// script line: the card time it arrived (exactly, as the script reads it back)
// and its name; text and Enter that arrive together as one `Line`. Replayed
// as ECHOTAPS_KEYS it gives the same keys at the same card times. A failure
// to write is reported once on err and the log stops there. Throws
// std::runtime_error when the file cannot be created.
std::unique_ptr<machine::KeySource> LogKeys(std::unique_ptr<machine::KeySource> keys, const std::string& path,
                                            std::FILE* err);
// The same, written to `to` (a stream of the caller's, left open) instead of a file of its own.
std::unique_ptr<machine::KeySource> LogKeysTo(std::unique_ptr<machine::KeySource> keys, const std::string& path,
                                              std::FILE* err, std::FILE* to);

}  // namespace adapters
