#include "support/program_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "frame/delay.h"
#include "machine/machine.h"
#include "platform/pc.h"
#include "support/attached_machine.h"
#include "support/program_run.h"

namespace testsupport {

InProcessRun::InProcessRun() = default;
InProcessRun::~InProcessRun() = default;
InProcessRun::InProcessRun(InProcessRun&&) noexcept = default;
InProcessRun& InProcessRun::operator=(InProcessRun&&) noexcept = default;

namespace {

// The run's working folder for its lifetime: files the program names by
// default (its data file) never meet those of a test running beside it.
class WorkIn {
 public:
  explicit WorkIn(const std::string& dir) : back_(std::filesystem::current_path()) {
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
  }
  ~WorkIn() {
    if (chdir(back_.c_str()) != 0) std::perror("chdir back");
  }
  WorkIn(const WorkIn&) = delete;
  WorkIn& operator=(const WorkIn&) = delete;

 private:
  std::filesystem::path back_;
};

}  // namespace

machine::Settings QuietMachine() { return QuietSettings(); }

InProcessRun RunInProcess(const std::vector<std::string>& args, const machine::Settings& settings,
                          machine::Wiring wiring, const std::string& ultrasnd) {
  InProcessRun run;
  // The PC's DOS environment holds ULTRASND as given, or none at all.
  machine::Settings pcSettings = settings;
  pcSettings.pc.autoexec = false;
  if (!ultrasnd.empty()) pcSettings.environment.emplace_back("ULTRASND", ultrasnd);
  AttachedMachine pc(pcSettings, std::move(wiring));
  std::vector<std::string> copies = {"echotaps"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  ScratchDir work;
  WorkIn in(work.path());
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  // A fresh process each run: what an earlier run left (its tables in the far
  // heap of a machine now gone, a file a fatal exit left open) is forgotten.
  ResetProgramState();
  try {
    run.status = EchoTapsMain(static_cast<int>(copies.size()), argv.data());
  } catch (const ProgramExit& e) {
    run.status = e.status;
  }
  std::fflush(stdout);
  run.out = testing::internal::GetCapturedStdout();
  pc->finish();
  run.machine = pc.release();
  return run;
}

}  // namespace testsupport
