// A poll with no card event in its slice leaves the card behind the CPU. What
// the program reads next (a port), the interrupts it takes and what a test
// inspects must all be exactly what a card that kept up would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "machine/jacks.h"
#include "support/ultra_fixture.h"

namespace {

using namespace ultra_test;

machine::CardTime g_tcTime = -1;
machine::Machine* g_machine = nullptr;
void OnRecord() { g_tcTime = g_machine->now(); }

struct Trace {
  std::vector<std::uint16_t> counts;  // the record channel's count, every few slices
  std::vector<std::uint16_t> direct;  // the same, read from the controller object
  machine::CardTime tcTime = -1;
  int pollsLeftBehind = 0;
};

// Records 1000 cycles on 16-bit channel 5 at 11025 Hz, one CPU slice at a time,
// either by poll points or by moving the clock directly (which keeps the card up).
Trace Record(bool byPolls) {
  UltraRig rig;
  rig.open(Config(0x220, 1, 5));
  g_machine = &rig.m();
  g_tcTime = -1;
  UltraRecordHandler(OnRecord);
  UltraSetRecordFrequency(11025);
  UltraEnableLineIn();
  auto* buf = static_cast<std::uint8_t*>(farcalloc(2000, 1));
  EXPECT_EQ(UltraRecordData(buf, 0x80, 2000, 0, 0), 1);
  Trace t;
  for (int slice = 1; slice <= 3000 && g_tcTime < 0; ++slice) {
    if (byPolls) {
      IdleWait();
      if (rig.m().ports().behind()) ++t.pollsLeftBehind;
    } else {
      rig.advance(machine::kPollSlice);
    }
    if (slice % 7 == 0) {
      outp(0xD8, 0);
      const std::uint8_t lo = inp(0xC6);
      const std::uint8_t hi = inp(0xC6);
      t.counts.push_back(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    if (slice % 11 == 0) t.direct.push_back(rig.m().dma().channel(5).count);
  }
  t.tcTime = g_tcTime;
  farfree(buf);
  g_machine = nullptr;
  return t;
}

TEST(CardCatchUp, ALaggingCardShowsEverythingAsIfItHadKeptUp) {
  const Trace eager = Record(false);
  const Trace lazy = Record(true);
  EXPECT_EQ(eager.pollsLeftBehind, 0);
  EXPECT_GT(lazy.pollsLeftBehind, 1000) << "polls between events leave the card behind";
  ASSERT_GT(eager.tcTime, 0) << "the recording reached its terminal count";
  EXPECT_EQ(lazy.tcTime, eager.tcTime) << "the interrupt comes at the same card time";
  EXPECT_EQ(lazy.counts, eager.counts) << "a port read sees every cycle up to the CPU's time";
  EXPECT_EQ(lazy.direct, eager.direct) << "so does a look at the controller from outside";
  ASSERT_GT(eager.counts.size(), 10u);
  EXPECT_NE(eager.counts.front(), eager.counts.back());
}

// A block handed out is cleared in the CPU's present: record DMA that was due
// into that memory earlier lands first and is wiped, never after the clearing.
TEST(CardCatchUp, AFreshBlockIsClearedAfterTheDmaDueBeforeIt) {
  UltraRig rig;
  rig.open(Config(0x220, 1, 5));
  UltraSetRecordFrequency(11025);
  UltraEnableLineIn();
  auto* buf = static_cast<std::uint8_t*>(farcalloc(2000, 1));
  ASSERT_EQ(UltraRecordData(buf, 0x80, 2000, 0, 0), 1);
  farfree(buf);  // the DMA goes on into memory nobody owns
  for (int slice = 0; slice < 300; ++slice) IdleWait();
  ASSERT_TRUE(rig.m().ports().behind()) << "the card is behind with silence still to record";
  auto* again = static_cast<std::uint8_t*>(farcalloc(2000, 1));
  ASSERT_EQ(again, buf) << "the same block, first fit";
  (void)inp(0x226);  // any port access brings the card up to date
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(again[i], 0) << "byte " << i;
  farfree(again);
}

// Keys due at set card times, and a request from outside (a signal) that the
// test raises between two polls.
class TimedKeys final : public machine::KeySource {
 public:
  TimedKeys(std::vector<std::pair<machine::CardTime, std::uint8_t>> keys, const bool& quit)
      : keys_(std::move(keys)), quit_(quit) {}
  void collect(machine::CardTime now, std::deque<std::uint8_t>& out) override {
    for (; next_ < keys_.size() && keys_[next_].first <= now; ++next_) out.push_back(keys_[next_].second);
    if (quit_ && !quitGiven_) {
      out.push_back('Q');
      quitGiven_ = true;
    }
  }
  bool exhausted(machine::CardTime) const override { return next_ >= keys_.size() && (quitGiven_ || !quit_); }
  machine::CardTime nextArrival() const override { return next_ < keys_.size() ? keys_[next_].first : machine::kNever; }
  bool quitRequested() const override { return quit_ && !quitGiven_; }

 private:
  std::vector<std::pair<machine::CardTime, std::uint8_t>> keys_;
  std::size_t next_ = 0;
  const bool& quit_;
  bool quitGiven_ = false;
};

// A plugged-in input of silence that ends after `seconds`, and says so in advance.
class SilenceFor final : public machine::SignalStream {
 public:
  SilenceFor(double seconds, double hz) : seconds_(seconds), hz_(hz) {}
  void setRate(double hz) override { hz_ = hz; }
  void pull(float* stereo, std::size_t frames) override {
    std::fill_n(stereo, 2 * frames, 0.0f);
    played_ += static_cast<double>(frames) / hz_;
  }
  bool ended() const override { return played_ >= seconds_; }
  double endsNoEarlierThan() const override { return seconds_ - 0.01; }

 private:
  double seconds_, hz_, played_ = 0;
};

class SilentInput final : public machine::InputJack {
 public:
  explicit SilentInput(double seconds) : seconds_(seconds) {}
  std::unique_ptr<machine::SignalStream> openStream(double hz) override {
    return std::make_unique<SilenceFor>(seconds_, hz);
  }
  bool isFile() const override { return true; }

 private:
  double seconds_;
};

std::vector<machine::CardTime> g_ticks;
void OnTick() { g_ticks.push_back(g_machine->now()); }

struct Polled {
  std::vector<std::pair<machine::CardTime, int>> keys;  // when each byte was there to take
  std::vector<machine::CardTime> ticks;                 // the timer's interrupts
  int pollsLeftBehind = 0;
};

struct PollCase {
  const char* name;
  bool endKey;  // Esc pressed once the keys and a 280 ms input are done; else no input, no end key
};

// 300 ms of poll points with a timer running, keys arriving and a request
// from outside; with a port touched after every poll, no poll finds the card
// behind and each one looks at everything.
Polled PollAlong(const PollCase& c, bool touchPorts) {
  bool quit = false;
  machine::Wiring wiring;
  wiring.keys = std::make_unique<TimedKeys>(
      std::vector<std::pair<machine::CardTime, std::uint8_t>>{{machine::Microseconds(12345), 'a'},
                                                              {machine::Microseconds(12395), 'b'},
                                                              {machine::Microseconds(100000), 'c'},
                                                              {machine::Microseconds(250001), 'd'}},
      quit);
  if (c.endKey) wiring.lineIn = std::make_unique<SilentInput>(0.28);
  machine::Settings settings = QuietSettings();
  settings.endKey = c.endKey ? 27 : 0;
  testsupport::AttachedMachine m(settings, std::move(wiring));
  g_machine = m.get();
  g_ticks.clear();
  CardConfig config = Config(0x220, 1, 5);
  EXPECT_EQ(UltraOpen(&config, 14), 1);
  UltraTimer1Handler(OnTick);
  UltraStartTimer(1, 200);  // every 16 ms
  Polled p;
  for (int slice = 0; slice < 3000; ++slice) {
    if (slice == 1234) quit = true;
    IdleWait();
    if (m->ports().behind()) ++p.pollsLeftBehind;
    if (touchPorts) (void)inp(0x300);  // nothing answers there; the card is brought up to date all the same
    while (m->keyboard().hasKey()) p.keys.emplace_back(m->now(), m->keyboard().take());
  }
  UltraClose();
  UltraTimer1Handler(nullptr);
  p.ticks = g_ticks;
  g_machine = nullptr;
  return p;
}

TEST(CardCatchUp, PollsThatOnlyLetTimePassMissNoKeyRequestOrInterrupt) {
  for (const PollCase& c : {PollCase{"keys, a request and a timer", false}, PollCase{"and the end key", true}}) {
    SCOPED_TRACE(c.name);
    const Polled looking = PollAlong(c, true), passing = PollAlong(c, false);
    // Every poll leaves the card behind, but those that ask, once the input may
    // have ended, whether it has (which brings the card up to date).
    EXPECT_GT(looking.pollsLeftBehind, 2800);
    EXPECT_EQ(passing.pollsLeftBehind, looking.pollsLeftBehind);
    ASSERT_EQ(looking.keys.size(), c.endKey ? 6u : 5u) << "four keys, the request's and maybe Esc";
    if (c.endKey) {
      EXPECT_EQ(looking.keys.back().second, 27);
      EXPECT_GE(looking.keys.back().first, machine::Microseconds(280000)) << "not before the input has ended";
    }
    EXPECT_EQ(passing.keys, looking.keys);
    ASSERT_GT(looking.ticks.size(), 10u);
    EXPECT_EQ(passing.ticks, looking.ticks);
  }
}

}  // namespace
