// The program's text out of a cycle: whole lines on, in order; a full queue
// loses the text and says how much, never waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/cycle/text_queue.h"

namespace {

TEST(TextQueue, LinesGoOnInOrderAndAFullQueueSaysWhatItLost) {
  std::mutex lock;
  std::vector<std::string> lines;
  {
    adapters::TextQueue queue(
        [&](const std::string& line) {
          std::lock_guard<std::mutex> hold(lock);
          lines.push_back(line);
        },
        16);
    EXPECT_TRUE(queue.put("ab\ncd", 5));
    EXPECT_TRUE(queue.put("\r\n", 2));
    EXPECT_FALSE(queue.put("twenty bytes of text", 20));
    EXPECT_EQ(queue.overruns(), 20u);
    EXPECT_TRUE(queue.put("last", 4));  // no end: given on at the end
  }
  // The notice of the loss comes when the worker finds it, before or after
  // the lines already queued; the text itself keeps its order.
  const auto notice = [](const std::string& l) { return l.find("20 bytes of text lost") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), notice), 1) << lines.size() << " lines";
  std::vector<std::string> text;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(text), [&](const std::string& l) { return !notice(l); });
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text[0], "ab");
  EXPECT_EQ(text[1], "cd");
  EXPECT_EQ(text.back(), "last");
}

}  // namespace
