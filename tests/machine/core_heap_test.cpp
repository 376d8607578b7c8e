#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/pc/far_heap.h"
#include "machine/pc/memory.h"

namespace {

using machine::FarHeap;
using machine::Memory;

constexpr std::uint32_t kBegin = 0x600;
constexpr std::uint32_t kEnd = 640 * 1024;

class HeapTest : public ::testing::Test {
 protected:
  Memory mem;
  FarHeap heap{mem, kBegin, kEnd};
};

// Blocks follow each other, each behind its header, on paragraph boundaries.
TEST_F(HeapTest, BlocksArePackedBehindHeaders) {
  struct Case {
    std::uint32_t size, spanAfterData;  // data paragraphs the block takes
  };
  const Case cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {28802, 28816}, {100, 112}};
  std::uint32_t expect = kBegin + FarHeap::kHeader;
  std::uint32_t inUse = 0;
  for (const Case& c : cases) {
    const std::uint32_t at = heap.allocate(c.size, false);
    EXPECT_EQ(at, expect) << c.size;
    EXPECT_EQ(at % 16, 0u);
    EXPECT_EQ(heap.blockSize(at), c.size);
    inUse += c.size;
    expect = at + c.spanAfterData + FarHeap::kHeader;
  }
  EXPECT_EQ(heap.bytesInUse(), inUse);
  EXPECT_EQ(heap.largestFree(), kEnd - expect);
}

TEST_F(HeapTest, FirstFitReusesFreedBlocksAndMergesNeighbours) {
  const std::uint32_t a = heap.allocate(1000, false);
  const std::uint32_t b = heap.allocate(2000, false);
  const std::uint32_t c = heap.allocate(3000, false);
  const std::uint32_t d = heap.allocate(16, false);
  ASSERT_TRUE(a && b && c && d);

  ASSERT_TRUE(heap.release(b));
  EXPECT_EQ(heap.allocate(2001, false), d + 16 + FarHeap::kHeader) << "too big for b's hole";
  const std::uint32_t inHole = heap.allocate(500, false);
  EXPECT_EQ(inHole, b) << "first fit";
  EXPECT_EQ(heap.allocate(2000 - 512 - FarHeap::kHeader, false), b + 512 + FarHeap::kHeader)
      << "rest of the hole, exactly";

  // a and b's hole together: a's data, b's header and b's data.
  ASSERT_TRUE(heap.release(a));
  ASSERT_TRUE(heap.release(inHole));
  ASSERT_TRUE(heap.release(b + 512 + FarHeap::kHeader));
  const std::uint32_t merged = (c - FarHeap::kHeader) - a;
  EXPECT_EQ(heap.allocate(merged, true), a);
  EXPECT_EQ(heap.blockSize(a), merged);
}

TEST_F(HeapTest, ExhaustionReturnsZeroAndLargestFreeIsExact) {
  const std::uint32_t first = heap.allocate(5000, false);
  ASSERT_NE(first, 0u);
  const std::uint32_t largest = heap.largestFree();
  EXPECT_EQ(largest, kEnd - (first + 5008) - FarHeap::kHeader);
  EXPECT_EQ(heap.allocate(largest + 1, false), 0u);
  const std::uint32_t big = heap.allocate(largest, false);
  EXPECT_NE(big, 0u);
  EXPECT_EQ(heap.largestFree(), 0u);
  EXPECT_EQ(heap.allocate(1, false), 0u);
  EXPECT_EQ(heap.allocate(0xFFFFFFFFu, false), 0u);
  ASSERT_TRUE(heap.release(first));
  EXPECT_EQ(heap.largestFree(), 5008u);
  EXPECT_EQ(heap.allocate(5008, false), first);
}

TEST(HeapWhole, AllOfConventionalMemoryInOneBlock) {
  Memory mem;
  FarHeap heap(mem, 0, kEnd);
  EXPECT_EQ(heap.largestFree(), kEnd - FarHeap::kHeader);
  const std::uint32_t at = heap.allocate(kEnd - FarHeap::kHeader, true);
  EXPECT_EQ(at, FarHeap::kHeader);
  EXPECT_EQ(heap.bytesInUse(), kEnd - FarHeap::kHeader);
  EXPECT_TRUE(heap.release(at));
  EXPECT_EQ(heap.bytesInUse(), 0u);
}

TEST(HeapBounds, RoundedToParagraphsAndClamped) {
  Memory mem;
  FarHeap odd(mem, 0x601, 0x1009);
  EXPECT_EQ(odd.allocate(1, false), 0x610u + FarHeap::kHeader);
  EXPECT_EQ(odd.largestFree(), 0x1000u - (0x620 + 16) - FarHeap::kHeader);

  FarHeap past(mem, 0xF0000, 0xFFFFFFFF);
  EXPECT_EQ(past.largestFree(), Memory::kSize - 0xF0000 - FarHeap::kHeader);

  FarHeap empty(mem, 0x1000, 0x800);
  EXPECT_EQ(empty.largestFree(), 0u);
  EXPECT_EQ(empty.allocate(1, false), 0u);

  FarHeap headerOnly(mem, 0x1000, 0x1010);
  EXPECT_EQ(headerOnly.allocate(1, false), 0u);
}

TEST_F(HeapTest, BadReleaseLeavesHeapAlone) {
  const std::uint32_t a = heap.allocate(100, false);
  const std::uint32_t b = heap.allocate(100, false);
  const std::uint32_t inUse = heap.bytesInUse(), largest = heap.largestFree();
  for (std::uint32_t bad : {a + 16, a - FarHeap::kHeader, a + 1, b + 112 + 16, 0xB8000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(heap.release(bad)) << std::hex << bad;
    EXPECT_EQ(heap.blockSize(bad), 0u);
  }
  EXPECT_TRUE(heap.release(a));
  EXPECT_FALSE(heap.release(a)) << "double release";
  EXPECT_TRUE(heap.release(0)) << "null is ignored";
  EXPECT_EQ(heap.bytesInUse(), inUse - 100);
  EXPECT_EQ(heap.largestFree(), largest);
  EXPECT_EQ(heap.blockSize(b), 100u);
}

TEST_F(HeapTest, ZeroFillClearsWholeParagraphsOnly) {
  const std::uint32_t a = heap.allocate(40, false);
  for (std::uint32_t i = 0; i < 80; ++i) mem.at(a + i) = 0xAA;
  ASSERT_TRUE(heap.release(a));
  const std::uint32_t kept = heap.allocate(20, false);
  EXPECT_EQ(kept, a);
  EXPECT_EQ(mem.at(kept), 0xAA) << "malloc leaves memory as it was";
  ASSERT_TRUE(heap.release(kept));
  const std::uint32_t zeroed = heap.allocate(20, true);
  EXPECT_EQ(zeroed, a);
  for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(mem.at(zeroed + i), 0) << i;
  EXPECT_EQ(mem.at(zeroed + 32), 0xAA) << "beyond the block is untouched";
}

TEST_F(HeapTest, ZeroSizeGivesNothing) {
  EXPECT_EQ(heap.allocate(0, true), 0u);
  EXPECT_EQ(heap.blockCount(), 0u);
}

}  // namespace
