// Writes out of a cycle: each target's bytes reach it whole and in order,
// across the queue's end; a write with no room is lost whole, counted and
// said once, and the writer never waits.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "adapters/cycle/write_behind.h"

namespace {

struct Sinks {
  std::mutex lock;
  std::vector<std::string> got{2};
  std::vector<std::string> reports;
  adapters::WriteBehind::Sink to(int k) {
    return [this, k](const char* b, std::size_t n) {
      std::lock_guard<std::mutex> hold(lock);
      got[static_cast<std::size_t>(k)].append(b, n);
    };
  }
  std::function<void(const std::string&)> report() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock);
      reports.push_back(line);
    };
  }
};

TEST(WriteBehind, EachTargetGetsItsBytesInOrderAcrossTheQueuesEnd) {
  Sinks sinks;
  std::string sent[2];
  {
    // Smaller than a few writes: every one wraps the ring sooner or later.
    adapters::WriteBehind writes(sinks.report(), 61);
    const int a = writes.add("a", sinks.to(0));
    const int b = writes.add("b", sinks.to(1));
    writes.start();
    for (int i = 0; i < 2000; ++i) {
      const int target = i % 3 == 0 ? b : a;
      std::string text(static_cast<std::size_t>(i % 29), static_cast<char>('A' + i % 26));
      text += std::to_string(i);
      // The test's writer may wait for room; a cycle's would not.
      while (!writes.put(target, text.data(), text.size())) {
      }
      sent[target == a ? 0 : 1] += text;
    }
    writes.drain();
    std::lock_guard<std::mutex> hold(sinks.lock);
    EXPECT_EQ(sinks.got[0], sent[0]) << "all written once drain() returns";
  }
  EXPECT_EQ(sinks.got[0], sent[0]);
  EXPECT_EQ(sinks.got[1], sent[1]);
}

TEST(WriteBehind, AWriteWithNoRoomIsLostWholeAndSaidOnceNamingItsTarget) {
  Sinks sinks;
  {
    adapters::WriteBehind writes(sinks.report(), 64);  // worker not started: nothing is taken off
    const int take = writes.add("ECHOTAPS_TAKE", sinks.to(0));
    const std::string twenty(20, 'x');
    EXPECT_TRUE(writes.put(take, twenty.data(), twenty.size()));
    EXPECT_TRUE(writes.put(take, twenty.data(), twenty.size()));
    EXPECT_FALSE(writes.put(take, twenty.data(), twenty.size())) << "a header and 20 bytes more than 64";
    EXPECT_FALSE(writes.put(take, "y", 1)) << "nor a byte: a header is 8";
    EXPECT_EQ(writes.lostWrites(), 2u);
  }
  EXPECT_EQ(sinks.got[0], std::string(40, 'x')) << "what was lost left no part of itself";
  ASSERT_EQ(sinks.reports.size(), 1u);
  EXPECT_EQ(sinks.reports[0], "ECHOTAPS_TAKE: 2 writes lost (overrun: the queue to the worker was full)");
}

TEST(WriteBehind, AStreamsTextArrivesByLinesAndItsLastPartAtTheEnd) {
  Sinks sinks;
  {
    adapters::WriteBehind writes(sinks.report(), 1024);
    const int out = writes.add("standard output", sinks.to(0));
    std::FILE* f = writes.stream(out);
    writes.start();
    std::fprintf(f, "Voice %2d: Pan = %2d\n", 0, 7);
    std::fputs("Enter the name: ", f);  // a prompt: no end of line
    writes.drain();
    std::lock_guard<std::mutex> hold(sinks.lock);
    EXPECT_EQ(sinks.got[0], "Voice  0: Pan =  7\n") << "a line goes on as it ends";
  }
  EXPECT_EQ(sinks.got[0], "Voice  0: Pan =  7\nEnter the name: ");
  EXPECT_TRUE(sinks.reports.empty());
}

}  // namespace
