// Audio files on an input jack: any bytes either open as a file or are refused
// with a std::runtime_error, and what a file that opens gives at each rate
// path (as it is, a whole factor down, any other ratio) is finite and near
// full scale, whatever its samples hold (NaN, infinities, 1e30, denormals).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"
#include "fuzz_common.h"

namespace {

std::string path;

std::string TempPath() {
  const char* dir =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return std::string(dir) + "/echotaps-audio-fuzz-" + std::to_string(getpid());
}

void RemoveTemp() { std::remove(path.c_str()); }

// Past this a file's frames are not all pulled: a few seconds at the card's rates.
constexpr std::size_t kMostFrames = 1 << 17;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  path = TempPath();
  std::atexit(RemoveTemp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  std::unique_ptr<machine::InputJack> jack;
  try {
    jack = adapters::MakeFileInput(path, machine::Kernels::Best,
                                   [](const std::string& line) { FUZZ_CHECK(!line.empty()); });
  } catch (const std::runtime_error&) {
    return 0;
  }
  // The card's usual rates: a file at one of them passes through, the others are converted.
  for (double hz : {44100.0, 11025.0, 617400.0 / 29, 48000.0}) {
    auto stream = jack->openStream(hz);
    std::vector<float> buf(2 * 97);
    for (std::size_t done = 0; done < kMostFrames && !stream->ended(); done += 97) {
      stream->pull(buf.data(), 97);
      for (float x : buf) FUZZ_CHECK(std::isfinite(x) && std::fabs(x) <= 4.0f);
    }
  }
  return 0;
}
