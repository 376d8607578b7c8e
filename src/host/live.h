#pragma once
// Live audio devices on the machine's jacks: the device list, and the wiring
// of `device` and `device:NAME` jacks with the pacer that follows them.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "adapters/live/live_pacer.h"
#include "adapters/settings/settings.h"
#include "machine/machine.h"

namespace host {

// True when a jack variable (ECHOTAPS_LINE_IN, ECHOTAPS_MIC_IN, ECHOTAPS_LINE_OUT) is "list".
bool WantsDeviceList(const std::function<const char*(const char*)>& lookup);

// Prints every audio device, one a line (index, name, host API, input and output
// channels, default rate, and "<- device" on the one `device` takes), to out.
// Returns the exit status: 0, or 3 when audio cannot be started at all (one line on err).
int ListAudioDevices(std::FILE* out, std::FILE* err);
// Prints the MIDI sources one can connect to, one a line. Returns the exit
// status: 0, or 3 when no MIDI system can be opened (one line on err).
int ListMidiInputs(std::FILE* out, std::FILE* err);

// Plugs a live device into every jack the settings set to one (line and
// microphone on the same device share its stream), sets the device pacer, and
// wraps wiring.keys so that the keyboard quits (Esc, then Enter and Esc again
// until the program ends) once a device has gone. Call it after wiring.keys is
// set; jacks not set to a device are left as they are. Throws adapters::SettingsError.
void WireLiveDevices(const adapters::EnvSettings& settings, double outputRate, machine::Wiring& wiring);

// As WireLiveDevices, but the devices are opened only at the first poll after
// *started is set (the program has read its keyboard: its start-up messages are
// out), and count card time from then. Until then the jacks set to a device
// are silent and the card runs free. A device that cannot be opened throws
// adapters::SettingsError from that poll. Nothing is checked or opened here.
void WireLiveDevicesWhenStarted(const adapters::EnvSettings& settings, double outputRate, machine::Wiring& wiring,
                                const std::atomic<int>* started);

// The keyboard of a live run: `inner` until the status says a device has gone,
// then Esc, Enter, Esc ... every 50 ms of card time until the program ends.
std::unique_ptr<machine::KeySource> QuitWhenDeviceLost(std::unique_ptr<machine::KeySource> inner,
                                                       std::shared_ptr<const adapters::LiveStatus> status);

}  // namespace host
