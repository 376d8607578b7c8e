// The key-script reader: any text either parses to keys in time order or is
// refused with a std::runtime_error naming the line; nothing else escapes.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "adapters/keys/key_script.h"
#include "fuzz_common.h"
#include "machine/keyboard.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<adapters::ScriptKey> keys;
  try {
    keys = adapters::ParseKeyScript(text);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("line ", 0) == 0);
    return 0;
  }
  machine::CardTime last = 0;
  for (const auto& k : keys) {
    FUZZ_CHECK(k.time >= last);
    FUZZ_CHECK(!k.bytes.empty());
    last = k.time;
  }

  // The keys as the machine's keyboard hands them out, all of them by the last time.
  auto source = adapters::MakeScriptKeys(keys);
  std::deque<std::uint8_t> out;
  source->collect(last, out);
  FUZZ_CHECK(source->exhausted(last));
  std::size_t total = 0;
  for (const auto& k : keys) total += k.bytes.size();
  FUZZ_CHECK(out.size() == total);
  return 0;
}
