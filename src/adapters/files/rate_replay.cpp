#include "adapters/files/rate_replay.h"

#include <stdexcept>

namespace adapters {

void RateReplay::change(Resampler& converter, FileReader& reader, double ratio) {
  const std::uint64_t handedOut = converter.madeAtRatio() - converter.readyFrames();
  if (converter.decimating()) {
    speexOnly_ = true;
    replay(converter, reader, handedOut);
    if (converter.decimating()) {
      throw std::runtime_error("cannot convert the sample rate: the file cannot be read again");
    }
  } else if (converter.readyFrames() > 0) {
    replay(converter, reader, handedOut);
  }
  converter.dropAhead();
  history_.push_back({converter.ratio(), converter.madeAtRatio()});
  converter.step(ratio);
}

// Runs the converter again from where it began, up to `frames` frames into
// the current ratio, so that it stands as if nothing had been converted ahead.
void RateReplay::replay(Resampler& converter, FileReader& reader, std::uint64_t frames) {
  const double current = converter.ratio();
  if (!reader.seek(converter.from())) return;  // cannot happen with a file; keep the block rather than fail
  converter.begin(history_.empty() ? current : history_.front().ratio, !speexOnly_);
  for (std::size_t i = 0; i < history_.size(); ++i) {
    if (i > 0) converter.step(history_[i].ratio);
    converter.discard(history_[i].frames);
  }
  if (!history_.empty()) converter.step(current);
  converter.discard(frames);
}

}  // namespace adapters
