#pragma once
#include <cstdint>
#include <map>

#include "machine/pc/memory.h"

namespace machine {

// The DOS far heap: first-fit blocks in conventional memory, each behind a
// 16-byte header, so every block starts on a paragraph boundary.
// A block takes its header plus its size rounded up to whole paragraphs; the
// header is bookkeeping only (nothing is written there), but its room is kept,
// so neighbouring blocks lie as they would under DOS. Free neighbours merge
// by construction: free space is the gaps between live blocks.
class FarHeap {
 public:
  static constexpr std::uint32_t kHeader = 16;

  // Manages [begin, end) of the memory; both are rounded to paragraphs
  // (begin up, end down), end is clamped to the 1 MB space.
  FarHeap(Memory& memory, std::uint32_t begin, std::uint32_t end);

  // Physical address of a new block of size bytes, or 0 when there is no room
  // or size is 0. With zeroFill the block's paragraphs are cleared; without,
  // they keep whatever was there before.
  std::uint32_t allocate(std::uint32_t size, bool zeroFill);
  // Gives back a block; 0 is ignored. Returns false for an address that is
  // not the start of a live block (the heap is left as it was).
  bool release(std::uint32_t phys);
  // Size of a live block, 0 when phys is not one.
  std::uint32_t blockSize(std::uint32_t phys) const;

  // Sum of the live blocks' sizes as asked (headers and rounding not counted).
  std::uint32_t bytesInUse() const;
  // The largest size allocate() would grant now (0 when none).
  std::uint32_t largestFree() const;
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  std::size_t blockCount() const { return used_.size(); }

 private:
  static std::uint64_t span(std::uint32_t size);  // header + whole paragraphs
  Memory& memory_;
  std::uint32_t begin_, end_;
  std::map<std::uint32_t, std::uint32_t> used_;  // block start -> size as asked
};

}  // namespace machine
