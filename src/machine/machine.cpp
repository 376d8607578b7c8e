#include "machine/machine.h"

#include "machine/gf1/analogue.h"
#include "machine/gf1/gf1.h"
#include "machine/jacks.h"
#include "machine/pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace machine {

namespace {

// Conventional memory below 0x600 holds the vectors and the BIOS and DOS data.
constexpr std::uint32_t kHeapStart = 0x600;

// What the card samples and mixes comes through the input's coupling capacitor.
// The ADC's streams of a file are read ahead of the card (the mixer already
// takes its dry ones in blocks); a device's frames are there only in time.
std::unique_ptr<SignalStream> OpenOrNull(InputJack* jack, double hz, const Settings& settings, bool adc) {
  return jack ? std::make_unique<CoupledStream>(jack->openConverted(hz, settings.pc.converters), hz, settings.kernels,
                                                adc && jack->isFile())
              : nullptr;
}

}  // namespace

Wiring::Wiring() = default;
Wiring::~Wiring() = default;
Wiring::Wiring(Wiring&&) noexcept = default;
Wiring& Wiring::operator=(Wiring&&) noexcept = default;

Machine::Machine(const Settings& settings, Wiring wiring)
    : heap_(memory_, kHeapStart, settings.pc.memoryKb * 1024u),
      dma_(memory_),
      wiring_(std::move(wiring)),
      keyboard_(std::move(wiring_.keys)),
      screen_(memory_),
      endKey_(settings.endKey) {
  pic_.attach(ports_);
  dma_.attach(ports_);
  ports_.setSettler(this);
  if (settings.pc.vds) memory_.at(Memory::kVdsByte) |= 0x20;
  environment_ = settings.environment;
  // The host's own ULTRASND wins over the line the card's set-up left.
  if (settings.pc.autoexec && settings.card.present && !environment("ULTRASND"))
    environment_.emplace_back("ULTRASND", CardSetupUltrasnd(settings.card));
  if (settings.card.present) {
    if (!(settings.outputRate > 0)) throw std::invalid_argument("the machine needs the output rate");
    Gf1Config config;
    config.port = settings.card.port;
    config.dramBytes = settings.card.dramKb * 1024u;
    config.dry = settings.card.dry;
    config.timersWork = settings.card.timers;
    config.kernels = settings.kernels;
    // On the virtual clock nothing waits for the output: mix in longer stretches.
    if (!wiring_.pacer || !wiring_.pacer->followsDevice()) config.maxLagFrames = 256;
    Gf1Analogue analogue;
    // The ADC streams are re-rated by the card when the sampling rate is set.
    analogue.lineAdc = OpenOrNull(wiring_.lineIn.get(), 11025.0, settings, true);
    analogue.lineDry = OpenOrNull(wiring_.lineIn.get(), settings.outputRate, settings, false);
    analogue.micAdc = OpenOrNull(wiring_.micIn.get(), 11025.0, settings, true);
    analogue.micDry = OpenOrNull(wiring_.micIn.get(), settings.outputRate, settings, false);
    analogue.lineOut = wiring_.lineOut.get();  // the card couples its line out itself, behind its switch
    card_ = std::make_unique<Gf1Card>(config, dma_, pic_, std::move(analogue));
    card_->attach(ports_);
    const double earliest = card_->inputsEndNoEarlierThan() * static_cast<double>(kUnitsPerSecond);
    inputsEndEarliest_ = earliest < 9e18 ? static_cast<CardTime>(std::ceil(earliest)) : kNever;
  }
}

std::string CardSetupUltrasnd(const CardSetting& card) {
  char text[32];
  std::snprintf(text, sizeof text, "%X,1,5,11,7", static_cast<unsigned>(card.port));
  return text;
}

const char* Machine::environment(const std::string& name) const {
  for (const auto& [key, value] : environment_)
    if (key == name) return value.c_str();
  return nullptr;
}

Machine::~Machine() {
  try {
    finish();
  } catch (...) {
    // Destructors do not report; callers that care call finish() themselves.
  }
}

void Machine::deliverInterrupts() {
  if (inInterrupt_) return;
  while (cpu_.interruptFlag()) {
    const int vector = pic_.pendingVector();
    if (vector < 0) return;
    pic_.acknowledge(vector);
    Cpu::Vector service = cpu_.vector(vector);
    if (!service) continue;  // no handler installed: the request is lost, as with a dummy IRET
    inInterrupt_ = true;
    cpu_.setInterruptFlag(false);
    // IRET restores the flags, also when the service is left by an exception
    // (the output jack failing under it).
    struct Iret {
      Machine* m;
      ~Iret() {
        m->cpu_.setInterruptFlag(true);
        m->inInterrupt_ = false;
      }
    } iret{this};
    service();
  }
}

// The card's next event is foreseen from its state however far behind it is:
// between events its work only runs on, and nothing outside has touched it
// (any port access would have brought it up to date first).
void Machine::advanceThroughEvents(CardTime t, bool mayLeaveCardBehind) {
  while (true) {
    // A card still behind has not been touched since its next event was foreseen.
    const CardTime next = ports_.behind() ? nextEvent_ : card_ ? card_->nextEventTime() : kNever;
    if (next > t) {
      if (card_ && mayLeaveCardBehind) {
        nextEvent_ = next;
        ports_.markBehind();
      } else if (card_) {
        card_->runUntil(t);
        ports_.markCurrent();
      }
      now_ = t;
      break;
    }
    const CardTime at = std::max(next, now_);
    card_->runUntil(at);
    ports_.markCurrent();
    now_ = at;
    deliverInterrupts();
  }
  deliverInterrupts();
}

void Machine::settle() {
  ports_.markCurrent();
  if (card_) card_->runUntil(now_);
}

// What a poll could do while the card stays behind: deliver an interrupt
// (none pending: nothing has raised one since), run the card's next event,
// take a key or look for a request, press the end key once the inputs may
// have ended, refresh a screen, keep to a pacer. A poll
// before the earliest of these only moves the clock.
void Machine::foreseeQuiet() {
  quietUntil_ = 0;
  if (wiring_.pacer || wiring_.screen || keyboard_.interactive() || !ports_.behind() || pic_.pendingVector() >= 0)
    return;
  const CardTime endLook = (escPressed_ || endKey_ == 0) ? kNever : inputsEndEarliest_;
  quietUntil_ = std::min({nextEvent_, keyboard_.idleUntil(), endLook});
  // A quiet poll never crosses the end of a host's cycle.
  if (gate_) quietUntil_ = std::min(quietUntil_, cycleEnd_ + 1);
}

void Machine::pollFully(bool mayPressEsc, bool looksForKeys) {
  quietUntil_ = 0;  // until foreseen again below: a poll from an interrupt service, or after a throw, looks at all
  const bool readKeys = looksForKeys || !keyboard_.interactive();
  if (wiring_.pacer) {
    // A poll point with nothing to do waits for the device instead of spinning.
    const CardTime limit = wiring_.pacer->limit(now_);
    if (limit <= now_) {
      wiring_.pacer->wait();
    } else {
      advanceTo(std::min(limit, now_ + kPollSlice));
    }
    if (readKeys) keyboard_.update(now_);
    if (mayPressEsc) pressEscWhenDone();
    if (wiring_.screen) wiring_.screen->refresh(screen_);
    return;
  }
  while (gate_ && now_ + kPollSlice > cycleEnd_) {
    // The cycle's output goes back whole: the card and its mixer brought up to the CPU.
    catchUp();
    if (card_) card_->flushOutput();
    cycleEnd_ = gate_->nextCycleEnd(now_);
  }
  advance(now_ + kPollSlice, true);
  if (readKeys) keyboard_.update(now_);
  // Until the inputs can have ended there is nothing to ask.
  if (mayPressEsc && now_ >= inputsEndEarliest_) pressEscWhenDone();
  if (wiring_.screen) wiring_.screen->refresh(screen_);
  foreseeQuiet();
}

void Machine::pressEscWhenDone() {
  if (escPressed_ || endKey_ == 0 || keyboard_.interactive() || wiring_.pacer) return;
  if (keyboard_.silentForever(now_) && inputsEnded()) {
    escPressed_ = true;
    keyboard_.push(endKey_);
  }
}

bool Machine::inputsEnded() {
  if (!card_) return true;
  // Too early for the files to have ended: no need to bring the card up to date to know.
  if (now_ < inputsEndEarliest_) return false;
  catchUp();  // the inputs are then read as far as the CPU's time
  return card_->inputsEnded();
}

void Machine::finish() {
  if (finished_) return;
  finished_ = true;
  catchUp();
  if (card_) card_->flushOutput();
  if (wiring_.lineOut) wiring_.lineOut->close();
}

}  // namespace machine
