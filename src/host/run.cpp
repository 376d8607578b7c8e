#include "host/run.h"

#include "host/cycle_run.h"
#include "host/live.h"
#include "host/performer.h"
#include "host/program_facts.h"
#include "host/settings_file.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "adapters/keys/key_script.h"
#include "adapters/settings/settings.h"
#include "adapters/settings/shown.h"
#include "adapters/terminal/indicator.h"
#include "adapters/terminal/terminal_keys.h"
#include "adapters/terminal/terminal_screen.h"
#include "adapters/terminal/wall_pacer.h"
#include "frame/delay.h"
#include "host/exit_signals.h"
#include "host/file_clash.h"
#include "host/output_guard.h"
#include "host/signals.h"
#include "machine/machine.h"
#include "platform/machine_link.h"
#include "platform/pc.h"

namespace host {

namespace {

constexpr int kSettingsStatus = 3;

const char* Env(const char* name) { return std::getenv(name); }

std::unique_ptr<machine::InputJack> OpenInput(const char* variable, const adapters::JackSetting& jack,
                                              machine::Kernels kernels) {
  switch (jack.kind) {
    case adapters::JackSetting::Kind::None: return nullptr;
    case adapters::JackSetting::Kind::File:
      try {
        return adapters::MakeFileInput(jack.name, kernels, [variable](const std::string& line) {
          std::fprintf(stderr, "%s: %s\n", variable, adapters::Shown(line).c_str());
        });
      } catch (const std::exception& e) {
        throw adapters::SettingsError(variable, e.what());
      }
    case adapters::JackSetting::Kind::Device: break;
  }
  return nullptr;  // a live device: WireLiveDevices plugs it in
}

std::unique_ptr<machine::OutputJack> OpenOutput(const adapters::JackSetting& jack) {
  switch (jack.kind) {
    case adapters::JackSetting::Kind::None: return machine::MakeNullOutput();
    case adapters::JackSetting::Kind::File:
      try {
        return adapters::MakeFileOutput(jack.name, kOutputRate, &platform_link::keysAsked);
      } catch (const std::exception& e) {
        throw adapters::SettingsError("ECHOTAPS_LINE_OUT", e.what());
      }
    case adapters::JackSetting::Kind::Device: break;
  }
  return nullptr;  // a live device: WireLiveDevices plugs it in
}

std::unique_ptr<machine::KeySource> OpenKeys(const std::string& path) {
  if (path.empty()) {
    if (!isatty(STDIN_FILENO)) return adapters::MakeStreamKeys(STDIN_FILENO);
    try {
      return adapters::MakeTerminalKeys(STDIN_FILENO);
    } catch (const std::exception& e) {
      throw adapters::SettingsError("ECHOTAPS_KEYS", std::string("the terminal: ") + e.what());
    }
  }
  const std::string text = ReadSettingsFile("ECHOTAPS_KEYS", "key script", path, FileKinds::AnyButFolder);
  try {
    return adapters::MakeScriptKeys(adapters::ParseKeyScript(text));
  } catch (const std::exception& e) {
    throw adapters::SettingsError("ECHOTAPS_KEYS", path + ": " + e.what());
  }
}

// While alive, the program's question "may this file be written?" is answered from `files`.
class WriteRefusals {
 public:
  explicit WriteRefusals(const std::vector<NamedFile>& files) {
    platform_link::writeRefusal = [&files](const char* name) { return WriteRefusal(files, name); };
  }
  ~WriteRefusals() { platform_link::writeRefusal = nullptr; }
  WriteRefusals(const WriteRefusals&) = delete;
  WriteRefusals& operator=(const WriteRefusals&) = delete;
};

// The program on a machine with nothing plugged in, for its usage screen alone.
int ShowUsage(int argc, char** argv) {
  machine::Wiring wiring;
  wiring.lineOut = machine::MakeNullOutput();
  machine::Settings machineSettings;
  machineSettings.outputRate = kOutputRate;
  machine::Machine pc(machineSettings, std::move(wiring));
  PlatformAttach(&pc);
  int status = 0;
  try {
    status = EchoTapsMain(argc, argv);
  } catch (const ProgramExit& e) {
    status = e.status;
  }
  std::fflush(stdout);
  PlatformAttach(nullptr);
  return status;
}

}  // namespace

int Run(int argc, char** argv) {
  // Before the terminal goes raw, so that no signal can leave it that way.
  ExitSignals exits;
  QuitSignals signals;
  // Until the program reads its keyboard it is starting, and may be waiting on a file.
  signals.endAtOnceUntil(&platform_link::keysAsked);
  auto outputFailure = std::make_shared<OutputFailure>();
  // The usage screen needs no jack: it shows on a machine with no device, and whatever is set.
  if (HelpRequested(argc, argv)) return ShowUsage(argc, argv);
  if (WantsDeviceList(Env)) return ListAudioDevices(stdout, stderr);
  adapters::EnvSettings settings;
  std::vector<NamedFile> runFiles;
  machine::Wiring wiring;
  // The devices, once looked at: kept for the run, so that a JACK client registers once.
  std::shared_ptr<adapters::LiveAudio> audio;
  // A run in lock-step with its cycles (JACK's process callback, or a replay); null: as usual.
  std::unique_ptr<CycleRun> cycles;
  try {
    settings = adapters::ReadSettings(Env);
    if (settings.midi.kind == adapters::MidiSetting::Kind::List) return ListMidiInputs(stdout, stderr);
    RefuseClashes(settings, argc, argv);
    runFiles = RunFiles(settings, argc, argv);
    if (WantsLockStep(settings, audio)) cycles = std::make_unique<CycleRun>(settings, audio);
    // Only a lock-step run hands its input over cycle by cycle, as the take keeps it.
    if (!cycles && !settings.inputTakePath.empty())
      std::fprintf(stderr,
                   "ECHOTAPS_INPUT_TAKE: written only in lock-step (on a JACK server, unless ECHOTAPS_JACK_CYCLE=ring, "
                   "or ECHOTAPS_REPLAY); this run writes none\n");
    using Kind = adapters::JackSetting::Kind;
    wiring.lineIn = cycles && settings.lineIn.kind == Kind::Device
                        ? cycles->input(settings.kernels)
                        : OpenInput("ECHOTAPS_LINE_IN", settings.lineIn, settings.kernels);
    wiring.micIn = cycles && settings.micIn.kind == Kind::Device
                       ? cycles->input(settings.kernels)
                       : OpenInput("ECHOTAPS_MIC_IN", settings.micIn, settings.kernels);
    if (settings.lineOut.kind == adapters::JackSetting::Kind::File)
      RefuseClash("ECHOTAPS_LINE_OUT", settings.lineOut.name, settings);
    if (cycles && settings.lineOut.kind == Kind::Device) {
      // A replay's line out goes nowhere: what it played is its take's.
      wiring.lineOut = settings.replayPath.empty() ? cycles->output() : machine::MakeNullOutput();
    } else {
      wiring.lineOut = OpenOutput(settings.lineOut);
      if (cycles && settings.lineOut.kind == Kind::File)
        wiring.lineOut = cycles->behind(std::move(wiring.lineOut), "ECHOTAPS_LINE_OUT");
    }
    std::unique_ptr<machine::KeySource> keys = OpenKeys(settings.keysPath);
    // In a cycle nothing waits: the terminal and a pipe are read by a thread of their own.
    if (cycles && settings.keysPath.empty()) keys = cycles->keysBehind(std::move(keys));
    wiring.keys = QuitOnSignal(WithMidiKeys(settings, std::move(keys)));
    if (cycles) {
      wiring.keys = cycles->quitAtEnd(std::move(wiring.keys));
    } else {
      // Opened once the program reads its keyboard: its banner and start-up lines come first.
      WireLiveDevicesWhenStarted(settings, kOutputRate, wiring, &platform_link::keysAsked);
    }
    // A person at the terminal with no device to follow hears the card in real time.
    if (!cycles && !wiring.pacer && wiring.keys && wiring.keys->interactive())
      wiring.pacer = std::make_unique<adapters::WallPacer>();
    // The take and the key log outside the guard: the take goes on past a failed line out,
    // and the log has the quit key the failure gives.
    wiring.lineOut = GuardOutput(std::move(wiring.lineOut), "ECHOTAPS_LINE_OUT", outputFailure);
    wiring.keys = QuitWhenOutputFails(std::move(wiring.keys), outputFailure, kQuitKey);
    wiring.keys = QuitWhenStdoutGoes(std::move(wiring.keys), kQuitKey);
    WireTakeAndKeyLog(settings, kOutputRate, wiring, cycles.get());
    if (isatty(STDOUT_FILENO)) {
      std::unique_ptr<adapters::StatusLine> screen = adapters::OpenTerminalScreen(STDOUT_FILENO);
      // In a cycle the terminal is written by the worker, the screen's lines with the program's.
      if (cycles) screen = cycles->screenBehind(std::move(screen));
      wiring.screen = adapters::MakeIndicator(kIndicatorColumn, kIndicatorCells, std::move(screen), kIndicatorEvery);
    }
  } catch (const adapters::SettingsError& e) {
    std::fprintf(stderr, "%s\n", adapters::Shown(e.what()).c_str());
    return kSettingsStatus;
  }

  std::unique_ptr<machine::Machine> machinePtr;
  try {
    machine::Settings machineSettings;
    machineSettings.card = settings.card;
    machineSettings.pc = settings.pc;
    machineSettings.outputRate = kOutputRate;
    machineSettings.endKey = kQuitKey;
    machineSettings.kernels = settings.kernels;
    if (const char* ultrasnd = Env("ULTRASND")) machineSettings.environment.emplace_back("ULTRASND", ultrasnd);
    machinePtr = std::make_unique<machine::Machine>(machineSettings, std::move(wiring));
  } catch (const std::exception& e) {
    // A jack that passed its check but cannot be opened now (a file gone in between).
    std::fprintf(stderr, "echotaps: an input jack cannot be used: %s\n", adapters::Shown(e.what()).c_str());
    return kSettingsStatus;
  }
  int status = 0;
  {
    machine::Machine& pc = *machinePtr;
    PlatformAttach(&pc);
    // A configuration the program writes goes to no file of the run's.
    WriteRefusals refusals(runFiles);
    auto program = [&pc, argc, argv] {
      int status = 0;
      try {
        status = EchoTapsMain(argc, argv);
      } catch (const ProgramExit& e) {
        status = e.status;
      } catch (const adapters::SettingsError& e) {
        // A live device that cannot be opened, once the program has started.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", adapters::Shown(e.what()).c_str());
        status = kSettingsStatus;
      } catch (const std::exception& e) {
        // The machine failed under the running program (an input that cannot be read on); the
        // line out's own failures are the guard's and name it.
        std::fflush(stdout);
        std::fprintf(stderr, "echotaps: the run stopped: %s\n", adapters::Shown(e.what()).c_str());
        status = kSettingsStatus;
      }
      std::fflush(stdout);
      try {
        pc.finish();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ECHOTAPS_LINE_OUT: %s\n", adapters::Shown(e.what()).c_str());
        if (status == 0) status = kSettingsStatus;
      }
      return status;
    };
    status = cycles ? cycles->run(pc, program) : program();
    PlatformAttach(nullptr);
  }
  // The program quit because its output failed (said on standard error when it did).
  if (outputFailure->failed && status == 0) status = kSettingsStatus;
  return status;
}

}  // namespace host
