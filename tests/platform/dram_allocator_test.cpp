// The card memory allocator on its own: the free list's merges and its bound.
#include "platform/dram_allocator.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kBank = DramAllocator::kBankBytes;

TEST(DramAllocator, OffersEveryBankButItsFirstGranule) {
  struct Row {
    std::uint32_t bytes;
    int banks;
  };
  const Row rows[] = {{0, 0}, {kBank, 1}, {2 * kBank, 2}, {4 * kBank, 4}};
  for (const Row& r : rows) {
    DramAllocator a;
    a.reset(r.bytes);
    EXPECT_EQ(a.freeBlockCount(), r.banks) << r.bytes;
    EXPECT_EQ(a.largest(), r.banks ? kBank - 32 : 0u) << r.bytes;
    for (int b = 0; b < r.banks; ++b) {
      std::uint32_t at = 0;
      ASSERT_TRUE(a.allocate(kBank - 32, &at));
      EXPECT_EQ(at, static_cast<std::uint32_t>(b) * kBank + 32);
    }
    std::uint32_t at = 99;
    EXPECT_FALSE(a.allocate(1, &at));
    EXPECT_EQ(at, 99u);
  }
  DramAllocator a;
  a.reset(kBank);
  a.clear();
  EXPECT_EQ(a.largest(), 0u);
  EXPECT_FALSE(a.release(32, 32)) << "nothing is the allocator's after clear";
}

// Three neighbours a, b, c in one bank, then the rest of it free: freeing them
// in each order merges with whatever free neighbour there is.
TEST(DramAllocator, GivenBackBlocksMergeWithFreeNeighbours) {
  struct Row {
    int order[3];
    int counts[3];  // free blocks after each release
  };
  const Row rows[] = {
      {{0, 1, 2}, {2, 2, 1}},  // alone, joins the one before, joins both sides
      {{2, 1, 0}, {1, 1, 1}},  // each joins the one after
      {{0, 2, 1}, {2, 2, 1}},  // the middle one joins both sides
      {{1, 0, 2}, {2, 2, 1}},
  };
  for (const Row& r : rows) {
    DramAllocator a;
    a.reset(kBank);
    std::uint32_t at[3];
    for (std::uint32_t& x : at) ASSERT_TRUE(a.allocate(100, &x));
    EXPECT_EQ(at[1], at[0] + 128);
    EXPECT_EQ(a.freeBlockCount(), 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(a.release(100, at[r.order[i]]));
      EXPECT_EQ(a.freeBlockCount(), r.counts[i]) << "step " << i << " of order " << r.order[0] << r.order[1];
    }
    EXPECT_EQ(a.largest(), kBank - 32) << "the whole bank is one block again";
    EXPECT_FALSE(a.release(100, at[1])) << "twice";
  }
}

TEST(DramAllocator, AFullFreeListRefusesANewHoleButStillMerges) {
  DramAllocator a;
  a.reset(4 * kBank);
  constexpr int kBlocks = 600;
  std::uint32_t at[kBlocks];
  for (std::uint32_t& x : at) ASSERT_TRUE(a.allocate(32, &x));
  // Every other block back: each one a hole of its own, until the list is full.
  int i = 0;
  while (a.freeBlockCount() < DramAllocator::kMaxFreeBlocks) {
    ASSERT_TRUE(a.release(32, at[i]));
    i += 2;
  }
  EXPECT_FALSE(a.release(32, at[i])) << "no room for another hole";
  EXPECT_EQ(a.freeBlockCount(), DramAllocator::kMaxFreeBlocks);
  ASSERT_TRUE(a.release(32, at[1])) << "joins the holes on both sides";
  EXPECT_EQ(a.freeBlockCount(), DramAllocator::kMaxFreeBlocks - 1);
  EXPECT_TRUE(a.release(32, at[i]));
}

}  // namespace
