#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/card_time.h"

namespace machine {

// Where key strokes come from. Keys are DOS key bytes: an ordinary key is its
// character (Enter 13, Esc 27), an extended key is 0 followed by its scan code.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Appends to out every byte that has arrived by card time `now`.
  virtual void collect(CardTime now, std::deque<std::uint8_t>& out) = 0;
  // True once the source can never give another byte.
  virtual bool exhausted(CardTime now) const = 0;
  // A live source (a terminal) paces the virtual clock to real time.
  virtual bool interactive() const { return false; }
  // The earliest card time at which collect() can give a byte, as far as the
  // source knows after its last collect(); 0: ask at every poll. Until then the
  // keyboard only asks quitRequested() (once a millisecond of card time), which
  // a signal can set at any time.
  virtual CardTime nextArrival() const { return 0; }
  // True once the user has asked from outside the program (a signal) to quit:
  // a prompt being read gives up its line so that the quit key is dispatched.
  virtual bool quitRequested() const { return false; }
};

// The keyboard buffer the console reads from.
class Keyboard {
 public:
  // Whether a source is live never changes, and the clock asks at every poll.
  explicit Keyboard(std::unique_ptr<KeySource> source)
      : source_(std::move(source)), interactive_(source_ && source_->interactive()) {}
  void update(CardTime now) {
    if (!source_) return;
    if (now < nextArrival_) {
      // A request from outside (a signal) is looked for once a millisecond of
      // card time, not at every poll: ten times fewer calls, unnoticeably later.
      if (now < nextQuitCheck_) return;
      nextQuitCheck_ = now + kQuitCheck;
      if (!source_->quitRequested()) return;
    }
    source_->collect(now, buffer_);
    nextArrival_ = source_->nextArrival();
  }
  // Until this card time update() has nothing to do: no byte due, no request to look for.
  CardTime idleUntil() const { return source_ ? std::min(nextArrival_, nextQuitCheck_) : kNever; }
  bool hasKey() const { return !buffer_.empty(); }
  std::uint8_t take() { auto b = buffer_.front(); buffer_.pop_front(); return b; }
  void push(std::uint8_t b) { buffer_.push_back(b); }
  // Nothing buffered and nothing more to come.
  bool silentForever(CardTime now) const { return buffer_.empty() && (!source_ || source_->exhausted(now)); }
  bool interactive() const { return interactive_; }
  bool quitPending() const { return source_ && source_->quitRequested(); }

 private:
  std::unique_ptr<KeySource> source_;
  std::deque<std::uint8_t> buffer_;
  static constexpr CardTime kQuitCheck = Microseconds(1000);
  CardTime nextArrival_ = 0;
  CardTime nextQuitCheck_ = 0;
  bool interactive_;
};

}  // namespace machine
