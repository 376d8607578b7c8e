// The GF1 card and the 8237 driven by random port writes and reads, memory
// writes and clock steps. Each input runs twice on a fresh PC: once with the
// card left behind between its foreseen events and caught up lazily (as the
// machine's poll does on the virtual clock), once with the card brought up to
// time at every step. Both runs must show the same port reads, the same
// interrupts at the same card times, the same output frames, DRAM and PC
// memory. A cause raised before the card's foreseen next event is reported
// where it happens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "machine/card_time.h"
#include "machine/gf1/analogue.h"
#include "machine/gf1/gf1.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/memory.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"

namespace {

using namespace machine;

constexpr std::uint16_t kBase = 0x220;
constexpr CardTime kMostCardTime = kUnitsPerSecond / 2;  // per input: keeps a run in milliseconds
constexpr int kMostOps = 3000;

// The input, read front to back; past its end every read gives 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  std::uint8_t u8() { return i_ < n_ ? d_[i_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }

 private:
  const std::uint8_t* d_;
  std::size_t n_, i_ = 0;
};

// A deterministic signal with some frames beyond full scale, and, when asked
// for, some that no converter takes (NaN, infinities, 1e30, -1e6, denormals),
// so that the ADC's clip and rounding and the mix's handling of them are reached.
class NoiseStream : public SignalStream {
 public:
  NoiseStream(std::uint32_t seed, bool wild) : state_(seed | 1), wild_(wild) {}
  void setRate(double) override {}
  void pull(float* stereo, std::size_t frames) override {
    for (std::size_t i = 0; i < 2 * frames; ++i) {
      state_ = state_ * 1664525u + 1013904223u;
      const auto r = static_cast<std::int32_t>(state_) >> 8;  // 24 bits, signed
      float x = static_cast<float>(r) / 4194304.0f;           // about -2..2
      if (wild_) {
        switch (state_ & 0xFF) {
          case 0x5A: x = __builtin_nanf(""); break;
          case 0x5B: x = __builtin_inff(); break;
          case 0x5C: x = -__builtin_inff(); break;
          case 0x5D: x = 1e30f; break;
          case 0x5E: x = -1e6f; break;
          case 0x5F: x = 1e-40f; break;  // a denormal
          default: break;
        }
      }
      stereo[i] = x;
    }
  }
  bool ended() const override { return false; }

 private:
  std::uint32_t state_;
  bool wild_;
};

class CaptureJack : public OutputJack {
 public:
  void write(const std::int16_t* stereo, std::size_t frames) override {
    samples.insert(samples.end(), stereo, stereo + 2 * frames);
  }
  void close() override {}
  std::vector<std::int16_t> samples;
};

struct Setup {
  Gf1Config config;
  bool inputs = false, wild = false;
  bool coupled = false;  // the inputs through their coupling capacitors, as the machine plugs them
  std::uint32_t seed = 0;
};

// What a run shows; the two runs must agree on all of it.
struct Seen {
  std::vector<std::uint64_t> events;  // port reads and interrupts, tagged with op index and card time
  std::vector<std::int16_t> output;
  std::vector<std::uint8_t> dram, memory;
  std::uint64_t framesOut = 0;
};

// The PC around the card, with the machine's way of advancing time.
class Rig final : private PortSettler {
 public:
  Rig(const Setup& s, bool lazy) : lazy_(lazy), dma_(mem_) {
    pic_.attach(bus_);
    dma_.attach(bus_);
    bus_.setSettler(this);
    bus_.out8(0x21, 0x00);  // every line open
    bus_.out8(0xA1, 0x00);
    Gf1Analogue a;
    if (s.inputs) {
      // Coupled, the line's dry stream and the line out take the mixer's one-pass tail.
      const auto stream = [&](std::uint32_t seed, bool wild, double hz) -> std::unique_ptr<SignalStream> {
        auto noise = std::make_unique<NoiseStream>(seed, wild);
        if (!s.coupled) return noise;
        return std::make_unique<CoupledStream>(std::move(noise), hz);
      };
      a.lineAdc = stream(s.seed, s.wild, 11025.0);
      a.lineDry = stream(s.seed + 1, s.wild, 44100.0);
      a.micAdc = stream(s.seed + 2, false, 11025.0);
      a.micDry = stream(s.seed + 3, false, 44100.0);
    }
    a.lineOut = &jack_;
    card_ = std::make_unique<Gf1Card>(s.config, dma_, pic_, std::move(a));
    card_->attach(bus_);
  }

  // Ports and memory as the CPU sees them: a card left behind catches up first.
  std::uint8_t in8(std::uint16_t p) { return bus_.in8(p); }
  std::uint16_t in16(std::uint16_t p) { return bus_.in16(p); }
  void out8(std::uint16_t p, std::uint8_t v) { bus_.out8(p, v); }
  void out16(std::uint16_t p, std::uint16_t v) { bus_.out16(p, v); }
  void poke(std::uint32_t phys, std::uint8_t v) {
    catchUp();
    mem_.at(phys) = v;
  }

  // As the machine's advance: on the lazy run a step with no foreseen event in
  // it only moves the CPU's clock.
  void advanceTo(CardTime t) {
    if (t < now_) t = now_;
    if (lazy_ && bus_.behind() && nextEvent_ > t) {
      now_ = t;
      return;
    }
    for (int guard = 0;; ++guard) {
      FUZZ_CHECK(guard < 10'000'000);  // the event loop makes progress
      const CardTime next = bus_.behind() ? nextEvent_ : card_->nextEventTime();
      if (next > t) {
        if (lazy_) {
          nextEvent_ = next;
          bus_.markBehind();
        } else {
          card_->runUntil(t);
          // Nothing was foreseen up to t, so nothing may have been raised.
          FUZZ_CHECK(pic_.pendingVector() < 0);
        }
        now_ = t;
        return;
      }
      const CardTime at = next > now_ ? next : now_;
      card_->runUntil(at);
      bus_.markCurrent();
      now_ = at;
      takeInterrupts();
    }
  }

  // Interrupts reach the CPU at once: each is logged with the time it came at.
  void takeInterrupts() {
    for (int v; (v = pic_.pendingVector()) >= 0;) {
      log(0xF0, static_cast<std::uint64_t>(v));
      pic_.acknowledge(v);
    }
  }

  void log(std::uint8_t tag, std::uint64_t value) {
    seen_.events.push_back((static_cast<std::uint64_t>(op_) << 40) | (static_cast<std::uint64_t>(tag) << 32) |
                           (value & 0xFFFFFFFFu));
    seen_.events.push_back(static_cast<std::uint64_t>(now_));
  }
  void setOp(int op) { op_ = op; }
  CardTime now() const { return now_; }

  Seen finish() {
    catchUp();
    card_->flushOutput();
    takeInterrupts();
    seen_.output = std::move(jack_.samples);
    seen_.dram.assign(card_->dram(), card_->dram() + card_->dramSize());
    seen_.memory.assign(mem_.data(), mem_.data() + Memory::kSize);
    seen_.framesOut = card_->outputFramesWritten();
    return std::move(seen_);
  }

 private:
  void catchUp() {
    if (bus_.behind()) settle();
  }
  void settle() override {
    bus_.markCurrent();
    const bool pending = pic_.pendingVector() >= 0;
    card_->runUntil(now_);
    // Left behind short of its foreseen next event: catching up raises nothing.
    FUZZ_CHECK(pending || pic_.pendingVector() < 0);
  }

  bool lazy_;
  Memory mem_;
  PortBus bus_;
  Pic pic_;
  Dma8237 dma_;
  CaptureJack jack_;
  std::unique_ptr<Gf1Card> card_;
  CardTime now_ = 0, nextEvent_ = kNever;
  int op_ = 0;
  Seen seen_;
};

// Card ports worth hitting, by offset from the base.
constexpr std::uint16_t kCardPorts[] = {0x000, 0x006, 0x008, 0x009, 0x00B, 0x102, 0x103, 0x104, 0x105, 0x107};
// Registers worth selecting: the voice ones, their reads, and the globals.
constexpr std::uint8_t kRegisters[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                       0x0D, 0x0E, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4C, 0x80,
                                       0x81, 0x82, 0x83, 0x84, 0x85, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F};
constexpr std::uint16_t kDmaPorts[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                       0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xC0, 0xC2, 0xC4, 0xC6,
                                       0xC8, 0xCA, 0xCC, 0xCE, 0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA,
                                       0xDC, 0xDE, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8A, 0x8B, 0x8F};
constexpr std::uint16_t kDmaPage[8] = {0x87, 0x83, 0x81, 0x82, 0x8F, 0x8B, 0x89, 0x8A};

template <class T, std::size_t N>
T Pick(const T (&table)[N], std::uint8_t b) {
  return table[b % N];
}

std::uint16_t CardPort(std::uint8_t b) {
  // Mostly the useful ports; now and then any port of the card's two ranges.
  if (b < 0xE0) return static_cast<std::uint16_t>(kBase + Pick(kCardPorts, b));
  return static_cast<std::uint16_t>(kBase + (b & 0x0F) + ((b & 0x10) ? 0x100 : 0));
}

bool IsWideRegister(std::uint8_t r) {
  const std::uint8_t v = (r >= 0x80 && r <= 0x8F) ? r & 0x0F : r;
  return (v >= 0x01 && v <= 0x05) || v == 0x09 || v == 0x0A || v == 0x0B || v == 0x42 || v == 0x43;
}

void WriteRegister(Rig& r, std::uint8_t reg, std::uint16_t value) {
  r.out8(kBase + 0x103, reg);
  if (IsWideRegister(reg))
    r.out16(kBase + 0x104, value);
  else
    r.out8(kBase + 0x105, static_cast<std::uint8_t>(value));
}

void WriteAddress(Rig& r, std::uint8_t high, std::uint32_t a) {
  WriteRegister(r, high, static_cast<std::uint16_t>((a >> 16) & 0x1FFF));
  WriteRegister(r, static_cast<std::uint8_t>(high + 1), static_cast<std::uint16_t>(a & 0xFFFF));
}

void SetDramAddress(Rig& r, std::uint32_t a) {
  WriteRegister(r, 0x43, static_cast<std::uint16_t>(a & 0xFFFF));
  WriteRegister(r, 0x44, static_cast<std::uint8_t>((a >> 16) & 0x0F));
}

// One operation of the input. Returns false once the card time is spent.
bool Step(Rig& r, Bytes& in) {
  const std::uint8_t op = in.u8();
  switch (op % 20) {
    case 0: {  // a card port write
      const std::uint16_t p = CardPort(in.u8());
      r.out8(p, in.u8());
      break;
    }
    case 1: {  // a card port read
      const std::uint16_t p = CardPort(in.u8());
      r.log(1, (p << 8) | r.in8(p));
      break;
    }
    case 2: {  // a register write, as a driver makes it
      const std::uint8_t reg = Pick(kRegisters, in.u8());
      WriteRegister(r, reg, in.u16());
      break;
    }
    case 3: {  // a register read
      const std::uint8_t reg = Pick(kRegisters, in.u8());
      r.out8(kBase + 0x103, reg);
      r.log(3, (reg << 16) | (in.u8() & 1 ? r.in16(kBase + 0x104) : r.in8(kBase + 0x105)));
      break;
    }
    case 4: {  // a voice set up and started
      const std::uint8_t voice = in.u8() & 31;
      const std::uint8_t control = in.u8();
      const std::uint16_t frequency = in.u16();
      const std::uint32_t start = in.u32() & 0x1FFFFFFF, end = in.u32() & 0x1FFFFFFF, pos = in.u32() & 0x1FFFFFFF;
      const std::uint16_t volume = in.u16();
      const std::uint8_t pan = in.u8();
      r.out8(kBase + 0x102, voice);
      WriteRegister(r, 0x00, 0x03);
      WriteAddress(r, 0x02, start);
      WriteAddress(r, 0x04, end);
      WriteAddress(r, 0x0A, pos);
      WriteRegister(r, 0x01, frequency);
      WriteRegister(r, 0x09, volume);
      WriteRegister(r, 0x0C, pan);
      WriteRegister(r, 0x00, control);
      break;
    }
    case 5: {  // an 8237 channel programmed and unmasked
      const int ch = in.u8() & 7;
      const std::uint8_t mode = in.u8();
      const std::uint32_t phys = in.u32() & 0xFFFFF;
      const std::uint16_t count = in.u16();
      const bool word = ch >= 4;
      const std::uint32_t address = word ? (phys >> 1) & 0xFFFF : phys & 0xFFFF;
      const std::uint16_t mask = word ? 0xD4 : 0x0A, flip = word ? 0xD8 : 0x0C, modePort = word ? 0xD6 : 0x0B;
      const auto addrPort = static_cast<std::uint16_t>(word ? 0xC0 + 4 * (ch - 4) : 2 * ch);
      const auto countPort = static_cast<std::uint16_t>(word ? 0xC2 + 4 * (ch - 4) : 2 * ch + 1);
      r.out8(mask, static_cast<std::uint8_t>(4 | (ch & 3)));
      r.out8(flip, 0);
      r.out8(modePort, static_cast<std::uint8_t>((mode & 0xFC) | (ch & 3)));
      r.out8(addrPort, static_cast<std::uint8_t>(address));
      r.out8(addrPort, static_cast<std::uint8_t>(address >> 8));
      r.out8(countPort, static_cast<std::uint8_t>(count));
      r.out8(countPort, static_cast<std::uint8_t>(count >> 8));
      r.out8(kDmaPage[ch], static_cast<std::uint8_t>(phys >> 16));
      r.out8(mask, static_cast<std::uint8_t>(ch & 3));
      break;
    }
    case 6: {  // an 8237 port write
      const std::uint16_t p = Pick(kDmaPorts, in.u8());
      r.out8(p, in.u8());
      break;
    }
    case 7: {  // an 8237 port read
      const std::uint16_t p = Pick(kDmaPorts, in.u8());
      r.log(7, (p << 8) | r.in8(p));
      break;
    }
    case 8:  // a short step: up to about a millisecond
    case 9:
    case 10: {
      const CardTime t = r.now() + in.u8() * kMasterClock + (in.u8() & 7);
      if (t > kMostCardTime) return false;
      r.advanceTo(t);
      break;
    }
    case 11: {  // a step of up to about 100 ms
      const CardTime t = r.now() + static_cast<CardTime>(in.u16()) * kMasterClock;
      if (t > kMostCardTime) return false;
      r.advanceTo(t);
      break;
    }
    case 12: {  // the CPU writes a few bytes of memory
      const std::uint32_t phys = in.u32() & 0xFFFFF;
      const int n = 1 + (in.u8() & 15);
      for (int i = 0; i < n; ++i) r.poke(phys + static_cast<std::uint32_t>(i), in.u8());
      break;
    }
    case 13: {  // DRAM filled through its data port with a ramp or noise
      const std::uint32_t a = in.u32() & 0xFFFFF;
      const int n = 1 + in.u8() * 4;
      const std::uint8_t first = in.u8(), slope = in.u8();
      for (int i = 0; i < n; ++i) {
        SetDramAddress(r, a + static_cast<std::uint32_t>(i));
        r.out8(kBase + 0x107, static_cast<std::uint8_t>(first + slope * i + ((slope & 1) ? i * i * 13 : 0)));
      }
      break;
    }
    case 14: {  // the card opened: latches, mix, out of reset
      const std::uint8_t dmaLatch = in.u8(), irqLatch = in.u8(), mix = in.u8(), reset = in.u8();
      r.out8(kBase + 0x000, 0x00);
      r.out8(kBase + 0x00B, dmaLatch);
      r.out8(kBase + 0x000, 0x40);
      r.out8(kBase + 0x00B, irqLatch);
      r.out8(kBase + 0x000, mix & 0x3F);
      WriteRegister(r, 0x4C, reset);
      break;
    }
    case 15: {  // a timer loaded and started
      const std::uint8_t which = in.u8(), preload = in.u8(), control = in.u8();
      WriteRegister(r, (which & 1) ? 0x47 : 0x46, preload);
      WriteRegister(r, 0x45, control);
      r.out8(kBase + 0x008, 0x04);
      r.out8(kBase + 0x009, static_cast<std::uint8_t>(which & 0x83));
      break;
    }
    case 16: {  // sampling set going
      const std::uint8_t rate = in.u8(), control = in.u8();
      WriteRegister(r, 0x48, rate);
      WriteRegister(r, 0x49, control);
      break;
    }
    case 17: {  // a DRAM DMA transfer started
      const std::uint16_t start = in.u16();
      const std::uint8_t control = in.u8();
      WriteRegister(r, 0x41, 0x00);
      WriteRegister(r, 0x42, start);
      WriteRegister(r, 0x41, control);
      break;
    }
    case 18: {  // an interrupt handler: the status, then each cause's acknowledgement
      r.log(18, r.in8(kBase + 0x006));
      r.out8(kBase + 0x103, 0x41);
      r.log(18, r.in8(kBase + 0x105));
      r.out8(kBase + 0x103, 0x49);
      r.log(18, r.in8(kBase + 0x105));
      if (in.u8() & 1) {
        r.out8(kBase + 0x008, 0x04);
        r.out8(kBase + 0x009, 0x80);
      }
      break;
    }
    case 19: {  // active voices
      WriteRegister(r, 0x0E, static_cast<std::uint8_t>(0xC0 | (in.u8() & 0x1F)));
      break;
    }
  }
  return true;
}

Setup ReadSetup(Bytes& in) {
  Setup s;
  const std::uint8_t a = in.u8();
  static const std::uint32_t kDram[4] = {256u << 10, 512u << 10, 768u << 10, 1024u << 10};
  static const std::uint32_t kLag[4] = {1, 16, 64, 256};
  s.config.dramBytes = kDram[a & 3];
  s.config.timersWork = !(a & 0x04);
  s.config.mixSteadyVoicesTogether = !(a & 0x08);
  s.config.maxLagFrames = kLag[(a >> 4) & 3];
  s.inputs = (a & 0x40) != 0;
  s.config.dry = (a & 0x80) ? 0.0 : 1.0;
  const std::uint8_t b = in.u8();
  s.wild = (b & 1) != 0;
  s.coupled = (b & 2) != 0;
  s.seed = b;
  return s;
}

Seen Run(const std::uint8_t* data, std::size_t size, bool lazy) {
  Bytes in(data, size);
  const Setup setup = ReadSetup(in);
  Rig rig(setup, lazy);
  for (int op = 0; op < kMostOps && !in.done(); ++op) {
    rig.setOp(op);
    const bool more = Step(rig, in);
    rig.takeInterrupts();
    if (!more) break;
  }
  rig.setOp(kMostOps);
  return rig.finish();
}

template <class T>
std::size_t FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

void Report(const char* what, std::size_t at, std::size_t lazySize, std::size_t eagerSize) {
  std::fprintf(stderr, "lazy and eager runs differ: %s at %zu (sizes %zu and %zu)\n", what, at, lazySize, eagerSize);
}

bool Verbose() {
  static const bool on = std::getenv("CARD_FUZZ_VERBOSE") != nullptr;
  return on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Seen lazy = Run(data, size, true);
  const Seen eager = Run(data, size, false);
  if (lazy.events != eager.events) {
    const std::size_t at = FirstDifference(lazy.events, eager.events) & ~std::size_t{1};
    Report("port reads or interrupts", at / 2, lazy.events.size() / 2, eager.events.size() / 2);
    for (const Seen* s : {&lazy, &eager})
      if (at + 1 < s->events.size())
        std::fprintf(stderr, "  %s: op %llu tag %02llx value %08llx at card time %lld\n", s == &lazy ? "lazy" : "eager",
                     static_cast<unsigned long long>(s->events[at] >> 40),
                     static_cast<unsigned long long>((s->events[at] >> 32) & 0xFF),
                     static_cast<unsigned long long>(s->events[at] & 0xFFFFFFFF),
                     static_cast<long long>(s->events[at + 1]));
  }
  FUZZ_CHECK(lazy.events == eager.events);
  if (lazy.output != eager.output)
    Report("output samples", FirstDifference(lazy.output, eager.output), lazy.output.size(), eager.output.size());
  FUZZ_CHECK(lazy.output == eager.output);
  FUZZ_CHECK(lazy.framesOut == eager.framesOut);
  if (lazy.dram != eager.dram)
    Report("DRAM", FirstDifference(lazy.dram, eager.dram), lazy.dram.size(), eager.dram.size());
  FUZZ_CHECK(lazy.dram == eager.dram);
  if (lazy.memory != eager.memory)
    Report("PC memory", FirstDifference(lazy.memory, eager.memory), lazy.memory.size(), eager.memory.size());
  FUZZ_CHECK(lazy.memory == eager.memory);
  if (Verbose()) {
    // What an input reached, for judging seeds: interrupts, reads, sound, DMA.
    std::size_t irqs = 0, loud = 0, dram = 0, mem = 0;
    for (std::size_t i = 0; i < lazy.events.size(); i += 2) irqs += ((lazy.events[i] >> 32) & 0xFF) == 0xF0;
    for (auto x : lazy.output) loud += x != 0;
    for (auto x : lazy.dram) dram += x != 0;
    for (auto x : lazy.memory) mem += x != 0;
    std::fprintf(stderr,
                 "%zu events, %zu interrupts, %zu frames (%zu samples not 0), %zu DRAM and %zu memory bytes not 0\n",
                 lazy.events.size() / 2, irqs, lazy.output.size() / 2, loud, dram, mem);
  }
  return 0;
}
