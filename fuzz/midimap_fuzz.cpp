// The MIDI map reader: any text either parses or is refused with a
// std::runtime_error naming the line; a map that parses answers every message
// with keys that are a key script's own. The first bytes also try the key
// log's writing: every key name and time it makes reads back as itself.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "adapters/keys/key_script.h"
#include "adapters/keys/midi_map.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Key names and times as the key log writes them.
  if (size >= 9) {
    std::uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | data[i];
    const auto time = static_cast<machine::CardTime>(t % (machine::kUnitsPerSecond * 1000000ull));
    std::size_t used = 0;
    const std::string name = adapters::KeyName(data + 8, size - 8, used);
    const auto keys = adapters::ParseKeyScript(adapters::ScriptTime(time) + " " + name + "\n");
    FUZZ_CHECK(keys.size() == 1 && keys[0].time == time);
    FUZZ_CHECK(keys[0].bytes == std::vector<std::uint8_t>(data + 8, data + 8 + used));
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  adapters::MidiMap map;
  try {
    map = adapters::MidiMap::Parse(text);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("line ", 0) == 0);
    return 0;
  }
  for (int status : {0x90, 0x9F, 0xB0, 0xB3, 0xC0, 0xCF, 0x80, 0xE0})
    for (int number = 0; number < 128; number += 7) {
      const std::uint8_t message[3] = {static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(number), 127};
      if (const auto* keys = map.keysFor(message, 3)) FUZZ_CHECK(!keys->empty() && keys->size() <= 2);
    }
  return 0;
}
