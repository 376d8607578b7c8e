#include "support/program_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "frame/delay.h"
#include "platform/machine_link.h"
#include "platform/pc.h"

namespace testsupport {

machine::Settings QuietMachine() {
  machine::Settings s;
  s.lineIn.kind = machine::JackSetting::Kind::None;
  s.micIn.kind = machine::JackSetting::Kind::None;
  s.lineOut.kind = machine::JackSetting::Kind::None;
  return s;
}

InProcessRun RunInProcess(const std::vector<std::string>& args, const machine::Settings& settings,
                          machine::Wiring wiring, const std::string& ultrasnd) {
  InProcessRun run;
  run.machine = std::make_unique<machine::Machine>(settings, std::move(wiring));
  if (ultrasnd.empty()) {
    unsetenv("ULTRASND");
  } else {
    setenv("ULTRASND", ultrasnd.c_str(), 1);
  }
  std::vector<std::string> copies = {"echotaps"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  PlatformAttach(run.machine.get());
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  try {
    run.status = EchoTapsMain(static_cast<int>(copies.size()), argv.data());
  } catch (const ProgramExit& e) {
    run.status = e.status;
  }
  std::fflush(stdout);
  run.out = testing::internal::GetCapturedStdout();
  run.machine->finish();
  run.machine->setInterruptFlag(true);
  PlatformAttach(nullptr);
  unsetenv("ULTRASND");
  return run;
}

}  // namespace testsupport
