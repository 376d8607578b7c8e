#include "host/cycle_run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "adapters/files/file_reader.h"
#include "adapters/files/float_wav.h"
#include "adapters/live/live_audio.h"
#include "adapters/live/live_module.h"
#include "adapters/settings/shown.h"
#include "adapters/terminal/indicator.h"
#include "platform/machine_link.h"

namespace host {

namespace {

using adapters::JackSetting;
using adapters::SettingsError;

constexpr std::size_t kInputChunk = 1024;  // frames of the input take put on the queue at once

bool IsDevice(const JackSetting& j) { return j.kind == JackSetting::Kind::Device; }

std::string FirstDeviceVariable(const adapters::EnvSettings& s) {
  if (IsDevice(s.lineIn)) return "ECHOTAPS_LINE_IN";
  if (IsDevice(s.micIn)) return "ECHOTAPS_MIC_IN";
  return "ECHOTAPS_LINE_OUT";
}

void WriteAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a reader that has gone: the run hears of it through its keys
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Standard output's bytes on the worker: through the terminal's screen when there is one.
void ToTerminal(std::FILE* screen, const char* bytes, std::size_t n) {
  if (!screen) return WriteAll(STDOUT_FILENO, bytes, n);
  std::fwrite(bytes, 1, n, screen);
  std::fflush(screen);
}

// The keys of a terminal or a pipe, read by a thread of their own into a ring.
class KeysBehind final : public machine::KeySource {
 public:
  explicit KeysBehind(std::unique_ptr<machine::KeySource> slow)
      : slow_(std::move(slow)), interactive_(slow_->interactive()) {
    reader_ = std::thread([this] { read(); });
  }
  ~KeysBehind() override {
    stop_.store(true);
    reader_.join();
  }
  void collect(machine::CardTime, std::deque<std::uint8_t>& out) override {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    for (; head != tail; ++head) out.push_back(ring_[head % kRing]);
    head_.store(head, std::memory_order_release);
  }
  bool exhausted(machine::CardTime) const override {
    return done_.load(std::memory_order_acquire) && head_.load() == tail_.load(std::memory_order_acquire);
  }
  bool interactive() const override { return interactive_; }
  bool quitRequested() const override { return slow_->quitRequested(); }

 private:
  static constexpr std::size_t kRing = 4096;
  void read() {
    std::deque<std::uint8_t> got;
    while (!stop_.load()) {
      slow_->collect(0, got);
      while (!got.empty()) {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == kRing) break;  // held until the program takes some
        ring_[tail % kRing] = got.front();
        got.pop_front();
        tail_.store(tail + 1, std::memory_order_release);
      }
      if (got.empty() && slow_->exhausted(0)) done_.store(true, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::unique_ptr<machine::KeySource> slow_;
  const bool interactive_;
  std::uint8_t ring_[kRing] = {};
  std::atomic<std::uint64_t> head_{0}, tail_{0};
  std::atomic<bool> stop_{false}, done_{false};
  std::thread reader_;
};

// Once the cycles have stopped coming: Esc, and should the program be at a prompt, Enter and Esc again.
class QuitAtEndKeys final : public machine::KeySource {
 public:
  QuitAtEndKeys(std::unique_ptr<machine::KeySource> inner, std::shared_ptr<std::atomic<bool>> quit)
      : inner_(std::move(inner)), quit_(std::move(quit)) {}
  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    if (!quit_->load(std::memory_order_acquire)) {
      if (inner_) inner_->collect(now, out);
      return;
    }
    if (now < next_) return;
    out.push_back(escNext_ ? 27 : 13);
    escNext_ = !escNext_;
    next_ = now + machine::kUnitsPerSecond / 20;
  }
  bool exhausted(machine::CardTime now) const override { return !quit_->load() && (!inner_ || inner_->exhausted(now)); }
  bool interactive() const override { return inner_ && inner_->interactive(); }
  machine::CardTime nextArrival() const override {
    return quit_->load() ? 0 : inner_ ? inner_->nextArrival() : machine::kNever;
  }
  bool quitRequested() const override { return quit_->load() || (inner_ && inner_->quitRequested()); }

 private:
  std::unique_ptr<machine::KeySource> inner_;
  std::shared_ptr<std::atomic<bool>> quit_;
  machine::CardTime next_ = 0;
  bool escNext_ = true;
};

// A jack whose writes the worker makes. Frames go as they are; an empty write is the close.
class BehindOutput final : public machine::OutputJack {
 public:
  BehindOutput(adapters::WriteBehind& writes, std::unique_ptr<machine::OutputJack> slow, const std::string& name)
      : slow_(std::move(slow)) {
    target_ = writes.add(name, [this](const char* bytes, std::size_t n) { give(bytes, n); });
    writes_ = &writes;
  }
  void write(const std::int16_t* stereo, std::size_t frames) override {
    failed();
    if (frames > 0) writes_->put(target_, stereo, frames * 2 * sizeof(std::int16_t));
  }
  void close() override {
    failed();
    writes_->put(target_, nullptr, 0);
  }

 private:
  // The worker's.
  void give(const char* bytes, std::size_t n) {
    if (!slow_ || error_.load(std::memory_order_acquire)) return;
    try {
      if (n == 0) {
        slow_->close();
      } else {
        slow_->write(reinterpret_cast<const std::int16_t*>(bytes), n / (2 * sizeof(std::int16_t)));
      }
    } catch (const std::exception& e) {
      why_ = e.what();
      error_.store(true, std::memory_order_release);
    }
  }
  void failed() {
    if (error_.load(std::memory_order_acquire) && !thrown_) {
      thrown_ = true;
      throw std::runtime_error(why_);
    }
  }
  std::unique_ptr<machine::OutputJack> slow_;
  adapters::WriteBehind* writes_ = nullptr;
  int target_ = -1;
  std::string why_;
  std::atomic<bool> error_{false};
  bool thrown_ = false;
};

// The status of the terminal's screen, drawn by the worker: 's' and the text, or
// 'p' for a poll, on the queue with the program's text. One poll waits there at a time.
class BehindScreen final : public adapters::StatusLine {
 public:
  BehindScreen(adapters::WriteBehind& writes, int target, std::shared_ptr<std::atomic<bool>> polling)
      : writes_(writes), target_(target), polling_(std::move(polling)) {
    text_.reserve(256);
  }
  void show(const std::string& text) override {
    text_ = 's';
    text_ += text;
    writes_.put(target_, text_.data(), text_.size());
  }
  void poll() override {
    if (polling_->exchange(true, std::memory_order_acq_rel)) return;
    if (!writes_.put(target_, "p", 1)) polling_->store(false, std::memory_order_release);
  }

 private:
  adapters::WriteBehind& writes_;
  int target_;
  std::shared_ptr<std::atomic<bool>> polling_;
  std::string text_;  // the cycle's
};

}  // namespace

machine::Converters LockStepConverters(const adapters::EnvSettings& s) {
  const char* pc = std::getenv("ECHOTAPS_PC");
  return pc && std::strstr(pc, "converters=") ? s.pc.converters : machine::Converters::LowDelay;
}

bool WantsLockStep(const adapters::EnvSettings& s, std::shared_ptr<adapters::LiveAudio>& audio) {
  if (!s.replayPath.empty()) return true;
  if (s.jackCycle != adapters::EnvSettings::JackCycle::Same) return false;
  const JackSetting* jacks[] = {&s.lineIn, &s.micIn, &s.lineOut};
  bool any = false;
  for (const JackSetting* j : jacks) {
    if (!IsDevice(*j)) continue;
    any = true;
    try {
      if (!audio) audio = adapters::Live().openAudio();
      if (!adapters::Live().choosesJack(*audio, j->name)) return false;
    } catch (const std::exception&) {
      return false;  // the rings' path says what is wrong, after the program's start-up
    }
  }
  return any;
}

CycleRun::CycleRun(const adapters::EnvSettings& settings, std::shared_ptr<adapters::LiveAudio> audio)
    : variable_(settings.replayPath.empty() ? FirstDeviceVariable(settings) : "ECHOTAPS_REPLAY"),
      err_(stderr),
      replayCycle_(settings.replayCycle) {
  writes_ = std::make_unique<adapters::WriteBehind>([this](const std::string& line) {
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
  });
  const int out = writes_->add("standard output", [this](const char* b, std::size_t n) {
    ToTerminal(terminal_.load(std::memory_order_acquire), b, n);
  });
  const int err = writes_->add("standard error", [](const char* b, std::size_t n) { WriteAll(STDERR_FILENO, b, n); });
  out_ = writes_->stream(out);
  errStream_ = writes_->stream(err);
  // The program's later file writes: each a job and its bytes, run in order with its text.
  later_ = writes_->add("the data file", [this](const char* b, std::size_t n) {
    platform_link::LaterJob job = nullptr;
    std::memcpy(&job, b, sizeof job);
    // The job's lines go where standard output's do; its print takes no state but this.
    static thread_local std::FILE* screen = nullptr;
    screen = terminal_.load(std::memory_order_acquire);
    job(reinterpret_cast<const std::uint8_t*>(b + sizeof job), static_cast<std::uint32_t>(n - sizeof job),
        [](const char* text) { ToTerminal(screen, text, std::strlen(text)); });
  });
  laterBuffer_.resize(sizeof(platform_link::LaterJob) + (std::size_t{1} << 16));
  double rate = adapters::LockStep::kCardOutputRate;
  if (!settings.replayPath.empty()) {
    try {
      replay_ = std::make_unique<adapters::FileReader>(settings.replayPath);
    } catch (const std::exception& e) {
      throw SettingsError("ECHOTAPS_REPLAY", e.what());
    }
    rate = replay_->rate();
  } else {
    const bool in = IsDevice(settings.lineIn) || IsDevice(settings.micIn);
    try {
      if (!audio) audio = adapters::Live().openAudio();
      jack_ = adapters::Live().openJackCycle(std::move(audio), in, IsDevice(settings.lineOut), settings.jackIn,
                                             settings.jackOut);
    } catch (const std::exception& e) {
      throw SettingsError(variable_, e.what());
    }
    rate = jack_->rate();
  }
  using adapters::FileReader;
  if (!(rate >= FileReader::kLowestRate && rate <= FileReader::kHighestRate))
    throw SettingsError(variable_, "runs at " + std::to_string(static_cast<long>(rate)) + " Hz; lock-step takes " +
                                       std::to_string(FileReader::kLowestRate) + " to " +
                                       std::to_string(FileReader::kHighestRate) + " Hz");
  rate_ = static_cast<int>(rate);
  step_.emplace(rate_, LockStepConverters(settings));
  if (!settings.inputTakePath.empty()) {
    auto take = std::make_shared<adapters::FloatWav>(settings.inputTakePath, static_cast<int>(rate));
    auto told = std::make_shared<bool>(false);
    inputTake_ = writes_->add(
        "ECHOTAPS_INPUT_TAKE", [this, take, told, path = settings.inputTakePath](const char* bytes, std::size_t n) {
          if (*told) return;
          try {
            if (n == 0) {
              take->close();
            } else {
              take->write(reinterpret_cast<const float*>(bytes), n / (2 * sizeof(float)));
            }
          } catch (const std::exception& e) {
            *told = true;
            std::fprintf(err_, "ECHOTAPS_INPUT_TAKE: cannot write '%s': %s; the input take stops here\n",
                         adapters::Shown(path).c_str(), e.what());
          }
        });
    interleaved_.resize(2 * kInputChunk);
  }
}

CycleRun::~CycleRun() {
  if (jack_) jack_->stop();
}

std::unique_ptr<machine::OutputJack> CycleRun::behind(std::unique_ptr<machine::OutputJack> slow,
                                                      const std::string& name) {
  return std::make_unique<BehindOutput>(*writes_, std::move(slow), name);
}

std::FILE* CycleRun::fileBehind(const std::string& path, const std::string& variable) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
  files_.push_back(file);
  auto failed = std::make_shared<bool>(false);
  const int target = writes_->add(variable, [this, file, failed, path, variable](const char* b, std::size_t n) {
    if (*failed) return;
    if (std::fwrite(b, 1, n, file) != n || std::fflush(file) != 0) {
      *failed = true;
      std::fprintf(err_, "%s: cannot write '%s': %s; it stops here\n", variable.c_str(), adapters::Shown(path).c_str(),
                   std::strerror(errno));
    }
  });
  return writes_->stream(target);
}

std::unique_ptr<adapters::StatusLine> CycleRun::screenBehind(std::unique_ptr<adapters::StatusLine> screen) {
  if (!screen) return screen;
  screen_ = std::move(screen);
  auto polling = std::make_shared<std::atomic<bool>>(false);
  const int target = writes_->add("the terminal", [screen = screen_.get(), polling](const char* b, std::size_t n) {
    if (b[0] == 'p') {
      polling->store(false, std::memory_order_release);
      screen->poll();
    } else {
      screen->show(std::string(b + 1, n - 1));
    }
  });
  return std::make_unique<BehindScreen>(*writes_, target, std::move(polling));
}

std::unique_ptr<machine::KeySource> CycleRun::keysBehind(std::unique_ptr<machine::KeySource> slow) {
  if (!slow) return slow;
  return std::make_unique<KeysBehind>(std::move(slow));
}

std::unique_ptr<machine::KeySource> CycleRun::quitAtEnd(std::unique_ptr<machine::KeySource> keys) {
  return std::make_unique<QuitAtEndKeys>(std::move(keys), quit_);
}

void CycleRun::Cycle(void* user, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                     std::uint32_t frames) {
  auto* self = static_cast<CycleRun*>(user);
  if (self->inputTake_ >= 0) {
    for (std::uint32_t done = 0; done < frames;) {
      const std::size_t n = std::min<std::size_t>(kInputChunk, frames - done);
      for (std::size_t i = 0; i < n; ++i) {
        self->interleaved_[2 * i] = inLeft ? inLeft[done + i] : 0.0f;
        self->interleaved_[2 * i + 1] = inRight ? inRight[done + i] : 0.0f;
      }
      self->writes_->put(self->inputTake_, self->interleaved_.data(), n * 2 * sizeof(float));
      done += static_cast<std::uint32_t>(n);
    }
  }
  self->step_->cycle(inLeft, inRight, outLeft, outRight, frames);
  if (self->step_->ended()) {
    self->ended_.store(true, std::memory_order_release);
    if (self->step_->pending() == 0) self->heard_.store(true, std::memory_order_release);
  }
}

void CycleRun::sayLate(bool final) {
  if (!serverXruns_) serverXruns_.emplace(variable_, "JACK xrun", "");
  if (auto line = serverXruns_->update(jack_->serverXruns(), 0, std::chrono::steady_clock::now(), final)) {
    std::fprintf(err_, "%s\n", line->c_str());
    std::fflush(err_);
  }
  const std::int64_t late = jack_->lateCycles(), missed = jack_->missedFrames();
  if (!toldLate_ && late > 0) {
    toldLate_ = true;
    lateTold_ = late;
    missedTold_ = missed;
    std::fprintf(err_,
                 "%s: the program did not finish a JACK cycle in time (the server went on without it); "
                 "the run goes on\n",
                 variable_.c_str());
    std::fflush(err_);
  } else if (final && toldLate_ && late > lateTold_) {
    std::fprintf(err_, "%s: %lld JACK cycles late, %lld frames missed in all\n", variable_.c_str(),
                 static_cast<long long>(late), static_cast<long long>(missed));
    std::fflush(err_);
  }
}

void CycleRun::runOut() {
  // Bounded: a program that no quit key ends is left where it stands.
  const std::size_t most = 120 * static_cast<std::size_t>(rate_) / 256;
  for (std::size_t i = 0; i < most && !step_->ended(); ++i) step_->cycle(nullptr, nullptr, nullptr, nullptr, 256);
}

void CycleRun::runOnJack() {
  std::vector<std::string> lines;
  try {
    lines = jack_->start(&CycleRun::Cycle, this);
  } catch (const std::exception& e) {
    std::fprintf(err_, "%s: %s; quitting\n", variable_.c_str(), e.what());
    quit_->store(true);
    runOut();
    return;
  }
  for (const std::string& l : lines) std::fprintf(err_, "%s: %s\n", variable_.c_str(), l.c_str());
  bool lost = false;
  while (!ended_.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sayLate(false);
    if (jack_->gone()) {
      lost = true;
      std::fprintf(err_, "%s: the audio device 'system' stopped: the JACK server has gone; quitting\n",
                   variable_.c_str());
      std::fflush(err_);
      break;
    }
  }
  if (!lost) {
    // The echo's tail that the cycles still owe is heard, within reason.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500) +
                       std::chrono::milliseconds(1000 * step_->latency() / static_cast<std::size_t>(rate_));
    while (!heard_.load(std::memory_order_acquire) && !jack_->gone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  jack_->stop();
  sayLate(true);
  if (lost) {
    quit_->store(true);
    runOut();
  }
}

void CycleRun::runReplay() {
  const std::size_t n = replayCycle_;
  std::vector<float> frames(2 * n), left(n), right(n);
  const std::size_t width = replay_->width();
  std::vector<float> raw(width * n);
  while (!step_->ended()) {
    const std::size_t got = replay_->read(raw.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      left[i] = i < got ? raw[i * width] : 0.0f;
      right[i] = i < got ? raw[i * width + (width > 1 ? 1 : 0)] : 0.0f;
    }
    if (got < n) break;
    if (inputTake_ >= 0) {
      for (std::size_t i = 0; i < n; ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
      }
      writes_->put(inputTake_, frames.data(), n * 2 * sizeof(float));
    }
    step_->cycle(left.data(), right.data(), nullptr, nullptr, n);
  }
  if (!step_->ended()) {
    // The take has ended before the program: it is asked to quit, on silence.
    quit_->store(true);
    runOut();
  }
}

int CycleRun::run(machine::Machine& pc, const std::function<int()>& program) {
  int status = 0;
  pc.lockStep(&*step_, step_->firstCycleEnd());
  step_->start([&] { status = program(); });
  std::fflush(stdout);
  std::fflush(stderr);
  writes_->start();
  {
    // Standard output and error are the worker's for the run, whatever ends it.
    struct Streams {
      std::FILE* out = stdout;
      std::FILE* err = stderr;
      ~Streams() {
        platform_link::writeLater = nullptr;
        std::fflush(stdout);
        std::fflush(stderr);
        stdout = out;
        stderr = err;
      }
    } real;
    // The screen (if any) took standard output over: the worker writes it there.
    if (screen_) terminal_.store(stdout, std::memory_order_release);
    stdout = out_;
    stderr = errStream_;
    platform_link::writeLater = [this](platform_link::LaterJob job, const void* bytes, std::uint32_t n) {
      const std::size_t size = sizeof job + n;
      if (size > laterBuffer_.size()) return false;  // more than the program ever writes at once: now
      std::memcpy(laterBuffer_.data(), &job, sizeof job);
      if (n) std::memcpy(laterBuffer_.data() + sizeof job, bytes, n);
      // No room: lost, and said as an overrun; the program goes on as if written.
      writes_->put(later_, laterBuffer_.data(), size);
      return true;
    };
    step_->begin();
    if (!step_->ended()) {
      if (jack_) {
        runOnJack();
      } else {
        runReplay();
      }
    }
    if (inputTake_ >= 0) writes_->put(inputTake_, nullptr, 0);
  }
  writes_->drain();
  terminal_.store(nullptr, std::memory_order_release);
  return status;
}

}  // namespace host
