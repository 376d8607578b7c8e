/*
 * Turns the ECHOTAPS_ variables, fetched through the caller's lookup function, into one
 * EnvSettings. ReadSettings hands each value that is set to the parser for its kind; an unset one
 * leaves the default alone. Lists of key=value words for the card and the PC are cut up by
 * SplitWords first, then checked word by word. The parsers work on views into the looked-up text,
 * so that text must stay valid while it is parsed; what is kept is copied. The first bad value
 * throws a SettingsError naming its variable, and nothing is returned.
 */
#include "adapters/settings/settings.h"

#include "adapters/settings/decimal.h"

#include <regex.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace adapters {

using machine::CardSetting;
using machine::PcSetting;

namespace {

// Strips blanks and tabs only, and returns a view into the same text; text of nothing but blanks
// gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The reserved words are matched first and exactly, and anything left over is a file name. So a
// file called none has to be given as ./none, and "device" with a blank before it is taken as a
// file.
JackSetting ParseJack(const char* variable, std::string_view value, bool output) {
  if (value.empty())
    throw SettingsError(variable, output ? "empty value (name an audio file, device or none)"
                                         : "empty value (name an audio file, device or none)");
  if (value == "none") return {JackSetting::Kind::None, ""};
  if (value == "device") return {JackSetting::Kind::Device, ""};
  constexpr std::string_view kDevice = "device:";
  // substr stops at the end of the text, so a value shorter than the prefix just compares unequal.
  if (value.substr(0, kDevice.size()) == kDevice) {
    const std::string_view name = value.substr(kDevice.size());
    if (name.empty()) throw SettingsError(variable, "empty device name after 'device:'");
    return {JackSetting::Kind::Device, std::string(name)};
  }
  return {JackSetting::Kind::File, std::string(value)};
}

bool ParseUnsigned(std::string_view text, int base, std::uint32_t& value) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Succeeds only if the number reaches the end of the text: "12k" stops at the k and fails, as do
  // a sign, a leading blank and a value beyond 32 bits.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Both are views into the list that was split, so a Word must not outlive that text.
struct Word {
  std::string_view key, value;
};

// Splits "a=1,b=2" into words, refusing empty, malformed and repeated ones.
std::vector<Word> SplitWords(const char* variable, std::string_view list) {
  if (Trim(list).empty()) throw SettingsError(variable, "empty value");
  std::vector<Word> words;
  std::set<std::string_view> seen;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = list.find(',', pos);
    // In "a=1, b=2" the comma is at 3, so the next word starts at 4 and is trimmed to "b=2". A
    // trailing comma leaves an empty last word, which is refused.
    const std::string_view word = Trim(list.substr(pos, comma == std::string_view::npos ? list.npos : comma - pos));
    if (word.empty()) throw SettingsError(variable, "empty word in the list");
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) throw SettingsError(variable, "unknown word '" + std::string(word) + "'");
    // Only the first '=' splits: "a=b=c" gives the key a and the value "b=c". An empty key passes
    // here and is refused by the callers as an unknown word.
    Word w{Trim(word.substr(0, eq)), Trim(word.substr(eq + 1))};
    // Keys are compared after trimming, so "port=220, port =240" counts as a repeat.
    if (!seen.insert(w.key).second) throw SettingsError(variable, "'" + std::string(w.key) + "' given twice");
    words.push_back(w);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return words;
}

std::string Quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q.push_back('\'');
  q.append(text);
  q.push_back('\'');
  return q;
}

// Words not given keep CardSetting's defaults. "none" must stand alone: inside a list it has no
// '=' and is refused as an unknown word.
CardSetting ParseCard(const char* variable, std::string_view value) {
  CardSetting card;
  if (Trim(value) == "none") {
    card.present = false;
    return card;
  }
  for (const Word& w : SplitWords(variable, value)) {
    const std::string shown = Quoted(w.value);
    if (w.key == "port") {
      std::string_view hex = w.value;
      // from_chars does not accept a 0x prefix, so it is cut off here. A bare "0x" is left as it
      // is and then fails to parse.
      if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
      std::uint32_t port = 0;
      // The text is read as hexadecimal even without the prefix: 220 means 0x220, which is
      // accepted, while 225 leaves a remainder of 5 and is refused.
      if (!ParseUnsigned(hex, 16, port) || port < 0x210 || port > 0x260 || port % 0x10 != 0)
        throw SettingsError(variable, "bad port " + shown + " (210 to 260 in steps of 10, hexadecimal)");
      card.port = static_cast<std::uint16_t>(port);
    } else if (w.key == "dram") {
      std::uint32_t kb = 0;
      // Zero needs its own test, since it too is a multiple of 256.
      if (!ParseUnsigned(w.value, 10, kb) || kb == 0 || kb > 1024 || kb % 256 != 0)
        throw SettingsError(variable, "bad dram " + shown + " (256, 512, 768 or 1024)");
      card.dramKb = kb;
    } else if (w.key == "dry") {
      const std::optional<double> level = ParseDecimal(w.value);
      // Only the upper bound is tested: ParseDecimal takes no sign, so the level cannot be
      // negative.
      if (!level || *level > 1.0) throw SettingsError(variable, "bad dry level " + shown + " (0 to 1)");
      card.dry = *level;
    } else if (w.key == "timers") {
      if (w.value != "0" && w.value != "1") throw SettingsError(variable, "bad timers " + shown + " (0 or 1)");
      card.timers = w.value == "1";
    } else {
      throw SettingsError(variable, "unknown word '" + std::string(w.key) + "'");
    }
  }
  return card;
}

// Unlike ParseJack there is no file to fall back on, so any other value, the empty one included,
// is an error.
MidiSetting ParseMidi(const char* variable, std::string_view value) {
  if (value == "none") return {MidiSetting::Kind::None, ""};
  if (value == "device") return {MidiSetting::Kind::Device, ""};
  if (value == "list") return {MidiSetting::Kind::List, ""};
  constexpr std::string_view kDevice = "device:";
  if (value.substr(0, kDevice.size()) == kDevice) {
    const std::string_view name = value.substr(kDevice.size());
    if (name.empty()) throw SettingsError(variable, "empty device name after 'device:'");
    return {MidiSetting::Kind::Device, std::string(name)};
  }
  throw SettingsError(variable, "unknown value " + Quoted(value) + " (none, device, device:NAME or list)");
}

// The path is kept as given, blanks included; whether the file can be opened is not tested here.
std::string ParsePath(const char* variable, const char* value, const char* what) {
  if (*value == '\0') throw SettingsError(variable, std::string("empty value (name ") + what + ")");
  return value;
}

PcSetting ParsePc(const char* variable, std::string_view value) {
  PcSetting pc;
  for (const Word& w : SplitWords(variable, value)) {
    const std::string shown = Quoted(w.value);
    if (w.key == "memory") {
      std::uint32_t kb = 0;
      // Any whole number in the range will do, 16 and 640 included; unlike the card's dram there
      // is no step.
      if (!ParseUnsigned(w.value, 10, kb) || kb < 16 || kb > 640)
        throw SettingsError(variable, "bad memory " + shown + " (16 to 640 KB)");
      pc.memoryKb = kb;
    } else if (w.key == "vds") {
      if (w.value != "0" && w.value != "1") throw SettingsError(variable, "bad vds " + shown + " (0 or 1)");
      pc.vds = w.value == "1";
    } else if (w.key == "autoexec") {
      if (w.value != "0" && w.value != "1") throw SettingsError(variable, "bad autoexec " + shown + " (0 or 1)");
      pc.autoexec = w.value == "1";
    } else if (w.key == "converters") {
      if (w.value == "exact")
        pc.converters = machine::Converters::Exact;
      else if (w.value == "low-delay")
        pc.converters = machine::Converters::LowDelay;
      else
        throw SettingsError(variable, "bad converters " + shown + " (exact or low-delay)");
    } else {
      throw SettingsError(variable, "unknown word '" + std::string(w.key) + "'");
    }
  }
  return pc;
}

// physical, none, or port patterns separated by commas; each a regular
// expression as JACK matches port names (POSIX extended).
JackPorts ParseJackPorts(const char* variable, std::string_view value) {
  const std::string_view v = Trim(value);
  if (v.empty()) throw SettingsError(variable, "empty value (physical, none, or JACK port patterns)");
  if (v == "physical") return {JackPorts::Kind::Physical, {}};
  if (v == "none") return {JackPorts::Kind::None, {}};
  JackPorts ports{JackPorts::Kind::Patterns, {}};
  std::size_t pos = 0;
  // With <= a trailing comma still gets its pass: for "a," pos becomes 2, the size of the text,
  // and the empty part is refused. With < it would slip through.
  while (pos <= v.size()) {
    const std::size_t comma = v.find(',', pos);
    // The list is cut at every comma before the patterns are looked at, so a pattern cannot
    // contain one: "x{1,2}" would become "x{1" and "2}".
    const std::string_view part = Trim(v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos));
    if (part.empty()) throw SettingsError(variable, "empty port pattern in the list");
    const std::string pattern(part);
    regex_t re;
    // Compiled only to find a bad pattern now, under the name of its variable; the text is what is
    // kept. regfree is called only after success, as a failed regcomp leaves nothing valid to
    // free.
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
      throw SettingsError(variable,
                          "bad port pattern " + Quoted(pattern) + " (a regular expression, as JACK takes them)");
    regfree(&re);
    ports.patterns.push_back(pattern);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return ports;
}

}  // namespace

// lookup must return null for an unset variable; an empty string counts as set and is refused by
// the checks below. With several bad values, only the first in this order is reported.
EnvSettings ReadSettings(const std::function<const char*(const char*)>& lookup) {
  EnvSettings s;
  if (const char* v = lookup("ECHOTAPS_LINE_IN")) s.lineIn = ParseJack("ECHOTAPS_LINE_IN", v, false);
  if (const char* v = lookup("ECHOTAPS_MIC_IN")) s.micIn = ParseJack("ECHOTAPS_MIC_IN", v, false);
  if (const char* v = lookup("ECHOTAPS_LINE_OUT")) s.lineOut = ParseJack("ECHOTAPS_LINE_OUT", v, true);
  if (const char* v = lookup("ECHOTAPS_KEYS")) {
    if (*v == '\0') throw SettingsError("ECHOTAPS_KEYS", "empty value (name a key script)");
    s.keysPath = v;
  }
  if (const char* v = lookup("ECHOTAPS_CARD")) s.card = ParseCard("ECHOTAPS_CARD", v);
  if (const char* v = lookup("ECHOTAPS_PC")) s.pc = ParsePc("ECHOTAPS_PC", v);
  if (const char* v = lookup("ECHOTAPS_KERNELS")) {
    // Trimmed here, so blanks around the word are allowed, as they are not for the jack and MIDI
    // values.
    const std::string_view k = Trim(v);
    if (k == "best")
      s.kernels = machine::Kernels::Best;
    else if (k == "portable")
      s.kernels = machine::Kernels::Portable;
    else
      throw SettingsError("ECHOTAPS_KERNELS", "bad kernels " + Quoted(k) + " (best or portable)");
  }
  if (const char* v = lookup("ECHOTAPS_MIDI")) s.midi = ParseMidi("ECHOTAPS_MIDI", v);
  if (const char* v = lookup("ECHOTAPS_MIDI_MAP")) s.midiMapPath = ParsePath("ECHOTAPS_MIDI_MAP", v, "a MIDI map");
  if (const char* v = lookup("ECHOTAPS_TAKE")) s.takePath = ParsePath("ECHOTAPS_TAKE", v, "an audio file");
  if (const char* v = lookup("ECHOTAPS_KEYLOG"))
    s.keyLogPath = ParsePath("ECHOTAPS_KEYLOG", v, "a file for the key log");
  if (const char* v = lookup("ECHOTAPS_JACK_IN")) s.jackIn = ParseJackPorts("ECHOTAPS_JACK_IN", v);
  if (const char* v = lookup("ECHOTAPS_JACK_OUT")) s.jackOut = ParseJackPorts("ECHOTAPS_JACK_OUT", v);
  if (const char* v = lookup("ECHOTAPS_JACK_CYCLE")) {
    const std::string_view c = Trim(v);
    if (c == "same")
      s.jackCycle = EnvSettings::JackCycle::Same;
    else if (c == "ring")
      s.jackCycle = EnvSettings::JackCycle::Ring;
    else
      throw SettingsError("ECHOTAPS_JACK_CYCLE", "bad value " + Quoted(c) + " (same or ring)");
  }
  if (const char* v = lookup("ECHOTAPS_INPUT_TAKE"))
    s.inputTakePath = ParsePath("ECHOTAPS_INPUT_TAKE", v, "a WAV file for the input take");
  if (const char* v = lookup("ECHOTAPS_REPLAY")) s.replayPath = ParsePath("ECHOTAPS_REPLAY", v, "an input take");
  if (const char* v = lookup("ECHOTAPS_REPLAY_CYCLE")) {
    std::uint32_t n = 0;
    // Both ends are allowed: 1 and 8192 pass, 0 and 8193 do not.
    if (!ParseUnsigned(Trim(v), 10, n) || n < 1 || n > 8192)
      throw SettingsError("ECHOTAPS_REPLAY_CYCLE", "bad cycle " + Quoted(Trim(v)) + " (1 to 8192 frames)");
    s.replayCycle = n;
  }
  return s;
}

}  // namespace adapters
