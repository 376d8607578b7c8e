#include "adapters/indicator.h"

#include <cstdint>
#include <string>

namespace adapters {

namespace {

class TerminalIndicator final : public machine::ScreenView {
 public:
  TerminalIndicator(int firstCol, int cells, std::FILE* out)
      : firstCol_(firstCol), shown_(static_cast<std::size_t>(cells), '\0'), out_(out) {}

  void refresh(const machine::TextScreen& screen) override {
    if (!out_) return;
    bool changed = false;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      const char c = screen.cell(firstCol_ + static_cast<int>(i));
      if (c != shown_[i]) changed = true;
      shown_[i] = c;
    }
    if (!changed) return;
    std::string text;
    for (const char c : shown_) {
      // Only plain ASCII reaches the terminal: a code page byte could start an
      // escape or a broken UTF-8 sequence there.
      const auto b = static_cast<std::uint8_t>(c);
      text.push_back((b >= 0x20 && b < 0x7F) ? c : ' ');
    }
    std::fprintf(out_, "\0337\033[1;%dH%s\0338", firstCol_ + 1, text.c_str());
    std::fflush(out_);
  }

 private:
  int firstCol_;
  std::string shown_;
  std::FILE* out_;
};

}  // namespace

std::unique_ptr<machine::ScreenView> MakeTerminalIndicator(int firstCol, int cells, std::FILE* out) {
  return std::make_unique<TerminalIndicator>(firstCol, cells, out);
}

}  // namespace adapters
