#include "host/file_clash.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace host {

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

void RefuseClash(const char* variable, const std::string& path, const adapters::EnvSettings& s) {
  using Kind = adapters::JackSetting::Kind;
  const struct {
    const char* variable;
    const adapters::JackSetting& jack;
  } jacks[] = {{"ECHOTAPS_LINE_IN", s.lineIn}, {"ECHOTAPS_MIC_IN", s.micIn}, {"ECHOTAPS_LINE_OUT", s.lineOut}};
  for (const auto& j : jacks)
    if (std::strcmp(j.variable, variable) != 0 && j.jack.kind == Kind::File && SameFile(path, j.jack.name))
      throw adapters::SettingsError(variable, "'" + path + "' is the file of " + j.variable);
  if (!s.keysPath.empty() && SameFile(path, s.keysPath))
    throw adapters::SettingsError(variable, "'" + path + "' is the file of ECHOTAPS_KEYS");
}

namespace {

// The program's -c, -t and -o values, as its command line parse takes them:
// '-' or '/', the letter in either case, the next argument, the last one given.
void ProgramFiles(int argc, char** argv, std::vector<NamedFile>& files) {
  std::string config, lut, data = "ECHOTAPS.SND";
  for (int i = 1; i + 1 < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] != '-' && a[0] != '/') || a[1] == '\0') continue;
    const char letter = static_cast<char>(a[1] | 0x20);
    if (!std::strchr("cortw", letter)) continue;
    const std::string value = argv[++i];
    if (value.size() > 199) continue;  // refused by the program too
    if (letter == 'c') config = value;
    if (letter == 't') lut = value;
    if (letter == 'o') data = value;
  }
  if (!config.empty()) files.push_back({"-c", config, false});
  if (!lut.empty()) files.push_back({"-t", lut, false});
  files.push_back({"-o", data, true});
}

}  // namespace

std::vector<NamedFile> RunFiles(const adapters::EnvSettings& s, int argc, char** argv) {
  using Kind = adapters::JackSetting::Kind;
  std::vector<NamedFile> files;
  if (s.lineOut.kind == Kind::File) files.push_back({"ECHOTAPS_LINE_OUT", s.lineOut.name, true});
  if (!s.takePath.empty()) files.push_back({"ECHOTAPS_TAKE", s.takePath, true});
  if (!s.keyLogPath.empty()) files.push_back({"ECHOTAPS_KEYLOG", s.keyLogPath, true});
  if (!s.inputTakePath.empty()) files.push_back({"ECHOTAPS_INPUT_TAKE", s.inputTakePath, true});
  ProgramFiles(argc, argv, files);
  if (s.lineIn.kind == Kind::File) files.push_back({"ECHOTAPS_LINE_IN", s.lineIn.name, false});
  if (s.micIn.kind == Kind::File) files.push_back({"ECHOTAPS_MIC_IN", s.micIn.name, false});
  if (!s.keysPath.empty()) files.push_back({"ECHOTAPS_KEYS", s.keysPath, false});
  if (!s.midiMapPath.empty()) files.push_back({"ECHOTAPS_MIDI_MAP", s.midiMapPath, false});
  if (!s.replayPath.empty()) files.push_back({"ECHOTAPS_REPLAY", s.replayPath, false});
  return files;
}

std::string WriteRefusal(const std::vector<NamedFile>& files, const std::string& path) {
  for (const auto& f : files) {
    // A file read that is not there is not read: a name may make it.
    std::error_code ec;
    if (!f.written && !std::filesystem::exists(f.path, ec)) continue;
    if (SameFile(path, f.path)) return "the file of " + f.by;
  }
  return {};
}

void RefuseClashes(const adapters::EnvSettings& s, int argc, char** argv) {
  const std::vector<NamedFile> files = RunFiles(s, argc, argv);
  // A writer is blamed for the files read and for the writers named before it.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].written) continue;
    for (std::size_t j = 0; j < files.size(); ++j)
      if (j != i && (!files[j].written || j < i) && SameFile(files[i].path, files[j].path))
        throw adapters::SettingsError(files[i].by, "'" + files[i].path + "' is the file of " + files[j].by);
  }
}

}  // namespace host
