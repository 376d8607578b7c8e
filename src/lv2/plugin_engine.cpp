// EchoTaps as an LV2 plug-in: the program on its machine, in the host's cycles.
// This is the engine; plugin_shim.cpp is what the host loads, and it loads a
// copy of this per instance (the program is plain globals: one a copy).
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/cycle/text_queue.h"
#include "adapters/keys/midi_map.h"
#include "adapters/settings/settings.h"
#include "lv2/cycle_program.h"
#include "lv2/midi_keys.h"
#include "lv2/plugin_text.h"
#include "lv2/plugin_uris.h"

namespace lv2host {
namespace {

// The port numbers the host passes to connect(), which must agree with the plug-in's description.
// kPorts, last, is their count (7) and sizes ports_.
enum Port : std::uint32_t { kInLeft, kInRight, kOutLeft, kOutRight, kMidi, kPreset, kLatency, kPorts };

// What a session restores; what the command takes from its command line and
// its environment.
struct Setup {
  std::string arguments;                    // the command line's options, as typed (no -c or -t: their files are below)
  std::string configuration, lut, midiMap;  // file contents; empty: none (the shipped map for MIDI)
  std::string card, pc, kernels;            // as ECHOTAPS_CARD, ECHOTAPS_PC, ECHOTAPS_KERNELS; empty: the default
};

// The host's numbers for the URIs, all zero when it has no map. The constructor fills them by
// position, so the order here and there must match.
struct Uris {
  LV2_URID atomString, atomSequence, midiEvent;
  LV2_URID arguments, configuration, lut, midiMap, card, pc, kernels;
};

// Splits at white space only. Quotes have no meaning: -x "a b" gives three words, the quotes left
// in.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One instance. The constructor prepares the session's folder and the text queue, build() makes
// the program from setup_ and the preset port, and run() takes it through a cycle. setup_ outlives
// each program, so the same setup can be built again.
class Plugin {
 public:
  Plugin(double rate, std::string bundle, const LV2_Feature* const* features)
      : rate_(rate), bundle_(std::move(bundle)) {
    // The list ends with a null and may itself be null. Both features are optional, and their
    // pointers stay null when not offered.
    for (int i = 0; features && features[i]; ++i) {
      if (!std::strcmp(features[i]->URI, LV2_URID__map)) map_ = static_cast<LV2_URID_Map*>(features[i]->data);
      if (!std::strcmp(features[i]->URI, LV2_LOG__log)) log_ = static_cast<LV2_Log_Log*>(features[i]->data);
    }
    lv2_log_logger_init(&logger_, map_, log_);
    // A host with no URID map (lv2apply) has no MIDI and no state to give: audio and controls only.
    if (map_) {
      auto m = [this](const char* uri) { return map_->map(map_->handle, uri); };
      uris_ = {m(LV2_ATOM__String), m(LV2_ATOM__Sequence), m(LV2_MIDI__MidiEvent),
               m(kUriArguments),    m(kUriConfiguration),  m(kUriLut),
               m(kUriMidiMap),      m(kUriCard),           m(kUriPc),
               m(kUriKernels)};
    }
    // mkdtemp writes the folder's name into this array, so it cannot be a literal. A folder for
    // each instance keeps the session files of two instances apart.
    char dir[] = "/tmp/echotaps-lv2-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("cannot make a folder for the session's files");
    dir_ = dir;
    text_ = std::make_unique<adapters::TextQueue>([this](const std::string& line) {
      if (log_) {
        lv2_log_note(&logger_, "echotaps: %s\n", line.c_str());
      } else {
        // Joined first, so that the line and its newline go out in one write.
        std::string l = "echotaps: " + line + "\n";
        (void)!::write(STDERR_FILENO, l.data(), l.size());
      }
    });
    ProgramTextTo(text_.get());
  }
  ~Plugin() {
    // The order matters: the program writes to the queue and goes first, then the queue is taken
    // out of use, then destroyed. The files go before the folder, since rmdir takes only an empty
    // one; removing a file that was not written does nothing.
    program_.reset();
    ProgramTextTo(nullptr);
    text_.reset();
    std::remove((dir_ + "/session.cfg").c_str());
    std::remove((dir_ + "/session.lut").c_str());
    rmdir(dir_.c_str());
  }

  void connect(std::uint32_t port, void* data) {
    // Only the pointer is kept. The control values behind it are read later, the preset in build()
    // and the rest in run().
    if (port < kPorts) ports_[port] = data;
  }

  void activate() { build(); }

  void run(std::uint32_t frames) {
    // Reported even with no program: the figure is that of the last one made, 0 before the first.
    auto* latency = static_cast<float*>(ports_[kLatency]);
    if (latency) *latency = static_cast<float>(latency_);
    const auto* in0 = static_cast<const float*>(ports_[kInLeft]);
    const auto* in1 = static_cast<const float*>(ports_[kInRight]);
    auto* out0 = static_cast<float*>(ports_[kOutLeft]);
    auto* out1 = static_cast<float*>(ports_[kOutRight]);
    // Not activated yet, or the start failed: the outputs are still written, or they would keep
    // whatever the buffers held.
    if (!program_) {
      for (std::uint32_t i = 0; i < frames; ++i) {
        if (out0) out0[i] = 0.0f;
        if (out1) out1[i] = 0.0f;
      }
      return;
    }
    if (const auto* seq = static_cast<const LV2_Atom_Sequence*>(ports_[kMidi]);
        seq && map_ && keys_ && !program_->ended()) {
      LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
        if (ev->body.type != uris_.midiEvent) continue;
        // Held within the cycle: with 256 frames, an offset of -3 becomes 0 and one of 300 becomes
        // 256.
        const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(0, ev->time.frames));
        // Queued before cycle() below, so that the program can have the keys within this same
        // cycle. The message's bytes lie directly behind the event's header, hence ev + 1.
        keys_->message(program_->lockStep().cardTimeAt(std::min<std::size_t>(offset, frames)),
                       reinterpret_cast<const std::uint8_t*>(ev + 1), ev->body.size);
      }
    }
    program_->cycle(in0, in1, out0, out1, frames);
  }

  LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle) {
    if (!map_) return LV2_STATE_ERR_NO_FEATURE;
    const std::pair<LV2_URID, const std::string*> items[] = {{uris_.arguments, &setup_.arguments},
                                                             {uris_.configuration, &setup_.configuration},
                                                             {uris_.lut, &setup_.lut},
                                                             {uris_.midiMap, &setup_.midiMap},
                                                             {uris_.card, &setup_.card},
                                                             {uris_.pc, &setup_.pc},
                                                             {uris_.kernels, &setup_.kernels}};
    // The size counts the closing null, as an atom string's does: "abc" is stored as 4 bytes.
    // Empty texts are stored as well.
    for (const auto& [key, value] : items)
      store(handle, key, value->c_str(), value->size() + 1, uris_.atomString, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    return LV2_STATE_SUCCESS;
  }

  LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle) {
    if (!map_) return LV2_STATE_ERR_NO_FEATURE;
    // Filled from empty, not from setup_: a key that is absent or of another type goes back to its
    // default instead of keeping the earlier session's value.
    Setup s;
    const std::pair<LV2_URID, std::string*> items[] = {{uris_.arguments, &s.arguments},
                                                       {uris_.configuration, &s.configuration},
                                                       {uris_.lut, &s.lut},
                                                       {uris_.midiMap, &s.midiMap},
                                                       {uris_.card, &s.card},
                                                       {uris_.pc, &s.pc},
                                                       {uris_.kernels, &s.kernels}};
    for (const auto& [key, value] : items) {
      std::size_t size = 0;
      std::uint32_t type = 0, flags = 0;
      const void* data = retrieve(handle, key, &size, &type, &flags);
      // strnlen stops at the null or at the stored size, so a text without its closing null is not
      // read past its end.
      if (data && type == uris_.atomString && size > 0)
        value->assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    }
    setup_ = std::move(s);
    // With no program yet, the new setup waits for activate().
    if (program_) build();
    return LV2_STATE_SUCCESS;
  }

 private:
  // The length counts the newline but not the closing null: "ab" is put as 3 characters.
  void say(const std::string& line) { text_->put((line + "\n").c_str(), line.size() + 1); }

  static void WriteFile(const std::string& path, const std::string& text) {
    // Each build uses the same paths again, so the old text is cut off first; a shorter one would
    // otherwise keep the old one's tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  // The program afresh, as the setup and the preset control say. Not in a cycle:
  // the host activates and restores outside them.
  void build() {
    // The old program goes before its files are rewritten. keys_ only points at keys that program
    // was given, so it is cleared along with it.
    program_.reset();
    keys_ = nullptr;
    // The control is a float and is cut to a whole number: 2.9 selects preset 2. An unconnected
    // port counts as 0, no preset.
    const int preset = ports_[kPreset] ? static_cast<int>(*static_cast<const float*>(ports_[kPreset])) : 0;
    try {
      std::vector<std::string> args = Words(setup_.arguments);
      // The session's own configuration wins over the preset. Presets count from 1, so 1 takes
      // kPresets[0]; 0 or a number above kPresetCount adds no -c.
      if (!setup_.configuration.empty()) {
        WriteFile(dir_ + "/session.cfg", setup_.configuration);
        args.insert(args.end(), {"-c", dir_ + "/session.cfg"});
      } else if (preset >= 1 && preset <= static_cast<int>(kPresetCount)) {
        // bundle_ already ends in a slash, as LV2 gives bundle paths.
        args.insert(args.end(), {"-c", bundle_ + "presets/" + kPresets[preset - 1] + ".cfg"});
      }
      if (!setup_.lut.empty()) {
        WriteFile(dir_ + "/session.lut", setup_.lut);
        args.insert(args.end(), {"-t", dir_ + "/session.lut"});
      }
      const Setup& s = setup_;
      // In a host's cycles the low-delay converters, unless the state asks for the exact ones.
      const std::string pc = s.pc.find("converters=") != std::string::npos ? s.pc
                             : s.pc.empty()                                ? "converters=low-delay"
                                                                           : s.pc + ",converters=low-delay";
      // Answers in place of the environment, so variables set for the host's process have no
      // effect here. Null means not set. Both lines are "none" because the host's ports are the
      // jacks.
      const adapters::EnvSettings env = adapters::ReadSettings([&s, &pc](const char* name) -> const char* {
        const std::string n = name;
        if (n == "ECHOTAPS_CARD") return s.card.empty() ? nullptr : s.card.c_str();
        if (n == "ECHOTAPS_PC") return pc.c_str();
        if (n == "ECHOTAPS_KERNELS") return s.kernels.empty() ? nullptr : s.kernels.c_str();
        if (n == "ECHOTAPS_LINE_IN" || n == "ECHOTAPS_LINE_OUT") return "none";
        return nullptr;
      });
      machine::Settings settings;
      settings.card = env.card;
      settings.pc = env.pc;
      settings.kernels = env.kernels;
      auto keys = std::make_unique<HostMidiKeys>(
          adapters::MidiMap::Parse(setup_.midiMap.empty() ? adapters::MidiMap::DefaultText() : setup_.midiMap));
      // Taken before the keys move into the program, which owns them from then on; run() uses this
      // pointer to add to them.
      keys_ = keys.get();
      // Throws for a rate the input cannot take, which ends in the catch below.
      program_ = std::make_unique<CycleProgram>(static_cast<int>(rate_), std::move(args), settings, std::move(keys));
      latency_ = program_->lockStep().latency();
      // Start-up happens here, outside the cycles, where the program may read its files without
      // holding up audio.
      program_->begin();
      // A program that ended at once is kept, not dropped: its cycles are silent and its status
      // can still be read.
      if (program_->ended()) say("the program ended at its start, status " + std::to_string(program_->status()));
    } catch (const std::exception& e) {
      // The instance lives on without a program: run() gives silence, and a later activation tries
      // again.
      program_.reset();
      keys_ = nullptr;
      say(std::string("cannot start: ") + e.what());
    }
  }

  const double rate_;
  const std::string bundle_;
  std::string dir_;
  // Null when the host offers no map; MIDI, save() and restore() all depend on it.
  LV2_URID_Map* map_ = nullptr;
  LV2_Log_Log* log_ = nullptr;
  LV2_Log_Logger logger_{};
  Uris uris_{};
  // What save() writes out; only restore() replaces it.
  Setup setup_;
  // The host's own buffers, null until connected, which is why run() tests them.
  void* ports_[kPorts] = {};
  std::unique_ptr<adapters::TextQueue> text_;  // before the program, which writes to it
  std::unique_ptr<CycleProgram> program_;
  HostMidiKeys* keys_ = nullptr;  // the program's, while it runs
  std::size_t latency_ = 0;       // the output's, as the port reports it
};

// An exception must not pass through the C interface, so a failure becomes a null handle, which
// tells the host there is no instance.
LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features) {
  try {
    return new Plugin(rate, bundle ? bundle : "", features);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echotaps: cannot make the plug-in: %s\n", e.what());
    return nullptr;
  }
}
void Connect(LV2_Handle h, std::uint32_t port, void* data) { static_cast<Plugin*>(h)->connect(port, data); }
void Activate(LV2_Handle h) { static_cast<Plugin*>(h)->activate(); }
void Run(LV2_Handle h, std::uint32_t frames) { static_cast<Plugin*>(h)->run(frames); }
// Nothing to stop: the program moves only when run() is called, and the next activation builds a
// new one.
void Deactivate(LV2_Handle) {}
void Cleanup(LV2_Handle h) { delete static_cast<Plugin*>(h); }

LV2_State_Status Save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, std::uint32_t,
                      const LV2_Feature* const*) {
  return static_cast<Plugin*>(h)->save(store, handle);
}
LV2_State_Status Restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, std::uint32_t,
                         const LV2_Feature* const*) {
  return static_cast<Plugin*>(h)->restore(retrieve, handle);
}
const LV2_State_Interface kState = {Save, Restore};

// strcmp gives 0 on a match, so any other URI gets null, LV2's answer for an extension that is not
// supported.
const void* ExtensionData(const char* uri) { return std::strcmp(uri, LV2_STATE__interface) ? nullptr : &kState; }

const LV2_Descriptor kDescriptor = {kUriPlugin, Instantiate, Connect, Activate,
                                    Run,        Deactivate,  Cleanup, ExtensionData};

}  // namespace
}  // namespace lv2host

// The shim finds this by name with dlsym, so it needs C linkage and default visibility, and a new
// name must be changed there too.
extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* echotaps_lv2_engine() {
  return &lv2host::kDescriptor;
}
