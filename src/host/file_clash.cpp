#include "host/file_clash.h"

#include <cstring>
#include <filesystem>
#include <system_error>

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

}  // namespace host
