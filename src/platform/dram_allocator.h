#pragma once
// Free space in the card's DRAM, handed out first fit in 32-byte granules.
#include <cstdint>

// The card plays no sample across a 256 KB bank boundary, so no block spans
// one; the first 32 bytes of each bank stay out of the allocator. Free blocks
// are kept sorted by address and merge with their neighbours when given back.
class DramAllocator {
 public:
  static constexpr std::uint32_t kBankBytes = 256u * 1024u;
  static constexpr std::uint32_t kBankReserved = 32;
  static constexpr std::uint32_t kGranule = 32;
  // Four banks, each split at most once per allocation; far more than enough
  // for the handful of blocks the program asks for.
  static constexpr int kMaxFreeBlocks = 256;

  // Every bank of dramBytes free but its first 32 bytes.
  void reset(std::uint32_t dramBytes);
  // Nothing to hand out (no card).
  void clear();

  // The largest block allocate() would grant now (0 when none).
  std::uint32_t largest() const;
  // Start of a new block of size bytes (rounded up to a granule), or false
  // with *location untouched when no free block holds it.
  bool allocate(std::uint32_t size, std::uint32_t* location);
  // Gives a block back. False, and nothing changes, for what the allocator
  // could not have handed out: misaligned, across a bank, in a reserved
  // granule, past the DRAM, overlapping free space, or when the free list is full.
  bool release(std::uint32_t size, std::uint32_t location);

  int freeBlockCount() const { return count_; }

 private:
  struct Block {
    std::uint32_t start, size;
  };
  static std::uint32_t roundUp(std::uint32_t size) { return (size + kGranule - 1) & ~(kGranule - 1); }
  void remove(int i);

  std::uint32_t dramBytes_ = 0;
  Block free_[kMaxFreeBlocks]{};
  int count_ = 0;
};
