#pragma once
// The files a run writes against the files it reads or writes already.
#include <string>
#include <vector>

#include "adapters/settings/settings.h"

namespace host {

// The same file, or (for files not made yet) the same path once links and dots
// are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Throws adapters::SettingsError on `variable` when `path`, a file the run
// writes, is the file of one of the audio jacks (other than `variable` itself)
// or of the key script.
void RefuseClash(const char* variable, const std::string& path, const adapters::EnvSettings& settings);

// Every file the run writes (line out, take, key log, the data file) against
// every other file it reads or writes (the jacks, the key script, the MIDI map,
// the program's -c, -t and -o files, read from its command line as it reads
// them). Throws adapters::SettingsError on the writer's name for the first clash.
void RefuseClashes(const adapters::EnvSettings& settings, int argc, char** argv);

// A file of the run, and the variable or option that names it.
struct NamedFile {
  std::string by;
  std::string path;
  bool written;
};

// Every file the run reads or writes, as RefuseClashes holds them: the writers first.
std::vector<NamedFile> RunFiles(const adapters::EnvSettings& settings, int argc, char** argv);

// Why `path` may not be written by the program while it runs ("the file of
// ECHOTAPS_LINE_IN"), or empty when it is none of `files`.
std::string WriteRefusal(const std::vector<NamedFile>& files, const std::string& path);

}  // namespace host
