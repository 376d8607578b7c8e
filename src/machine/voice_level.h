#pragma once
#include <algorithm>
#include <cstdint>

namespace machine {

// The level a card voice is heard at, as against the level its volume register
// holds. The register changes at once; what is heard follows it along a short
// straight line, so that no change of level, and no voice that stops, puts a
// step into the output: a steady level (an inverted table's one step below
// zero for silence) would otherwise cross the line out's coupling as a click.
// A voice stopped while it is heard holds its last sample and fades from it.
class VoiceLevel {
 public:
  // Gain moved per output frame: full level in 1024 frames (23 ms at 44.1 kHz).
  static constexpr float kStep = 1.0f / 1024.0f;

  // Whether the voice is heard at `target` already (and is not fading out).
  bool steady(float target) const { return !holding_ && heard_ == target; }
  bool holding() const { return holding_; }
  std::int32_t held() const { return held_; }

  // The voice starts: it is heard at its register's level from its first frame.
  void started(float target) {
    holding_ = false;
    heard_ = target;
  }
  // The voice stops while playing `sample`: heard until it has faded out.
  void stopped(std::int32_t sample) {
    holding_ = heard_ != 0.0f;
    held_ = sample;
  }
  void reset() {
    holding_ = false;
    heard_ = 0.0f;
  }
  // The gain of the next frame, one step nearer `target` (0 while holding).
  float next(float target) {
    if (holding_) target = 0.0f;
    heard_ = heard_ < target ? std::min(target, heard_ + kStep) : std::max(target, heard_ - kStep);
    if (holding_ && heard_ == 0.0f) holding_ = false;
    return heard_;
  }

 private:
  float heard_ = 0.0f;
  bool holding_ = false;
  std::int32_t held_ = 0;
};

}  // namespace machine
