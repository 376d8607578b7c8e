/*
 * Each refresh compares the watched cells with the copy kept from the last one and marks a draw as
 * pending when they differ. The draw goes out at once, or at the first refresh after the interval
 * has passed. No timer runs here, so a held change waits for another refresh.
 */
#include "adapters/terminal/indicator.h"

#include <cstdint>

namespace adapters {

namespace {

class Indicator final : public machine::ScreenView {
 public:
  Indicator(int firstCol, int cells, std::unique_ptr<StatusLine> line, std::chrono::milliseconds every,
            IndicatorClock clock)
      : firstCol_(firstCol),
        shown_(static_cast<std::size_t>(cells), '\0'),
        line_(std::move(line)),
        every_(every),
        clock_(std::move(clock)) {}

  void refresh(const machine::TextScreen& screen) override {
    if (!line_) return;
    line_->poll();
    bool changed = false;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      const char c = screen.cell(firstCol_ + static_cast<int>(i));
      if (c != shown_[i]) changed = true;
      shown_[i] = c;
    }
    if (changed) pending_ = true;
    // Tests pending_, not changed: a change held back earlier must still be drawn when the cells
    // have since stayed the same.
    if (!pending_) return;
    if (every_.count() > 0) {
      const auto now = clock_();
      // With every_ at 100 ms and a draw at 0, a change at 40 waits and a refresh at 100 draws it.
      if (drawn_ && now - drawnAt_ < every_) return;
      drawn_ = true;
      drawnAt_ = now;
    }
    pending_ = false;
    std::string text;
    for (const char c : shown_) {
      // Only plain ASCII reaches the terminal: a code page byte could start an
      // escape or a broken UTF-8 sequence there.
      const auto b = static_cast<std::uint8_t>(c);
      text.push_back((b >= 0x20 && b < 0x7F) ? c : ' ');
    }
    line_->show(text);
  }

 private:
  int firstCol_;
  std::string shown_;
  std::unique_ptr<StatusLine> line_;
  std::chrono::milliseconds every_;
  IndicatorClock clock_;
  bool pending_ = false;  // cells changed since they were last drawn
  bool drawn_ = false;
  std::chrono::steady_clock::time_point drawnAt_{};
};

}  // namespace

std::unique_ptr<machine::ScreenView> MakeIndicator(int firstCol, int cells, std::unique_ptr<StatusLine> line) {
  // The null clock is never called, as a zero interval skips the timing in refresh.
  return std::make_unique<Indicator>(firstCol, cells, std::move(line), std::chrono::milliseconds(0), nullptr);
}

std::unique_ptr<machine::ScreenView> MakeIndicator(int firstCol, int cells, std::unique_ptr<StatusLine> line,
                                                   std::chrono::milliseconds every, IndicatorClock clock) {
  return std::make_unique<Indicator>(firstCol, cells, std::move(line), every, std::move(clock));
}

}  // namespace adapters
