// The command line: the input split on NUL bytes is argv[1..], each argument
// in a block of its own so that a read past its end shows.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/delay.h"
#include "fuzz_common.h"

namespace {

constexpr std::size_t kName = 200;  // the program's file name buffers

// A name buffer holds a terminated string, either as it was or one argument.
void CheckName(const char* name, const char* before, const std::vector<std::unique_ptr<char[]>>& args) {
  FUZZ_CHECK(std::memchr(name, '\0', kName) != nullptr);
  if (std::strcmp(name, before) == 0) return;
  for (const auto& a : args)
    if (std::strcmp(name, a.get()) == 0) return;
  FUZZ_CHECK(!"a file name that no argument gave");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::unique_ptr<char[]>> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) continue;
    auto a = std::make_unique<char[]>(i - start + 1);
    std::memcpy(a.get(), data + start, i - start);
    a[i - start] = '\0';
    args.push_back(std::move(a));
    start = i + 1;
  }
  if (size == 0) args.clear();  // no arguments at all

  static char program[] = "echotaps";
  std::vector<char*> argv = {program};
  for (auto& a : args) argv.push_back(a.get());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  const int help = HelpRequested(argc, argv.data());
  FUZZ_CHECK(help == 0 || help == 1);
  if (argc != 2) FUZZ_CHECK(help == 0);

  // Defaults as start-up sets them.
  std::int16_t stereo = 0, extraWait = 0;
  int lineIn = 0, micIn = 0, diskOnly = 0;
  std::uint32_t frequency = 11025;
  auto lut = std::make_unique<char[]>(kName);
  auto dataFile = std::make_unique<char[]>(kName);
  auto config = std::make_unique<char[]>(kName);
  lut[0] = '\0';
  config[0] = '\0';
  std::strcpy(dataFile.get(), "ECHOTAPS.SND");

  fxParseCommandLine(argc, argv.data(), &stereo, &lineIn, &micIn, &diskOnly, &frequency, &extraWait, lut.get(),
                     dataFile.get(), config.get());

  FUZZ_CHECK(stereo == 0 || stereo == 2);
  FUZZ_CHECK(lineIn == 0 || lineIn == 1);
  FUZZ_CHECK(micIn == 0 || micIn == 1);
  FUZZ_CHECK(diskOnly == 0 || diskOnly == 1);
  FUZZ_CHECK(lineIn || micIn);
  FUZZ_CHECK(frequency >= 2402 && frequency <= 44100);
  CheckName(lut.get(), "", args);
  CheckName(config.get(), "", args);
  CheckName(dataFile.get(), "ECHOTAPS.SND", args);
  return 0;
}
