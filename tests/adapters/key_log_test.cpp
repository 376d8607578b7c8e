// The key log, and the key names and times it writes: whatever a keyboard
// gives reads back, as a key script, as the same bytes at the same card times.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/keys/key_log.h"
#include "adapters/keys/key_script.h"
#include "adapters/keys/merged_keys.h"
#include "machine/card_time.h"
#include "support/program_run.h"

namespace adapters {
using namespace machine;
namespace {

using Bytes = std::vector<std::uint8_t>;

// A source that gives fixed batches at fixed times.
class Batches final : public KeySource {
 public:
  // A live source is asked at every poll; an endless one never ends (MIDI).
  explicit Batches(std::vector<std::pair<CardTime, Bytes>> batches, bool live = false, bool endless = false)
      : batches_(std::move(batches)), live_(live), endless_(endless) {}
  void collect(CardTime now, std::deque<std::uint8_t>& out) override {
    while (next_ < batches_.size() && batches_[next_].first <= now) {
      out.insert(out.end(), batches_[next_].second.begin(), batches_[next_].second.end());
      ++next_;
    }
  }
  bool exhausted(CardTime) const override { return !endless_ && next_ == batches_.size(); }
  bool interactive() const override { return live_; }
  CardTime nextArrival() const override { return live_ ? 0 : next_ < batches_.size() ? batches_[next_].first : kNever; }

 private:
  std::vector<std::pair<CardTime, Bytes>> batches_;
  std::size_t next_ = 0;
  bool live_, endless_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every (time, bytes) the source gives, polled as the machine's keyboard polls.
std::vector<std::pair<CardTime, Bytes>> Drain(KeySource& source, CardTime step, CardTime until) {
  std::vector<std::pair<CardTime, Bytes>> got;
  for (CardTime now = 0; now <= until; now += step) {
    std::deque<std::uint8_t> out;
    source.collect(now, out);
    if (!out.empty()) got.emplace_back(now, Bytes(out.begin(), out.end()));
  }
  return got;
}

TEST(KeyNames, EveryByteAndEveryExtendedKeyReadsBackAsItself) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const Bytes one{static_cast<std::uint8_t>(b)};
    std::size_t used = 0;
    const std::string name = KeyName(one.data(), 1, used);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(KeyBytes(name), one) << name;
    const Bytes extended{0, static_cast<std::uint8_t>(b)};
    const std::string ext = KeyName(extended.data(), 2, used);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(KeyBytes(ext), extended) << ext;
  }
  std::size_t used = 0;
  const Bytes up{0, 0x48}, bs{8}, space{' '};
  EXPECT_EQ(KeyName(up.data(), 2, used), "Up");
  EXPECT_EQ(KeyName(bs.data(), 1, used), "Backspace");
  EXPECT_EQ(KeyName(space.data(), 1, used), "Space");
  EXPECT_EQ(KeyBytes("byte-0x7f"), Bytes{0x7f});
  EXPECT_THROW(KeyBytes("Byte-0x100"), std::runtime_error);
  EXPECT_THROW(KeyBytes("Byte-0x"), std::runtime_error);
}

TEST(ScriptTimes, ReadBackAsTheSameCardTimeWithFewDecimals) {
  EXPECT_EQ(ScriptTime(0), "0");
  EXPECT_EQ(ScriptTime(kUnitsPerSecond), "1");
  EXPECT_EQ(ScriptTime(kUnitsPerSecond * 3 / 2), "1.5");
  EXPECT_EQ(ScriptTime(15435 * 87), "0.0087");  // a poll point: 100 microseconds each
  std::mt19937_64 random(19);
  std::vector<CardTime> times = {1, 7, kUnitsPerSecond - 1, kUnitsPerSecond * 86400 * 7 + 12345};
  for (int i = 0; i < 2000; ++i) times.push_back(static_cast<CardTime>(random() % (kUnitsPerSecond * 100000)));
  for (CardTime t : times) {
    SCOPED_TRACE(t);
    const std::string text = ScriptTime(t);
    const auto keys = ParseKeyScript(text + " a\n");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].time, t) << text;
  }
}

TEST(KeyLog, WritesAScriptThatGivesTheSameKeysAtTheSameTimes) {
  testsupport::ScratchDir dir;
  const CardTime poll = kUnitsPerSecond / 10000;
  const std::vector<std::pair<CardTime, Bytes>> batches = {
      {poll * 3, {'m'}},
      {poll * 10, {'f', 'i', 'l', 'e', ' ', '1', 13}},  // a line at once
      {poll * 11, {'a', 0, 0x49, 8, 13}},               // text, an extended key, Backspace, Enter
      {poll * 12, {' ', 27, 0, 0x99}},                  // unnamed scan code
      {poll * 13, {0}},                                 // an extended key split over two polls
      {poll * 14, {0x50, 200, 9, '#'}},
      {poll * 15, {13}},
  };
  auto logged = LogKeys(std::make_unique<Batches>(batches), dir.file("log"), stderr);
  EXPECT_EQ(Drain(*logged, poll, poll * 20), batches) << "the keys pass through as they are";
  logged.reset();
  const std::string log = Slurp(dir.file("log"));
  EXPECT_EQ(log.substr(log.find('\n') + 1),
            "0.0003 m\n"
            "0.001 Line file 1\n"
            "0.0011 a\n0.0011 PgUp\n0.0011 Backspace\n0.0011 Enter\n"
            "0.0012 Space\n0.0012 Esc\n0.0012 Ext-0x99\n"
            "0.0013 Byte-0x00\n"
            "0.0014 P\n0.0014 Byte-0xC8\n0.0014 Tab\n0.0014 #\n"
            "0.0015 Enter\n");
  auto replay = MakeScriptKeys(ParseKeyScript(log));
  EXPECT_EQ(Drain(*replay, poll, poll * 20), batches);
}

TEST(KeyLog, AFileThatCannotBeWrittenIsRefused) {
  EXPECT_THROW(LogKeys(std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{}), "/nonexistent/dir/log",
                       stderr),
               std::runtime_error);
}

// A script (or a terminal) and MIDI: both heard; the script's end is not the keyboard's while MIDI plays.
TEST(MergedKeys, BothSourcesInOneKeyboardAndTheEndOfEach) {
  auto merged = MergeKeys(std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{{5, {'a'}}, {9, {'b'}}}),
                          std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{{5, {'m'}}}, true, true));
  EXPECT_TRUE(merged->interactive());
  EXPECT_EQ(merged->nextArrival(), 0) << "a live source is asked at every poll";
  EXPECT_EQ(Drain(*merged, 1, 20), (std::vector<std::pair<CardTime, Bytes>>{{5, {'a', 'm'}}, {9, {'b'}}}));
  EXPECT_FALSE(merged->exhausted(20)) << "a script that is done, a live source that never ends";

  auto quiet = MergeKeys(std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{{5, {'a'}}}), nullptr);
  EXPECT_FALSE(quiet->interactive());
  EXPECT_EQ(quiet->nextArrival(), 5);
  Drain(*quiet, 1, 10);
  EXPECT_TRUE(quiet->exhausted(10));

  // A terminal that hung up ends the keyboard even with MIDI still there.
  auto hungUp = MergeKeys(std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{}, true),
                          std::make_unique<Batches>(std::vector<std::pair<CardTime, Bytes>>{{5, {'m'}}}, true, true));
  EXPECT_TRUE(hungUp->exhausted(0));
}

}  // namespace
}  // namespace adapters
