#pragma once
// The end of a mixer block in one pass, for a line input through its coupling
// capacitor and a coupled line out. Block by block the mixer would run the
// input's filter over the block (CoupledStream::pull), add the dry frames into
// the sums (AddInterleaved), store the sums as 16-bit frames (StoreFrames) and
// put those through the line out's filter (LineOutStage::process), a loop each.
// The two filters are first-order recurrences, each a chain of dependent
// operations frame after frame; here every frame goes through all the steps in
// turn, so the two chains run side by side. The very operations, in the very
// order, of the separate steps: the same bytes.
#include <cstddef>
#include <cstdint>

#include "machine/gf1/analogue.h"

namespace machine::gf1 {

// One block's tail.
struct TailBlock {
  const float* line;  // the line input's source frames, unfiltered (CoupledStream::pullSource)
  bool lineHeard;     // its filtered frames are added into the sums
  const float* mic;   // a second dry input, already filtered, added after it; null when not heard
  float gain;         // the dry inputs' gain
  const float* left;  // the sums of the block
  const float* right;
  std::int16_t* out;  // its frames at the jack
  std::size_t frames;
  bool connected;  // the line out switch is closed (else silence; the filter runs on)
};

struct OnePassTail {
  // The line's filter and the stage's state carry over to the next block.
  // The stage is coupled (LineOutStage::coupled). An ADC stream read ahead
  // (`adc`, else null) has up to `adcFrames` of its frames ahead (about the
  // block's time of them) filtered in the same loop, read further ahead when
  // fewer are left to filter: a third chain beside the two, where on its own,
  // a few frames at each interrupt, it is waited for.
  static void run(CoupledStream& line, LineOutStage& stage, const TailBlock& b, CoupledStream* adc = nullptr,
                  std::size_t adcFrames = 0);
  // The scalar loop alone (run takes it where SSE2 is missing, and for the
  // last frames): the same bytes.
  static void runPortable(CoupledStream& line, LineOutStage& stage, const TailBlock& b);

 private:
  static void scalar(CoupledStream& line, LineOutStage& stage, const TailBlock& b, std::size_t from);
};

}  // namespace machine::gf1
