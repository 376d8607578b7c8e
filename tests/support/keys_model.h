#pragma once
// A model of what the keys do to the voice table, written from the key,
// voice and configuration-file rules alone: what each key prints, the table
// it leaves, and the text a 'C' save writes. It knows nothing of the card or
// the engine; the few numbers that come from them (ring size, the delay
// bounds) are handed in.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ModelLimits {
  std::uint32_t frequency = 11025;
  std::int32_t ringSize = 0;
  std::int32_t absMinDelay = 0;
  std::int32_t minSafeDelay = 0;  // while the keys run
};

struct ModelVoice {
  std::int32_t delay = 0;
  std::int16_t volume[2] = {0, 3600};
  std::int16_t index = 0;
  std::int16_t balance = 15;
  std::int32_t track = 0;
};

// One voice as a configuration file sets it: `counted` is V (in use) against v.
// A field left out keeps the voice's default.
struct ModelConfigVoice {
  int voice = 0;
  bool counted = true;
  bool hasMute = false, hasLevel = false, hasDelay = false, hasBalance = false;
  std::int16_t mute = 0, level = 0;
  char inForce = 0;  // 'M', 'N', or 0: both letters in lower case
  std::int32_t delay = 0;
  std::int16_t balance = 0;
};

// The text of a configuration file that sets these voices, in this order.
std::string ModelConfigText(const std::vector<ModelConfigVoice>& voices);

class KeysModel {
 public:
  KeysModel(bool stereo, const ModelLimits& limits);

  // Reads the configuration and returns the start-up text up to the keys.
  std::string start(const std::vector<ModelConfigVoice>& config);
  // One key of the script's names (as ECHOTAPS_KEYS spells them): its text.
  std::string key(const std::string& name);
  // 'C' and the name line: the text printed; `file` gets what is written.
  std::string save(const std::string& name, std::string* file) const;

  int voicesUsed() const { return voicesUsed_; }
  int curVoice() const { return curVoice_; }
  const ModelVoice& voice(int v) const { return voices_[v]; }

 private:
  void initVoice(int v);
  void realizeVoice(int v);
  std::string show(int v) const;
  std::string showCurrent() const;
  void setVolume(int v, std::int16_t volume);
  std::string adjustVolume(int v, int delta);
  std::string adjustDelay(int v, std::int32_t delta);
  std::string volumeKey(int delta);
  std::string delayKey(std::int32_t delta);
  std::string selectKey(int step);
  std::string polarityKey(bool forward);
  std::string panKey(int step);
  std::string insertKey();
  std::string deleteKey();
  std::string bindKey();
  std::string muteKey();
  std::string muteAllKey();
  std::string listKey() const;
  std::string digitKey(int digit);

  bool stereo_;
  int step_;
  std::int32_t polarityBit_;
  ModelLimits limits_;
  ModelVoice voices_[14];
  int voicesUsed_ = 0;
  int curVoice_ = -1;
  bool startedUp_ = false;  // listings before the engine runs compare with the lower bound
};

}  // namespace testsupport
