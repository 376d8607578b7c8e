// Card memory: sizing, the allocator and its 256 KB rule, byte access through the DRAM ports.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/ultra_fixture.h"

namespace {

using ultra_test::QuietSettings;
using ultra_test::UltraRig;

constexpr std::uint32_t kBank = 256u * 1024u;

machine::Settings WithDram(std::uint32_t kb) {
  machine::Settings s = QuietSettings();
  s.card.dramKb = kb;
  return s;
}

class UltraDramSize : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UltraDramSize, FindsEveryBankAndOffersEachMinusItsFirst32Bytes) {
  const std::uint32_t kb = GetParam();
  UltraRig rig(WithDram(kb));
  rig.open();
  EXPECT_EQ(UltraSizeDram(), static_cast<int>(kb));
  EXPECT_EQ(UltraMaxAlloc(), kBank - 32);
  // One whole bank per allocation, then nothing.
  for (std::uint32_t b = 0; b < kb / 256; ++b) {
    std::uint32_t at = 0;
    ASSERT_EQ(UltraMemAlloc(UltraMaxAlloc(), &at), 1);
    EXPECT_EQ(at, b * kBank + 32);
  }
  std::uint32_t at = 0;
  EXPECT_EQ(UltraMaxAlloc(), 0u);
  EXPECT_EQ(UltraMemAlloc(32, &at), 7);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UltraDramSize, ::testing::Values(256u, 512u, 768u, 1024u));

TEST(UltraMemAlloc, RoundsUpTo32AndTakesTheFirstFit) {
  UltraRig rig;
  rig.open();
  struct Row {
    std::uint32_t size, at;
  };
  const Row rows[] = {{1, 32}, {32, 64}, {33, 96}, {100, 160}, {31, 288}};
  for (const Row& r : rows) {
    std::uint32_t at = 0;
    ASSERT_EQ(UltraMemAlloc(r.size, &at), 1) << r.size;
    EXPECT_EQ(at, r.at) << r.size;
  }
}

TEST(UltraMemAlloc, RefusesWhatNoBankCanHold) {
  UltraRig rig;
  rig.open();
  std::uint32_t at = 12345;
  const std::uint32_t sizes[] = {kBank - 31, kBank, kBank + 1, 0xFFFFFFFFu, 0};
  for (std::uint32_t size : sizes) {
    EXPECT_EQ(UltraMemAlloc(size, &at), 7) << size;
    EXPECT_EQ(at, 12345u);
  }
  EXPECT_EQ(UltraMemAlloc(32, nullptr), 7);
  EXPECT_EQ(UltraMaxAlloc(), kBank - 32);
}

TEST(UltraMemAlloc, NoBlockSpansABankOrOverlapsAnother) {
  UltraRig rig;
  rig.open();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> size(1, 100000);
  struct Block {
    std::uint32_t at, size;
  };
  std::vector<Block> blocks;
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t s = size(rng);
    std::uint32_t at = 0;
    if (UltraMemAlloc(s, &at) != 1) continue;
    const std::uint32_t rounded = (s + 31) & ~31u;
    EXPECT_EQ(at % 32, 0u);
    EXPECT_GE(at % kBank, 32u) << "in a bank's first 32 bytes";
    EXPECT_EQ(at / kBank, (at + rounded - 1) / kBank) << "spans a bank";
    EXPECT_LE(at + rounded, 4 * kBank);
    for (const Block& b : blocks) EXPECT_TRUE(at + rounded <= b.at || b.at + b.size <= at) << "overlap";
    blocks.push_back({at, rounded});
    // Free some again, so that later requests land in holes.
    if (i % 3 == 0) {
      const Block victim = blocks[blocks.size() / 2];
      ASSERT_EQ(UltraMemFree(victim.size, victim.at), 1);
      blocks.erase(blocks.begin() + static_cast<long>(blocks.size() / 2));
    }
  }
  for (const Block& b : blocks) ASSERT_EQ(UltraMemFree(b.size, b.at), 1);
  // Everything back: the free list has joined up again.
  std::uint32_t at = 0;
  for (int b = 0; b < 4; ++b) {
    ASSERT_EQ(UltraMemAlloc(kBank - 32, &at), 1);
    EXPECT_EQ(at, b * kBank + 32);
  }
}

TEST(UltraMemFree, RefusesWhatWasNotHandedOut) {
  UltraRig rig(WithDram(512));
  rig.open();
  std::uint32_t a = 0, b = 0;
  ASSERT_EQ(UltraMemAlloc(64, &a), 1);
  ASSERT_EQ(UltraMemAlloc(64, &b), 1);
  ASSERT_EQ(UltraMemFree(64, a), 1);
  struct Row {
    std::uint32_t size, at;
    const char* why;
  };
  const Row rows[] = {
      {64, a, "already free"},       {32, b + 16, "misaligned"},  {64, 0, "bank reserve"},
      {64, kBank, "bank reserve"},    {64, kBank - 32, "spans"},    {64, 2 * kBank + 32, "past the card"},
      {0, b, "empty"},                {96, b - 32, "overlaps free"},
  };
  for (const Row& r : rows) EXPECT_NE(UltraMemFree(r.size, r.at), 1) << r.why;
  EXPECT_EQ(UltraMemFree(64, b), 1);
  EXPECT_EQ(UltraMaxAlloc(), kBank - 32);
}

TEST(UltraPokeData, WritesAndReadsCardMemoryWithInterruptsHeldOff) {
  UltraRig rig;
  rig.open();
  const std::uint32_t addresses[] = {0, 31, 0x12345, kBank - 1, kBank, 3 * kBank + 7, 4 * kBank - 1};
  std::uint8_t v = 0x11;
  for (std::uint32_t a : addresses) {
    UltraPokeData(0x220, a, v);
    EXPECT_EQ(rig.card().dram()[a], v) << a;
    EXPECT_EQ(UltraPeekData(0x220, a), v) << a;
    v = static_cast<std::uint8_t>(v + 0x22);
  }
  EXPECT_TRUE(rig.m().interruptFlag());
  const unsigned state = IntSave();
  UltraPokeData(0x220, 5, 0x77);
  EXPECT_FALSE(rig.m().interruptFlag()) << "the caller's state comes back";
  IntRestore(state);
}

TEST(UltraMemory, NothingWithoutAnOpenCard) {
  UltraRig rig;
  EXPECT_EQ(UltraMaxAlloc(), 0u);
  std::uint32_t at = 0;
  EXPECT_EQ(UltraMemAlloc(32, &at), 7);
  EXPECT_EQ(UltraSizeDram(), 0);
}

}  // namespace
