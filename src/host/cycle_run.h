#pragma once
// A run in lock-step with audio cycles: on a JACK server the program runs in
// the process callback itself (unless ECHOTAPS_JACK_CYCLE=ring), and an input
// take plays through the same lock-step offline (ECHOTAPS_REPLAY). Inside a
// cycle nothing waits: what the run writes (standard output and error, the
// terminal's screen, the takes, the key log, files on the line out) goes to a
// worker through a bounded queue, and the keyboard of a terminal or a pipe is
// read by a thread of its own.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/cycle/lock_step.h"
#include "adapters/cycle/write_behind.h"
#include "adapters/live/live_pacer.h"
#include "adapters/settings/settings.h"
#include "machine/machine.h"

namespace adapters {
class JackCycle;
class FileReader;
class StatusLine;
class LiveAudio;
}  // namespace adapters

namespace host {

// Whether the run goes in lock-step: a replay, or `same` with every device
// jack on the running JACK server. `audio` keeps the devices it looked at, so
// that the run opens them once. Throws adapters::SettingsError.
bool WantsLockStep(const adapters::EnvSettings& settings, std::shared_ptr<adapters::LiveAudio>& audio);
// The converters of a lock-step run: the low-delay ones, as in a plug-in host,
// unless ECHOTAPS_PC names them. A replay takes the same, so it gives the live bytes.
machine::Converters LockStepConverters(const adapters::EnvSettings& settings);

class CycleRun {
 public:
  // Opens the JACK client (on `audio`, null: opened here) or the take to replay.
  // Throws adapters::SettingsError.
  CycleRun(const adapters::EnvSettings& settings, std::shared_ptr<adapters::LiveAudio> audio);
  ~CycleRun();
  CycleRun(const CycleRun&) = delete;
  CycleRun& operator=(const CycleRun&) = delete;

  // The device jacks: the cycle's input, the cycle's output.
  std::unique_ptr<machine::InputJack> input(machine::Kernels kernels) { return step_->lineIn(kernels); }
  std::unique_ptr<machine::OutputJack> output() { return step_->lineOut(); }
  // A jack whose frames the worker writes; a failure there comes back as the
  // jack's next write failing (std::runtime_error), as it would have there.
  std::unique_ptr<machine::OutputJack> behind(std::unique_ptr<machine::OutputJack> slow, const std::string& name);
  // A file (opened here; std::runtime_error if it cannot be) written by the
  // worker through the stream returned, which lives as long as this.
  std::FILE* fileBehind(const std::string& path, const std::string& variable);
  // The terminal's screen drawn by the worker, its status in order with the
  // program's text, which reaches the screen there too. Kept as long as this.
  std::unique_ptr<adapters::StatusLine> screenBehind(std::unique_ptr<adapters::StatusLine> screen);
  // Keys read by a thread of their own: the terminal, a pipe.
  std::unique_ptr<machine::KeySource> keysBehind(std::unique_ptr<machine::KeySource> slow);
  // The quit (Esc, Enter, Esc ...) once the server has gone or the replayed take has ended.
  std::unique_ptr<machine::KeySource> quitAtEnd(std::unique_ptr<machine::KeySource> keys);
  // Standard error as the worker and the waiting thread write it.
  std::FILE* err() const { return err_; }

  // Runs `program` on the lock-step's coroutine, with the machine in lock-step
  // with the cycles, until it has ended and its output is heard. Returns its status.
  int run(machine::Machine& pc, const std::function<int()>& program);

 private:
  static void Cycle(void* user, const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                    std::uint32_t frames);
  void runOnJack();
  void runReplay();
  void sayLate(bool final);
  // Silent cycles from this thread, once no host hands any in, until the program has ended.
  void runOut();

  std::string variable_;                    // the first device jack's, named in our lines
  int rate_ = 0;                            // the device's, or the take's
  std::optional<adapters::LockStep> step_;  // made once the rate is known
  std::FILE* err_;
  std::unique_ptr<adapters::StatusLine> screen_;  // before writes_: the worker has ended when it goes
  std::atomic<std::FILE*> terminal_{nullptr};     // the screen's stream, standard output's for the run
  std::unique_ptr<adapters::WriteBehind> writes_;
  std::FILE* out_ = nullptr;
  std::FILE* errStream_ = nullptr;
  std::shared_ptr<adapters::JackCycle> jack_;
  std::unique_ptr<adapters::FileReader> replay_;
  std::uint32_t replayCycle_ = 256;
  int inputTake_ = -1;              // the input take's target, or -1
  int later_ = -1;                  // the program's later file writes' target
  std::vector<char> laterBuffer_;   // the cycle's, a later write being put on the queue
  std::vector<float> interleaved_;  // the cycle's, for the input take
  std::shared_ptr<std::atomic<bool>> quit_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended_{false}, heard_{false};
  bool toldLate_ = false;
  std::optional<adapters::XrunLog> serverXruns_;  // the server's late cycles, anyone's: a line a burst
  std::int64_t lateTold_ = 0, missedTold_ = 0;
  std::vector<std::FILE*> files_;
};

}  // namespace host
