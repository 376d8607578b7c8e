// The chip: what it is built with, its clock, its next event and its reset;
// and Gf1Card, the face the bus and the machine see.
#include "machine/gf1/gf1.h"

#include <algorithm>
#include <cmath>

#include "machine/gf1/gf1_chip.h"

namespace machine {

Gf1Analogue::Gf1Analogue() = default;
Gf1Analogue::~Gf1Analogue() = default;
Gf1Analogue::Gf1Analogue(Gf1Analogue&&) noexcept = default;
Gf1Analogue& Gf1Analogue::operator=(Gf1Analogue&&) noexcept = default;

namespace gf1 {

Chip::Chip(const Gf1Config& cfg, Dma8237& d, Pic& p, Gf1Analogue a)
    : config(cfg), dma(d), pic(p), io(std::move(a)), dram(std::min<std::uint32_t>(cfg.dramBytes, 1u << 20)) {
  if (RunsAvx2(config.kernels)) {
    mix8 = Mix8Avx2;
    mixSteady = config.mixSteadyVoicesTogether;
    mixSteadyFn = RunsAvx512(config.kernels) ? MixSteadyAvx512 : MixSteadyAvx2;
  }
  // The machine couples every input stream it opens (CoupledStream); a test
  // may plug in any other stream, which the mixer then takes step by step.
  if (config.tailInOnePass && lineOutStage.coupled()) {
    onePassLine = dynamic_cast<CoupledStream*>(io.lineDry.get());
    onePassAdc = dynamic_cast<CoupledStream*>(io.lineAdc.get());
  }
  mixBuffer.resize(2 * kBlockFrames);  // left block, then right block
  voiceBuffer.resize(kBlockFrames);
  lineDryBuffer.resize(2 * kBlockFrames);
  micDryBuffer.resize(2 * kBlockFrames);
  lineAdcBuffer.resize(2 * kBlockFrames);
  micAdcBuffer.resize(2 * kBlockFrames);
  output.resize(2 * (kOutputFrames + kBlockFrames));
  levelGain[0] = 0.0f;
  for (int level = 1; level < 4096; ++level) {
    const int e = level >> 8, m = level & 0xFF;
    levelGain[level] = static_cast<float>((256.0 + m) * static_cast<double>(1u << e) / 16777216.0);  // e < 16
  }
  for (int q = 0; q < 16; ++q) {
    panLeft[q] = static_cast<float>(std::sqrt((15.0 - q) / 15.0));
    panRight[q] = static_cast<float>(std::sqrt(q / 15.0));
  }
  // Frame k of either clock sits at k periods: a sample taken at time t is the
  // signal at t, and output frame k is heard at k periods.
  adcNext = 0;
  outNext = 0;
  rateAdcStreams();
  rateDryStreams();
}

void Chip::runUntil(CardTime t) {
  if (t < now) t = now;
  runTimers(t);
  // Recording and a DRAM transfer both move PC memory, maybe through one
  // channel: while both run, their cycles go in time order (an ADC frame
  // before a slot at the same time), however long the stretch; unless they
  // cannot meet by t, when either may go first.
  while (dmaBusy && sampling() && dmaNext <= t && !dmaApartFromRecording(t)) {
    sampleUntil(std::min(t, dmaNext));
    dmaUntil(std::min(t, adcNext - 1));
  }
  sampleUntil(t);
  if (dmaBusy) dmaUntil(t);
  now = t;
  const CardTime lag = Due(outNext, outPeriod(), t);
  if (lag >= static_cast<CardTime>(config.maxLagFrames)) {
    // Mixed in whole blocks where the lag allows them: the frames past the
    // last one wait for the next, rather than making a short block of their own.
    const CardTime rest = config.maxLagFrames >= static_cast<std::uint32_t>(kBlockFrames) ? lag % kBlockFrames : 0;
    mixUntil(t - rest * outPeriod());
    writeOutput();
  }
}

CardTime Chip::nextEventTime() const {
  const CardTime dmaEnd = dmaEndTime(), recordTc = recordTcTime();
  CardTime t = std::min({dmaEnd, recordTc, timerEventTime()});
  // Both writing memory through one channel share its count: either may end
  // it sooner than alone. Each frame and slot is then a possible event.
  if (dmaEnd != kNever && recordTc != kNever && recordChannel() == playbackChannel())
    t = std::min({t, adcNext, dmaNext});
  return t;
}

void Chip::raise(bool interruptEnabled) {
  if (!interruptEnabled || !(reset & kResetIrqs)) return;
  const int line = irqLine();
  if (line >= 0) pic.request(line);
}

void Chip::holdInReset() {
  voicesChanged();
  for (Voice& v : voices) {
    v.control = kVoiceStopped | kVoiceStop;
    v.volume = 0;
  }
  stopDma();
  dmaControl &= static_cast<std::uint8_t>(~kDmaGo);
  samplingControl &= static_cast<std::uint8_t>(~kSampleGo);
  heldByte = -1;
  resetTimers();
  dramTc = recordTc = false;
}

}  // namespace gf1

Gf1Card::Gf1Card(const Gf1Config& config, Dma8237& dma, Pic& pic, Gf1Analogue analogue)
    : chip_(std::make_unique<gf1::Chip>(config, dma, pic, std::move(analogue))), base_(config.port) {}

Gf1Card::~Gf1Card() = default;

void Gf1Card::attach(PortBus& bus) {
  bus.map(base_, static_cast<std::uint16_t>(base_ + 0x0F), this);
  bus.map(static_cast<std::uint16_t>(base_ + 0x100), static_cast<std::uint16_t>(base_ + 0x10F), this);
  routePorts(bus);
}

void Gf1Card::detach(PortBus& bus) {
  bus.unmap(base_, static_cast<std::uint16_t>(base_ + 0x0F));
  bus.unmap(static_cast<std::uint16_t>(base_ + 0x100), static_cast<std::uint16_t>(base_ + 0x10F));
}

CardTime Gf1Card::nextEventTime() const { return chip_->nextEventTime(); }
void Gf1Card::runUntil(CardTime t) { chip_->runUntil(t); }
CardTime Gf1Card::now() const { return chip_->now; }

void Gf1Card::flushOutput() {
  chip_->mixUntil(chip_->now);
  chip_->writeOutput();
}

std::uint16_t Gf1Card::in16(std::uint16_t port) {
  if (static_cast<std::uint16_t>(port - base_) != gf1::kPortDataLow) return PortDevice::in16(port);
  return chip_->readData16();
}

void Gf1Card::out16(std::uint16_t port, std::uint16_t value) {
  if (static_cast<std::uint16_t>(port - base_) != gf1::kPortDataLow) return PortDevice::out16(port, value);
  chip_->writeData16(value);
}

void Gf1Card::writeRegister8(std::uint8_t reg, std::uint8_t value) {
  chip_->registerSelect = reg;
  chip_->writeData8(value);
}

void Gf1Card::writeRegister16(std::uint8_t reg, std::uint16_t value) {
  chip_->registerSelect = reg;
  chip_->writeData16(value);
}

const std::uint8_t* Gf1Card::dram() const { return chip_->dram.data(); }
std::uint32_t Gf1Card::dramSize() const { return static_cast<std::uint32_t>(chip_->dram.size()); }
std::uint8_t Gf1Card::mixControl() const { return chip_->mix; }
int Gf1Card::irqLine() const { return chip_->irqLine(); }
int Gf1Card::playbackDmaChannel() const { return chip_->playbackChannel(); }
int Gf1Card::recordDmaChannel() const { return chip_->recordChannel(); }
int Gf1Card::outputRate() const { return 617400 / chip_->activeVoices; }
std::uint64_t Gf1Card::outputFramesWritten() const { return chip_->framesOut; }
// Voices move as the mixer plays them, which may lag the card's time: shown as of that time.
const Gf1Card::Voice& Gf1Card::voice(int n) const {
  chip_->mixUntil(chip_->now);
  return chip_->voices[n & 31];
}

// Judged on the ADC's streams, which are read up to the card's time: the dry
// ones are read by the mixer, which may lag, and how far it has got is no measure of time.
bool Gf1Card::inputsEnded() const {
  const auto ended = [](const std::unique_ptr<SignalStream>& s) { return !s || s->ended(); };
  return ended(chip_->io.lineAdc) && ended(chip_->io.micAdc);
}

double Gf1Card::inputsEndNoEarlierThan() const {
  const auto bound = [](const std::unique_ptr<SignalStream>& s) { return s ? s->endsNoEarlierThan() : 0.0; };
  return std::max(bound(chip_->io.lineAdc), bound(chip_->io.micAdc));
}

}  // namespace machine
