#pragma once
// The live devices' code and the libraries under it (PortAudio, libsamplerate,
// RtMidi, and JACK and ALSA under those) live in a module of their own,
// echotaps-live.so beside the program, loaded when a run first asks for a
// device or a MIDI input: a run on files never loads them, which spares every
// such run the linking of those libraries at start.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapters/keys/midi_map.h"
#include "adapters/live/live_audio.h"
#include "machine/jacks.h"
#include "machine/keyboard.h"

namespace adapters {

// What the module offers: live_audio.h's and midi_keys.h's entry points.
struct LiveApi {
  std::shared_ptr<LiveAudio> (*openAudio)();
  std::vector<AudioDeviceInfo> (*devices)(const LiveAudio& audio);
  int (*find)(const LiveAudio& audio, const std::string& filter, bool input);
  int (*choose)(const LiveAudio& audio, const std::string& filter, bool input);
  std::shared_ptr<LiveCapture> (*openCapture)(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                              std::shared_ptr<Doorbell> bell, const JackPorts& wiring);
  std::shared_ptr<LivePlayback> (*openPlayback)(std::shared_ptr<LiveAudio> audio, int device, std::string variable,
                                                double cardRate, std::shared_ptr<Doorbell> bell,
                                                const JackPorts& wiring);
  std::unique_ptr<machine::InputJack> (*deviceInput)(std::shared_ptr<LiveCapture> capture);
  std::unique_ptr<machine::OutputJack> (*deviceOutput)(std::shared_ptr<LivePlayback> playback);
  std::unique_ptr<machine::KeySource> (*openMidiKeys)(const std::string& source, MidiMap map, std::FILE* err);
  int (*listMidiInputs)(std::FILE* out, std::FILE* err);
  bool (*choosesJack)(const LiveAudio& audio, const std::string& filter);
  double (*jackRate)(const LiveAudio& audio);  // the running JACK server's rate; 0: none runs
  std::shared_ptr<JackCycle> (*openJackCycle)(std::shared_ptr<LiveAudio> audio, bool input, bool output,
                                              const JackPorts& inWiring, const JackPorts& outWiring);
};

// The module's one exported symbol: its table, for a caller built from these
// very headers (kLiveApiVersion and the table's size match), else null.
inline constexpr int kLiveApiVersion = 3;
inline constexpr const char* kLiveApiSymbol = "echotaps_live_api";
using LiveApiEntry = const LiveApi* (*)(int version, std::size_t size);

// The module's table, loaded at the first call. Throws std::runtime_error with
// the reason ("live audio and MIDI are not available: ...") when it cannot be.
const LiveApi& Live();

}  // namespace adapters
