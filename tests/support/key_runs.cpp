#include "support/key_runs.h"

#include <cstdio>
#include <deque>

#include "adapters/files/audio_files.h"
#include "adapters/keys/key_script.h"
#include "engine/engine.h"
#include "files/disk.h"
#include "frame/delay.h"
#include "machine/card_time.h"
#include "machine/jacks.h"
#include "machine/keyboard.h"
#include "machine/machine.h"
#include "platform/machine_link.h"
#include "support/program_harness.h"
#include "voices/voices.h"

namespace testsupport {

ProbedKeyRun::ProbedKeyRun() = default;
ProbedKeyRun::~ProbedKeyRun() = default;
ProbedKeyRun::ProbedKeyRun(ProbedKeyRun&&) noexcept = default;
ProbedKeyRun& ProbedKeyRun::operator=(ProbedKeyRun&&) noexcept = default;

const char kKeysEndText[] = "Quit.\nThanks for using EchoTaps!\n";
const char kNoActiveVoices[] = "No active voices.\n";

std::string KeysStartText(const std::string& listings, int used, const std::string& current,
                          const std::string& beforeHint) {
  std::string s = "\nEchoTaps - Version 1.0\n" + beforeHint + "Press '?' for help.\n";
  if (!listings.empty()) s += listings + "\n";
  s +=
      "Now using LUT pair 0.\n"
      "Positive volume uses LUT 0 - Linear map, positive polarity\n"
      "Negative volume uses LUT 1 - Linear map, negative polarity\n"
      "\n";
  if (used > 0) s += "Now using " + std::to_string(used) + " voices (0 - " + std::to_string(used - 1) + ").\n" + current;
  return s;
}

std::string VoiceLine(int voice, int pan, int index, int volume, std::uint32_t delay, bool star) {
  char line[128];
  std::snprintf(line, sizeof line, "Voice %2d: Pan = %2d  Volume [%d] = %-+5d  Delay = %-6lu  %s", voice, pan, index,
                volume, static_cast<unsigned long>(delay), star ? " *\n" : "\n");
  return line;
}

RunResult RunKeys(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env) {
  dir.write(".keys", script);
  env.emplace("ULTRASND", kUltrasnd);
  env["ECHOTAPS_KEYS"] = dir.file(".keys");
  return RunEchoTaps(dir.path(), args, env);
}

int KeySnapshot::cardTrack(int v) const {
  // Voices loop from one byte before the ring to its last byte.
  const std::uint32_t start = card[v].loopStart >> 9, end = card[v].loopEnd >> 9;
  for (int t = 0; t < 4; ++t) {
    if (ringSize && start + 1 == ringStart[t] && end == ringStart[t] + ringSize - 1) return t;
  }
  return -1;
}

namespace {

KeySnapshot Take(double time) {
  KeySnapshot s;
  s.time = time;
  s.taken = true;
  s.voicesUsed = VoicesUsed;
  s.curVoice = CurVoice;
  s.curLut = CurLUT;
  for (int v = 0; v < 14; ++v) {
    s.delay[v] = VoiceDelay[v];
    s.volume[v][0] = Volume[v][0];
    s.volume[v][1] = Volume[v][1];
    s.volumeIndex[v] = VolumeIndex[v];
    s.balance[v] = Balance[v];
    s.voiceOn[v] = VoiceOn[v];
    s.track[v] = VoiceTrack[v];
  }
  for (int t = 0; t < 4 && t < MaxTracks; ++t) {
    s.ringStart[t] = Track[t].RingStart;
    s.ringWrite[t] = Track[t].RingWrite;
  }
  s.ringSize = Track[0].RingSize;
  s.absMinDelay = AbsMinDelay;
  s.minSafeDelay = MinSafeDelay;
  s.diskWriteOn = DiskWriteOn;
  machine::Gf1Card* card = PlatformMachine().card();
  for (int v = 0; v < 14; ++v) s.card[v] = card->voice(v);
  return s;
}

// The script's keys, with a snapshot taken at the first poll at or after each
// requested time: before the keys of that moment reach the program.
class ProbingKeys : public machine::KeySource {
 public:
  ProbingKeys(std::unique_ptr<machine::KeySource> inner, std::vector<KeySnapshot>* snaps)
      : inner_(std::move(inner)), snaps_(snaps) {}
  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    for (auto& s : *snaps_) {
      if (!s.taken && machine::ToSeconds(now) >= s.time) s = Take(s.time);
    }
    inner_->collect(now, out);
  }
  bool exhausted(machine::CardTime now) const override {
    for (const auto& s : *snaps_) {
      if (!s.taken) return false;
    }
    return inner_->exhausted(now);
  }

 private:
  std::unique_ptr<machine::KeySource> inner_;
  std::vector<KeySnapshot>* snaps_;
};

}  // namespace

ProbedKeyRun RunKeysInProcess(const std::vector<std::string>& args, const std::string& script,
                              const std::vector<double>& snapTimes, const std::string& lineIn) {
  ProbedKeyRun run;
  for (double t : snapTimes) {
    KeySnapshot s;
    s.time = t;
    run.snaps.push_back(s);
  }
  machine::Settings settings = QuietMachine();
  machine::Wiring wiring;
  if (!lineIn.empty()) {
    wiring.lineIn = adapters::MakeFileInput(lineIn);
  }
  wiring.keys = std::make_unique<ProbingKeys>(adapters::MakeScriptKeys(adapters::ParseKeyScript(script)), &run.snaps);
  InProcessRun r = RunInProcess(args, settings, std::move(wiring));
  run.status = r.status;
  run.out = std::move(r.out);
  run.machine = std::move(r.machine);
  return run;
}

}  // namespace testsupport
