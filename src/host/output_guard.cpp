#include "host/output_guard.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "adapters/settings/shown.h"

namespace host {

namespace {

class GuardedOutput final : public machine::OutputJack {
 public:
  GuardedOutput(std::unique_ptr<machine::OutputJack> inner, const char* variable,
                std::shared_ptr<OutputFailure> failure, std::FILE* err)
      : inner_(std::move(inner)), variable_(variable), failure_(std::move(failure)), err_(err) {}

  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (failure_->failed) return;
    try {
      inner_->write(stereo, frames);
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    try {
      inner_->close();
    } catch (const std::exception& e) {
      // After a failed write the closing only repeats it.
      if (!failure_->failed) fail(e.what());
    }
  }

 private:
  void fail(const char* reason) {
    failure_->failed = true;
    std::fflush(stdout);
    std::fprintf(err_, "%s: %s\n", variable_.c_str(), adapters::Shown(reason).c_str());
    std::fflush(err_);
  }

  std::unique_ptr<machine::OutputJack> inner_;
  std::string variable_;
  std::shared_ptr<OutputFailure> failure_;
  std::FILE* err_;
  bool closed_ = false;
};

class QuitOnFailureKeys final : public machine::KeySource {
 public:
  QuitOnFailureKeys(std::unique_ptr<machine::KeySource> keys, std::shared_ptr<const OutputFailure> failure,
                    std::uint8_t quitKey)
      : keys_(std::move(keys)), failure_(std::move(failure)), quitKey_(quitKey) {}

  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    if (!failure_->failed) {
      if (keys_) keys_->collect(now, out);
      return;
    }
    if (!given_ || out.empty()) out.push_back(quitKey_);
    given_ = true;
  }
  bool exhausted(machine::CardTime now) const override {
    if (failure_->failed) return given_;
    return !keys_ || keys_->exhausted(now);
  }
  bool interactive() const override { return keys_ && keys_->interactive(); }
  machine::CardTime nextArrival() const override {
    if (failure_->failed) return 0;
    return keys_ ? keys_->nextArrival() : machine::kNever;
  }
  bool quitRequested() const override { return failure_->failed || (keys_ && keys_->quitRequested()); }

 private:
  std::unique_ptr<machine::KeySource> keys_;
  std::shared_ptr<const OutputFailure> failure_;
  std::uint8_t quitKey_;
  bool given_ = false;
};

class QuitOnStdoutGoneKeys final : public machine::KeySource {
 public:
  static constexpr machine::CardTime kEvery = machine::Microseconds(10'000);

  QuitOnStdoutGoneKeys(std::unique_ptr<machine::KeySource> keys, std::uint8_t quitKey)
      : keys_(std::move(keys)), quitKey_(quitKey) {}

  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    if (!gone_ && now >= nextCheck_) {
      nextCheck_ = now + kEvery;
      pollfd p{STDOUT_FILENO, 0, 0};  // a pipe with no reader shows POLLERR whatever is asked
      gone_ = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    if (!gone_) {
      if (keys_) keys_->collect(now, out);
      return;
    }
    if (!given_ || out.empty()) out.push_back(quitKey_);
    given_ = true;
  }
  bool exhausted(machine::CardTime now) const override {
    if (gone_) return given_;
    return !keys_ || keys_->exhausted(now);
  }
  bool interactive() const override { return keys_ && keys_->interactive(); }
  machine::CardTime nextArrival() const override {
    if (gone_) return 0;
    const machine::CardTime next = keys_ ? keys_->nextArrival() : machine::kNever;
    return next < nextCheck_ ? next : nextCheck_;
  }
  bool quitRequested() const override { return gone_ || (keys_ && keys_->quitRequested()); }

 private:
  std::unique_ptr<machine::KeySource> keys_;
  std::uint8_t quitKey_;
  machine::CardTime nextCheck_ = 0;
  bool gone_ = false;
  bool given_ = false;
};

}  // namespace

std::unique_ptr<machine::KeySource> QuitWhenStdoutGoes(std::unique_ptr<machine::KeySource> keys, std::uint8_t quitKey) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return keys;
  return std::make_unique<QuitOnStdoutGoneKeys>(std::move(keys), quitKey);
}

std::unique_ptr<machine::OutputJack> GuardOutput(std::unique_ptr<machine::OutputJack> jack, const char* variable,
                                                 std::shared_ptr<OutputFailure> failure, std::FILE* err) {
  if (!jack) return nullptr;
  return std::make_unique<GuardedOutput>(std::move(jack), variable, std::move(failure), err);
}

std::unique_ptr<machine::KeySource> QuitWhenOutputFails(std::unique_ptr<machine::KeySource> keys,
                                                        std::shared_ptr<const OutputFailure> failure,
                                                        std::uint8_t quitKey) {
  return std::make_unique<QuitOnFailureKeys>(std::move(keys), std::move(failure), quitKey);
}

}  // namespace host
