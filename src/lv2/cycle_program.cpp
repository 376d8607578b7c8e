/*
 * Runs the program as a body that the lock-step carries along with the host's cycles. Construction
 * turns the arguments into an argv and hands run() to the lock-step; run() then builds the machine
 * on the lock-step's jacks, attaches it to the platform and calls EchoTapsMain. What the program
 * leaves behind, an exit status and a failure text, stays in members for the owner to read.
 */
#include "lv2/cycle_program.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "frame/delay.h"
#include "host/program_facts.h"
#include "machine/machine.h"
#include "platform/machine_link.h"
#include "platform/pc.h"

namespace lv2host {

CycleProgram::CycleProgram(int hostRate, std::vector<std::string> args, machine::Settings machineSettings,
                           std::unique_ptr<machine::KeySource> keys)
    : CycleProgram(std::make_unique<adapters::LockStep>(hostRate, machineSettings.pc.converters), std::move(args),
                   std::move(machineSettings), std::move(keys)) {}

CycleProgram::CycleProgram(int hostRate, std::vector<std::string> args, machine::Settings machineSettings,
                           std::unique_ptr<machine::KeySource> keys, std::size_t latencyFrames)
    : CycleProgram(std::make_unique<adapters::LockStep>(hostRate, latencyFrames), std::move(args),
                   std::move(machineSettings), std::move(keys)) {}

CycleProgram::CycleProgram(std::unique_ptr<adapters::LockStep> step, std::vector<std::string> args,
                           machine::Settings machineSettings, std::unique_ptr<machine::KeySource> keys)
    : stepOwned_(std::move(step)), step_(*stepOwned_), settings_(std::move(machineSettings)), keys_(std::move(keys)) {
  args_.reserve(args.size() + 1);
  args_.emplace_back("echotaps");
  for (auto& a : args) args_.push_back(std::move(a));
  // These point into the strings of args_, which must not change from here on. The closing null is
  // not counted in argc: one argument gives argc 2.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  settings_.outputRate = host::kOutputRate;
  // A host's input never ends: no end key is ever pressed for it.
  settings_.endKey = host::kQuitKey;
  // Comes last, since run() reads argv_, settings_ and keys_.
  step_.start([this] { run(); });
}

CycleProgram::~CycleProgram() = default;

// On the program's own stack, a cycle at a time.
void CycleProgram::run() {
  machine::Wiring wiring;
  wiring.lineIn = step_.lineIn(settings_.kernels);
  wiring.lineOut = step_.lineOut();
  // Moved out for good, so run() can serve only once.
  wiring.keys = std::move(keys_);
  machine::Machine pc(settings_, std::move(wiring));
  pc.lockStep(&step_, step_.firstCycleEnd());
  PlatformAttach(&pc);
  // Declared after pc and so destroyed before it: on every way out the platform lets go of the
  // machine while it still exists.
  struct Detach {
    ~Detach() { PlatformAttach(nullptr); }
  } detach;
  int status = 0;
  try {
    status = EchoTapsMain(static_cast<int>(argv_.size() - 1), argv_.data());
  } catch (const ProgramExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    failure_ = e.what();
    status = 3;
  }
  std::fflush(stdout);
  try {
    pc.finish();
  } catch (const std::exception& e) {
    // The first failure is the one kept; one from finish() alone leaves the status as it was.
    if (failure_.empty()) failure_ = e.what();
  }
  status_ = status;
}

}  // namespace lv2host
