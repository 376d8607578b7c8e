// The ring between the audio callback and the CPU thread.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "adapters/live/live_ring.h"

namespace {

using adapters::SpscRing;

TEST(LiveRing, CapacityIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(SpscRing<int>(1).capacity(), 1u);
  EXPECT_EQ(SpscRing<int>(5).capacity(), 8u);
  EXPECT_EQ(SpscRing<int>(64).capacity(), 64u);
}

TEST(LiveRing, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
  SpscRing<int> ring(8);
  std::vector<int> out(8);
  int next = 0, expect = 0;
  // Odd chunk sizes walk the indices across the end of the buffer many times.
  for (int round = 0; round < 50; ++round) {
    std::vector<int> in(5);
    std::iota(in.begin(), in.end(), next);
    const std::size_t room = ring.writable();
    const std::size_t pushed = ring.push(in.data(), in.size());
    EXPECT_EQ(pushed, std::min<std::size_t>(room, 5));
    next += static_cast<int>(pushed);
    EXPECT_EQ(ring.readable(), 8 - ring.writable());
    const std::size_t got = ring.pop(out.data(), 3);
    for (std::size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], expect++);
  }
  const std::size_t rest = ring.pop(out.data(), 8);
  for (std::size_t i = 0; i < rest; ++i) EXPECT_EQ(out[i], expect++);
  EXPECT_EQ(expect, next);
  EXPECT_EQ(ring.readable(), 0u);
}

TEST(LiveRing, FullRingTakesNothingAndEmptyRingGivesNothing) {
  SpscRing<int> ring(4);
  const int in[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push(in, 6), 4u);
  EXPECT_EQ(ring.push(in, 1), 0u);
  int out[6] = {};
  EXPECT_EQ(ring.pop(out, 6), 4u);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(ring.pop(out, 1), 0u);
  EXPECT_EQ(ring.discard(3), 0u);
}

TEST(LiveRing, DiscardSkipsTheOldestItems) {
  SpscRing<int> ring(8);
  const int in[5] = {10, 11, 12, 13, 14};
  ring.push(in, 5);
  EXPECT_EQ(ring.discard(2), 2u);
  int out[8] = {};
  EXPECT_EQ(ring.pop(out, 8), 3u);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(ring.discard(10), 0u);
}

// Two threads, as the callback and the CPU thread use it: every item arrives once, in order.
TEST(LiveRing, TwoThreadsLoseNothingAndReorderNothing) {
  constexpr int kItems = 2'000'000;
  SpscRing<int> ring(256);
  std::thread producer([&] {
    std::vector<int> chunk(37);
    int next = 0;
    while (next < kItems) {
      const int n = std::min<int>(static_cast<int>(chunk.size()), kItems - next);
      std::iota(chunk.begin(), chunk.begin() + n, next);
      next += static_cast<int>(ring.push(chunk.data(), static_cast<std::size_t>(n)));
      if (ring.writable() == 0) std::this_thread::yield();
    }
  });
  std::vector<int> chunk(53);
  int expect = 0;
  bool inOrder = true;
  while (expect < kItems) {
    const std::size_t got = ring.pop(chunk.data(), chunk.size());
    for (std::size_t i = 0; i < got; ++i) inOrder = inOrder && chunk[i] == expect++;
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.readable(), 0u);
}

}  // namespace
