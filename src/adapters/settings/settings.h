#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/settings.h"

namespace adapters {

// What a jack is wired to.
struct JackSetting {
  enum class Kind { None, File, Device } kind = Kind::None;
  std::string name;  // file path, or the device name filter (may be empty)
};

// What the JACK client's ports are connected to when its streams start
// (ECHOTAPS_JACK_IN for in_0 and in_1, ECHOTAPS_JACK_OUT for out_0 and out_1).
struct JackPorts {
  enum class Kind {
    Physical,  // the server's own capture or playback ports (system:capture_1 ...)
    None,      // nothing: others connect them
    Patterns,  // the ports these regular expressions match, in order
  } kind = Kind::Physical;
  std::vector<std::string> patterns;
};

// Where MIDI keys come from.
struct MidiSetting {
  enum class Kind { None, Device, List } kind = Kind::None;
  std::string name;  // the source port's name filter (may be empty: a port others connect to)
};

struct EnvSettings {
  JackSetting lineIn{JackSetting::Kind::Device, ""};
  JackSetting micIn{JackSetting::Kind::None, ""};
  JackSetting lineOut{JackSetting::Kind::Device, ""};
  std::string keysPath;  // empty: the terminal, or standard input when it is not one
  machine::CardSetting card;
  machine::PcSetting pc;
  machine::Kernels kernels = machine::Kernels::Best;  // ECHOTAPS_KERNELS
  MidiSetting midi;
  std::string midiMapPath;  // empty: the built-in default map
  std::string takePath;     // empty: no take
  std::string keyLogPath;   // empty: no key log
  JackPorts jackIn, jackOut;
  // How a run on a JACK server meets its cycles: in the process callback
  // itself (lock-step), or through rings from a thread of its own.
  enum class JackCycle { Same, Ring } jackCycle = JackCycle::Same;
  std::string inputTakePath;        // empty: no input take
  std::string replayPath;           // empty: no replay; else an input take the device jacks play again
  std::uint32_t replayCycle = 256;  // frames a replayed cycle hands in
};

// A setting that cannot be used: the message names the variable and the problem.
class SettingsError : public std::runtime_error {
 public:
  SettingsError(const std::string& variable, const std::string& problem)
      : std::runtime_error(variable + ": " + problem), variable_(variable) {}
  const std::string& variable() const { return variable_; }

 private:
  std::string variable_;
};

// Reads ECHOTAPS_LINE_IN, ECHOTAPS_MIC_IN, ECHOTAPS_LINE_OUT, ECHOTAPS_KEYS,
// ECHOTAPS_CARD, ECHOTAPS_PC, ECHOTAPS_KERNELS, ECHOTAPS_MIDI, ECHOTAPS_MIDI_MAP,
// ECHOTAPS_TAKE, ECHOTAPS_KEYLOG, ECHOTAPS_JACK_IN, ECHOTAPS_JACK_OUT, ECHOTAPS_JACK_CYCLE,
// ECHOTAPS_INPUT_TAKE, ECHOTAPS_REPLAY and ECHOTAPS_REPLAY_CYCLE through lookup (getenv in the program).
// Throws SettingsError. Files are not opened here.
EnvSettings ReadSettings(const std::function<const char*(const char*)>& lookup);

}  // namespace adapters
