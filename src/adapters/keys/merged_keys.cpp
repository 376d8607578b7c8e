/*
 * Joins two key sources, either of which may be null, behind one KeySource that owns both. Calls
 * are passed on to the sources present and their answers combined; no state is kept here.
 */
#include "adapters/keys/merged_keys.h"

#include <algorithm>

namespace adapters {

namespace {

using machine::CardTime;

class MergedKeys final : public machine::KeySource {
 public:
  MergedKeys(std::unique_ptr<KeySource> first, std::unique_ptr<KeySource> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void collect(CardTime now, std::deque<std::uint8_t>& out) override {
    if (first_) first_->collect(now, out);
    if (second_) second_->collect(now, out);
  }
  bool exhausted(CardTime now) const override {
    if (first_ && !first_->exhausted(now)) return false;
    // Reached only when first is null or exhausted. A live first then ends everything, even with
    // keys left in second; a finished script still waits for second.
    return (first_ && first_->interactive()) || !second_ || second_->exhausted(now);
  }
  bool interactive() const override { return (first_ && first_->interactive()) || (second_ && second_->interactive()); }
  // A null source counts as kNever, so the minimum falls to the other one.
  CardTime nextArrival() const override {
    const CardTime a = first_ ? first_->nextArrival() : machine::kNever;
    const CardTime b = second_ ? second_->nextArrival() : machine::kNever;
    return std::min(a, b);
  }
  bool quitRequested() const override {
    return (first_ && first_->quitRequested()) || (second_ && second_->quitRequested());
  }

 private:
  std::unique_ptr<KeySource> first_, second_;
};

}  // namespace

std::unique_ptr<machine::KeySource> MergeKeys(std::unique_ptr<machine::KeySource> first,
                                              std::unique_ptr<machine::KeySource> second) {
  return std::make_unique<MergedKeys>(std::move(first), std::move(second));
}

}  // namespace adapters
