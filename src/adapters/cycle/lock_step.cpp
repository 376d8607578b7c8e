#include "adapters/cycle/lock_step.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "adapters/files/audio_files.h"
#include "adapters/files/file_reader.h"

namespace adapters {

namespace {
constexpr std::size_t kHistoryFrames = std::size_t{1} << 18;  // 5.9 s at 44.1 kHz
constexpr std::size_t kOutputFrames = std::size_t{1} << 16;
constexpr std::size_t kStackBytes = std::size_t{8} << 20;
}  // namespace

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
    return MakeSourceStream(std::make_unique<Cursor>(owner_), hz, kernels_);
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
  void close() override {}

 private:
  LockStep& owner_;
};

LockStep::LockStep(int hostRate, std::size_t latencyFrames)
    : hostRate_(hostRate), latency_(latencyFrames), history_(2 * kHistoryFrames), output_(2 * kOutputFrames) {
  if (hostRate != kCardOutputRate)
    throw std::invalid_argument("the host runs at " + std::to_string(hostRate) + " Hz; the card's line out at " +
                                std::to_string(kCardOutputRate) + " Hz");
  if (latency_ >= kOutputFrames / 2) throw std::invalid_argument("the latency is longer than the output can hold");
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

machine::CardTime LockStep::cardEnd() const { return written_ > kLeadFrames ? timeOf(written_ - kLeadFrames) : 0; }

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
        l = output_[2 * at] * (1.0f / 32768.0f);
        r = output_[2 * at + 1] * (1.0f / 32768.0f);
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
