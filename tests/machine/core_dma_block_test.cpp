// The bulk transfers (blocks, and runs read straight from memory) against
// single cycles, over the cases where a block cannot be one plain copy:
// address wrap within the page, counting down, word channels,
// auto-initialisation, the top of the 1 MB and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"

namespace {

using machine::Dma8237;
using machine::Memory;

struct Transfer {
  int ch;
  std::uint16_t address, count;
  std::uint8_t page;
  bool down, autoInit;
};

// Programs a channel through its ports as a driver would.
void Program(Dma8237& dma, const Transfer& s, bool toMemory) {
  static constexpr std::uint16_t kPage[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};
  const int ctl = s.ch >> 2, n = s.ch & 3;
  const auto port = [&](int reg) {
    return static_cast<std::uint16_t>(ctl == 0 ? reg : 0xC0 + 2 * reg);
  };
  dma.out8(port(0xA), static_cast<std::uint8_t>(0x04 | n));
  dma.out8(port(0xB), static_cast<std::uint8_t>((toMemory ? 0x44 : 0x48) | n | (s.down ? 0x20 : 0) |
                                                (s.autoInit ? 0x10 : 0)));
  dma.out8(port(0xC), 0);
  dma.out8(port(2 * n), static_cast<std::uint8_t>(s.address));
  dma.out8(port(2 * n), static_cast<std::uint8_t>(s.address >> 8));
  dma.out8(port(2 * n + 1), static_cast<std::uint8_t>(s.count));
  dma.out8(port(2 * n + 1), static_cast<std::uint8_t>(s.count >> 8));
  dma.out8(kPage[s.ch], s.page);
  dma.out8(port(0xA), static_cast<std::uint8_t>(n));
}

void ExpectSameChannel(const Dma8237& a, const Dma8237& b, int ch) {
  const auto& x = a.channel(ch);
  const auto& y = b.channel(ch);
  EXPECT_EQ(x.address, y.address);
  EXPECT_EQ(x.count, y.count);
  EXPECT_EQ(x.masked, y.masked);
  EXPECT_EQ(x.terminalCount, y.terminalCount);
}

class DmaBlockTest : public ::testing::TestWithParam<Transfer> {};

TEST_P(DmaBlockTest, BlocksMatchSingleCycles) {
  const Transfer s = GetParam();
  const int width = Dma8237::isWordChannel(s.ch) ? 2 : 1;
  std::mt19937 rng(s.address ^ (s.count << 8) ^ s.ch);
  for (const bool toMemory : {true, false}) {
    SCOPED_TRACE(toMemory ? "device to memory" : "memory to device");
    Memory memSingle, memBlock;
    for (std::uint32_t a = 0; a < Memory::kSize; a += 97) memSingle.at(a) = memBlock.at(a) = static_cast<std::uint8_t>(a);
    Memory memSpan;
    std::copy(memBlock.data(), memBlock.data() + Memory::kSize, memSpan.data());
    Dma8237 single(memSingle), block(memBlock), span(memSpan);
    Program(single, s, toMemory);
    Program(block, s, toMemory);
    Program(span, s, toMemory);
    std::uint32_t total = 0;
    for (int round = 0; round < 40 && !block.masked(s.ch); ++round) {
      // Every other block a handful of cycles, as the card's record and transfer paths mostly ask.
      const std::uint32_t cycles = 1 + rng() % (round % 2 ? 40 : 300);
      std::vector<std::uint8_t> bytes(cycles * width), fromSingle(cycles * width, 0);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> fromBlock = bytes;
      // Single cycles, stopping after the terminal count as a block does.
      std::uint32_t doneSingle = 0;
      bool tcSingle = false;
      while (doneSingle < cycles && !tcSingle) {
        bool ok;
        if (toMemory) {
          const auto v = static_cast<std::uint16_t>(width == 2 ? bytes[2 * doneSingle] | (bytes[2 * doneSingle + 1] << 8)
                                                               : bytes[doneSingle]);
          ok = single.deviceWrite(s.ch, v, &tcSingle);
        } else {
          std::uint16_t v = 0;
          ok = single.deviceRead(s.ch, &v, &tcSingle);
          if (ok) {
            fromSingle[width * doneSingle] = static_cast<std::uint8_t>(v);
            if (width == 2) fromSingle[2 * doneSingle + 1] = static_cast<std::uint8_t>(v >> 8);
          }
        }
        if (!ok) break;
        ++doneSingle;
      }
      bool tcBlock = false;
      const std::uint32_t doneBlock = toMemory ? block.deviceWriteBlock(s.ch, bytes.data(), cycles, &tcBlock)
                                               : block.deviceReadBlock(s.ch, fromBlock.data(), cycles, &tcBlock);
      ASSERT_EQ(doneBlock, doneSingle) << "round " << round;
      ASSERT_EQ(tcBlock, tcSingle) << "round " << round;
      if (!toMemory) {
        ASSERT_EQ(std::vector<std::uint8_t>(fromBlock.begin(), fromBlock.begin() + doneBlock * width),
                  std::vector<std::uint8_t>(fromSingle.begin(), fromSingle.begin() + doneSingle * width));
      }
      ExpectSameChannel(single, block, s.ch);
      if (!toMemory) {
        // Run after run straight from memory, as the card takes them; a channel
        // counting down is refused (nothing made) and read in a block instead.
        std::vector<std::uint8_t> fromSpan;
        bool tcSpan = false;
        std::uint32_t doneSpan = 0;
        while (doneSpan < cycles && !tcSpan) {
          const std::uint8_t* from = nullptr;
          std::uint32_t n = 0;
          if (!span.deviceReadSpan(s.ch, cycles - doneSpan, from, n, &tcSpan)) {
            ASSERT_TRUE(s.down);
            ASSERT_EQ(n, 0u);
            std::vector<std::uint8_t> rest((cycles - doneSpan) * width);
            n = span.deviceReadBlock(s.ch, rest.data(), cycles - doneSpan, &tcSpan);
            fromSpan.insert(fromSpan.end(), rest.begin(), rest.begin() + n * width);
          } else {
            fromSpan.insert(fromSpan.end(), from, from + n * width);
          }
          if (n == 0) break;
          doneSpan += n;
        }
        ASSERT_EQ(doneSpan, doneSingle) << "round " << round;
        ASSERT_EQ(tcSpan, tcSingle) << "round " << round;
        ASSERT_EQ(fromSpan, std::vector<std::uint8_t>(fromSingle.begin(), fromSingle.begin() + doneSingle * width));
        ExpectSameChannel(single, span, s.ch);
      }
      total += doneBlock;
    }
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(std::equal(memSingle.data(), memSingle.data() + Memory::kSize, memBlock.data()));
    // A masked channel refuses the block as it refuses a cycle.
    bool tc = true;
    std::uint8_t scratch[4] = {};
    if (block.masked(s.ch)) {
      EXPECT_EQ(block.deviceWriteBlock(s.ch, scratch, 2, &tc), 0u);
      EXPECT_FALSE(tc);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmaBlockTest,
    ::testing::Values(Transfer{1, 0x1000, 900, 0x02, false, false},   // plain run to terminal count
                      Transfer{1, 0xFF80, 700, 0x03, false, false},   // wraps within its 64K page
                      Transfer{3, 0x0040, 500, 0x05, true, false},    // counts down through address 0
                      Transfer{0, 0xFFF0, 150, 0x0F, false, true},    // top of the 1 MB, auto-initialising
                      Transfer{2, 0x0010, 333, 0xFF, true, true},     // a page beyond 1 MB wraps
                      Transfer{5, 0xFFC0, 600, 0x04, false, false},   // word channel across its 128K block
                      Transfer{6, 0x0020, 400, 0x07, true, true},     // word channel down, auto-initialising
                      Transfer{7, 0x8000, 2000, 0x0E, false, true}),  // long auto-initialised ring
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
