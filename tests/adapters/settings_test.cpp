// The machine's own settings, read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "adapters/settings/settings.h"
#include "machine/settings.h"

namespace adapters {
using namespace machine;
namespace {

EnvSettings Read(const std::map<std::string, std::string>& env) {
  return ReadSettings([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  const EnvSettings s = Read({});
  EXPECT_EQ(s.lineIn.kind, JackSetting::Kind::Device);
  EXPECT_EQ(s.micIn.kind, JackSetting::Kind::None);
  EXPECT_EQ(s.lineOut.kind, JackSetting::Kind::Device);
  EXPECT_TRUE(s.keysPath.empty());
  EXPECT_TRUE(s.card.present);
  EXPECT_EQ(s.card.port, 0x220);
  EXPECT_EQ(s.card.dramKb, 1024u);
  EXPECT_EQ(s.card.dry, 1.0);
  EXPECT_EQ(s.pc.memoryKb, 640u);
  EXPECT_FALSE(s.pc.vds);
  EXPECT_TRUE(s.pc.autoexec);
  EXPECT_EQ(s.kernels, Kernels::Best);
}

TEST(Settings, Kernels) {
  EXPECT_EQ(Read({{"ECHOTAPS_KERNELS", "portable"}}).kernels, Kernels::Portable);
  EXPECT_EQ(Read({{"ECHOTAPS_KERNELS", " best "}}).kernels, Kernels::Best);
}

TEST(Settings, Jacks) {
  struct Case {
    const char* value;
    JackSetting::Kind kind;
    const char* name;
  } cases[] = {
      {"none", JackSetting::Kind::None, ""},
      {"device", JackSetting::Kind::Device, ""},
      {"device:USB Audio", JackSetting::Kind::Device, "USB Audio"},
      {"in.wav", JackSetting::Kind::File, "in.wav"},
      {"/tmp/a b/c.flac", JackSetting::Kind::File, "/tmp/a b/c.flac"},
      {"./none", JackSetting::Kind::File, "./none"},
  };
  for (const char* var : {"ECHOTAPS_LINE_IN", "ECHOTAPS_MIC_IN", "ECHOTAPS_LINE_OUT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(var) + "=" + c.value);
      const EnvSettings s = Read({{var, c.value}});
      const JackSetting& j = std::string(var) == "ECHOTAPS_LINE_IN"  ? s.lineIn
                             : std::string(var) == "ECHOTAPS_MIC_IN" ? s.micIn
                                                                     : s.lineOut;
      EXPECT_EQ(j.kind, c.kind);
      EXPECT_EQ(j.name, c.name);
    }
  }
  EXPECT_EQ(Read({{"ECHOTAPS_KEYS", "run.keys"}}).keysPath, "run.keys");
}

TEST(Settings, MidiTakeAndKeyLog) {
  const EnvSettings none = Read({});
  EXPECT_EQ(none.midi.kind, MidiSetting::Kind::None);
  EXPECT_TRUE(none.midiMapPath.empty() && none.takePath.empty() && none.keyLogPath.empty());
  const struct {
    const char* value;
    MidiSetting::Kind kind;
    const char* name;
  } midi[] = {{"none", MidiSetting::Kind::None, ""},
              {"device", MidiSetting::Kind::Device, ""},
              {"device:FCB1010 Port 1", MidiSetting::Kind::Device, "FCB1010 Port 1"},
              {"list", MidiSetting::Kind::List, ""}};
  for (const auto& c : midi) {
    SCOPED_TRACE(c.value);
    const EnvSettings s = Read({{"ECHOTAPS_MIDI", c.value}});
    EXPECT_EQ(s.midi.kind, c.kind);
    EXPECT_EQ(s.midi.name, c.name);
  }
  const EnvSettings s =
      Read({{"ECHOTAPS_MIDI_MAP", "pedal.map"}, {"ECHOTAPS_TAKE", "take.wav"}, {"ECHOTAPS_KEYLOG", "show.keys"}});
  EXPECT_EQ(s.midiMapPath, "pedal.map");
  EXPECT_EQ(s.takePath, "take.wav");
  EXPECT_EQ(s.keyLogPath, "show.keys");
}

TEST(Settings, JackCycleInputTakeAndReplay) {
  const EnvSettings none = Read({});
  EXPECT_EQ(none.jackCycle, EnvSettings::JackCycle::Same);
  EXPECT_TRUE(none.inputTakePath.empty() && none.replayPath.empty());
  EXPECT_EQ(none.replayCycle, 256u);
  EXPECT_EQ(Read({{"ECHOTAPS_JACK_CYCLE", "same "}}).jackCycle, EnvSettings::JackCycle::Same);
  EXPECT_EQ(Read({{"ECHOTAPS_JACK_CYCLE", " ring"}}).jackCycle, EnvSettings::JackCycle::Ring);
  const EnvSettings s =
      Read({{"ECHOTAPS_INPUT_TAKE", "in.wav"}, {"ECHOTAPS_REPLAY", "old.wav"}, {"ECHOTAPS_REPLAY_CYCLE", "1"}});
  EXPECT_EQ(s.inputTakePath, "in.wav");
  EXPECT_EQ(s.replayPath, "old.wav");
  EXPECT_EQ(s.replayCycle, 1u);
  EXPECT_EQ(Read({{"ECHOTAPS_REPLAY_CYCLE", "8192"}}).replayCycle, 8192u);
}

TEST(Settings, CardAndPcWords) {
  EnvSettings s =
      Read({{"ECHOTAPS_CARD", "port=240,dram=256,dry=0.25"}, {"ECHOTAPS_PC", "memory=64,vds=1,autoexec=0"}});
  EXPECT_EQ(s.card.port, 0x240);
  EXPECT_EQ(s.card.dramKb, 256u);
  EXPECT_EQ(s.card.dry, 0.25);
  EXPECT_EQ(s.pc.memoryKb, 64u);
  EXPECT_TRUE(s.pc.vds);
  EXPECT_FALSE(s.pc.autoexec);

  s = Read({{"ECHOTAPS_CARD", "dry=0"}, {"ECHOTAPS_PC", "vds=0"}});  // the rest keeps its default
  EXPECT_EQ(s.card.port, 0x220);
  EXPECT_EQ(s.card.dry, 0.0);
  EXPECT_EQ(s.pc.memoryKb, 640u);

  EXPECT_EQ(Read({{"ECHOTAPS_CARD", "port=0x210"}}).card.port, 0x210);
  EXPECT_EQ(Read({{"ECHOTAPS_CARD", "port=0X260"}}).card.port, 0x260);
  EXPECT_EQ(Read({{"ECHOTAPS_CARD", " port=230 , dram=768 "}}).card.dramKb, 768u);
  EXPECT_EQ(Read({{"ECHOTAPS_CARD", "dry=1"}}).card.dry, 1.0);
  EXPECT_EQ(Read({{"ECHOTAPS_CARD", "dry=.5"}}).card.dry, 0.5);
  EXPECT_FALSE(Read({{"ECHOTAPS_CARD", "none"}}).card.present);
  EXPECT_EQ(Read({{"ECHOTAPS_PC", "memory=16"}}).pc.memoryKb, 16u);
  EXPECT_EQ(s.pc.converters, machine::Converters::Exact);  // files keep the exact converters unless asked
  EXPECT_EQ(Read({{"ECHOTAPS_PC", "converters=low-delay"}}).pc.converters, machine::Converters::LowDelay);
  EXPECT_EQ(Read({{"ECHOTAPS_PC", "vds=1, converters=exact"}}).pc.converters, machine::Converters::Exact);
}

struct Bad {
  const char* variable;
  const char* value;
  const char* problem;
};

TEST(Settings, JackPortWiring) {
  const EnvSettings fresh = Read({});
  EXPECT_EQ(fresh.jackIn.kind, JackPorts::Kind::Physical);
  EXPECT_EQ(fresh.jackOut.kind, JackPorts::Kind::Physical);
  const struct {
    const char* value;
    JackPorts::Kind kind;
    std::vector<std::string> patterns;
  } cases[] = {
      {"physical", JackPorts::Kind::Physical, {}},
      {"none", JackPorts::Kind::None, {}},
      {"synth:out_[LR]", JackPorts::Kind::Patterns, {"synth:out_[LR]"}},
      {" system:capture_2 , system:capture_1 ", JackPorts::Kind::Patterns, {"system:capture_2", "system:capture_1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const EnvSettings s = Read({{"ECHOTAPS_JACK_IN", c.value}, {"ECHOTAPS_JACK_OUT", c.value}});
    EXPECT_EQ(s.jackIn.kind, c.kind);
    EXPECT_EQ(s.jackIn.patterns, c.patterns);
    EXPECT_EQ(s.jackOut.kind, c.kind);
    EXPECT_EQ(s.jackOut.patterns, c.patterns);
  }
}

TEST(Settings, RefusesBadValuesNamingTheVariable) {
  const Bad cases[] = {
      {"ECHOTAPS_LINE_IN", "", "empty value (name an audio file, device or none)"},
      {"ECHOTAPS_MIC_IN", "", "empty value (name an audio file, device or none)"},
      {"ECHOTAPS_LINE_OUT", "", "empty value (name an audio file, device or none)"},
      {"ECHOTAPS_LINE_IN", "device:", "empty device name after 'device:'"},
      {"ECHOTAPS_KEYS", "", "empty value (name a key script)"},
      {"ECHOTAPS_CARD", "", "empty value"},
      {"ECHOTAPS_CARD", "foo", "unknown word 'foo'"},
      {"ECHOTAPS_CARD", "irq=5", "unknown word 'irq'"},
      {"ECHOTAPS_CARD", "none,port=220", "unknown word 'none'"},
      {"ECHOTAPS_CARD", "port=220,port=240", "'port' given twice"},
      {"ECHOTAPS_CARD", "port=220,", "empty word in the list"},
      {"ECHOTAPS_CARD", "port=215", "bad port '215' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=200", "bad port '200' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=270", "bad port '270' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=0x", "bad port '0x' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=", "bad port '' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=-220", "bad port '-220' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=26a", "bad port '26a' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "port=220h", "bad port '220h' (210 to 260 in steps of 10, hexadecimal)"},
      {"ECHOTAPS_CARD", "dram=0", "bad dram '0' (256, 512, 768 or 1024)"},
      {"ECHOTAPS_CARD", "dram=300", "bad dram '300' (256, 512, 768 or 1024)"},
      {"ECHOTAPS_CARD", "dram=2048", "bad dram '2048' (256, 512, 768 or 1024)"},
      {"ECHOTAPS_CARD", "dram=1k", "bad dram '1k' (256, 512, 768 or 1024)"},
      {"ECHOTAPS_CARD", "dry=1.5", "bad dry level '1.5' (0 to 1)"},
      {"ECHOTAPS_CARD", "dry=-0.1", "bad dry level '-0.1' (0 to 1)"},
      {"ECHOTAPS_CARD", "dry=nan", "bad dry level 'nan' (0 to 1)"},
      {"ECHOTAPS_CARD", "dry=1e-1", "bad dry level '1e-1' (0 to 1)"},
      {"ECHOTAPS_CARD", "dry", "unknown word 'dry'"},
      {"ECHOTAPS_PC", "", "empty value"},
      {"ECHOTAPS_PC", "memory=15", "bad memory '15' (16 to 640 KB)"},
      {"ECHOTAPS_PC", "memory=641", "bad memory '641' (16 to 640 KB)"},
      {"ECHOTAPS_PC", "memory=99999999999", "bad memory '99999999999' (16 to 640 KB)"},
      {"ECHOTAPS_PC", "vds=2", "bad vds '2' (0 or 1)"},
      {"ECHOTAPS_PC", "vds=yes", "bad vds 'yes' (0 or 1)"},
      {"ECHOTAPS_PC", "vds=1,vds=0", "'vds' given twice"},
      {"ECHOTAPS_PC", "autoexec=2", "bad autoexec '2' (0 or 1)"},
      {"ECHOTAPS_PC", "autoexec=", "bad autoexec '' (0 or 1)"},
      {"ECHOTAPS_PC", "port=220", "unknown word 'port'"},
      {"ECHOTAPS_PC", "none", "unknown word 'none'"},
      {"ECHOTAPS_PC", "converters=lowdelay", "bad converters 'lowdelay' (exact or low-delay)"},
      {"ECHOTAPS_PC", "converters=", "bad converters '' (exact or low-delay)"},
      {"ECHOTAPS_PC", "converters=exact,converters=low-delay", "'converters' given twice"},
      {"ECHOTAPS_JACK_IN", "", "empty value (physical, none, or JACK port patterns)"},
      {"ECHOTAPS_JACK_OUT", " ", "empty value (physical, none, or JACK port patterns)"},
      {"ECHOTAPS_JACK_IN", "system:capture_1,", "empty port pattern in the list"},
      {"ECHOTAPS_JACK_IN", "synth:out_[12",
       "bad port pattern 'synth:out_[12' (a regular expression, as JACK takes them)"},
      {"ECHOTAPS_JACK_CYCLE", "", "bad value '' (same or ring)"},
      {"ECHOTAPS_JACK_CYCLE", "Same", "bad value 'Same' (same or ring)"},
      {"ECHOTAPS_REPLAY_CYCLE", "0", "bad cycle '0' (1 to 8192 frames)"},
      {"ECHOTAPS_REPLAY_CYCLE", "8193", "bad cycle '8193' (1 to 8192 frames)"},
      {"ECHOTAPS_REPLAY_CYCLE", "64k", "bad cycle '64k' (1 to 8192 frames)"},
      {"ECHOTAPS_INPUT_TAKE", "", "empty value (name a WAV file for the input take)"},
      {"ECHOTAPS_REPLAY", "", "empty value (name an input take)"},
      {"ECHOTAPS_KERNELS", "", "bad kernels '' (best or portable)"},
      {"ECHOTAPS_KERNELS", "avx2", "bad kernels 'avx2' (best or portable)"},
      {"ECHOTAPS_KERNELS", "Portable", "bad kernels 'Portable' (best or portable)"},
      {"ECHOTAPS_MIDI", "", "unknown value '' (none, device, device:NAME or list)"},
      {"ECHOTAPS_MIDI", "jack", "unknown value 'jack' (none, device, device:NAME or list)"},
      {"ECHOTAPS_MIDI", "device:", "empty device name after 'device:'"},
      {"ECHOTAPS_MIDI_MAP", "", "empty value (name a MIDI map)"},
      {"ECHOTAPS_TAKE", "", "empty value (name an audio file)"},
      {"ECHOTAPS_KEYLOG", "", "empty value (name a file for the key log)"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    try {
      // Good values elsewhere must not hide the bad one.
      const std::string other = std::string(c.variable) == "ECHOTAPS_MIC_IN" ? "ECHOTAPS_LINE_IN" : "ECHOTAPS_MIC_IN";
      Read({{c.variable, c.value}, {other, "none"}});
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.variable(), c.variable);
      EXPECT_EQ(std::string(e.what()), std::string(c.variable) + ": " + c.problem);
    }
  }
}

}  // namespace
}  // namespace adapters
