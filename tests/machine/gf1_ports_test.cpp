// Port decoding: latches, DRAM I/O, register access paths and the reset register.
#include <algorithm>
#include <cstdint>

#include "gf1_test_fixture.h"

namespace gf1test {
namespace {

class Gf1PortsTest : public Gf1Fixture {
 protected:
  void SetUp() override { build(); }
  void latch(bool irq, std::uint8_t value) {
    out(0x000, irq ? 0x40 : 0x00);
    out(0x00B, value);
    out(0x000, 0x01);
  }
};

TEST_F(Gf1PortsTest, IrqLatchSelectsTheLine) {
  const int lines[8] = {-1, 2, 5, 3, 7, 11, 12, 15};
  for (std::uint8_t code = 0; code < 8; ++code) {
    latch(true, static_cast<std::uint8_t>(code | 0x08));  // MIDI bits do not matter
    EXPECT_EQ(card->irqLine(), lines[code]) << int(code);
  }
  // The DMA latch is a separate register.
  latch(false, 0x11);
  EXPECT_EQ(card->irqLine(), 15);
}

TEST_F(Gf1PortsTest, DmaLatchSelectsPlaybackAndRecordChannels) {
  const int channels[8] = {-1, 1, 3, 5, 6, 7, 2, -1};
  for (std::uint8_t play = 0; play < 8; ++play) {
    for (std::uint8_t rec = 0; rec < 8; ++rec) {
      latch(false, static_cast<std::uint8_t>(play | (rec << 3)));
      ASSERT_EQ(card->playbackDmaChannel(), channels[play]);
      ASSERT_EQ(card->recordDmaChannel(), channels[rec]);
    }
  }
  // Bit 6: both on the playback channel.
  latch(false, 0x40 | 0x02 | (0x05 << 3));
  EXPECT_EQ(card->playbackDmaChannel(), 3);
  EXPECT_EQ(card->recordDmaChannel(), 3);
}

TEST_F(Gf1PortsTest, DramIoReachesTwentyBitAddressesOfTheInstalledSize) {
  struct Case {
    std::uint32_t dram, address;
    bool kept;
  };
  const Case cases[] = {{1u << 20, 0, true},        {1u << 20, 0xFFFFF, true}, {1u << 20, 0x5A5A5, true},
                        {256u << 10, 0x3FFFF, true}, {256u << 10, 0x40000, false}, {768u << 10, 0xBFFFF, true},
                        {768u << 10, 0xC0000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.dram << " " << c.address);
    Gf1Config config;
    config.dramBytes = c.dram;
    build(config);
    EXPECT_EQ(card->dramSize(), c.dram);
    poke(c.address, 0xC3);
    EXPECT_EQ(peek(c.address), c.kept ? 0xC3 : 0);
    if (c.kept) {
      EXPECT_EQ(card->dram()[c.address], 0xC3);
    }
  }
}

TEST_F(Gf1PortsTest, SixteenBitRegistersTakeOneWordOrTwoBytes) {
  selectVoice(3);
  reg16(0x01, 0x1234);
  EXPECT_EQ(read16(0x81), 0x1234);
  // Data low then data high, as two byte writes.
  out(0x103, 0x09);
  out(0x104, 0xF0);
  out(0x105, 0xAB);
  EXPECT_EQ(card->voice(3).volume, 0xABF0);
  out(0x103, 0x89);
  EXPECT_EQ(in(0x104), 0xF0);
  EXPECT_EQ(in(0x105), 0xAB);
  // An 8-bit register reached by a word write takes its high byte.
  out(0x103, 0x0C);
  bus.out16(kBase + 0x104, 0x0900);
  EXPECT_EQ(card->voice(3).pan, 9);
  EXPECT_EQ(read8(0x8C), 9);
  EXPECT_EQ(card->voice(2).pan, 7);
}

TEST_F(Gf1PortsTest, AddressRegistersHoldTwentyBitsAndAFraction) {
  selectVoice(5);
  writeAddress(0x0A, 0x0B, 0xABCDE, 0x155);
  EXPECT_EQ(card->voice(5).position, (0xABCDEu << 9) | 0x155);
  EXPECT_EQ(read16(0x8A), (0xABCDE >> 7) & 0x1FFF);
  EXPECT_EQ(read16(0x8B), ((0xABCDE & 0x7F) << 9) | 0x155);
  writeAddress(0x04, 0x05, 0xFFFFF);
  EXPECT_EQ(card->voice(5).loopEnd, 0xFFFFFu << 9);
}

TEST_F(Gf1PortsTest, TheCardAnswersOnlyAtItsPort) {
  Gf1Config config;
  config.port = 0x240;
  build(config);
  EXPECT_EQ(bus.in8(0x220 + 0x008), 0xFF);
  EXPECT_EQ(bus.in8(0x240 + 0x008), 0x60);  // both timers idle
  bus.out8(0x240 + 0x103, 0x48);
  EXPECT_EQ(bus.in8(0x240 + 0x105), 54);
  card->detach(bus);
  EXPECT_EQ(bus.in8(0x240 + 0x008), 0xFF);
}

TEST_F(Gf1PortsTest, ResetStopsEverythingAndClearsCauses) {
  open(1, 3, 0x00);
  for (int v = 0; v < 32; ++v) {
    VoiceSetup s;
    s.begin = 0x100;
    s.loopStart = 0x100;
    s.loopEnd = 0x200;
    startVoice(v, s);
  }
  reg8(0x46, 0xFF);
  reg8(0x45, 0x0C);
  out(0x008, 0x04);
  out(0x009, 0x03);
  programDma(1, kDmaFromMemory, 0x20000, 1000);
  reg16(0x42, 0x100);
  reg8(0x41, 0x21);
  programDma(3, kDmaToMemory, 0x30000, 1000);
  reg8(0x49, 0x21);
  card->runUntil(kTimer1Tick);
  ASSERT_EQ(in(0x006), 0x04);

  reg8(0x4C, 0x00);
  for (int v = 0; v < 32; ++v) {
    EXPECT_EQ(card->voice(v).control, 0x03) << v;
    EXPECT_EQ(card->voice(v).volume, 0) << v;
  }
  EXPECT_EQ(in(0x006), 0);
  EXPECT_EQ(in(0x008), 0x60);
  EXPECT_EQ(read8(0x41) & 0x41, 0);
  EXPECT_EQ(read8(0x49) & 0x41, 0);
  EXPECT_EQ(card->nextEventTime(), kNever);
  // Held in reset, nothing starts.
  out(0x009, 0x01);
  EXPECT_EQ(in(0x008) & 0x40, 0x40);
  card->runUntil(100 * kTimer1Tick);
  EXPECT_EQ(in(0x006), 0);
  // Out of reset the timers start again.
  reg8(0x4C, 0x07);
  out(0x009, 0x01);
  EXPECT_EQ(card->nextEventTime(), 101 * kTimer1Tick);
}

// The driver's one-call register access leaves the card as the select and
// data port accesses do: a script of writes and reads at both widths (an
// 8-bit register written as a word takes its high byte; reads that clear a
// flag), with the card running between them, gives the same answers, the
// same sound and the same registers either way.
TEST_F(Gf1PortsTest, OneCallRegisterAccessActsAsThePorts) {
  enum Kind { kW8, kW16, kR8, kVoice, kRun };
  struct Op {
    Kind kind;
    std::uint8_t reg;
    std::uint16_t value;
  };
  const Op script[] = {
      {kW8, 0x4C, 0x07},   {kW8, 0x0E, 0xC0 | 13}, {kVoice, 0, 3},        {kW16, 0x02, 0x0001},
      {kW16, 0x03, 0x0000}, {kW16, 0x04, 0x0006},  {kW16, 0x05, 0x0000},  {kW16, 0x0A, 0x0001},
      {kW16, 0x0B, 0x0000}, {kW16, 0x01, 0x0400},  {kW16, 0x09, 0xF000},  {kW8, 0x0C, 0x03},
      {kW8, 0x00, 0x08},   {kRun, 0, 40},          {kR8, 0x8A, 0},        {kR8, 0x80, 0},
      {kW16, 0x0C, 0x0B00}, {kW8, 0x09, 0xE0},     {kRun, 0, 30},         {kW16, 0x43, 0x0123},
      {kW8, 0x44, 0x00},   {kW8, 0x46, 0xF0},      {kW8, 0x45, 0x04},     {kRun, 0, 5},
      {kR8, 0x45, 0},      {kW16, 0x42, 0x0002},   {kW8, 0x41, 0x21},     {kRun, 0, 200},
      {kR8, 0x41, 0},      {kR8, 0x41, 0},         {kW8, 0x48, 0x30},     {kW8, 0x49, 0x21},
      {kRun, 0, 300},      {kR8, 0x49, 0},         {kR8, 0x49, 0},        {kW8, 0x45, 0x00},
      {kR8, 0x0F, 0},      {kR8, 0x99, 0},         {kW8, 0x4C, 0x00},     {kR8, 0x80, 0},
  };
  const auto run = [&](bool oneCall) {
    jack = CaptureJack();
    build();
    open();
    for (std::uint32_t a = 0; a < 0x400; ++a) poke(a, static_cast<std::uint8_t>(a * 37));
    for (std::uint32_t a = 0; a < 64; ++a) mem.at(0x8000 + a) = static_cast<std::uint8_t>(200 - a);
    programDma(1, kDmaFromMemory, 0x8000, 64);
    std::vector<int> answers;
    CardTime t = 0;
    for (const Op& op : script) {
      switch (op.kind) {
        case kVoice: selectVoice(op.value); break;
        case kRun: card->runUntil(t += op.value * OutFrameTime(1)); break;
        case kW8:
          if (oneCall)
            card->writeRegister8(op.reg, static_cast<std::uint8_t>(op.value));
          else
            reg8(op.reg, static_cast<std::uint8_t>(op.value));
          break;
        case kW16:
          if (oneCall)
            card->writeRegister16(op.reg, op.value);
          else
            reg16(op.reg, op.value);
          break;
        case kR8: answers.push_back(oneCall ? card->readRegister8(op.reg) : read8(op.reg)); break;
      }
      answers.push_back(in(0x103));
      answers.push_back(in(0x006));
    }
    card->flushOutput();
    for (std::uint8_t r : {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x48, 0x49, 0x4C}) answers.push_back(read16(r));
    for (std::uint32_t a = 0; a < 0x80; ++a) answers.push_back(peek(a));  // the DMA went to 0x20
    return std::make_pair(answers, jack.samples);
  };
  const auto ports = run(false), oneCall = run(true);
  EXPECT_EQ(ports.first, oneCall.first);
  EXPECT_EQ(ports.second, oneCall.second);
  EXPECT_NE(std::count_if(ports.second.begin(), ports.second.end(), [](std::int16_t s) { return s > 100; }), 0);
}

}  // namespace
}  // namespace gf1test
