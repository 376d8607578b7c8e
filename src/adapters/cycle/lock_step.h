#pragma once
// The machine and its program run in step with a host's audio cycles: each
// cycle hands in its input frames, the program runs (on a coroutine) until card
// time reaches the cycle's end, and the cycle's output frames come back, all
// in the call. Nothing in a cycle blocks or allocates.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "adapters/cycle/coroutine.h"
#include "machine/jacks.h"
#include "machine/kernels.h"
#include "machine/pacer.h"

namespace adapters {

class LockStep final : public machine::CycleGate {
 public:
  // The card's line out runs at this rate; a host at another rate gets it
  // through a rate converter of the same kind as the inputs'.
  static constexpr int kCardOutputRate = 44100;
  // How far card time stays behind the input handed in with the exact
  // converters at 44100 Hz: the file jacks' converters read ahead of the frame
  // they give (the ADC's decimator makes a block of 512 frames ahead, from 2048
  // of the input, and feeds on 512 at a time), so that bringing the card up to
  // the CPU never waits for input.
  static constexpr std::size_t kLeadFrames = 3072;
  // Frames the output comes behind the input: that lead, a poll slice (4.4
  // frames) and room to spare. The output is the virtual clock's, this much
  // later, whatever the cycles.
  static constexpr std::size_t kLatencyFrames = kLeadFrames + 32;

  // The lead for these converters at a host's rate. Low-delay: as far as they
  // look ahead (kLowDelayLookAhead) and a frame for the last one's rounding.
  static std::size_t LeadFrames(int hostRate, machine::Converters converters);
  // The latency (host frames) at which the output never waits: the lead, a
  // poll slice, and the line out's converter's look-ahead at a host's rate
  // other than the card's. The dry signal comes back exactly this late.
  static std::size_t LatencyFrames(int hostRate, machine::Converters converters);

  // The exact converters, the output LatencyFrames(hostRate, Exact) behind the
  // input (kLatencyFrames at 44100 Hz), or `latencyFrames`.
  explicit LockStep(int hostRate);
  LockStep(int hostRate, std::size_t latencyFrames);
  // The converters given, the output LatencyFrames(hostRate, converters) behind.
  LockStep(int hostRate, machine::Converters converters);
  ~LockStep() override;
  LockStep(const LockStep&) = delete;
  LockStep& operator=(const LockStep&) = delete;

  // The jacks the machine is built with: the host's input, the host's output.
  std::unique_ptr<machine::InputJack> lineIn(machine::Kernels kernels);
  std::unique_ptr<machine::OutputJack> lineOut();

  // `body` builds the machine (with lineIn and lineOut, calling
  // Machine::lockStep with this and firstCycleEnd()) and runs the program. It
  // runs only inside cycle(), on a stack of its own taken here.
  void start(std::function<void()> body);

  // One host cycle: `frames` frames of each input channel in (null: silence),
  // as many of each output channel out.
  void cycle(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::size_t frames);

  machine::CardTime firstCycleEnd() const { return 0; }
  // Runs the body up to its first wait, outside any cycle: what the program
  // does before card time first moves (reading its files) is done here.
  void begin() {
    if (coroutine_ && !coroutine_->done()) coroutine_->resume();
  }
  // The card time that frame `offset` of the next cycle stands for; never
  // behind the CPU. A host's events (MIDI) are stamped with it.
  machine::CardTime cardTimeAt(std::size_t offset) const {
    const std::uint64_t frame = written_ + offset;
    return frame > lead_ ? timeOf(frame - lead_) : 0;
  }
  machine::CardTime nextCycleEnd(machine::CardTime now) override;

  std::size_t latency() const { return latency_; }
  std::size_t lead() const { return lead_; }
  machine::Converters converters() const { return converters_; }
  int hostRate() const { return hostRate_; }
  bool ended() const { return !coroutine_ || coroutine_->done(); }
  // Output frames made and not yet handed back (after the end, what is left to hear).
  std::size_t pending() const { return static_cast<std::size_t>(outTail_ - outHead_); }
  // Frames the output had to make up with silence (the program had not given them in time).
  std::uint64_t underruns() const { return underruns_; }
  // Input frames a stream lost because it fell too far behind, and output frames with no room.
  std::uint64_t overruns() const { return overruns_; }

 private:
  class Cursor;
  class Input;
  class Output;
  class OutputConverter;

  LockStep(int hostRate, machine::Converters converters, std::size_t latencyFrames);

  machine::CardTime timeOf(std::uint64_t frame) const;
  // Where card time may go with the input handed in.
  machine::CardTime cardEnd() const;
  // Inside the body: waits for the next cycle.
  void waitForHost();

  const int hostRate_;
  const machine::Converters converters_;
  const std::size_t lead_, latency_;
  // The input as handed in, kept a few seconds back for the converters' rewinds.
  std::vector<float> history_;
  std::uint64_t written_ = 0;
  machine::CardTime lastEnd_ = 0;  // the cycle end given to the machine last
  // The card's output frames, at the host's rate, not yet handed back.
  std::vector<float> output_;
  std::unique_ptr<OutputConverter> toHost_;  // null at the card's rate
  std::uint64_t outHead_ = 0, outTail_ = 0;
  std::unique_ptr<Coroutine> coroutine_;
  std::uint64_t underruns_ = 0, overruns_ = 0;
};

}  // namespace adapters
