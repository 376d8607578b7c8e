#pragma once
// MIDI messages as keys, through RtMidi: a JACK MIDI port when a JACK server
// runs, else the ALSA sequencer.
#include <cstdio>
#include <memory>

#include "adapters/keys/midi_map.h"
#include "adapters/settings/settings.h"
#include "machine/keyboard.h"

namespace adapters {

// The JACK client of the MIDI port (JACK's `echotaps` client is the audio's).
inline constexpr const char* kMidiJackClient = "echotaps-midi";
// Its input port, and the ALSA sequencer port's name on the client `echotaps`.
inline constexpr const char* kMidiPort = "midi_in";

// Keys from MIDI messages, as `map` says; messages it does not map are dropped.
// An empty `source` opens a port others connect to; else the first MIDI source
// whose name contains it (in any case) is connected. Once that source has gone
// one line goes to err and the source gives no more keys; it never ends by
// itself. A live source: it paces the virtual clock to real time, as a
// terminal does, so a run with MIDI keys never ends on its own. Throws
// std::runtime_error with the reason when no MIDI input can be opened.
std::unique_ptr<machine::KeySource> OpenMidiKeys(const std::string& source, MidiMap map, std::FILE* err);

// Prints the MIDI sources one can connect to, one a line. Returns the exit
// status: 0, or 3 when no MIDI system can be opened (one line on err).
int ListMidiInputs(std::FILE* out, std::FILE* err);

}  // namespace adapters
