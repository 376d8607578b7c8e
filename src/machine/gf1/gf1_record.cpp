// The ADC and the record DMA: the ADC clock runs whether or not the card
// records, so the input streams stay aligned with card time; while sampling is
// on, each frame's bytes go to the record channel as DMA cycles.
#include <algorithm>

#include "machine/gf1/gf1_chip.h"

namespace machine::gf1 {

namespace {

void Pull(SignalStream* s, std::vector<float>& buffer, int frames) {
  if (s) s->pull(buffer.data(), static_cast<std::size_t>(frames));
}

}  // namespace

void Chip::rateAdcStreams() {
  const double hz = kMasterRate / (rate + 2);
  if (io.lineAdc) io.lineAdc->setRate(hz);
  if (io.micAdc) io.micAdc->setRate(hz);
}

void Chip::setRecordTc() {
  if (recordTc) return;
  recordTc = true;
  raise(samplingControl & kSampleIrq);
}

// Cycles into memory; after an auto-initialised terminal count the channel
// goes on taking them. What the channel refuses is lost, as single cycles would be.
void Chip::recordCycles(int ch, const std::uint8_t* bytes, std::uint32_t cycles) {
  const std::uint32_t width = Dma8237::isWordChannel(ch) ? 2 : 1;
  while (cycles > 0) {
    bool tc = false;
    const std::uint32_t done = dma.deviceWriteBlock(ch, bytes, cycles, &tc);
    if (tc) setRecordTc();
    if (done == 0 || !tc) return;
    bytes += done * width;
    cycles -= done;
  }
}

void Chip::recordFrames(int frames) {
  const int ch = recordChannel();
  if (ch < 0) return;
  // An input with nothing plugged in adds silence: its sum is left out (the same bytes).
  const bool line = io.lineAdc && !(mix & kLineInOff), mic = io.micAdc && (mix & kMicOn);
  const bool stereo = (samplingControl & kSampleStereo) != 0;
  const std::uint8_t invert = (samplingControl & kSampleInvert) ? 0x80 : 0x00;
  // A 16-bit channel takes bytes in pairs, low first; an odd one waits for the next frame.
  std::uint8_t bytes[2 * kBlockFrames + 1];
  std::uint32_t n = 0;
  const bool word = Dma8237::isWordChannel(ch);
  if (word && heldByte >= 0) bytes[n++] = static_cast<std::uint8_t>(heldByte);
  heldByte = -1;
  AdcBytes(line ? lineAdcBuffer.data() : nullptr, mic ? micAdcBuffer.data() : nullptr, stereo, frames, invert,
           bytes + n);
  n += static_cast<std::uint32_t>(stereo ? 2 * frames : frames);
  if (word && (n & 1)) heldByte = bytes[--n];
  recordCycles(ch, bytes, word ? n / 2 : n);
}

void Chip::sampleUntil(CardTime t) {
  const CardTime period = adcPeriod();
  CardTime due = Due(adcNext, period, t);
  if (!io.lineAdc && !io.micAdc && !sampling()) {
    adcNext += due * period;  // nothing to pull and nothing to record
    return;
  }
  while (due > 0) {
    const int frames = static_cast<int>(std::min<CardTime>(due, kBlockFrames));
    Pull(io.lineAdc.get(), lineAdcBuffer, frames);
    Pull(io.micAdc.get(), micAdcBuffer, frames);
    if (sampling()) recordFrames(frames);
    adcNext += frames * period;
    due -= frames;
  }
}

// The ADC frame whose bytes bring the record channel to its terminal count.
CardTime Chip::recordTcTime() const {
  if (!sampling()) return kNever;
  const int ch = recordChannel();
  if (ch < 0 || !dma.writesMemory(ch)) return kNever;
  const std::int64_t cycles = dma.cyclesToTerminalCount(ch);
  if (cycles == 0) return kNever;
  const bool word = Dma8237::isWordChannel(ch);
  const std::int64_t bytes = cycles * (word ? 2 : 1) - ((word && heldByte >= 0) ? 1 : 0);
  const std::int64_t frame = (samplingControl & kSampleStereo) ? (bytes - 1) >> 1 : bytes - 1;  // bytes >= 1
  return adcNext + frame * adcPeriod();
}

}  // namespace machine::gf1
