#pragma once
// Keys from a key script, or from a pipe or file on standard input.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

// The bytes a script's KEY types (`m`, `Esc`, `PgDn`, `Ext-0x3B`, `Byte-0x08`).
// Throws std::runtime_error naming the problem.
// Calls each(lineNumber, line) for every line of text, numbered from 1, without
// its line end ("\n" or "\r\n"): the line format key scripts and MIDI maps share.
template <typename Each>
void ForEachLine(const std::string& text, Each each) {
  int lineNo = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(++lineNo, line);
  }
}

std::vector<std::uint8_t> KeyBytes(std::string_view name);
// The script's name for the key at the front of bytes (size > 0); `used` gets
// how many bytes it stands for (2 for an extended key, else 1).
std::string KeyName(const std::uint8_t* bytes, std::size_t size, std::size_t& used);
// TIME for a script line: the fewest decimals that read back as exactly t.
std::string ScriptTime(CardTime t);

std::unique_ptr<KeySource> MakeScriptKeys(std::vector<ScriptKey> keys);
// Bytes read from a file descriptor that is not a terminal (a pipe or file).
std::unique_ptr<KeySource> MakeStreamKeys(int fd);

}  // namespace adapters
