#include "adapters/live/live_pacer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace adapters {

using machine::kNever;
using machine::kPollSlice;
using machine::kUnitsPerSecond;

namespace {

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

// ---------------------------------------------------------------- Doorbell

void Doorbell::ring() {
  tick_.fetch_add(1, std::memory_order_seq_cst);
  // A system call only when the CPU thread sleeps.
  if (waiters_.load(std::memory_order_seq_cst) > 0) Futex(&tick_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void Doorbell::wait(std::uint32_t seen, std::chrono::microseconds timeout) {
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  if (tick_.load(std::memory_order_seq_cst) == seen) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000) * 1000;
    Futex(&tick_, FUTEX_WAIT_PRIVATE, seen, &ts);  // returns at once if the tick moved
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------- XrunLog

std::optional<std::string> XrunLog::update(std::int64_t events, std::int64_t frames, Clock::time_point now,
                                           bool final) {
  if (events > events_) {
    if (!inBurst_) {
      inBurst_ = true;
      burstStart_ = now;
      burstEvents_ = events_;
      burstFrames_ = frames_;
    }
    last_ = now;
  }
  events_ = std::max(events_, events);
  frames_ = std::max(frames_, frames);
  if (!inBurst_) return std::nullopt;
  if (!final && now - last_ < kQuiet && now - burstStart_ < kLongest) return std::nullopt;
  inBurst_ = false;
  const std::int64_t n = events_ - burstEvents_;
  std::string line = variable_ + ": " + std::to_string(n) + " " + what_ + (n == 1 ? "" : "s");
  if (!unit_.empty()) line += ", " + std::to_string(frames_ - burstFrames_) + " " + unit_;
  return line;
}

// ---------------------------------------------------------------- DevicePacer

DevicePacer::DevicePacer(std::vector<std::shared_ptr<LiveEnd>> ends, std::shared_ptr<Doorbell> bell,
                         std::chrono::milliseconds shrinkAfter)
    : ends_(std::move(ends)), bell_(std::move(bell)), shrinkAfter_(shrinkAfter) {
  for (const auto& e : ends_) {
    if (e->isInput())
      inputs_.push_back(e.get());
    else if (!output_)
      output_ = e.get();
  }
}

DevicePacer::~DevicePacer() {
  // A burst still open at the end gets its line too.
  if (!started_) return;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& e : ends_) e->report(now, true);
}

CardTime DevicePacer::TimeOf(std::int64_t frames, double rate) {
  if (frames <= 0 || !(rate > 0)) return 0;
  return static_cast<CardTime>(std::floor(static_cast<double>(frames) * (kUnitsPerSecond / rate)));
}

std::int64_t DevicePacer::Slack(double rate) {
  return static_cast<std::int64_t>(std::ceil(rate * kSlack.count() / 1000.0));
}

std::int64_t DevicePacer::OutputLead(const LiveEnd& out, std::int64_t slack) {
  // One period being played, one in hand, what the converters hold, and room for
  // a CPU thread that is not real-time and gets scheduled late on a busy machine.
  return 2 * out.period() + out.hold() + slack;
}

void DevicePacer::keepUp(std::chrono::steady_clock::time_point now) {
  // The first underrun: from then on the output plays kSlack later, so that a CPU thread
  // scheduled late does not leave it short again. Card time keeps its place: with a live
  // input the output plays that much silence; alone it leads by that much more. A quiet
  // stretch gives it back: the output leaves that much out, or alone leads by that much less.
  if (!output_) return;
  const std::int64_t underruns = output_->underruns();
  if (output_->periodIsTheServers()) {
    // The server's period grew: the first cycle at the new size wants more than is queued
    // for the old one. That shortfall is the change's, not a late CPU thread's. (Read after
    // the underruns: a change is seen with the underrun it made.)
    const std::int64_t period = output_->period();
    if (period != periodSeen_) {
      periodSeen_ = period;
      changeEnds_ = now + kAfterStall;
    }
  }
  if (underruns > underrunsSeen_) {
    underrunsSeen_ = underruns;
    lastUnderrun_ = now;
    if (slack_ > 0 || now < stallEnds_ || now < changeEnds_) return;
    slack_ = Slack(output_->rate());
    if (!inputs_.empty()) output_->addSilence(slack_);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the output now plays %lld frames (%.1f ms) later, to keep up\n",
                 output_->variable().c_str(), static_cast<long long>(slack_), 1000.0 * slack_ / output_->rate());
    return;
  }
  if (slack_ <= startSlack_ || now - lastUnderrun_ < shrinkAfter_) return;
  const std::int64_t back = slack_ - startSlack_;
  slack_ = startSlack_;
  if (!inputs_.empty()) output_->dropFrames(back);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: the output plays %lld frames (%.1f ms) earlier again, after %g s without an underrun\n",
               output_->variable().c_str(), static_cast<long long>(back), 1000.0 * back / output_->rate(),
               std::chrono::duration<double>(shrinkAfter_).count());
}

std::int64_t DevicePacer::InputHold() const {
  // In output frames: card time lags the input by this much.
  std::int64_t hold = 0;
  for (const LiveEnd* in : inputs_)
    hold = std::max(
        hold, static_cast<std::int64_t>(std::ceil(static_cast<double>(in->hold()) * output_->rate() / in->rate())));
  return hold;
}

void DevicePacer::check(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastCheck_ < kCheckEvery) return;
  // The CPU thread checks every few milliseconds while it runs or waits; a long gap
  // is a stop of the process, which silenced the devices' callbacks as well.
  if (started_ && now - lastCheck_ > kStall) {
    for (const auto& e : ends_) e->resumed();
    stallEnds_ = now + kAfterStall;
  }
  lastCheck_ = now;
  if (!lost()) keepUp(now);
  for (const auto& e : ends_) {
    e->report(now, force);
    if (!lost()) {
      std::string why = e->lost();
      if (!why.empty()) {
        status_->lostReason = e->variable() + ": " + why;
        std::fflush(stdout);
        std::fprintf(stderr, "%s; quitting\n", status_->lostReason.c_str());
        for (const auto& other : ends_) other->stopCounting();
      }
    }
  }
}

CardTime DevicePacer::limit(CardTime now) {
  if (!started_) {
    started_ = true;
    // The devices' first frames are card time now, however far the program's start-up ran before.
    origin_ = now;
    // One clock for all (JACK, one duplex device): no slack until an underrun asks for it.
    bool oneClock = true;
    for (const auto& e : ends_) oneClock = oneClock && !e->clock().empty() && e->clock() == ends_.front()->clock();
    if (output_ && !oneClock) slack_ = startSlack_ = Slack(output_->rate());
    if (output_ && !inputs_.empty()) {
      primedHold_ = InputHold();
      primedPeriod_ = output_->period();
      output_->primeWith(primedHold_ + output_->hold() + slack_);
    }
    // The output first, so that its priming is in place when the input arrives.
    if (output_) output_->start();
    for (LiveEnd* in : inputs_) in->start();
    lastCheck_ = std::chrono::steady_clock::now();
    if (output_) periodSeen_ = output_->period();
  }
  check(false);
  if (lost()) return now + kPollSlice;

  seen_ = bell_->seen();
  if (inputs_.empty()) {
    if (!output_) return now + kPollSlice;
    return origin_ + TimeOf(output_->frames() + OutputLead(*output_, slack_), output_->rate());
  }
  CardTime reach = kNever;
  for (LiveEnd* in : inputs_) reach = std::min(reach, origin_ + TimeOf(in->frames() - in->hold(), in->rate()));
  const std::int64_t hold = output_ ? InputHold() : 0;
  if (output_ && hold > primedHold_) {
    // The converters now keep more back (a lower sampling rate): the output plays that much later.
    output_->addSilence(hold - primedHold_);
    primedHold_ = hold;
  }
  if (output_ && primedPeriod_ > 0 && output_->periodIsTheServers()) {
    // The server changed its period: two of the new ones in hand, as a fresh start at that size has.
    const std::int64_t period = output_->period();
    if (period != primedPeriod_) {
      const std::int64_t change = 2 * (period - primedPeriod_);
      if (change > 0)
        output_->addSilence(change);
      else
        output_->dropFrames(-change);
      primedPeriod_ = period;
    }
  }
  return reach;
}

void DevicePacer::wait() {
  if (lost()) return;
  bell_->wait(seen_, kWaitAtMost);
}

}  // namespace adapters
