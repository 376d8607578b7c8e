// The driver's fast paths (one call for a register access, one for an 8237
// channel's programming) against the port accesses they stand for: a whole
// driver session (voices, downloads on a byte and a word channel, recording,
// the timers, interrupts served on the way) leaves the same card memory, PC
// memory, card registers and 8237 channels, and calls the handlers alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/driver_paths.h"
#include "support/ultra_fixture.h"

namespace {

using ultra_test::Config;
using ultra_test::UltraRig;

int g_dram, g_record, g_timer;
void OnDram() { ++g_dram; }
void OnRecord() { ++g_record; }
void OnTimer() {
  ++g_timer;
  if (g_timer % 3 == 0) UltraStartTimer(1, 7);  // the timer service restarts it now and then
}

std::vector<int> Session(bool fast, int play, int record) {
  driver_paths::Enable(fast);
  g_dram = g_record = g_timer = 0;
  std::vector<int> seen;
  {
    UltraRig rig;
    rig.open(Config(0x220, play, record));
    UltraDramTcHandler(OnDram);
    UltraRecordHandler(OnRecord);
    UltraTimer1Handler(OnTimer);
    UltraSetRecordFrequency(22050);
    auto* out = static_cast<std::uint8_t*>(farmalloc(4096));
    auto* in = static_cast<std::uint8_t*>(farcalloc(4096, 1));
    for (int i = 0; i < 4096; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (int v = 0; v < 4; ++v) {
      UltraSetFrequency(v, 11025 + 1000 * v);
      UltraSetVolume(v, 3000 + 200 * v);
      UltraSetBalance(v, 3 * v);
      UltraStartVoice(v, 0x1000 * (v + 1), 0x1000 * (v + 1), 0x1000 * (v + 1) + 0x800, 0x08);
    }
    UltraStartTimer(1, 20);
    EXPECT_EQ(UltraRecordData(in, 0x80, 2048, 0, 0), 1);
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(UltraDownload(out + 512 * k, k % 2 ? 0x80 : 0, 0x1000 + 0x400 * k, 512, 1), 1);
      UltraPokeData(0x220, 0x0FFF, static_cast<std::uint8_t>(k));
      rig.advanceUs(300);
    }
    rig.pollUntil([] { return g_record > 0; });
    UltraStopTimer(1);
    UltraStopVoice(2);
    rig.advanceUs(2000);
    seen.insert(seen.end(), {g_dram, g_record, g_timer, UltraTimerStopped(1), UltraPeekData(0x220, 0x0FFF)});
    machine::Gf1Card& card = rig.card();
    for (std::uint32_t a = 0x0F00; a < 0x3000; ++a) seen.push_back(card.dram()[a]);
    for (int i = 0; i < 4096; ++i) seen.push_back(in[i]);
    for (std::uint8_t r : {0x41, 0x45, 0x46, 0x48, 0x49, 0x4C}) seen.push_back(card.readRegister8(r));
    for (int v = 0; v < 4; ++v) {
      const machine::Gf1Card::Voice& voice = card.voice(v);
      seen.insert(seen.end(), {voice.control, voice.frequency, static_cast<int>(voice.position), voice.volume,
                               voice.pan});
    }
    for (int ch : {play, record}) {
      const machine::Dma8237::Channel& c = rig.m().dma().channel(ch);
      seen.insert(seen.end(), {c.address, c.count, c.baseAddress, c.baseCount, c.mode, c.page, c.masked});
    }
    seen.push_back(static_cast<int>(card.outputFramesWritten()));
    farfree(out);
    farfree(in);
  }
  driver_paths::Enable(true);
  return seen;
}

TEST(DriverPaths, ASessionEndsAsItDoesThroughThePorts) {
  for (const auto& [play, record] : {std::pair{1, 5}, std::pair{5, 1}, std::pair{6, 3}}) {
    SCOPED_TRACE(::testing::Message() << "play " << play << ", record " << record);
    const std::vector<int> ports = Session(false, play, record);
    EXPECT_GT(g_dram, 0);
    EXPECT_GT(g_record, 0);
    EXPECT_GT(g_timer, 0);
    EXPECT_EQ(Session(true, play, record), ports);
  }
}

}  // namespace
