#pragma once
// Key-script runs of the whole program: the console text the keys produce, and
// snapshots of the program's voice state and the card's voice registers taken
// at chosen card times while the run goes on (quitting resets the voices, so
// the state after the run says little).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/gf1/gf1.h"
#include "support/program_run.h"

namespace machine {
class Machine;
}

namespace testsupport {

// Start-up text in the usual set-up: banner, the help hint, the voices a
// configuration file made active (their listing lines, then an empty line),
// the default LUT report, then with active voices "Now using" and the listing
// of the current voice (pair).
std::string KeysStartText(const std::string& listings = "", int used = 0, const std::string& current = "",
                          const std::string& beforeHint = "");
// What every quit prints at the end of the run.
extern const char kKeysEndText[];
extern const char kNoActiveVoices[];

// One voice listing line.
std::string VoiceLine(int voice, int pan, int index, int volume, std::uint32_t delay, bool star = false);

// Runs the program as a process in dir, with the key script as ECHOTAPS_KEYS
// and ULTRASND set; other environment as given.
RunResult RunKeys(const ScratchDir& dir, const std::string& script, const std::vector<std::string>& args = {},
                  std::map<std::string, std::string> env = {});

// The program's voice state and the card's registers at one moment.
struct KeySnapshot {
  double time = 0;  // card seconds of the snapshot
  bool taken = false;
  std::int16_t voicesUsed = 0, curVoice = 0;
  std::uint16_t curLut = 0;
  std::int32_t delay[14] = {};
  std::int16_t volume[14][2] = {};
  std::int16_t volumeIndex[14] = {}, balance[14] = {}, voiceOn[14] = {};
  std::int32_t track[14] = {};
  std::uint32_t ringStart[4] = {}, ringWrite[4] = {}, ringSize = 0;
  std::int32_t absMinDelay = 0, minSafeDelay = 0;
  std::array<machine::Gf1Card::Voice, 14> card{};
  int diskWriteOn = 0;
  // Card address a card voice plays now (its position without the fraction).
  std::uint32_t cardAddress(int v) const { return card[v].position >> 9; }
  // Which track's ring the card voice loops over, or -1.
  int cardTrack(int v) const;
};

struct ProbedKeyRun {
  ProbedKeyRun();
  ~ProbedKeyRun();
  ProbedKeyRun(ProbedKeyRun&&) noexcept;
  ProbedKeyRun& operator=(ProbedKeyRun&&) noexcept;

  int status = -1;
  std::string out;
  std::vector<KeySnapshot> snaps;  // one per requested time, in order
  std::unique_ptr<machine::Machine> machine;
};

// Runs the program in-process on a quiet machine (line in: the file given, or
// nothing) with the key script, snapshotting at the card times given. The run
// happens in the current directory; pass absolute file names.
ProbedKeyRun RunKeysInProcess(const std::vector<std::string>& args, const std::string& script,
                              const std::vector<double>& snapTimes, const std::string& lineIn = "");

}  // namespace testsupport
