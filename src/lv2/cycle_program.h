#pragma once
// The program on its machine in lock-step with a host's audio cycles: the
// machine and the program as the command runs them, its jacks the host's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/cycle/lock_step.h"
#include "machine/keyboard.h"
#include "machine/settings.h"

namespace lv2host {

class CycleProgram {
 public:
  // `args`: the command line after the program's name. `machineSettings`: the
  // card, the PC (its converters too: the lock-step's lead and latency follow
  // them) and the kernels (the rate and end key are the host's own).
  // `keys` may be null. Throws std::invalid_argument for a rate the input cannot take.
  CycleProgram(int hostRate, std::vector<std::string> args, machine::Settings machineSettings,
               std::unique_ptr<machine::KeySource> keys);
  // The exact converters, whatever the settings say, the output `latencyFrames` late.
  CycleProgram(int hostRate, std::vector<std::string> args, machine::Settings machineSettings,
               std::unique_ptr<machine::KeySource> keys, std::size_t latencyFrames);
  ~CycleProgram();
  CycleProgram(const CycleProgram&) = delete;
  CycleProgram& operator=(const CycleProgram&) = delete;

  // The program's start-up, up to where card time first moves.
  void begin() { step_.begin(); }
  void cycle(const float* inLeft, const float* inRight, float* outLeft, float* outRight, std::size_t frames) {
    step_.cycle(inLeft, inRight, outLeft, outRight, frames);
  }
  // The program has ended (it quit, or could not start): from then on the output is silent.
  bool ended() const { return step_.ended(); }
  // Its exit status once it has ended; -1 before.
  int status() const { return status_; }
  // A failure of the machine under the program, once it has ended; empty if none.
  const std::string& failure() const { return failure_; }
  const adapters::LockStep& lockStep() const { return step_; }
  adapters::LockStep& lockStep() { return step_; }

 private:
  CycleProgram(std::unique_ptr<adapters::LockStep> step, std::vector<std::string> args,
               machine::Settings machineSettings, std::unique_ptr<machine::KeySource> keys);
  void run();

  std::unique_ptr<adapters::LockStep> stepOwned_;
  adapters::LockStep& step_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  machine::Settings settings_;
  std::unique_ptr<machine::KeySource> keys_;
  int status_ = -1;
  std::string failure_;
};

}  // namespace lv2host
