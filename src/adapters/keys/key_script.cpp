/*
 * Turns key script text into timed byte sequences and hands them, or raw bytes from a file
 * descriptor, to the keyboard as KeySource objects. ParseKeyScript takes the text line by line,
 * ParseLine splits a line into time and key, and ScriptKeys releases the bytes once card time
 * reaches them. KeyName and ScriptTime go the other way; they use the same name table and time
 * parser, so what they write reads back as the same bytes and time.
 */
#include "adapters/keys/key_script.h"

#include "adapters/settings/decimal.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace adapters {

using machine::kNever;
using machine::kUnitsPerSecond;

namespace {

struct NamedKey {
  std::string_view name;
  std::vector<std::uint8_t> bytes;
};

// Read in both directions: ParseKey looks up the name, KeyName the bytes. Two-byte entries are a
// zero and then a scan code, and KeyName compares just the scan code of those.
const std::vector<NamedKey>& NamedKeys() {
  static const std::vector<NamedKey> keys = {
      {"Space", {' '}},
      {"Esc", {27}},
      {"Enter", {13}},
      {"Up", {0, 0x48}},
      {"Down", {0, 0x50}},
      {"Left", {0, 0x4B}},
      {"Right", {0, 0x4D}},
      {"Ctrl-Up", {0, 0x8D}},
      {"Ctrl-Down", {0, 0x91}},
      {"Ctrl-Left", {0, 0x73}},
      {"Ctrl-Right", {0, 0x74}},
      {"PgUp", {0, 0x49}},
      {"PgDn", {0, 0x51}},
      {"Ins", {0, 0x52}},
      {"Del", {0, 0x53}},
      {"Alt-M", {0, 0x32}},
      {"F10", {0, 0x44}},
      {"Backspace", {8}},
      {"Tab", {9}},
  };
  return keys;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Being a std::runtime_error, it can leave KeyBytes as it is, while ParseKeyScript catches this
// type alone to put the line number in front.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TIME: seconds, a plain decimal number.
CardTime ParseTime(std::string_view text) {
  const std::optional<double> seconds = ParseDecimal(text);
  if (!seconds) throw LineError("bad time '" + std::string(text) + "'");
  if (*seconds > 1e9) throw LineError("time " + std::string(text) + " is too large");
  // Rounds to the nearest unit, since a decimal often lands slightly below the unit it was written
  // for. ScriptTime depends on this to get its value back.
  return static_cast<CardTime>(std::llround(*seconds * static_cast<double>(kUnitsPerSecond)));
}

// Tries the forms in turn: one character, a name, then a hex byte or scan code. `Line` is not
// among them, as ParseLine deals with it first, so KeyBytes rejects that word.
std::vector<std::uint8_t> ParseKey(std::string_view key) {
  if (key.size() == 1) {
    const auto c = static_cast<unsigned char>(key[0]);
    // A single character stands for itself, case kept, so `m` and `M` are different keys. Space,
    // control characters and bytes from 0x7F up have to be written by name or in hex.
    if (c > 0x20 && c < 0x7f) return {c};
    throw LineError("unknown key '" + std::string(key) + "'");
  }
  for (const NamedKey& k : NamedKeys())
    if (key == k.name) return k.bytes;
  for (const NamedKey& k : NamedKeys())
    if (SameIgnoringCase(key, k.name)) return k.bytes;
  // Any one byte, for what has no name (a key log writes these).
  if (key.size() > 7 && SameIgnoringCase(key.substr(0, 7), "Byte-0x") && key.size() <= 9) {
    unsigned value = 0;
    const auto* first = key.data() + 7;
    const auto* last = key.data() + key.size();
    const auto r = std::from_chars(first, last, value, 16);
    // The length test leaves one or two digits after the prefix, and r.ptr must reach the end, so
    // `Byte-0x1G` fails instead of giving 1.
    if (r.ec == std::errc() && r.ptr == last && value <= 0xFF) return {static_cast<std::uint8_t>(value)};
    throw LineError("bad byte in '" + std::string(key) + "'");
  }
  if (key.size() > 6 && SameIgnoringCase(key.substr(0, 6), "Ext-0x") && key.size() <= 8) {
    unsigned scan = 0;
    const auto* first = key.data() + 6;
    const auto* last = key.data() + key.size();
    const auto r = std::from_chars(first, last, scan, 16);
    // The leading zero marks an extended key: `Ext-0x3B` gives the two bytes 0 and 0x3B.
    if (r.ec == std::errc() && r.ptr == last && scan <= 0xFF) return {0, static_cast<std::uint8_t>(scan)};
    throw LineError("bad scan code in '" + std::string(key) + "'");
  }
  throw LineError("unknown key '" + std::string(key) + "'");
}

ScriptKey ParseLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  ScriptKey key;
  key.time = ParseTime(line.substr(start, i - start));
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) throw LineError("missing key");
  start = i;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  const std::string_view word = line.substr(start, i - start);
  // Checked before ParseKey because the rest of the line is text, not junk. Further blanks belong
  // to it: `2 Line  hi` types a space, `hi` and Enter, and `2 Line` alone types just Enter.
  if (SameIgnoringCase(word, "Line")) {
    // The text is everything after the one blank that follows the word.
    const std::string_view text = i < line.size() ? line.substr(i + 1) : std::string_view();
    key.bytes.assign(text.begin(), text.end());
    key.bytes.push_back(13);
    return key;
  }
  key.bytes = ParseKey(word);
  while (i < line.size() && IsBlank(line[i])) ++i;
  // A `#` after the key ends up here too: comments need a line of their own.
  if (i != line.size()) throw LineError("trailing junk '" + std::string(line.substr(i)) + "'");
  return key;
}

class ScriptKeys final : public KeySource {
 public:
  explicit ScriptKeys(std::vector<ScriptKey> keys) : keys_(std::move(keys)) {}

  // Hands over what is due, in script order. It stops at the first later key, so keys_ must be
  // sorted by time, which ParseKeyScript enforces; equal times go out in the same call.
  void collect(CardTime now, std::deque<std::uint8_t>& out) override {
    while (next_ < keys_.size() && keys_[next_].time <= now) {
      out.insert(out.end(), keys_[next_].bytes.begin(), keys_[next_].bytes.end());
      ++next_;
    }
  }
  bool exhausted(CardTime) const override { return next_ >= keys_.size(); }
  CardTime nextArrival() const override { return next_ < keys_.size() ? keys_[next_].time : kNever; }

 private:
  std::vector<ScriptKey> keys_;
  std::size_t next_ = 0;
};

// Reads the descriptor without waiting and turns line ends into Enter. The descriptor is not
// closed here.
class StreamKeys final : public KeySource {
 public:
  explicit StreamKeys(int fd) : fd_(fd) {}

  void collect(CardTime, std::deque<std::uint8_t>& out) override {
    // Bounded per call, so that a large file does not land in the buffer at once.
    for (int round = 0; round < 16 && !ended_; ++round) {
      pollfd p{fd_, POLLIN, 0};
      // A zero timeout makes this a mere check, so the caller is not held up when no input is
      // waiting. With 16 rounds of 256 bytes, one call takes at most 4096 bytes.
      const int r = poll(&p, 1, 0);
      if (r == 0 || (r < 0 && errno == EINTR)) return;
      if (r < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
        ended_ = r < 0;
        return;
      }
      // Only an invalid descriptor ends the input at this point. After a hang-up a pipe may still
      // hold unread bytes, so reading goes on until read returns 0.
      if (p.revents & POLLNVAL) {
        ended_ = true;
        return;
      }
      std::uint8_t buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {  // end of input, or input that can no longer be read
        ended_ = true;
        return;
      }
      for (ssize_t k = 0; k < n; ++k) {
        const std::uint8_t b = buf[k];
        // A CR LF pair is one Enter; a lone LF or CR is one as well.
        if (b == '\n' && lastWasCr_) {
          lastWasCr_ = false;
          continue;
        }
        lastWasCr_ = b == '\r';
        // A zero byte is no key: only a script names extended keys.
        if (b != 0) out.push_back(b == '\n' ? 13 : b);
      }
    }
  }
  bool exhausted(CardTime) const override { return ended_; }

 private:
  int fd_;
  bool ended_ = false;
  bool lastWasCr_ = false;
};

}  // namespace

std::vector<ScriptKey> ParseKeyScript(const std::string& text) {
  std::vector<ScriptKey> keys;
  std::string previousTime;
  ForEachLine(text, [&](int lineNo, std::string_view line) {
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') return;
    try {
      ScriptKey key = ParseLine(line);
      const std::string_view timeText = line.substr(first, line.find_first_of(" \t", first) - first);
      // Equal times pass, so several keys can share one moment. The message quotes both times as
      // they were written, which is why previousTime keeps the text.
      if (!keys.empty() && key.time < keys.back().time)
        throw LineError("time " + std::string(timeText) + " goes back before " + previousTime);
      previousTime = timeText;
      keys.push_back(std::move(key));
    } catch (const LineError& e) {
      throw std::runtime_error("line " + std::to_string(lineNo) + ": " + e.what());
    }
  });
  return keys;
}

std::vector<std::uint8_t> KeyBytes(std::string_view name) { return ParseKey(name); }

std::string KeyName(const std::uint8_t* bytes, std::size_t size, std::size_t& used) {
  used = 1;
  const std::uint8_t b = bytes[0];
  char hex[16];
  // A zero with no byte after it is not treated as an extended key and comes out as `Byte-0x00`,
  // with `used` left at 1.
  if (b == 0 && size >= 2) {
    used = 2;
    for (const NamedKey& k : NamedKeys())
      if (k.bytes.size() == 2 && k.bytes[1] == bytes[1]) return std::string(k.name);
    std::snprintf(hex, sizeof hex, "Ext-0x%02X", bytes[1]);
    return hex;
  }
  // Space lies outside this range on purpose: as a bare character it would vanish among the blanks
  // of a script line, so the table names it.
  if (b > 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
  for (const NamedKey& k : NamedKeys())
    if (k.bytes.size() == 1 && k.bytes[0] == b) return std::string(k.name);
  std::snprintf(hex, sizeof hex, "Byte-0x%02X", b);
  return hex;
}

// Prints with one more decimal each round until ParseTime gives t back. For half a second, `0`
// reads back as zero and is refused, then `0.5` fits. If no round fits, the text with 15 decimals
// is returned.
std::string ScriptTime(CardTime t) {
  const double seconds = static_cast<double>(t) / static_cast<double>(kUnitsPerSecond);
  char text[64];
  for (int decimals = 0; decimals <= 15; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    if (ParseTime(text) == t) break;
  }
  return text;
}

std::unique_ptr<KeySource> MakeScriptKeys(std::vector<ScriptKey> keys) {
  return std::make_unique<ScriptKeys>(std::move(keys));
}

std::unique_ptr<KeySource> MakeStreamKeys(int fd) { return std::make_unique<StreamKeys>(fd); }

}  // namespace adapters
