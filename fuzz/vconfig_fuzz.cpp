// The configuration reader on arbitrary text, mono or stereo (first byte).
// The table it fills must stay in its bounds, the voice count in range, and
// what the program writes back must read back to the same table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "files/vconfig.h"
#include "frame/delay.h"
#include "fuzz_common.h"
#include "voices/voices.h"

namespace {

constexpr int kVoices = 14;

// The fields the reader may set, per voice.
struct Fields {
  std::int32_t delay[kVoices];
  std::int16_t volume[kVoices][2];
  std::int16_t index[kVoices];
  std::int16_t balance[kVoices];
  std::int16_t used;
};

// The rest of the voice table, and state next to it, that no file may touch.
struct Untouched {
  std::int32_t track[kVoices];
  std::uint32_t freq[kVoices];
  std::uint8_t mode[kVoices];
  std::int16_t on[kVoices];
  std::int16_t stereo, curVoice;
};

Fields TakeFields() {
  Fields f;
  std::memcpy(f.delay, VoiceDelay, sizeof f.delay);
  std::memcpy(f.volume, Volume, sizeof f.volume);
  std::memcpy(f.index, VolumeIndex, sizeof f.index);
  std::memcpy(f.balance, Balance, sizeof f.balance);
  f.used = VoicesUsed;
  return f;
}

Untouched TakeUntouched() {
  Untouched u;
  std::memcpy(u.track, VoiceTrack, sizeof u.track);
  std::memcpy(u.freq, VoiceFreq, sizeof u.freq);
  std::memcpy(u.mode, VoiceMode, sizeof u.mode);
  std::memcpy(u.on, VoiceOn, sizeof u.on);
  u.stereo = StereoMode;
  u.curVoice = CurVoice;
  return u;
}

bool SameUntouched(const Untouched& a, const Untouched& b) {
  return std::memcmp(a.track, b.track, sizeof a.track) == 0 && std::memcmp(a.freq, b.freq, sizeof a.freq) == 0 &&
         std::memcmp(a.mode, b.mode, sizeof a.mode) == 0 && std::memcmp(a.on, b.on, sizeof a.on) == 0 &&
         a.stereo == b.stereo && a.curVoice == b.curVoice;
}

// The table as start-up leaves it before the file, but with distinct values
// per voice so that a write to the wrong voice shows.
void PresetTable(std::uint8_t salt) {
  for (int v = 0; v < kVoices; ++v) {
    VoiceDelay[v] = 1000 * v + salt;
    Volume[v][0] = static_cast<std::int16_t>(100 * v);
    Volume[v][1] = static_cast<std::int16_t>(-100 * v);
    VolumeIndex[v] = static_cast<std::int16_t>(v & 1);
    Balance[v] = static_cast<std::int16_t>(v);
    VoiceTrack[v] = 0x5A5A0000 + v;
    VoiceFreq[v] = 0xA5A50000u + v;
    VoiceMode[v] = static_cast<std::uint8_t>(0x30 + v);
    VoiceOn[v] = static_cast<std::int16_t>(0x700 + v);
  }
  VoicesUsed = 7;  // the reader must set it afresh
  CurVoice = -1;
}

void CheckBounds(const Fields& f) {
  FUZZ_CHECK(f.used >= 0 && f.used <= kVoices);
  if (StereoMode) FUZZ_CHECK((f.used & 1) == 0);
  for (int v = 0; v < kVoices; ++v) {
    FUZZ_CHECK(f.volume[v][0] >= -4095 && f.volume[v][0] <= 4095);
    FUZZ_CHECK(f.volume[v][1] >= -4095 && f.volume[v][1] <= 4095);
    FUZZ_CHECK(f.index[v] == 0 || f.index[v] == 1);
  }
}

void Read(const char* text, std::size_t len) {
  std::FILE* f = fmemopen(const_cast<char*>(text), len ? len : 1, "r");
  if (!f) std::abort();
  if (!len) std::fgetc(f);
  fxReadVoiceAttribs(f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  StereoMode = (data[0] & 1) ? 2 : 0;
  PresetTable(data[0]);
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');

  const Untouched before = TakeUntouched();
  Read(text.data(), text.size() - 1);
  const Fields first = TakeFields();
  FUZZ_CHECK(SameUntouched(before, TakeUntouched()));
  CheckBounds(first);

  // Written out as the 'w' key does, then read back.
  char* out = nullptr;
  std::size_t outLen = 0;
  std::FILE* w = open_memstream(&out, &outLen);
  if (!w) std::abort();
  fxWriteVoiceAttribs(w);
  std::fclose(w);
  Read(out, outLen);
  std::free(out);
  const Fields second = TakeFields();
  FUZZ_CHECK(SameUntouched(before, TakeUntouched()));
  FUZZ_CHECK(second.used == first.used);
  for (int v = 0; v < first.used; ++v) {
    FUZZ_CHECK(second.delay[v] == first.delay[v]);
    FUZZ_CHECK(second.volume[v][0] == first.volume[v][0]);
    FUZZ_CHECK(second.volume[v][1] == first.volume[v][1]);
    FUZZ_CHECK(second.index[v] == first.index[v]);
    FUZZ_CHECK(second.balance[v] == first.balance[v]);
  }
  return 0;
}
