// The LUT reader on arbitrary files, on a quiet machine whose far heap holds
// the tables. The free parts of the heap are filled with a pattern before
// each load: ASan does not see inside the PC's memory, the pattern does.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "files/lut.h"
#include "frame/delay.h"
#include "fuzz_common.h"
#include "machine/machine.h"
#include "platform/pc.h"
#include "support/attached_machine.h"

namespace {

constexpr std::uint8_t kFree = 0xE7;

machine::Machine* pc = nullptr;
std::string path;
std::uint32_t emptyInUse = 0;
std::size_t emptyBlocks = 0;

std::string TempPath() {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return std::string(dir) + "/echotaps-lut-fuzz-" + std::to_string(getpid()) + ".lut";
}

void RemoveTemp() { std::remove(path.c_str()); }

// A span of the heap still holds the pattern (memcmp: a byte loop here
// would be instrumented and slow the run down a hundredfold).
bool StillFree(std::uint32_t from, std::uint32_t to) {
  static const std::vector<std::uint8_t> pattern(machine::Memory::kSize, kFree);
  return from >= to || std::memcmp(pc->memory().data() + from, pattern.data(), to - from) == 0;
}

// Every byte of the heap outside the live blocks (as asked, not rounded)
// still holds the pattern.
void CheckOutsideBlocks(std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks) {
  machine::FarHeap& heap = pc->heap();
  std::sort(blocks.begin(), blocks.end());
  std::uint32_t at = heap.begin();
  for (const auto& [start, size] : blocks) {
    FUZZ_CHECK(start >= at);  // blocks do not overlap
    FUZZ_CHECK(StillFree(at, start));
    at = start + size;
  }
  FUZZ_CHECK(at <= heap.end());
  FUZZ_CHECK(StillFree(at, heap.end()));
}

void AddBlock(std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocks, const void* p) {
  FUZZ_CHECK(p != nullptr);
  const std::uint32_t phys = FarPhys(p);
  const std::uint32_t size = pc->heap().blockSize(phys);
  FUZZ_CHECK(size != 0);  // a live block's start
  blocks.emplace_back(phys, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  machine::Settings s = testsupport::QuietSettings();
  // Room for a few hundred tables: files asking for more reach the out-of-memory
  // path sooner, and the heap's first-fit search stays cheap.
  s.pc.memoryKb = 128;
  static testsupport::AttachedMachine keep(s);
  pc = keep.get();
  emptyInUse = pc->heap().bytesInUse();
  emptyBlocks = pc->heap().blockCount();
  if (emptyBlocks != 0) std::abort();  // the pattern check takes the heap as empty
  path = TempPath();
  std::atexit(RemoveTemp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  FUZZ_CHECK(LUTs == nullptr && LUTName == nullptr);
  FUZZ_CHECK(pc->heap().bytesInUse() == emptyInUse && pc->heap().blockCount() == emptyBlocks);
  std::memset(pc->memory().data() + pc->heap().begin(), kFree, pc->heap().end() - pc->heap().begin());

  const int r = fxInitLUTs(path.c_str());
  FUZZ_CHECK(r == 0 || r == 1);
  if (r == 1) {
    FUZZ_CHECK(LUTs == nullptr && LUTName == nullptr);
  } else {
    FUZZ_CHECK(LUTs != nullptr && LUTName != nullptr);
    FUZZ_CHECK(MaxLUT >= 2 && (MaxLUT & 1) == 0);
    FUZZ_CHECK(LUTSize == 256 && LUTEntrySize == 1);
    FUZZ_CHECK(CurLUT == 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    AddBlock(blocks, LUTs);
    AddBlock(blocks, LUTName);
    FUZZ_CHECK(pc->heap().blockSize(FarPhys(LUTs)) >= MaxLUT * sizeof(std::uint8_t*));
    FUZZ_CHECK(pc->heap().blockSize(FarPhys(LUTName)) >= MaxLUT * sizeof(char*));
    for (unsigned i = 0; i < MaxLUT; ++i) {
      AddBlock(blocks, LUTs[i]);
      AddBlock(blocks, LUTName[i]);
      FUZZ_CHECK(pc->heap().blockSize(FarPhys(LUTs[i])) >= 256u);
      FUZZ_CHECK(std::memchr(LUTName[i], '\0', pc->heap().blockSize(FarPhys(LUTName[i]))) != nullptr);
    }
    CheckOutsideBlocks(std::move(blocks));

    // What the program then does with them: show the pair, step through pairs.
    DlLUT[0] = LUTs[0];
    DlLUT[1] = LUTs[1];
    fxShowLUTInfo(0);
    const unsigned steps = MaxLUT / 2 + 1 < 8u ? MaxLUT / 2 + 1 : 8u;
    for (unsigned i = 0; i < steps; ++i) {
      fxNextLUTPair();
      FUZZ_CHECK(CurLUT + 1u < MaxLUT);
      FUZZ_CHECK(DlLUT[0] == LUTs[CurLUT] && DlLUT[1] == LUTs[CurLUT + 1]);
    }
  }
  fxFreeLUTs();
  FUZZ_CHECK(LUTs == nullptr && LUTName == nullptr && DlLUT[0] == nullptr && DlLUT[1] == nullptr);
  FUZZ_CHECK(pc->heap().bytesInUse() == emptyInUse && pc->heap().blockCount() == emptyBlocks);
  return 0;
}
