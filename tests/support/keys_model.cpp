/*
 * Predicts the console text and voice table that a series of keys should give. start() applies the
 * configuration and comes first; key() then hands each key name to a handler that changes the
 * table and returns the listing, and save() turns the table back into configuration text. In
 * stereo, voices work in pairs of an even voice and the next odd one, so step_ is 2 and the voice
 * count stays even. A negative curVoice_ means that no voice is in use.
 */
#include "support/keys_model.h"

#include <cstdio>

#include "support/key_runs.h"

namespace testsupport {

namespace {

const char kNoVoices[] = "No active voices.\n";

std::int16_t Clamp16(int v, int lo, int hi) { return static_cast<std::int16_t>(v < lo ? lo : v > hi ? hi : v); }

}  // namespace

// Letter case carries meaning: V counts the voice as in use, and a capital M or N marks the preset
// in force. Voice 3 with everything set and 'M' in force gives "V 3 M 0 n 3600 d 500 b 7".
std::string ModelConfigText(const std::vector<ModelConfigVoice>& voices) {
  std::string text = "; voices for the key model\n";
  for (const ModelConfigVoice& c : voices) {
    text += (c.counted ? "V " : "v ") + std::to_string(c.voice);
    if (c.hasMute) text += std::string(c.inForce == 'M' ? " M " : " m ") + std::to_string(c.mute);
    if (c.hasLevel) text += std::string(c.inForce == 'N' ? " N " : " n ") + std::to_string(c.level);
    if (c.hasDelay) text += " d " + std::to_string(c.delay);
    if (c.hasBalance) text += " b " + std::to_string(c.balance);
    text += "\n";
  }
  return text;
}

// Mono uses track 0 for positive and 1 for negative volume. Stereo uses 0 and 1 for the positive
// even and odd voice, and 2 and 3 for the negative ones, so polarityBit_ is the bit that tells the
// signs apart.
KeysModel::KeysModel(bool stereo, const ModelLimits& limits)
    : stereo_(stereo), step_(stereo ? 2 : 1), polarityBit_(stereo ? 2 : 1), limits_(limits) {
  for (int v = 0; v < 14; ++v) initVoice(v);
}

// The defaults leave a voice muted, as index 0 selects the preset of 0. The delay is a quarter of
// the frequency: 11025 gives 2756.
void KeysModel::initVoice(int v) {
  ModelVoice& x = voices_[v];
  x.track = stereo_ ? (v & 1) : 0;
  x.volume[0] = 0;
  x.volume[1] = 3600;
  x.index = 0;
  x.delay = static_cast<std::int32_t>(limits_.frequency >> 2);
  x.balance = (stereo_ && (v & 1) == 0) ? 0 : 15;
}

// Works out the track afresh from the preset in force, so 0 lands on the positive track, whereas
// setVolume leaves the track as it was. Stereo voice 3 at -500 gets 1 + 2 = 3.
void KeysModel::realizeVoice(int v) {
  ModelVoice& x = voices_[v];
  x.track = (stereo_ ? (v & 1) : 0) + (x.volume[x.index] < 0 ? polarityBit_ : 0);
}

std::string KeysModel::show(int v) const {
  if (v < 0) return kNoVoices;
  const ModelVoice& x = voices_[v];
  const std::int32_t safe = startedUp_ ? limits_.minSafeDelay : limits_.absMinDelay;
  return VoiceLine(v, x.balance, x.index, x.volume[x.index], static_cast<std::uint32_t>(x.delay), x.delay < safe);
}

std::string KeysModel::showCurrent() const { return show(curVoice_) + (stereo_ ? show(curVoice_ + 1) : ""); }

std::string KeysModel::start(const std::vector<ModelConfigVoice>& config) {
  voicesUsed_ = 0;
  for (const ModelConfigVoice& c : config) {
    ModelVoice& x = voices_[c.voice];
    // The highest counted voice sets the number in use, and lower ones come along: V 4 alone makes
    // 5 voices in mono and 6 in stereo.
    if (c.counted && c.voice + 1 > voicesUsed_) {
      voicesUsed_ = c.voice + 1;
      if (stereo_ && voicesUsed_ % 2) ++voicesUsed_;
    }
    if (c.hasMute) x.volume[0] = c.mute;
    if (c.hasLevel) x.volume[1] = c.level;
    // A preset comes into force only if the same entry also gives its value; otherwise the index
    // stays as it is.
    if (c.inForce == 'M' && c.hasMute) x.index = 0;
    if (c.inForce == 'N' && c.hasLevel) x.index = 1;
    if (c.hasDelay) x.delay = c.delay;
    if (c.hasBalance) x.balance = c.balance;
  }
  // Unused voices are included, because Ins later brings them in with whatever the configuration
  // gave them.
  for (int v = 0; v < 14; ++v) realizeVoice(v);
  std::string listings;
  for (int v = 0; v < voicesUsed_; ++v) listings += show(v);
  if (voicesUsed_ > 0) curVoice_ = 0;
  const std::string current = voicesUsed_ > 0 ? showCurrent() : "";
  // Set after both listings are built: their stars compare the delay with absMinDelay, later ones
  // with minSafeDelay.
  startedUp_ = true;
  return KeysStartText(listings, voicesUsed_, current);
}

// The card plays a negative preset from the negative track of its channel; 0
// has no sign and leaves the track alone.
void KeysModel::setVolume(int v, std::int16_t volume) {
  ModelVoice& x = voices_[v];
  const bool negativeTrack = (x.track & polarityBit_) != 0;
  // Only the track changes here; the callers store the new preset value or index themselves.
  if ((volume < 0 && !negativeTrack) || (volume > 0 && negativeTrack)) x.track ^= polarityBit_;
}

std::string KeysModel::adjustVolume(int v, int delta) {
  if (v < 0) return kNoVoices;
  ModelVoice& x = voices_[v];
  // The sum is an int, so it is clamped before it is narrowed: -4090 - 10 becomes -4095. A key
  // that changes nothing prints nothing.
  const std::int16_t n = Clamp16(x.volume[x.index] + delta, -4095, 4095);
  if (n == x.volume[x.index]) return "";
  setVolume(v, n);
  x.volume[x.index] = n;
  return show(v);
}

std::string KeysModel::adjustDelay(int v, std::int32_t delta) {
  if (v < 0) return kNoVoices;
  ModelVoice& x = voices_[v];
  std::int32_t n = x.delay + delta;
  if (n < limits_.absMinDelay) n = limits_.absMinDelay;
  // The delay stays absMinDelay away from both ends of the ring. With a ring of 10000 and a bound
  // of 40, 9900 + 100 stops at 9960.
  const std::int32_t limit = limits_.ringSize - limits_.absMinDelay;
  if (static_cast<std::uint32_t>(n) > static_cast<std::uint32_t>(limit)) n = limit;
  if (n == x.delay) return "";
  x.delay = n;
  return show(v);
}

// Keys that act on the current voice: in stereo on the pair, even voice first;
// with no current voice each half says so.
std::string KeysModel::volumeKey(int delta) {
  if (curVoice_ < 0) return stereo_ ? std::string(kNoVoices) + kNoVoices : kNoVoices;
  // Each half is clamped by itself, so one at its bound stays silent while the other still moves
  // and is listed.
  std::string out = adjustVolume(curVoice_, delta);
  if (stereo_) out += adjustVolume(curVoice_ + 1, delta);
  return out;
}

std::string KeysModel::delayKey(std::int32_t delta) {
  if (curVoice_ < 0) return stereo_ ? std::string(kNoVoices) + kNoVoices : kNoVoices;
  std::string out = adjustDelay(curVoice_, delta);
  if (stereo_) out += adjustDelay(curVoice_ + 1, delta);
  return out;
}

std::string KeysModel::digitKey(int digit) {
  if (curVoice_ < 0) return stereo_ ? std::string(kNoVoices) + kNoVoices : kNoVoices;
  // Replaces the last decimal digit of the current voice's delay; in stereo the partner moves by
  // the same amount. With delays 2756 and 2800, digit 3 is a step of -3 and gives 2753 and 2797.
  return delayKey(digit - voices_[curVoice_].delay % 10);
}

std::string KeysModel::selectKey(int step) {
  if (voicesUsed_ == 0) return kNoVoices;
  // Going back adds voicesUsed_ - step_ so that the remainder never sees a negative number: in
  // stereo with 6 voices, from voice 0 it is (0 + 4) % 6 = 4.
  curVoice_ = (curVoice_ + (step > 0 ? step_ : voicesUsed_ - step_)) % voicesUsed_;
  return showCurrent();
}

std::string KeysModel::muteKey() {
  if (curVoice_ < 0) return kNoVoices;
  // Each half toggles from its own index, so a pair with different presets in force swaps them.
  // Muting to 0 keeps a negative voice on its negative track.
  for (int v = curVoice_; v < curVoice_ + step_; ++v) {
    ModelVoice& x = voices_[v];
    const int i = (x.index + 1) % 2;
    setVolume(v, x.volume[i]);
    x.index = static_cast<std::int16_t>(i);
  }
  return showCurrent();
}

// Covers all 14 voices, in use or not. It selects the mute preset, which a configuration may have
// set to something other than 0.
std::string KeysModel::muteAllKey() {
  for (int v = 0; v < 14; ++v) {
    setVolume(v, voices_[v].volume[0]);
    voices_[v].index = 0;
  }
  return "Muted all voices.\n";
}

// In stereo one voice of the pair changes sign per key. From tracks (0, 1), forward runs (0, 3),
// (2, 3), (2, 1) and back to (0, 1); the other direction runs the same ring in reverse.
std::string KeysModel::polarityKey(bool forward) {
  if (curVoice_ < 0) return kNoVoices;
  int v = curVoice_;
  if (stereo_) {
    const std::int32_t even = voices_[curVoice_].track, odd = voices_[curVoice_ + 1].track;
    bool flipOdd;
    if ((even == 0 && odd == 1) || (even == 2 && odd == 3)) {
      flipOdd = forward;
    } else {
      flipOdd = !forward;  // (0, 3) and every state with the even voice negative
    }
    if (flipOdd) v = curVoice_ + 1;
  }
  const ModelVoice& x = voices_[v];
  // Subtracting twice the volume negates it: 500 - 1000 = -500. A volume of 0 stays, prints
  // nothing and leaves the track, so the ring does not advance.
  return adjustVolume(v, -2 * x.volume[x.index]);
}

// The current voice moves by step, its stereo partner the other way; a bound
// holds the value but the voice is still listed.
std::string KeysModel::panKey(int step) {
  if (curVoice_ < 0) return kNoVoices;
  auto move = [](std::int16_t& pan, int by) {
    if (by < 0 && pan > 0) --pan;
    if (by > 0 && pan < 15) ++pan;
  };
  move(voices_[curVoice_].balance, step);
  std::string out = show(curVoice_);
  if (stereo_) {
    // The partner moves even if the current voice is held at a bound: pans 0 and 14 become 0 and
    // 15 on "<".
    move(voices_[curVoice_ + 1].balance, -step);
    out += show(curVoice_ + 1);
  }
  return out;
}

std::string KeysModel::insertKey() {
  if (voicesUsed_ >= 14) return "No more voices available.\n";
  // The new voices are not reset here; they hold either the configured values or the defaults
  // deleteKey left.
  voicesUsed_ += step_;
  curVoice_ = voicesUsed_ - step_;
  return "Now using " + std::to_string(voicesUsed_) + " voices (0 - " + std::to_string(voicesUsed_ - 1) + ").\n" +
         showCurrent();
}

std::string KeysModel::deleteKey() {
  if (voicesUsed_ == 0) return kNoVoices;
  // The highest voice or pair is the one removed, whichever is current. The selection moves only
  // if it was there, and turns negative when none remain.
  if (curVoice_ == voicesUsed_ - step_) curVoice_ -= step_;
  voicesUsed_ -= step_;
  for (int v = voicesUsed_; v < voicesUsed_ + step_; ++v) {
    initVoice(v);
    realizeVoice(v);
  }
  std::string out = "Now using " + std::to_string(voicesUsed_) + " voices";
  if (curVoice_ < 0) return out + ".\n";
  // Two spaces before the bracket, where the Ins text has one.
  return out + "  (0 - " + std::to_string(voicesUsed_ - 1) + ").\n" + showCurrent();
}

std::string KeysModel::bindKey() {
  const int m = stereo_ ? 3 : 1;
  // The highest voice of the group must be in use. In stereo the group is two pairs: with current
  // voice 4 and 6 in use, 4 | 3 = 7 is out of range and the key is refused.
  if (curVoice_ < 0 || (curVoice_ | m) >= voicesUsed_) return "Not enough active voices to bind delays.\n";
  if (!stereo_) {
    voices_[curVoice_ ^ 1].delay = voices_[curVoice_].delay;
    return show(curVoice_ ^ 1) + show(curVoice_);
  }
  const int a = curVoice_, b = curVoice_ + 1;
  voices_[a ^ 2].delay = voices_[a].delay;
  voices_[b ^ 2].delay = voices_[b].delay;
  return show(a ^ 2) + show(b ^ 2) + show(a) + show(b);
}

std::string KeysModel::listKey() const {
  std::string out = "\nActive voices:\n";
  for (int v = 0; v < voicesUsed_; ++v) out += show(v);
  if (curVoice_ < 0) return out + kNoVoices;
  return out + "\nCurrent voice:\n" + showCurrent();
}

std::string KeysModel::save(const std::string& name, std::string* file) const {
  file->clear();
  for (int v = 0; v < voicesUsed_; ++v) {
    const ModelVoice& x = voices_[v];
    char line[96];
    // Uses the same letter case as ModelConfigText: exactly one of the two preset letters is a
    // capital.
    std::snprintf(line, sizeof line, "V %2u  %1c %+5d  %1c %+5d  d %7lu  b %-2u\n", static_cast<unsigned>(v),
                  x.index == 0 ? 'M' : 'm', x.volume[0], x.index == 0 ? 'n' : 'N', x.volume[1],
                  static_cast<unsigned long>(static_cast<std::uint32_t>(x.delay)),
                  static_cast<unsigned>(static_cast<std::uint16_t>(x.balance)));
    *file += line;
  }
  return "Enter the name of the configuration file to write: Configuration file " + name + " written.\n";
}

// Case matters for p and P only, which turn the polarity in opposite directions. An unknown name
// changes nothing and returns empty text.
std::string KeysModel::key(const std::string& k) {
  if (k == "Up") return volumeKey(10);
  if (k == "Down") return volumeKey(-10);
  if (k == "Ctrl-Up") return volumeKey(100);
  if (k == "Ctrl-Down") return volumeKey(-100);
  if (k == "Right") return delayKey(50);
  if (k == "Left") return delayKey(-50);
  if (k == "Ctrl-Right") return delayKey(500);
  if (k == "Ctrl-Left") return delayKey(-500);
  if (k == "+") return delayKey(10);
  if (k == "-") return delayKey(-10);
  if (k == "*") return delayKey(100);
  if (k == "/") return delayKey(-100);
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') return digitKey(k[0] - '0');
  if (k == "PgUp") return selectKey(1);
  if (k == "PgDn") return selectKey(-1);
  if (k == "Ins") return insertKey();
  if (k == "Del") return deleteKey();
  if (k == "Alt-M") return muteAllKey();
  if (k == "Space") return listKey();
  if (k == "<") return panKey(-1);
  if (k == ">") return panKey(1);
  if (k == "b" || k == "B") return bindKey();
  if (k == "m" || k == "M") return muteKey();
  if (k == "p") return polarityKey(true);
  if (k == "P") return polarityKey(false);
  return "";
}

}  // namespace testsupport
