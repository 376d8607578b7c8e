// Recording and a DRAM transfer at once: both move PC memory, so how far the
// card is run in one stretch must not change what either sees, and an
// interrupt never comes before the card's foreseen next event.
#include <cstdint>
#include <functional>
#include <vector>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

constexpr std::uint32_t kBuffer = 0x20000;
constexpr CardTime kEnd = Microseconds(12000);

// A card of its own per run, so that two ways of running it can be compared.
class Card : public Gf1Fixture {
 public:
  void TestBody() override {}

  // Records into a buffer that an upload into DRAM starts reading 5 ms later
  // and soon catches up with (or, `from` elsewhere, uploads other memory), the
  // card run in stretches of the given length. Returns the DRAM's first 4000
  // bytes, then the recording's.
  std::vector<std::uint8_t> uploadWhileRecording(CardTime stretch, std::uint32_t from = kBuffer) {
    buildWithLineIn();
    open(1, 3, 0x00);
    if (from != kBuffer)
      for (std::uint32_t a = 0; a < 4000; ++a) mem.at(from + a) = static_cast<std::uint8_t>(a * 5 + 3);
    programDma(3, kDmaToMemory, kBuffer, 4000);
    startSampling();
    const auto runTo = [&](CardTime t) {
      for (CardTime at = card->now(); at < t;) {
        at = std::min(t, at + stretch);
        card->runUntil(at);
      }
    };
    runTo(Microseconds(5000));
    programDma(1, kDmaFromMemory, from, 4000);
    reg16(0x42, 0);
    reg8(0x41, 0x01);
    runTo(kEnd);
    std::vector<std::uint8_t> seen(card->dram(), card->dram() + 4000);
    seen.insert(seen.end(), &mem.at(kBuffer), &mem.at(kBuffer) + 4000);  // what was recorded
    return seen;
  }

  // Recording and a DRAM download both writing memory through the one channel
  // they share; the card run from event to event or cycle by cycle. Returns
  // the time the first interrupt (the channel's terminal count) is seen.
  CardTime sharedChannelInterrupt(bool byEvents) {
    buildWithLineIn();
    open(1, 3, 0x00);
    out(0x000, 0x00);
    out(0x00B, static_cast<std::uint8_t>(DmaCode(1) | 0x40));  // recording shares the playback channel
    out(0x000, 0x00);
    for (std::uint32_t a = 0; a < 2000; ++a) poke(a, static_cast<std::uint8_t>(a * 7 + 1));
    programDma(1, kDmaToMemory, kBuffer, 1000);
    reg16(0x42, 0);
    reg8(0x41, 0x23);  // DRAM to memory, IRQ on terminal count
    startSampling();
    for (int guard = 0; guard < 100000; ++guard) {
      const CardTime t = byEvents ? card->nextEventTime() : card->now() + kMasterClock;
      if (t == kNever) break;
      if (byEvents) {
        card->runUntil(t - 1);
        EXPECT_FALSE(takeIrq11()) << "an interrupt before the foreseen event at " << t;
      }
      card->runUntil(t);
      if (takeIrq11()) return t;
    }
    return -1;
  }

 private:
  void buildWithLineIn() {
    Inputs in;
    in.lineAdc = std::make_unique<ScriptedStream>(
        [](std::int64_t f, int ch) { return static_cast<float>(((f * 37 + ch * 11) % 200) - 100) / 128.0f; });
    build({}, std::move(in));
  }
  // Sampling at 44100 Hz, 8-bit stereo, terminal count IRQ on.
  void startSampling() {
    reg8(0x48, 12);
    reg8(0x49, 0x23);
  }
};

// The upload hears every byte recorded before it reads it and none after,
// however the card is run.
TEST(Gf1BothDma, AnUploadReadsWhatTheRecordingWroteByThenInOneStretchOrMany) {
  const std::vector<std::uint8_t> fine = Card().uploadWhileRecording(kMasterClock);
  int heard = 0, unwritten = 0;
  for (int i = 0; i < 4000; ++i) (fine[i] != 0 ? heard : unwritten)++;
  ASSERT_GT(heard, 500) << "the upload carries recorded bytes";
  ASSERT_GT(unwritten, 500) << "and passes the recording, reading bytes not yet written";
  for (CardTime stretch : {Microseconds(100), Microseconds(1000), kEnd}) {
    const std::vector<std::uint8_t> coarse = Card().uploadWhileRecording(stretch);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(coarse[i], fine[i]) << "byte " << i << ", stretch " << stretch;
  }
}

// An upload from memory the recording never touches: the two need not take
// turns, and in one stretch or many the DRAM and the recording come out alike.
TEST(Gf1BothDma, AnUploadFromElsewhereAndTheRecordingComeOutAlikeInOneStretchOrMany) {
  constexpr std::uint32_t kElsewhere = kBuffer + 0x8000;
  const std::vector<std::uint8_t> fine = Card().uploadWhileRecording(kMasterClock, kElsewhere);
  int recorded = 0;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(fine[i], static_cast<std::uint8_t>(i * 5 + 3)) << "byte " << i;
    recorded += fine[4000 + i] != 0;
  }
  ASSERT_GT(recorded, 500);
  for (CardTime stretch : {Microseconds(100), Microseconds(1000), kEnd})
    EXPECT_EQ(Card().uploadWhileRecording(stretch, kElsewhere), fine) << "stretch " << stretch;
}

// The shared channel's terminal count comes when a run from event to event
// meets it, never before the event foreseen.
TEST(Gf1BothDma, ASharedChannelsTerminalCountIsForeseen) {
  const CardTime atCycles = Card().sharedChannelInterrupt(false);
  ASSERT_GT(atCycles, 0);
  EXPECT_EQ(Card().sharedChannelInterrupt(true), atCycles);
}

}  // namespace
}  // namespace gf1test
