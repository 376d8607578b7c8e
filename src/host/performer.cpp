#include "host/performer.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "adapters/files/take.h"
#include "adapters/keys/key_log.h"
#include "adapters/keys/merged_keys.h"
#include "adapters/keys/midi_map.h"
#include "adapters/live/live_module.h"
#include "host/cycle_run.h"
#include "host/file_clash.h"
#include "host/settings_file.h"
#include "platform/machine_link.h"

namespace host {

namespace {

using adapters::SettingsError;

adapters::MidiMap ReadMidiMap(const std::string& path) {
  if (path.empty()) return adapters::MidiMap::Parse(adapters::MidiMap::DefaultText());
  const std::string text = ReadSettingsFile("ECHOTAPS_MIDI_MAP", "MIDI map", path, FileKinds::RegularOnly);
  try {
    return adapters::MidiMap::Parse(text);
  } catch (const std::exception& e) {
    throw SettingsError("ECHOTAPS_MIDI_MAP", path + ": " + e.what());
  }
}

}  // namespace

std::unique_ptr<machine::KeySource> WithMidiKeys(const adapters::EnvSettings& settings,
                                                 std::unique_ptr<machine::KeySource> keys) {
  // The map only with MIDI: a run without it has no business with the file.
  if (settings.midi.kind != adapters::MidiSetting::Kind::Device) return keys;
  // Before the device: a bad map is found before a performance.
  adapters::MidiMap map = ReadMidiMap(settings.midiMapPath);
  std::unique_ptr<machine::KeySource> midi;
  try {
    midi = adapters::Live().openMidiKeys(settings.midi.name, std::move(map), stderr);
  } catch (const std::exception& e) {
    throw SettingsError("ECHOTAPS_MIDI", e.what());
  }
  return adapters::MergeKeys(std::move(keys), std::move(midi));
}

namespace {

// The line out and the take behind it, each written as it is.
class TeeOutput final : public machine::OutputJack {
 public:
  TeeOutput(std::unique_ptr<machine::OutputJack> first, std::unique_ptr<machine::OutputJack> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (first_) first_->write(stereo, frames);
    second_->write(stereo, frames);
  }
  void close() override {
    if (first_) first_->close();
    second_->close();
  }

 private:
  std::unique_ptr<machine::OutputJack> first_, second_;
};

}  // namespace

void WireTakeAndKeyLog(const adapters::EnvSettings& settings, int outputRate, machine::Wiring& wiring,
                       CycleRun* cycles) {
  if (!settings.takePath.empty()) {
    RefuseClash("ECHOTAPS_TAKE", settings.takePath, settings);
    try {
      if (cycles) {
        // The take's failures are its own (said by the worker), never the line out's.
        auto take = adapters::MakeTake(machine::MakeNullOutput(), settings.takePath, outputRate, cycles->err(),
                                       &platform_link::keysAsked);
        wiring.lineOut =
            std::make_unique<TeeOutput>(std::move(wiring.lineOut), cycles->behind(std::move(take), "ECHOTAPS_TAKE"));
      } else {
        wiring.lineOut = adapters::MakeTake(std::move(wiring.lineOut), settings.takePath, outputRate, stderr,
                                            &platform_link::keysAsked);
      }
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_TAKE", e.what());
    }
  }
  if (!settings.keyLogPath.empty()) {
    RefuseClash("ECHOTAPS_KEYLOG", settings.keyLogPath, settings);
    if (!settings.takePath.empty() && SameFile(settings.keyLogPath, settings.takePath))
      throw SettingsError("ECHOTAPS_KEYLOG", "'" + settings.keyLogPath + "' is the file of ECHOTAPS_TAKE");
    try {
      wiring.keys = cycles ? adapters::LogKeysTo(std::move(wiring.keys), settings.keyLogPath, cycles->err(),
                                                 cycles->fileBehind(settings.keyLogPath, "ECHOTAPS_KEYLOG"))
                           : adapters::LogKeys(std::move(wiring.keys), settings.keyLogPath, stderr);
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_KEYLOG", e.what());
    }
  }
}

}  // namespace host
