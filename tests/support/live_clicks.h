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

// Every dry click (above 0.5) in `s` and the echo `delayFrames` after it (the loudest
// sample within 20 ms of where it belongs; nothing else is that loud before the echo).
std::vector<DryAndEcho> FindEchoes(const std::vector<float>& s, int rate, double delayFrames);

}  // namespace testsupport
