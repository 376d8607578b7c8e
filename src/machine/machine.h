#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machine/card_time.h"
#include "machine/keyboard.h"
#include "machine/pc/cpu.h"
#include "machine/pc/dma8237.h"
#include "machine/pc/far_heap.h"
#include "machine/pc/memory.h"
#include "machine/pc/pic.h"
#include "machine/pc/port_bus.h"
#include "machine/pc/text_screen.h"
#include "machine/settings.h"
#include "machine/wiring.h"

namespace machine {

// The card and the host's cycles are only pointed at here: what uses the card
// includes gf1/gf1.h, so that a change to the card rebuilds only that.
class Gf1Card;
class CycleGate;

// The PC with its UltraSound. It only moves when the CPU reaches a poll point
// (poll), where card time advances and interrupts are delivered.
//
// On the virtual clock a poll with no card event in its slice leaves the card
// behind the CPU: it catches up, in one stretch, at its next event, before any
// port access, and whenever it or the PC's memory is looked at from outside.
// Nothing the program can see changes; the card's work comes in longer runs.
// References and pointers taken from the accessors below are only current
// until the next poll: ask again after one.
class Machine final : private PortSettler {
 public:
  Machine(const Settings& settings, Wiring wiring);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Memory& memory() {
    catchUp();
    return memory_;
  }
  FarHeap& heap() {
    catchUp();  // a block handed out is cleared: DMA still due into it must land first
    return heap_;
  }
  PortBus& ports() { return ports_; }
  Cpu& cpu() { return cpu_; }
  Pic& pic() { return pic_; }
  Dma8237& dma() {
    catchUp();
    return dma_;
  }
  Gf1Card* card() {
    catchUp();
    return card_.get();
  }
  Keyboard& keyboard() { return keyboard_; }
  TextScreen& screen() { return screen_; }
  CardTime now() const { return now_; }

  // A poll point: one slice of CPU time passes. Once the keyboard and the input
  // files are done, the machine presses the settings' end key (unless a line is being read).
  // A poll that does not look for keys (a busy-wait) leaves a live keyboard's
  // bytes where they are: what is typed while the program ends reaches the shell.
  void poll(bool mayPressEsc = true, bool looksForKeys = true) {
    // Most poll points only let the CPU's time pass: the card behind with
    // nothing due, and nothing for the keyboard or the end to look at yet.
    if (ports_.behind() && now_ + kPollSlice < quietUntil_) {
      now_ += kPollSlice;
      return;
    }
    pollFully(mayPressEsc, looksForKeys);
  }
  // Card time moves to t (not backwards), with interrupts delivered on the way;
  // the card is up to date afterwards.
  void advanceTo(CardTime t) { advance(t, false); }
  // Brings a card left behind by a poll up to the CPU's time.
  void catchUp() {
    if (ports_.behind()) settle();
  }
  // The interrupt flag; setting it delivers what is pending at once.
  void setInterruptFlag(bool on) {
    cpu_.setInterruptFlag(on);
    if (on && pic_.pendingVector() >= 0) deliverInterrupts();
  }
  bool interruptFlag() const { return cpu_.interruptFlag(); }

  // The DOS environment's value of name (as the C library's getenv finds it), or null.
  const char* environment(const std::string& name) const;

  // From here on the virtual clock goes in lock-step with a host's cycles,
  // the first ending at `end`: a poll that would take the CPU past a cycle's
  // end waits at the gate. The poll slices and the output stay as they are.
  void lockStep(CycleGate* gate, CardTime end) {
    gate_ = gate;
    cycleEnd_ = end;
    quietUntil_ = 0;
  }

  // True on the virtual clock: no live device paces the machine.
  bool virtualClock() const { return !wiring_.pacer; }

  // True when every input jack is a file that has played to its end by the
  // CPU's time (or nothing is plugged in).
  bool inputsEnded();
  // Flushes the card's output and closes the output jack. Throws std::runtime_error.
  void finish();

 private:
  void advance(CardTime t, bool mayLeaveCardBehind) {
    if (t < now_) t = now_;
    if (mayLeaveCardBehind && ports_.behind() && nextEvent_ > t) {
      // The usual poll: the card stays behind, nothing of it is due.
      now_ = t;
      if (pic_.pendingVector() >= 0) deliverInterrupts();
      return;
    }
    advanceThroughEvents(t, mayLeaveCardBehind);
  }
  void advanceThroughEvents(CardTime t, bool mayLeaveCardBehind);
  void pollFully(bool mayPressEsc, bool looksForKeys);
  void foreseeQuiet();
  void settle() override;
  void deliverInterrupts();
  void pressEscWhenDone();

  Memory memory_;
  FarHeap heap_;
  PortBus ports_;
  Cpu cpu_;
  Pic pic_;
  Dma8237 dma_;
  Wiring wiring_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::unique_ptr<Gf1Card> card_;
  Keyboard keyboard_;
  TextScreen screen_;
  std::uint8_t endKey_;
  CardTime now_ = 0;
  CardTime nextEvent_ = kNever;  // the card's next event, while it is behind
  // Before this time a poll only moves the clock, as long as the card stays
  // behind (any port access or look at the machine brings it up to date).
  CardTime quietUntil_ = 0;
  bool escPressed_ = false;
  CardTime inputsEndEarliest_ = 0;  // the card's promise, fixed for its streams' life
  bool inInterrupt_ = false;
  bool finished_ = false;
  CycleGate* gate_ = nullptr;
  CardTime cycleEnd_ = kNever;
};

}  // namespace machine
