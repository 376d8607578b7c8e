#pragma once
// What a performer adds to a run: MIDI keys, the take, the key log.
#include <memory>

#include "adapters/settings/settings.h"
#include "machine/machine.h"

namespace host {

// `keys` with MIDI keys beside them when ECHOTAPS_MIDI asks for them (the map
// of ECHOTAPS_MIDI_MAP, else the default one; the map is read only then).
// Throws adapters::SettingsError.
std::unique_ptr<machine::KeySource> WithMidiKeys(const adapters::EnvSettings& settings,
                                                 std::unique_ptr<machine::KeySource> keys);

// The take on the line out and the key log on the keyboard, as the settings
// ask. Call it once the line out and the keyboard are wired (the log sees
// every key the program gets, whatever put it there). Throws adapters::SettingsError.
// In a lock-step run (`cycles` given) the take and the key log are written by its worker.
class CycleRun;
void WireTakeAndKeyLog(const adapters::EnvSettings& settings, int outputRate, machine::Wiring& wiring,
                       CycleRun* cycles = nullptr);

}  // namespace host
