/*
 * Holds timed key bytes in a ring: message() adds what the map gives for an event, collect() hands
 * over those now due, oldest first.
 */
#include "lv2/midi_keys.h"

namespace lv2host {

bool HostMidiKeys::message(machine::CardTime at, const std::uint8_t* bytes, std::size_t size) {
  const std::vector<std::uint8_t>* keys = map_.keysFor(bytes, size);
  if (!keys) return true;
  // All or nothing: with tail_ at 1030 and head_ at 10, four keys fit and five are refused.
  if (kRoom - (tail_ - head_) < keys->size()) return false;
  for (std::uint8_t b : *keys) keys_[tail_++ % kRoom] = Key{at, b};
  return true;
}

void HostMidiKeys::collect(machine::CardTime now, std::deque<std::uint8_t>& out) {
  while (head_ != tail_ && keys_[head_ % kRoom].at <= now) out.push_back(keys_[head_++ % kRoom].byte);
}

}  // namespace lv2host
