#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace machine {

// A signal arriving at an input jack, delivered as stereo frames at a rate the
// consumer chooses (the ADC's sampling rate, or the card's output rate for the
// dry signal). Values are nominally -1..1. After the source ends it gives silence.
class SignalStream {
 public:
  virtual ~SignalStream() = default;
  // The rate frames are wanted at; may change while running (the sampling
  // rate register is rewritten). Conversion state carries over.
  virtual void setRate(double hz) = 0;
  // Fills frames * 2 interleaved floats (left, right).
  virtual void pull(float* stereo, std::size_t frames) = 0;
  // True once every frame of the source has been delivered.
  virtual bool ended() const = 0;
  // Seconds of signal, from the first frame, before which ended() cannot turn
  // true however the rate changes (0: no promise), so that callers need not ask early.
  virtual double endsNoEarlierThan() const { return 0.0; }

  // A consumer may pull such a stream ahead of the frames it uses (a file's:
  // it never waits, and it can be read again), and say how many of the frames
  // pulled it has not used yet: their end and a rate change are then judged
  // as of the last frame used.
  virtual bool canReadAhead() const { return false; }
  // As ended(), as of the frame `unused` frames before the last one pulled.
  virtual bool endedBefore(std::size_t unused) const { return unused == 0 && ended(); }
  // Gives back the last `frames` frames pulled (no more than since the rate
  // was last set): the stream stands where it stood before them, so that a
  // rate set next applies from the first of them. The stream may read its
  // source again from the start for it; rate changes are rare.
  virtual void unread(std::size_t frames) { (void)frames; }
};

// How an input's frames are brought to the rate a consumer wants. Exact:
// linear-phase filters, which read ahead by half their length (thousands of
// frames for the ADC); LowDelay: minimum-phase ones, which look only a few
// frames ahead, so a host's cycles can come back within a millisecond.
enum class Converters { Exact, LowDelay };

// An input jack: what is plugged into the line or microphone input. It hands
// out independent streams of the same signal, one per consumer.
class InputJack {
 public:
  virtual ~InputJack() = default;
  virtual std::unique_ptr<SignalStream> openStream(double hz) = 0;
  // Through the converters asked for, where the jack has the choice (a live
  // device has its own).
  virtual std::unique_ptr<SignalStream> openConverted(double hz, Converters) { return openStream(hz); }
  // False for a live device, whose signal never ends by itself.
  virtual bool isFile() const = 0;
};

// The line output: 16-bit stereo frames at the card's output rate.
class OutputJack {
 public:
  virtual ~OutputJack() = default;
  virtual void write(const std::int16_t* stereo, std::size_t frames) = 0;
  // Flushes and closes; reports a failure as an exception (std::runtime_error).
  virtual void close() = 0;
};

// Jacks wired to nothing.
std::unique_ptr<InputJack> MakeSilentInput();
std::unique_ptr<OutputJack> MakeNullOutput();

}  // namespace machine
