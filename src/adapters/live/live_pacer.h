#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/card_time.h"
#include "machine/pacer.h"

namespace adapters {

using machine::CardTime;

// Wakes the CPU thread when a device has moved. The audio callback rings it
// without a lock; the CPU thread sleeps on it with a timeout (a futex).
class Doorbell {
 public:
  // What the CPU thread has seen; read it before looking at the counters.
  std::uint32_t seen() const { return tick_.load(std::memory_order_seq_cst); }
  void ring();
  // Returns once the bell rang after `seen`, or the timeout passed.
  void wait(std::uint32_t seen, std::chrono::microseconds timeout);
  // Set by the first input callback: a primed output counts its latency from there.
  void markInput() { input_.store(true, std::memory_order_release); }
  bool inputArrived() const { return input_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> input_{false};
  std::atomic<std::uint32_t> tick_{0};
  std::atomic<int> waiters_{0};
};

// One device stream as the pacer sees it. Counters come from the audio
// callback; the calls are made on the CPU thread.
class LiveEnd {
 public:
  virtual ~LiveEnd() = default;
  virtual bool isInput() const = 0;
  virtual double rate() const = 0;
  // Input: frames captured since the start. Output: frames the device has
  // taken of the card's output (played or skipped).
  virtual std::int64_t frames() const = 0;
  // Frames per callback (an estimate until the first one).
  virtual std::int64_t period() const = 0;
  // Whether period() is a server's buffer size, which changes only when the server
  // says so; a device's own callbacks may come in any size, call to call.
  virtual bool periodIsTheServers() const { return false; }
  // Frames the jack's converters (and, for the output, the card's mixer) keep back.
  virtual std::int64_t hold() const = 0;
  virtual void start() = 0;
  // Output with a live input: once the input has arrived, play `frames` plus two
  // periods of silence first, and keep the card's output aligned to the device from then on.
  virtual void primeWith(std::int64_t) {}
  // Output: more silence to play at once (the input's hold, or the slack, has grown).
  virtual void addSilence(std::int64_t) {}
  // Output: frames to leave out at once, so that it plays that much earlier (the slack has shrunk).
  virtual void dropFrames(std::int64_t) {}
  // Output: times it has gone short so far.
  virtual std::int64_t underruns() const { return 0; }
  // What drives the device's clock ("JACK", or the device itself): ends with the same
  // clock never drift apart, so the output needs no slack for them at first.
  virtual std::string clock() const { return ""; }
  // Why the device stopped; empty while it runs.
  virtual std::string lost() = 0;
  // Prints a line on standard error for each burst of underruns or overruns that has ended.
  virtual void report(std::chrono::steady_clock::time_point now, bool final) = 0;
  // A device has gone and card time runs free: what goes short from now on is no fault.
  virtual void stopCounting() {}
  // The process was stopped (Ctrl-Z, SIGSTOP) or not scheduled for a while: a device
  // silent since then has not been lost, and gets its time to speak again afresh.
  virtual void resumed() {}
  // The setting this device stands for (ECHOTAPS_LINE_IN ...).
  virtual const std::string& variable() const = 0;
};

// Counts one kind of trouble (underruns, overruns) and gives one line per burst.
class XrunLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `what` names the trouble, `unit` what was lost: "underrun", "frames of silence played"
  // (no unit: the line gives the count alone).
  XrunLog(std::string variable, std::string what, std::string unit)
      : variable_(std::move(variable)), what_(std::move(what)), unit_(std::move(unit)) {}
  // events, frames: totals so far. Returns the line that closes a burst: quiet for
  // kQuiet, running for kLongest, or final.
  std::optional<std::string> update(std::int64_t events, std::int64_t frames, Clock::time_point now,
                                    bool final = false);

  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::seconds kLongest{5};

 private:
  std::string variable_, what_, unit_;
  std::int64_t events_ = 0, frames_ = 0;            // totals already seen
  std::int64_t burstEvents_ = 0, burstFrames_ = 0;  // totals when the burst began
  bool inBurst_ = false;
  Clock::time_point burstStart_, last_;
};

// Whether a device has gone, for those that watch (the keyboard that quits).
struct LiveStatus {
  std::string lostReason;  // empty while every device runs
  bool lost() const { return !lostReason.empty(); }
};

// Card time follows the devices. With a live input, card time goes only as far
// as the input has arrived (less what its converters keep back) and the output
// plays a fixed latency behind it; otherwise the output device alone paces card
// time, kept a small fixed latency ahead of what it has played. The devices start
// at the first limit(), when the program first waits for the card, and count
// card time from the time that limit() is asked at.
class DevicePacer final : public machine::Pacer {
 public:
  // `shrinkAfter`: how long without an underrun before grown slack is given back.
  DevicePacer(std::vector<std::shared_ptr<LiveEnd>> ends, std::shared_ptr<Doorbell> bell,
              std::chrono::milliseconds shrinkAfter = kShrinkAfter);
  ~DevicePacer() override;

  CardTime limit(CardTime now) override;
  void wait() override;

  // A device has gone: card time runs free from then on (so the quit sequence
  // can finish) and one line has gone to standard error.
  bool lost() const { return status_->lost(); }
  const std::string& lostReason() const { return status_->lostReason; }
  std::shared_ptr<const LiveStatus> status() const { return status_; }

  // Frames of output the card is ahead of the device when only the output paces,
  // with `slack` frames of room beyond the two periods.
  static std::int64_t OutputLead(const LiveEnd& out, std::int64_t slack);
  // Card time of a device frame count (0 for none or fewer).
  static CardTime TimeOf(std::int64_t frames, double rate);

  // Frames of kSlack at a rate.
  static std::int64_t Slack(double rate);
  // Output frames of slack in use now.
  std::int64_t slack() const { return slack_; }

  // Beyond two periods: what a late wake-up of the CPU thread, or two clocks' wander, may
  // cost. Where every end runs on one clock a run starts without it, at the lowest latency,
  // and takes it on at the first underrun (and says so); after kShrinkAfter without an
  // underrun it gives it back (and says so), to the latency of a fresh start.
  static constexpr std::chrono::milliseconds kSlack{5};
  static constexpr std::chrono::milliseconds kShrinkAfter{20000};
  static constexpr std::chrono::milliseconds kCheckEvery{20};
  static constexpr std::chrono::milliseconds kWaitAtMost{2};
  // A gap this long between two checks means the whole process stood still.
  static constexpr std::chrono::milliseconds kStall{500};
  static constexpr std::chrono::milliseconds kAfterStall{250};

 private:
  void check(bool force);
  void keepUp(std::chrono::steady_clock::time_point now);
  std::int64_t InputHold() const;

  std::vector<std::shared_ptr<LiveEnd>> ends_;
  std::vector<LiveEnd*> inputs_;
  LiveEnd* output_ = nullptr;
  std::shared_ptr<Doorbell> bell_;
  bool started_ = false;
  CardTime origin_ = 0;            // the card time the devices started at
  std::int64_t primedHold_ = 0;    // input hold (in output frames) the output's priming covers
  std::int64_t primedPeriod_ = 0;  // the output's period its priming covers (two of them)
  std::int64_t slack_ = 0;         // output frames of room for a late CPU thread
  std::int64_t startSlack_ = 0;    // what a fresh start has
  std::int64_t underrunsSeen_ = 0;
  std::chrono::milliseconds shrinkAfter_;
  std::chrono::steady_clock::time_point lastUnderrun_;
  std::uint32_t seen_ = 0;
  std::shared_ptr<LiveStatus> status_ = std::make_shared<LiveStatus>();
  std::chrono::steady_clock::time_point lastCheck_;
  std::chrono::steady_clock::time_point stallEnds_;  // underruns until then come of a stop, not of load
  std::int64_t periodSeen_ = 0;                      // the server's period, as keepUp last saw it
  std::chrono::steady_clock::time_point changeEnds_;  // underruns until then come of a period change
};

}  // namespace adapters
