#pragma once
// What the machine cannot know of the program, in one place for the host and
// for the tests that run the program: the program opens the card with 14
// voices, so its output runs at 617400 / 14 Hz; Esc is its quit key; its
// download indicator is the four cells at the top right of an 80-column screen.
#include <chrono>
#include <cstdint>

namespace host {

constexpr int kOutputRate = 44100;
constexpr std::uint8_t kQuitKey = 27;
constexpr int kIndicatorColumn = 75;
constexpr int kIndicatorCells = 4;
// Its digits flip 62 times a second while downloads run; a person reads a few.
constexpr std::chrono::milliseconds kIndicatorEvery{250};

}  // namespace host
