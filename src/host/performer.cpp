#include "host/performer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "adapters/key_log.h"
#include "adapters/merged_keys.h"
#include "adapters/midi_keys.h"
#include "adapters/midi_map.h"
#include "adapters/take.h"

namespace host {

namespace {

using adapters::SettingsError;

adapters::MidiMap ReadMidiMap(const std::string& path) {
  if (path.empty()) return adapters::MidiMap::Parse(adapters::MidiMap::DefaultText());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SettingsError("ECHOTAPS_MIDI_MAP", "cannot read MIDI map '" + path + "'");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return adapters::MidiMap::Parse(text.str());
  } catch (const std::exception& e) {
    throw SettingsError("ECHOTAPS_MIDI_MAP", path + ": " + e.what());
  }
}

// Files not made yet (the line out is made at its first frame) compare by their
// paths once links and dots are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// A file the run writes must not be one it reads or already writes.
void RefuseClash(const char* variable, const std::string& path, const adapters::EnvSettings& s) {
  using Kind = adapters::JackSetting::Kind;
  const struct {
    const char* variable;
    const adapters::JackSetting& jack;
  } jacks[] = {{"ECHOTAPS_LINE_IN", s.lineIn}, {"ECHOTAPS_MIC_IN", s.micIn}, {"ECHOTAPS_LINE_OUT", s.lineOut}};
  for (const auto& j : jacks)
    if (j.jack.kind == Kind::File && SameFile(path, j.jack.name))
      throw SettingsError(variable, "'" + path + "' is the file of " + j.variable);
  if (!s.keysPath.empty() && SameFile(path, s.keysPath))
    throw SettingsError(variable, "'" + path + "' is the file of ECHOTAPS_KEYS");
}

}  // namespace

std::unique_ptr<machine::KeySource> WithMidiKeys(const adapters::EnvSettings& settings,
                                                 std::unique_ptr<machine::KeySource> keys) {
  // A map is read whenever one is named, so that a bad one is found before a performance.
  adapters::MidiMap map = ReadMidiMap(settings.midiMapPath);
  if (settings.midi.kind != adapters::MidiSetting::Kind::Device) return keys;
  std::unique_ptr<machine::KeySource> midi;
  try {
    midi = adapters::OpenMidiKeys(settings.midi.name, std::move(map), stderr);
  } catch (const std::exception& e) {
    throw SettingsError("ECHOTAPS_MIDI", e.what());
  }
  return adapters::MergeKeys(std::move(keys), std::move(midi));
}

void WireTakeAndKeyLog(const adapters::EnvSettings& settings, int outputRate, machine::Wiring& wiring) {
  if (!settings.takePath.empty()) {
    RefuseClash("ECHOTAPS_TAKE", settings.takePath, settings);
    try {
      wiring.lineOut = adapters::MakeTake(std::move(wiring.lineOut), settings.takePath, outputRate, stderr);
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_TAKE", e.what());
    }
  }
  if (!settings.keyLogPath.empty()) {
    RefuseClash("ECHOTAPS_KEYLOG", settings.keyLogPath, settings);
    if (!settings.takePath.empty() && SameFile(settings.keyLogPath, settings.takePath))
      throw SettingsError("ECHOTAPS_KEYLOG", "'" + settings.keyLogPath + "' is the file of ECHOTAPS_TAKE");
    try {
      wiring.keys = adapters::LogKeys(std::move(wiring.keys), settings.keyLogPath, stderr);
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_KEYLOG", e.what());
    }
  }
}

}  // namespace host
