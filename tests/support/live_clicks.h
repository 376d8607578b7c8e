#pragma once
// Clicks for the live tests: a train to play into the program, and the dry and
// echoed clicks found in what came out.
#include <cstddef>
#include <vector>

namespace testsupport {

// A click of 0.9 at `first` seconds and every `every` seconds after, `count` of them.
std::vector<float> ClickTrain(int rate, double first, double every, int count);

struct DryAndEcho {
  std::size_t dry = 0;   // frame of the dry click
  std::size_t echo = 0;  // frame of the loudest sample where its echo belongs
  float echoLevel = 0;
  double offset = 0;  // echo - (dry + delay), in frames
};

// Every dry click in `s` and the echo `delayFrames` after it (the loudest sample within
// 20 ms of where it belongs; nothing else is that loud before the echo). A click is
// found by its energy over a millisecond, which a converter's filter keeps where it
// spreads the peak (a minimum-phase one halves a lone sample), and placed at its
// loudest sample.
std::vector<DryAndEcho> FindEchoes(const std::vector<float>& s, int rate, double delayFrames);

// The first frame from `from` on where the energy of the millisecond that starts there
// reaches that of a lone sample of `level` (the root of its sum of squares); s.size() for none.
std::size_t FindClick(const std::vector<float>& s, int rate, std::size_t from, std::size_t to, float level = 0.5f);

}  // namespace testsupport
