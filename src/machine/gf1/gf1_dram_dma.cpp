// DRAM DMA: the card's side of a transfer between PC memory and the DRAM, one
// 8237 cycle per slot of the master clock (two for a 16-bit channel), moved in
// blocks. Each output frame hears the DRAM as the transfer has left it by then.
#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "machine/gf1/gf1_chip.h"

namespace machine::gf1 {

namespace {

std::int32_t Clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool Chip::dmaCanMove(int ch) const {
  if (ch < 0 || dma.masked(ch)) return false;
  return toDram() ? dma.readsMemory(ch) : dma.writesMemory(ch);
}

CardTime Chip::dmaEndTime() const {
  if (!dmaBusy) return kNever;
  const int ch = playbackChannel();
  if (!dmaCanMove(ch)) return kNever;
  const std::uint32_t cycles = dma.cyclesToTerminalCount(ch);
  if (cycles == 0) return kNever;
  return dmaNext + static_cast<CardTime>(cycles - 1) * dmaSlot();
}

void Chip::startDma() {
  std::uint32_t a = static_cast<std::uint32_t>(dmaStart) << 4;
  if (dmaControl & kDmaWordChannel) a = (a & 0xC0000) | ((a & 0x1FFFF) << 1);
  dmaAddress = a & kAddressMask;
  dmaBusy = true;
  dmaNext = now + dmaSlot();
}

void Chip::stopDma() {
  dmaBusy = false;
  dmaNext = kNever;
}

void Chip::finishDma() {
  stopDma();
  dmaControl &= static_cast<std::uint8_t>(~kDmaGo);
  setDramTc();
}

void Chip::setDramTc() {
  if (dramTc) return;
  dramTc = true;
  raise(dmaControl & kDmaIrq);
}

// No mixing needed here: dmaUntil mixes ahead of any slot that a voice might hear.
void Chip::writeDmaControl(std::uint8_t value) {
  dmaControl = value;
  if ((value & kDmaGo) && running())
    startDma();
  else
    stopDma();
}

// Slots up to `upto`; false when the channel refused a cycle (the transfer stalls).
bool Chip::dmaSlots(CardTime upto) {
  const int ch = playbackChannel();
  if (ch < 0) return false;
  const bool word = Dma8237::isWordChannel(ch);
  const int width = word ? 2 : 1;
  const CardTime slot = dmaSlot();
  const std::uint8_t invert = (dmaControl & kDmaInvert) ? 0x80 : 0x00;
  std::uint8_t bytes[2 * kBlockFrames];
  CardTime due = Due(dmaNext, slot, upto);
  while (due > 0 && dmaBusy) {
    const auto cycles = static_cast<std::uint32_t>(std::min<CardTime>(due, kBlockFrames));
    bool tc = false;
    std::uint32_t done = 0;
    if (toDram()) {
      // Straight from PC memory, a run at a time; a channel counting down through a copy.
      const std::uint8_t* from = bytes;
      if (!dma.deviceReadSpan(ch, cycles, from, done, &tc)) {
        done = dma.deviceReadBlock(ch, bytes, cycles, &tc);
        from = bytes;
      }
      const std::uint32_t n = done * width;
      if (dmaAddress + n <= dram.size()) {
        std::uint8_t* to = dram.data() + dmaAddress;
        for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i] ^ invert;
        dmaAddress += n;
      } else {
        for (std::uint32_t i = 0; i < n; ++i) putDram(dmaAddress++, from[i] ^ invert);
      }
    } else {
      const std::uint32_t n = cycles * width;
      if (dmaAddress + n <= dram.size()) {
        const std::uint8_t* from = dram.data() + dmaAddress;
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = from[i] ^ invert;
      } else {
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = dramByte((dmaAddress + i) & kAddressMask) ^ invert;
      }
      done = dma.deviceWriteBlock(ch, bytes, cycles, &tc);
      dmaAddress += done * width;
    }
    dmaAddress &= kAddressMask;
    dmaNext += static_cast<CardTime>(done) * slot;
    due -= done;
    if (tc) {
      finishDma();
      return true;
    }
    if (done == 0) return false;  // refused (a span may also stop at the end of its page)
  }
  return true;
}

// The DRAM bytes [lo, hi) voice v may read in the next `frames` output
// frames. Conservative: any doubt (16-bit voices, odd loops, wrap-around)
// gives every byte. It only widens as `frames` grows.
void Chip::voiceReadWindow(const Voice& v, std::int64_t frames, std::int64_t& lo, std::int64_t& hi) const {
  lo = std::numeric_limits<std::int64_t>::min();
  hi = std::numeric_limits<std::int64_t>::max();
  if (v.control & kVoiceWide) return;
  const std::int64_t pos = v.position & kPositionMask, start = v.loopStart, end = v.loopEnd;
  if (start > end) return;
  const std::int64_t reach = static_cast<std::int64_t>(v.frequency >> 1) * frames;
  std::int64_t first = pos - reach, last = pos + reach;
  const bool back = (v.control & kVoiceBackward) != 0;
  if ((back ? pos - start : end - pos) <= reach) {
    // A boundary may fire: the voice stays within its loop, give or take a step.
    first = std::min(first, start - reach);
    last = std::max(last, end + reach);
  }
  if (first < 0 || last > static_cast<std::int64_t>(kPositionMask)) return;
  lo = first >> 9;
  hi = (last >> 9) + 2;
}

// A stopped voice the output hears reads the two bytes at its address, however long it stands.
void Chip::heldReadWindow(const Voice& v, std::int64_t& lo, std::int64_t& hi) const {
  lo = std::numeric_limits<std::int64_t>::min();
  hi = std::numeric_limits<std::int64_t>::max();
  const std::int64_t at = static_cast<std::int64_t>(v.position & kPositionMask) >> 9;
  if (v.control & kVoiceWide || at + 1 > static_cast<std::int64_t>(kAddressMask)) return;  // wraps: anywhere
  lo = at;
  hi = at + 2;
}

// An 8-bit voice inside a loop at least a step long stays there however long
// it plays: forwards it passes the end by less than a step and wraps to the
// start or turns, landing inside again, backwards the same at the start; a
// voice that does not loop stops at the boundary. So it reads no byte outside
// its loop widened by a step (and the byte after, for the interpolation)
// until a register moves it. (A bouncing voice in a shorter loop can land
// ever further out.)
void Chip::boundVoiceReads() {
  for (int n = 0; n < 32; ++n) {
    const Voice& v = voices[n];
    ReadBound& b = readBounds[n];
    const std::int64_t pos = v.position & kPositionMask, start = v.loopStart, end = v.loopEnd;
    const std::int64_t step = v.frequency >> 1;
    b.lo = (start - step) >> 9;
    b.hi = ((end + step) >> 9) + 2;
    b.bounded = !(v.control & kVoiceWide) && start <= pos && pos <= end && end - start >= step && start - step >= 0 &&
                end + step <= static_cast<std::int64_t>(kPositionMask);
  }
  readBoundsCurrent = true;
}

// What the voices the output hears may read in the next `frames` frames from where the
// mixer stands: each voice's window, inside its loop's bound where it has one.
// Worked out for as many frames as the mixer may lag (more if asked) and kept
// until the next mixed block or voice change (until then no voice moves), so
// that the transfers between two blocks each test a few ranges instead of
// every voice's state.
void Chip::windowVoiceReads(std::int64_t frames) {
  if (!readBoundsCurrent) boundVoiceReads();
  const std::int64_t lag = std::max<std::int64_t>(config.maxLagFrames, 16);
  frames = (frames + lag - 1) / lag * lag;
  readWindowCount = 0;
  for (int n = 0; n < activeVoices; ++n) {
    const Voice& v = voices[n];
    std::int64_t lo, hi;
    if (v.running()) {
      voiceReadWindow(v, frames, lo, hi);
      if (readBounds[n].bounded) lo = std::max(lo, readBounds[n].lo), hi = std::min(hi, readBounds[n].hi);
    } else if (heldAudible(v)) {
      heldReadWindow(v, lo, hi);
    } else {
      continue;
    }
    if (lo < hi) {
      readLo[readWindowCount] = Clamp32(lo);
      readHi[readWindowCount] = Clamp32(hi);
      ++readWindowCount;
    }
  }
  for (; readWindowCount % 4 != 0; ++readWindowCount) {
    readLo[readWindowCount] = std::numeric_limits<std::int32_t>::max();
    readHi[readWindowCount] = std::numeric_limits<std::int32_t>::min();
  }
  readWindowFrames = frames;
}

// True when DRAM bytes [lo, hi) (inside the DRAM's addresses) meet no window.
bool Chip::apartFromWindows(std::int32_t lo, std::int32_t hi) const {
#if defined(__SSE2__)
  if (config.kernels == Kernels::Portable) return apartFromWindowsScalar(lo, hi);
  // Four windows a turn: they meet where window lo < hi and lo < window hi.
  const __m128i l = _mm_set1_epi32(lo), h = _mm_set1_epi32(hi);
  __m128i meet = _mm_setzero_si128();
  for (int i = 0; i < readWindowCount; i += 4) {
    const __m128i wl = _mm_load_si128(reinterpret_cast<const __m128i*>(readLo.data() + i));
    const __m128i wh = _mm_load_si128(reinterpret_cast<const __m128i*>(readHi.data() + i));
    meet = _mm_or_si128(meet, _mm_and_si128(_mm_cmplt_epi32(wl, h), _mm_cmplt_epi32(l, wh)));
  }
  return _mm_movemask_epi8(meet) == 0;
#else
  return apartFromWindowsScalar(lo, hi);
#endif
}

// The reference the vector test is held to, and what the portable kernels run.
bool Chip::apartFromWindowsScalar(std::int32_t lo, std::int32_t hi) const {
  for (int i = 0; i < readWindowCount; ++i)
    if (readLo[i] < hi && lo < readHi[i]) return false;
  return true;
}

// True when the DRAM bytes the transfer may write by t lie outside everything
// the running voices may read in the frames mixed up to t.
bool Chip::dmaApartFromVoices(CardTime t) {
  if (!toDram() || !running()) return true;  // reading DRAM, or silent voices: order does not matter
  const int ch = playbackChannel();
  if (ch < 0) return false;
  const CardTime slots = Due(dmaNext, dmaSlot(), t);
  const std::int64_t bytes = slots * (Dma8237::isWordChannel(ch) ? 2 : 1);
  const std::int64_t lo = dmaAddress, hi = lo + bytes;  // [lo, hi)
  if (hi > static_cast<std::int64_t>(kAddressMask) + 1) return false;
  const std::int64_t frames = Due(outNext, outPeriod(), t) + 1;
  if (frames > readWindowFrames) windowVoiceReads(frames);
  return apartFromWindows(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
}

// True when the recording's cycles and the transfer's slots up to t cannot
// meet: two channels, each counting up without reaching its terminal count or
// wrapping its page, over PC memory that lies apart. Any doubt answers false.
bool Chip::dmaApartFromRecording(CardTime t) const {
  const int rec = recordChannel(), play = playbackChannel();
  if (rec < 0 || play < 0) return true;  // one of them moves nothing
  if (rec == play) return false;         // one count: they share it
  // The PC memory [lo, hi) a channel touches in `cycles` cycles, or false.
  const auto span = [this](int ch, std::int64_t cycles, std::int64_t& lo, std::int64_t& hi) {
    const Dma8237::Channel& c = dma.channel(ch);
    if ((c.mode & 0x20) || cycles > static_cast<std::int64_t>(c.count) + 1) return false;
    if (c.address + cycles > 0x10000) return false;
    const std::int64_t width = Dma8237::isWordChannel(ch) ? 2 : 1;
    lo = dma.currentPhys(ch);
    hi = lo + cycles * width;
    return true;
  };
  const std::int64_t frames = Due(adcNext, adcPeriod(), t);
  const std::int64_t bytes = frames * ((samplingControl & kSampleStereo) ? 2 : 1) + 1;  // + a held byte
  const std::int64_t recCycles = Dma8237::isWordChannel(rec) ? (bytes + 1) / 2 : bytes;
  const std::int64_t playCycles = Due(dmaNext, dmaSlot(), t);
  std::int64_t recLo, recHi, playLo, playHi;
  if (!span(rec, recCycles, recLo, recHi) || !span(play, playCycles, playLo, playHi)) return false;
  return recHi <= playLo || playHi <= recLo;
}

// DRAM DMA interleaved with the mixer, so that each output frame hears DRAM
// exactly as the transfer has left it at that time.
void Chip::dmaUntil(CardTime t) {
  if (dmaBusy && dmaNext <= t && dmaApartFromVoices(t)) {
    // No voice reads what the slots up to t write: the mixer may follow later, unsplit.
    if (!dmaSlots(t)) dmaNext += Due(dmaNext, dmaSlot(), t) * dmaSlot();
    return;
  }
  while (dmaBusy && dmaNext <= t) {
    mixUntil(dmaNext - 1);
    if (!dmaSlots(std::min(t, outNext))) {
      // Nothing moves until a port write changes the channel: skip the refused slots.
      dmaNext += Due(dmaNext, dmaSlot(), t) * dmaSlot();
      break;
    }
  }
}
}  // namespace machine::gf1
