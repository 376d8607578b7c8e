#include "machine/text_screen.h"

namespace machine {

namespace {
constexpr int kFirstCol = 75;
constexpr int kCells = 4;
}  // namespace

TextScreen::TextScreen(const Memory& memory, bool toTerminal, std::FILE* out)
    : memory_(memory), toTerminal_(toTerminal), out_(out) {}

char TextScreen::cell(int col) const {
  if (col < 0 || col >= 80) return 0;
  return static_cast<char>(memory_.at(Memory::kColourText + 2u * static_cast<std::uint32_t>(col)));
}

void TextScreen::refresh() {
  if (!toTerminal_ || !out_) return;
  bool changed = false;
  for (int i = 0; i < kCells; ++i) {
    const auto c = static_cast<std::uint8_t>(cell(kFirstCol + i));
    if (c != shown_[i]) changed = true;
    shown_[i] = c;
  }
  if (!changed) return;
  char text[kCells + 1];
  for (int i = 0; i < kCells; ++i) {
    // Only plain ASCII reaches the terminal: a code page byte could start an
    // escape or a broken UTF-8 sequence there.
    const std::uint8_t c = shown_[i];
    text[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
  }
  text[kCells] = '\0';
  std::fprintf(out_, "\0337\033[1;%dH%s\0338", kFirstCol + 1, text);
  std::fflush(out_);
}

}  // namespace machine
