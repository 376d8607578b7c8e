// The devices decode their ports once, at attach, into per-port routes. Each
// route must do what the device's own in8/out8 do at that port: a device
// attached to one bus is driven side by side with a twin mapped plainly on
// another (every access through in8/out8), and every read must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "machine/gf1/gf1.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace {

using namespace machine;

class Probe : public PortDevice {
 public:
  std::uint8_t in8(std::uint16_t port) override { return static_cast<std::uint8_t>(port + 1); }
  void out8(std::uint16_t, std::uint8_t value) override { lastPlain = value; }
  std::uint16_t in16(std::uint16_t) override { return 0x1234; }
  int lastPlain = -1;
};

std::uint8_t RoutedIn(PortDevice&, std::uint16_t) { return 0x5A; }
int g_routedWrite = -1;
void RoutedOut(PortDevice&, std::uint16_t, std::uint8_t value) { g_routedWrite = value; }
constexpr PortRoute kRoute{&RoutedIn, &RoutedOut};

TEST(PortRoutes, ARouteHoldsForItsDeviceUntilThePortIsMappedAgain) {
  PortBus bus;
  Probe a, b;
  bus.map(0x300, 0x30F, &a);
  bus.route(0x301, &b, kRoute);  // not b's port: ignored
  bus.route(0x308, &a, kRoute);
  bus.route(0x400, &a, kRoute);  // nothing mapped there: stays empty
  EXPECT_EQ(bus.in8(0x301), 0x02);
  EXPECT_EQ(bus.in8(0x308), 0x5A);
  EXPECT_EQ(bus.in8(0x400), 0xFF);
  g_routedWrite = -1;
  bus.out8(0x308, 9);
  EXPECT_EQ(g_routedWrite, 9);
  EXPECT_EQ(a.lastPlain, -1);
  EXPECT_EQ(bus.in16(0x308), 0x1234) << "word accesses still reach the device";

  bus.unmap(0x300, 0x30F);
  EXPECT_EQ(bus.in8(0x308), 0xFF);
  bus.map(0x300, 0x30F, &a);
  EXPECT_EQ(bus.in8(0x308), 0x09) << "mapped again: the device's own in8";
  bus.out8(0x308, 7);
  EXPECT_EQ(a.lastPlain, 7);
}

// A device reached through its routes and its twin reached plainly.
struct Twins {
  PortBus routed, plain;
  std::mt19937 rng{12345};
  std::vector<std::uint16_t> ports;
  int reads = 0;
  // The value written to a port: any byte, unless a test knows better ones.
  std::function<std::uint8_t(std::uint16_t)> pick = [this](std::uint16_t) { return static_cast<std::uint8_t>(rng()); };

  std::uint8_t value(std::uint16_t p) { return pick(p); }
  std::uint16_t port() { return ports[rng() % ports.size()]; }
  // One random access at both; a read must give the same on both.
  void step() {
    const std::uint16_t p = port();
    if (rng() % 3 == 0) {
      ++reads;
      ASSERT_EQ(routed.in8(p), plain.in8(p)) << "port 0x" << std::hex << p;
    } else {
      const std::uint8_t v = value(p);
      routed.out8(p, v);
      plain.out8(p, v);
    }
  }
  void readAll() {
    for (std::uint16_t p : ports) ASSERT_EQ(routed.in8(p), plain.in8(p)) << "port 0x" << std::hex << p;
  }
};

TEST(PortRoutes, The8237AnswersAsThroughItsOwnDecoding) {
  Memory memA, memB;
  Dma8237 a(memA), b(memB);
  Twins t;
  a.attach(t.routed);
  t.plain.map(0x00, 0x0F, &b);
  t.plain.map(0xC0, 0xDF, &b);
  t.plain.map(0x81, 0x8F, &b);
  for (int p = 0x00; p <= 0x0F; ++p) t.ports.push_back(static_cast<std::uint16_t>(p));
  for (int p = 0xC0; p <= 0xDF; ++p) t.ports.push_back(static_cast<std::uint16_t>(p));
  for (int p = 0x81; p <= 0x8F; ++p) t.ports.push_back(static_cast<std::uint16_t>(p));
  for (int i = 0; i < 20000; ++i) {
    t.step();
    if (HasFatalFailure()) return;
    if (i % 500 == 0) {
      for (int ch = 0; ch < 8; ++ch) ASSERT_EQ(a.channel(ch), b.channel(ch)) << "channel " << ch;
    }
  }
  EXPECT_GT(t.reads, 5000);
}

TEST(PortRoutes, ThePicAnswersAsThroughItsOwnDecoding) {
  Pic a, b;
  Twins t;
  a.attach(t.routed);
  t.plain.map(0x20, 0x21, &b);
  t.plain.map(0xA0, 0xA1, &b);
  t.ports = {0x20, 0x21, 0xA0, 0xA1};
  for (int i = 0; i < 20000; ++i) {
    if (t.rng() % 4 == 0) {
      const int line = static_cast<int>(t.rng() % 16);
      a.request(line);
      b.request(line);
    }
    if (t.rng() % 8 == 0) {
      const int v = a.pendingVector();
      ASSERT_EQ(v, b.pendingVector());
      if (v >= 0) a.acknowledge(v), b.acknowledge(v);
    }
    t.step();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(t.reads, 5000);
}

TEST(PortRoutes, TheCardAnswersAsThroughItsOwnDecoding) {
  Memory memA, memB;
  Dma8237 dmaA(memA), dmaB(memB);
  Pic picA, picB;
  Gf1Config config;
  config.dramBytes = 1u << 16;
  Gf1Card a(config, dmaA, picA, {}), b(config, dmaB, picB, {});
  Twins t;
  a.attach(t.routed);
  t.plain.map(0x220, 0x22F, &b);
  t.plain.map(0x320, 0x32F, &b);
  for (int p = 0x220; p <= 0x22F; ++p) t.ports.push_back(static_cast<std::uint16_t>(p));
  for (int p = 0x320; p <= 0x32F; ++p) t.ports.push_back(static_cast<std::uint16_t>(p));
  // The register select port weighs more, and mostly selects a register the
  // chip has (a voice's, its read form, a global one), so that the data ports
  // reach them; the timer control port mostly selects the timers' register.
  for (int i = 0; i < 8; ++i) t.ports.push_back(0x323);
  t.pick = [&t](std::uint16_t p) -> std::uint8_t {
    const auto any = static_cast<std::uint8_t>(t.rng());
    if (t.rng() % 4 == 0) return any;
    if (p == 0x228) return 4;
    if (p == 0x323) {
      static const std::uint8_t kRegs[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                           0x0B, 0x0C, 0x0D, 0x0E, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                                           0x48, 0x49, 0x4C, 0x80, 0x82, 0x89, 0x8A, 0x8C, 0x8D, 0x8F};
      return kRegs[t.rng() % sizeof kRegs];
    }
    return any;
  };
  for (int i = 0; i < 20000; ++i) {
    t.step();
    if (HasFatalFailure()) return;
  }
  t.readAll();
  EXPECT_GT(t.reads, 5000);
}

}  // namespace
