#pragma once
// A machine with the card, attached to the platform, for the toolkit's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "machine/gf1/gf1.h"
#include "machine/machine.h"
#include "platform/pc.h"
#include "platform/ultra.h"
#include "support/attached_machine.h"

namespace ultra_test {

using testsupport::QuietSettings;

inline CardConfig Config(int port = 0x220, int play = 1, int record = 5, int gf1Irq = 11, int midiIrq = 7) {
  return CardConfig{static_cast<std::int16_t>(port), static_cast<std::int16_t>(play),
                    static_cast<std::int16_t>(record), static_cast<std::int16_t>(gf1Irq),
                    static_cast<std::int16_t>(midiIrq)};
}

// Builds the machine, attaches it, and on the way out closes the card and
// clears every handler so that the next test starts from nothing.
class UltraRig {
 public:
  explicit UltraRig(const machine::Settings& settings = QuietSettings()) : m_(settings) {}
  ~UltraRig() {
    UltraClose();
    UltraRecordHandler(nullptr);
    UltraDramTcHandler(nullptr);
    UltraTimer1Handler(nullptr);
    UltraTimer2Handler(nullptr);
  }
  UltraRig(const UltraRig&) = delete;
  UltraRig& operator=(const UltraRig&) = delete;

  machine::Machine& m() { return *m_; }
  machine::Gf1Card& card() { return *m_->card(); }

  // Opens the card with 14 voices; fails the test when it does not open.
  void open(CardConfig config = Config()) {
    config_ = config;
    ASSERT_EQ(UltraOpen(&config_, 14), 1);
  }

  void advance(machine::CardTime dt) { m_->advanceTo(m_->now() + dt); }
  void advanceUs(std::int64_t us) { advance(machine::Microseconds(us)); }

  // Polls until pred() holds, at most `limit` poll points; returns pred().
  template <class Pred>
  bool pollUntil(Pred pred, int limit = 200000) {
    for (int i = 0; i < limit && !pred(); ++i) IdleWait();
    return pred();
  }

 private:
  testsupport::AttachedMachine m_;
  CardConfig config_{};
};

}  // namespace ultra_test
