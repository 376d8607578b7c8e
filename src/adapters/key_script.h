#pragma once
// Keys from a key script, or from a pipe or file on standard input.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/card_time.h"
#include "machine/keyboard.h"

namespace adapters {

using machine::CardTime;
using machine::KeySource;

// One line of a key script, resolved to the bytes it types.
struct ScriptKey {
  CardTime time = 0;
  std::vector<std::uint8_t> bytes;
};

// Parses a key script (format in README). Throws std::runtime_error naming
// the line and the problem.
std::vector<ScriptKey> ParseKeyScript(const std::string& text);

std::unique_ptr<KeySource> MakeScriptKeys(std::vector<ScriptKey> keys);
// Bytes read from a file descriptor that is not a terminal (a pipe or file).
std::unique_ptr<KeySource> MakeStreamKeys(int fd);

}  // namespace adapters
