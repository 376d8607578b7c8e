#pragma once
// The download indicator: cells of the text screen's top row shown on the host.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "machine/pc/text_screen.h"

namespace adapters {

// Where the indicator's text is shown (a terminal's status row).
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  // Shows text in place of what was shown before.
  virtual void show(const std::string& text) = 0;
  // Asked at every poll point, before show: a chance to follow the terminal
  // (a new size, a continue after a stop).
  virtual void poll() {}
};

// Shows `cells` cells of the text screen's top row, from column firstCol, on
// `line` whenever they change. Only printable ASCII is shown; other bytes show
// as blanks. A null line shows nothing.
std::unique_ptr<machine::ScreenView> MakeIndicator(int firstCol, int cells, std::unique_ptr<StatusLine> line);

// The same, drawn at most once every `every` of the clock's time: cells that
// change faster than that (the download position flips between the halves of
// its buffer 62 times a second) show their latest text once the time has come,
// at the next refresh.
using IndicatorClock = std::function<std::chrono::steady_clock::time_point()>;
std::unique_ptr<machine::ScreenView> MakeIndicator(int firstCol, int cells, std::unique_ptr<StatusLine> line,
                                                   std::chrono::milliseconds every,
                                                   IndicatorClock clock = std::chrono::steady_clock::now);

}  // namespace adapters
