#pragma once
// The text files the settings name (a key script, a MIDI map), read whole at start.
#include <cstddef>
#include <string>

namespace host {

// A key script or map of a key every 10 ms for a whole day is under 20 MB:
// past this a file is none of them (an endless device), and reading it stops.
constexpr std::size_t kSettingsFileMost = 64u * 1024 * 1024;

enum class FileKinds {
  RegularOnly,   // opened without waiting; a FIFO or device is refused
  AnyButFolder,  // a FIFO or device too, as they come (keys from a pipe)
};

// The text of `path`, at most kSettingsFileMost bytes. Throws
// adapters::SettingsError on `variable`: "cannot read WHAT 'PATH'", with the
// reason after a colon when it is a folder, not a file `kinds` allows, or too long.
std::string ReadSettingsFile(const char* variable, const char* what, const std::string& path, FileKinds kinds);

}  // namespace host
