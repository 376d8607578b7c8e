// The mixer: every running voice's block, interpolated from the DRAM, panned
// into the left and right sums, with the dry inputs added, as 16-bit frames to
// the line output. It runs lazily: whatever could change what a frame hears
// (a register or DRAM write, a DMA slot a voice may read) mixes up to now first.
#include <algorithm>
#include <limits>

#include "machine/gf1/gf1_chip.h"
#include "machine/gf1/gf1_tail.h"

namespace machine::gf1 {

namespace {

// What the voice does once its position has passed a loop boundary.
void Boundary(Voice& v, std::int64_t& pos, bool back) {
  if (!(v.control & kVoiceLoop)) {
    v.control |= kVoiceStopped;
    return;
  }
  const std::int64_t start = v.loopStart, end = v.loopEnd;
  if (v.control & kVoiceBounce) {
    if (back) {
      pos = start + (start - pos);
      v.control &= static_cast<std::uint8_t>(~kVoiceBackward);
    } else {
      pos = end - (pos - end);
      v.control |= kVoiceBackward;
    }
  } else {
    pos += back ? end - start : start - end;
  }
  pos &= kPositionMask;
}

}  // namespace

void Chip::rateDryStreams() {
  const double hz = kMasterRate / activeVoices;
  if (io.lineDry) io.lineDry->setRate(hz);
  if (io.micDry) io.micDry->setRate(hz);
}

std::int32_t Chip::fetch(std::int64_t pos, bool wide) const {
  const auto i = static_cast<std::uint32_t>(pos >> 9) & kAddressMask;
  const auto j = (i + 1) & kAddressMask;
  const int f = static_cast<int>(pos & 511);
  int a, b;
  if (wide) {
    a = word(i);
    b = word(j);
  } else {
    a = static_cast<std::int8_t>(dramByte(i));
    b = static_cast<std::int8_t>(dramByte(j));
  }
  return a * 512 + (b - a) * f;
}

int Chip::word(std::uint32_t w) const {
  const std::uint32_t a = (w & 0xC0000) | ((w & 0x1FFFF) << 1);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(dramByte(a) | (dramByte(a + 1) << 8)));
}

// A voice's gains into the left and right sums, for 512 times its samples:
// an 8-bit sample of 127 at gain 1 gives 127 * 256.
void Chip::gains(const Voice& v, float& gl, float& gr) const {
  const float level = levelGain[(v.volume >> 4) & 0xFFF];
  const float g = level * ((v.control & kVoiceWide) ? 1.0f / 512.0f : 0.5f);
  gl = g * panLeft[v.pan & 15];
  gr = g * panRight[v.pan & 15];
}

void Chip::mixVoice(Voice& v, int frames, float* left, float* right) {
  const auto size = static_cast<std::int64_t>(dram.size());
  const bool wide = (v.control & kVoiceWide) != 0;
  float gl, gr;
  gains(v, gl, gr);
  const std::int64_t step = v.frequency >> 1;
  const std::int64_t start = v.loopStart, end = v.loopEnd;
  const auto* d = reinterpret_cast<const std::int8_t*>(dram.data());
  std::int64_t pos = v.position & kPositionMask;
  int k = 0;
  while (k < frames) {
    const bool back = (v.control & kVoiceBackward) != 0;
    // Samples up to and including the one after which the boundary test fires.
    const std::int64_t room = back ? pos - start : end - pos;
    std::int64_t untilBoundary;
    if (room <= 0)
      untilBoundary = 1;
    else if (room > step * (frames - k))  // the usual case: no boundary in this block
      untilBoundary = std::numeric_limits<std::int64_t>::max();
    else
      untilBoundary = (room + step - 1) / step;
    const int span = static_cast<int>(std::min<std::int64_t>(untilBoundary, frames - k));
    const std::int64_t dir = back ? -step : step;
    const std::int64_t highest = back ? pos : pos + dir * (span - 1);
    if (!wide && (highest >> 9) + 1 < size) {
      mix8(d, static_cast<std::int32_t>(pos), static_cast<std::int32_t>(dir), span, gl, gr, left + k, right + k,
           static_cast<std::int32_t>(size));
      pos += dir * span;
    } else {
      std::int32_t* s = voiceBuffer.data();
      for (int j = 0; j < span; ++j, pos += dir) s[j] = fetch(pos, wide);
      Pan(s, span, gl, gr, left + k, right + k);
    }
    k += span;
    if (span == untilBoundary) {
      Boundary(v, pos, back);
      if (v.control & kVoiceStopped) break;
    }
  }
  v.position = static_cast<std::uint32_t>(pos & kPositionMask);
  // A voice that stopped at its end holds where it stopped for the rest of the block.
  if (k < frames) addHeld(v, frames - k, left + k, right + k);
}

void Chip::addHeld(const Voice& v, int frames, float* left, float* right) const {
  if (!heldAudible(v)) return;
  float gl, gr;
  gains(v, gl, gr);
  const auto held = static_cast<float>(fetch(v.position & kPositionMask, (v.control & kVoiceWide) != 0));
  const float hl = held * gl, hr = held * gr;
  for (int j = 0; j < frames; ++j) {
    left[j] += hl;
    right[j] += hr;
  }
}

// What a voice needs for this block to be mixed as a steady one (the steady
// rule, gf1_kernels.h), or false: a boundary, a 16-bit voice, a step that
// moves the window by part of a sample or by more than it holds, the DRAM's end.
bool Chip::steady(const Voice& v, int frames, SteadyVoice& out) const {
  if (v.control & kVoiceWide) return false;
  const std::int64_t step = v.frequency >> 1;
  if (!SteadyStep(step)) return false;
  const bool back = (v.control & kVoiceBackward) != 0;
  const std::int64_t pos = v.position & kPositionMask;
  const std::int64_t room =
      back ? pos - static_cast<std::int64_t>(v.loopStart) : static_cast<std::int64_t>(v.loopEnd) - pos;
  if (room <= 0 || room <= step * frames) return false;
  const std::int64_t dir = back ? -step : step;
  const std::int64_t highest = back ? pos : pos + dir * (frames - 1);
  if (!WindowsInside(highest, static_cast<std::int64_t>(dram.size()))) return false;
  // The last eight frames are worked out whole: going backwards, their window must not start below 0.
  if (back && pos + dir * (frames + 7) < 0) return false;
  const std::int64_t base = (pos - (back ? -7 * dir : 0)) >> 9;
  out.window = reinterpret_cast<const std::int8_t*>(dram.data()) + base;
  out.first = static_cast<std::int32_t>(pos - (base << 9));
  out.step = static_cast<std::int32_t>(dir);
  gains(v, out.gl, out.gr);
  return true;
}

// Voices in order; runs of steady voices are mixed together, which gives the
// same sums as mixing them one by one.
void Chip::mixVoices(int frames, float* left, float* right) {
  int n = 0;
  while (n < activeVoices) {
    SteadyVoice run[kMaxSteady];
    int members[kMaxSteady];
    int count = 0;
    if (mixSteady) {
      for (; n < activeVoices && count < kMaxSteady; ++n) {
        const Voice& v = voices[n];
        if (!v.running() && !heldAudible(v)) continue;
        if (!v.running() || !steady(v, frames, run[count])) break;
        members[count++] = n;
      }
    }
    if (count > 0) {
      mixSteadyFn(run, count, frames, left, right);
      for (int i = 0; i < count; ++i) {
        Voice& v = voices[members[i]];
        v.position = static_cast<std::uint32_t>(((v.position & kPositionMask) + std::int64_t{run[i].step} * frames) &
                                                kPositionMask);
      }
    }
    if (n < activeVoices) mixOne(n++, frames, left, right);
  }
}

// One voice on its own. A stopped voice's address stands still, but the GF1
// goes on summing it: what it puts out is the sample at that address at its
// volume register's level and pan, a steady level for as long as the DRAM
// there and the registers keep still (every write mixes up to its time first).
void Chip::mixOne(int n, int frames, float* left, float* right) {
  Voice& v = voices[n];
  if (v.running()) return mixVoice(v, frames, left, right);
  addHeld(v, frames, left, right);
}

void Chip::mixBlock(int frames) {
  float* left = mixBuffer.data();
  float* right = left + kBlockFrames;
  std::fill_n(left, frames, 0.0f);
  std::fill_n(right, frames, 0.0f);
  if (running()) mixVoices(frames, left, right);
  // The dry streams run with the output clock whether or not they are heard.
  const float dry = static_cast<float>(config.dry * 32768.0);
  std::int16_t* out = output.data() + 2 * outputCount;
  if (onePassLine) {
    // The streams pulled in the steps' order: the line's source frames (filtered in the pass), then the mic.
    const auto n = static_cast<std::size_t>(frames);
    onePassLine->pullSource(lineDryBuffer.data(), n);
    const bool micHeard = io.micDry && dry != 0.0f && (mix & kMicOn);
    if (io.micDry) io.micDry->pull(micDryBuffer.data(), n);
    OnePassTail::run(*onePassLine, lineOutStage,
                     {.line = lineDryBuffer.data(),
                      .lineHeard = dry != 0.0f && !(mix & kLineInOff),
                      .mic = micHeard ? micDryBuffer.data() : nullptr,
                      .gain = dry,
                      .left = left,
                      .right = right,
                      .out = out,
                      .frames = n,
                      .connected = !(mix & kLineOutOff)},
                     onePassAdc, static_cast<std::size_t>(frames * outPeriod() / adcPeriod() + 1));
  } else {
    tailByStep(frames, dry, left, right, out);
  }
  outputCount += frames;
  if (outputCount >= kOutputFrames) writeOutput();
}

// The block's tail one step after another: any line input, and the uncoupled line out.
void Chip::tailByStep(int frames, float dry, float* left, float* right, std::int16_t* out) {
  if (io.lineDry) {
    io.lineDry->pull(lineDryBuffer.data(), static_cast<std::size_t>(frames));
    if (dry != 0.0f && !(mix & kLineInOff)) AddInterleaved(lineDryBuffer.data(), frames, dry, left, right);
  }
  if (io.micDry) {
    io.micDry->pull(micDryBuffer.data(), static_cast<std::size_t>(frames));
    if (dry != 0.0f && (mix & kMicOn)) AddInterleaved(micDryBuffer.data(), frames, dry, left, right);
  }
  StoreFrames(left, right, frames, out);
  // The line out switch sits behind the coupling capacitor, which goes on charging while it is open.
  lineOutStage.process(out, static_cast<std::size_t>(frames), !(mix & kLineOutOff));
}

void Chip::mixUntil(CardTime t) {
  const CardTime period = outPeriod();
  CardTime due = Due(outNext, period, t);
  if (due > 0) readWindowFrames = 0;  // the voices move
  while (due > 0) {
    const int frames = static_cast<int>(std::min<CardTime>(due, kBlockFrames));
    mixBlock(frames);
    outNext += frames * period;
    due -= frames;
  }
}

void Chip::writeOutput() {
  if (outputCount == 0) return;
  const int frames = outputCount;
  outputCount = 0;
  framesOut += static_cast<std::uint64_t>(frames);
  if (io.lineOut) io.lineOut->write(output.data(), static_cast<std::size_t>(frames));
}
}  // namespace machine::gf1
