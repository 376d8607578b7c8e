#include "adapters/cycle/lock_step.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "adapters/files/audio_files.h"
#include "adapters/files/decimator.h"
#include "adapters/files/file_reader.h"
#include "adapters/files/low_delay_converter.h"
#include "adapters/files/rate_kernel.h"

namespace adapters {

namespace {
constexpr std::size_t kHistoryFrames = std::size_t{1} << 18;  // 5.9 s at 44.1 kHz
constexpr std::size_t kOutputFrames = std::size_t{1} << 16;
constexpr std::size_t kStackBytes = std::size_t{8} << 20;
// The CPU's slice between polls: card time stops at most this short of a cycle's end.
constexpr double kSliceSeconds = 100e-6;
// What the exact line out converters (the file path's decimator, speexdsp) read
// past an output frame, in card frames: half the decimator's filter, or speexdsp's.
constexpr double kExactOutputAhead = 128;

std::size_t Frames(double seconds, int rate) { return static_cast<std::size_t>(std::ceil(seconds * rate)); }
}  // namespace

// The card's line out at the host's rate: the converter the inputs' kind
// chooses, fed as the card's frames come.
class LockStep::OutputConverter {
 public:
  OutputConverter(int hostRate, machine::Converters converters) {
    const double ratio = static_cast<double>(hostRate) / kCardOutputRate;
    if (converters == machine::Converters::LowDelay) {
      low_ = std::make_unique<LowDelayConverter>(ratio, 1e9);  // the output waits for nothing: no budget
    } else if (const int factor = Decimator::FactorFor(ratio); factor >= 2) {
      exact_ = std::make_unique<DecimatorKernel>(factor, 2, machine::Kernels::Best);
    } else {
      exact_ = std::make_unique<SpeexKernel>(kCardOutputRate, 2, ratio);
    }
  }
  // Card frames in; what they make, at the host's rate, to `sink`.
  template <class Sink>
  void push(const float* in, std::size_t frames, Sink&& sink) {
    float out[2 * kChunk];
    while (frames > 0) {
      std::size_t used = frames, made = kChunk;
      if (low_)
        low_->process(in, used, out, made);
      else
        exact_->process(in, used, out, made);
      sink(out, made);
      in += 2 * used;
      frames -= used;
      if (used == 0 && made == 0) break;
    }
  }

 private:
  static constexpr std::size_t kChunk = 256;
  std::unique_ptr<LowDelayConverter> low_;
  std::unique_ptr<RateKernel> exact_;
};

// One stream's place in the input history.
class LockStep::Cursor final : public FrameSource {
 public:
  explicit Cursor(LockStep& owner) : owner_(owner) {}
  int rate() const override { return owner_.hostRate_; }
  std::size_t read(float* stereo, std::size_t maxFrames) override {
    while (pos_ == owner_.written_) {
      if (!owner_.coroutine_ || !owner_.coroutine_->inside() || owner_.coroutine_->unwinding()) {
        // Nothing more will come (the run is being taken down): silence.
        stereo[0] = stereo[1] = 0.0f;
        return 1;
      }
      owner_.waitForHost();
    }
    if (owner_.written_ - pos_ > kHistoryFrames) {
      // Fallen behind the history: what is still held, from its oldest frame.
      owner_.overruns_ += owner_.written_ - pos_ - kHistoryFrames;
      pos_ = owner_.written_ - kHistoryFrames;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(maxFrames, owner_.written_ - pos_));
    const std::size_t at = static_cast<std::size_t>(pos_ % kHistoryFrames);
    n = std::min(n, kHistoryFrames - at);  // to the ring's end; the next read goes on
    std::copy_n(owner_.history_.data() + 2 * at, 2 * n, stereo);
    pos_ += n;
    return n;
  }
  bool seek(std::uint64_t frame) override {
    if (frame > owner_.written_ || owner_.written_ - frame > kHistoryFrames) return false;
    pos_ = frame;
    return true;
  }

 private:
  LockStep& owner_;
  std::uint64_t pos_ = 0;
};

class LockStep::Input final : public machine::InputJack {
 public:
  Input(LockStep& owner, machine::Kernels kernels) : owner_(owner), kernels_(kernels) {}
  std::unique_ptr<machine::SignalStream> openStream(double hz) override {
    return MakeSourceStream(std::make_unique<Cursor>(owner_), hz, kernels_, owner_.converters_);
  }
  std::unique_ptr<machine::SignalStream> openConverted(double hz, machine::Converters) override {
    return openStream(hz);  // the lock-step's own choice: its lead is made for it
  }
  bool isFile() const override { return false; }

 private:
  LockStep& owner_;
  machine::Kernels kernels_;
};

class LockStep::Output final : public machine::OutputJack {
 public:
  explicit Output(LockStep& owner) : owner_(owner) {}
  void write(const std::int16_t* stereo, std::size_t frames) override {
    float f[2 * kChunk];
    while (frames > 0) {
      const std::size_t n = std::min(frames, kChunk);
      for (std::size_t i = 0; i < 2 * n; ++i) f[i] = stereo[i] * (1.0f / 32768.0f);
      if (owner_.toHost_)
        owner_.toHost_->push(f, n, [this](const float* out, std::size_t made) { put(out, made); });
      else
        put(f, n);
      stereo += 2 * n;
      frames -= n;
    }
  }
  void close() override {}

 private:
  static constexpr std::size_t kChunk = 256;
  void put(const float* stereo, std::size_t frames) {
    LockStep& o = owner_;
    const std::size_t room = kOutputFrames - static_cast<std::size_t>(o.outTail_ - o.outHead_);
    if (frames > room) {
      o.overruns_ += frames - room;
      frames = room;
    }
    for (std::size_t i = 0; i < frames; ++i, ++o.outTail_) {
      const std::size_t at = static_cast<std::size_t>(o.outTail_ % kOutputFrames);
      o.output_[2 * at] = stereo[2 * i];
      o.output_[2 * at + 1] = stereo[2 * i + 1];
    }
  }

  LockStep& owner_;
};

std::size_t LockStep::LeadFrames(int hostRate, machine::Converters converters) {
  if (converters == machine::Converters::LowDelay) return LowDelayLookAheadFrames(hostRate) + 1;
  // The exact converters' blocks are counted in the card's frames: as many seconds at any rate.
  return Frames(static_cast<double>(kLeadFrames) / kCardOutputRate, hostRate);
}

std::size_t LockStep::LatencyFrames(int hostRate, machine::Converters converters) {
  std::size_t ahead = 0;  // the line out's converter, in host frames
  if (hostRate != kCardOutputRate) {
    const double cardFrames = converters == machine::Converters::LowDelay
                                  ? LowDelayConverter(static_cast<double>(hostRate) / kCardOutputRate, 1e9).lookAhead()
                                  : kExactOutputAhead;
    ahead = Frames(cardFrames / kCardOutputRate, hostRate) + 1;
  }
  if (converters == machine::Converters::Exact && hostRate == kCardOutputRate) return kLatencyFrames;
  const std::size_t spare = converters == machine::Converters::LowDelay ? 1 : Frames(32.0 / kCardOutputRate, hostRate);
  return LeadFrames(hostRate, converters) + Frames(kSliceSeconds, hostRate) + ahead + spare;
}

LockStep::LockStep(int hostRate) : LockStep(hostRate, machine::Converters::Exact) {}

LockStep::LockStep(int hostRate, std::size_t latencyFrames)
    : LockStep(hostRate, machine::Converters::Exact, latencyFrames) {}

LockStep::LockStep(int hostRate, machine::Converters converters)
    : LockStep(hostRate, converters, LatencyFrames(hostRate, converters)) {}

LockStep::LockStep(int hostRate, machine::Converters converters, std::size_t latencyFrames)
    : hostRate_(hostRate),
      converters_(converters),
      lead_(LeadFrames(hostRate, converters)),
      latency_(latencyFrames),
      history_(2 * kHistoryFrames),
      output_(2 * kOutputFrames) {
  if (hostRate < FileReader::kLowestRate || hostRate > FileReader::kHighestRate)
    throw std::invalid_argument("the host runs at " + std::to_string(hostRate) + " Hz; the input takes " +
                                std::to_string(FileReader::kLowestRate) + " to " +
                                std::to_string(FileReader::kHighestRate) + " Hz");
  if (latency_ >= kOutputFrames / 2) throw std::invalid_argument("the latency is longer than the output can hold");
  if (hostRate != kCardOutputRate) toHost_ = std::make_unique<OutputConverter>(hostRate, converters);
  // The output starts that far behind: silence until the card's first frames.
  outTail_ = latency_;
}

LockStep::~LockStep() { coroutine_.reset(); }

std::unique_ptr<machine::InputJack> LockStep::lineIn(machine::Kernels kernels) {
  return std::make_unique<Input>(*this, kernels);
}

std::unique_ptr<machine::OutputJack> LockStep::lineOut() { return std::make_unique<Output>(*this); }

void LockStep::start(std::function<void()> body) {
  coroutine_ = std::make_unique<Coroutine>(kStackBytes, std::move(body));
}

machine::CardTime LockStep::timeOf(std::uint64_t frame) const {
  // Exact: a frame's card time is frame * units / rate, rounded down.
  const auto units = static_cast<unsigned __int128>(frame) * machine::kUnitsPerSecond;
  return static_cast<machine::CardTime>(units / static_cast<unsigned>(hostRate_));
}

machine::CardTime LockStep::cardEnd() const { return written_ > lead_ ? timeOf(written_ - lead_) : 0; }

void LockStep::waitForHost() { coroutine_->yield(); }

machine::CardTime LockStep::nextCycleEnd(machine::CardTime now) {
  if (!coroutine_ || !coroutine_->inside() || coroutine_->unwinding()) return machine::kNever;
  // The end given last is reached: on as soon as the input takes it further.
  while (cardEnd() <= std::max(now, lastEnd_) && !coroutine_->unwinding()) waitForHost();
  lastEnd_ = cardEnd();
  return lastEnd_;
}

void LockStep::cycle(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    // A long cycle goes in pieces the history holds.
    const std::size_t n = std::min(frames - done, kHistoryFrames / 4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = static_cast<std::size_t>((written_ + i) % kHistoryFrames);
      history_[2 * at] = inLeft ? inLeft[done + i] : 0.0f;
      history_[2 * at + 1] = inRight ? inRight[done + i] : 0.0f;
    }
    written_ += n;
    if (coroutine_ && !coroutine_->done()) coroutine_->resume();
    for (std::size_t i = 0; i < n; ++i) {
      float l = 0.0f, r = 0.0f;
      if (outHead_ < outTail_) {
        const std::size_t at = static_cast<std::size_t>(outHead_ % kOutputFrames);
        l = output_[2 * at];
        r = output_[2 * at + 1];
        ++outHead_;
      } else if (coroutine_ && !coroutine_->done()) {
        ++underruns_;
      }
      if (outLeft) outLeft[done + i] = l;
      if (outRight) outRight[done + i] = r;
    }
    done += n;
  }
}

}  // namespace adapters
