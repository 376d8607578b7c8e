#pragma once
// A rate change while a file is being converted.
#include <cstdint>
#include <vector>

#include "adapters/files/file_reader.h"
#include "adapters/files/resampler.h"

namespace adapters {

// The frames a converter made ahead were made at the old ratio, and a rate
// change must not hear them: so the converter is brought back to where it
// stood at the last frame handed out, by running it again from where
// conversion began through every ratio it has had (rate changes are rare; the
// replay is exact). The decimator takes one ratio only: the first change hands
// over to speexdsp, brought to where the decimator stood. A ratio change is a
// step, not a glide.
class RateReplay {
 public:
  // `ratio` takes over after the frames the converter has handed out. Throws
  // std::runtime_error when a decimator must hand over and the file cannot be
  // read again.
  void change(Resampler& converter, FileReader& reader, double ratio);

 private:
  struct Segment {
    double ratio;
    std::uint64_t frames;
  };
  void replay(Resampler& converter, FileReader& reader, std::uint64_t frames);

  std::vector<Segment> history_;  // the ratios given up, with the frames made at each
  bool speexOnly_ = false;        // the ratio has changed while decimating
};

}  // namespace adapters
