#pragma once
// The voice table and the engine state it reads, reset for each test, and a
// card rig with a port spy for the tests that look at the card.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "frame/config.h"
#include "support/ultra_fixture.h"
#include "voices/fxultra.h"
#include "voices/voices.h"

namespace voices_test {

inline void ResetVoiceTable() {
  std::memset(VoiceDelay, 0, sizeof VoiceDelay);
  std::memset(Volume, 0, sizeof Volume);
  std::memset(VolumeIndex, 0, sizeof VolumeIndex);
  std::memset(Balance, 0, sizeof Balance);
  std::memset(VoiceTrack, 0, sizeof VoiceTrack);
  std::memset(VoiceFreq, 0, sizeof VoiceFreq);
  std::memset(VoiceMode, 0, sizeof VoiceMode);
  std::memset(VoiceOn, 0, sizeof VoiceOn);
  std::memset(VoiceHeldLevel, 0, sizeof VoiceHeldLevel);
  fxResetVoiceTable();
}

constexpr std::uint32_t kRingSize = 10000;
constexpr std::uint32_t kGusBuffSize = kRingSize + 32;

// Engine state as the plan leaves it for a 16-bit record channel 5, with
// rings of kRingSize laid out as the plan lays them out from card address 0.
inline void ResetEngine(std::int16_t stereo) {
  std::memset(Track, 0, sizeof Track);
  StereoMode = stereo;
  MaxTracks = stereo ? 4 : 2;
  MinDownloadSize = 16;
  AbsMinDelay = 32;
  MinSafeDelay = 32;
  RecBuffCycles = 7200;
  SamplesPerCycle = 2;
  AdcDmaAddr = 0xC4;
  AdcDmaCount = 0xC6;
  AdcMaskPort = 0xD4;
  AdcClearFF = 0xD8;
  AdcOffMask = 0x05;
  AdcOnMask = 0x01;
  for (int i = 0; i < MaxTracks; ++i) {
    Track[i].RingStart = 32 + i * kGusBuffSize;
    Track[i].RingSize = kRingSize;
    Track[i].RingWrite = Track[i].RingStart;
    Track[i].RingLeft = kRingSize;
  }
}

inline void SetWriteOffset(int track, std::uint32_t offset) {
  Track[track].RingWrite = Track[track].RingStart + offset;
  Track[track].RingLeft = Track[track].RingSize - offset;
}

inline void BeginCapture() {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}
inline std::string EndCapture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Stands between the CPU and a device's ports: records every access and
// whether interrupts were enabled at the time, and passes it on.
class PortSpy : public machine::PortDevice {
 public:
  struct Access {
    bool write;
    bool word;
    std::uint16_t port;  // offset from the base port
    std::uint16_t value;
    bool interruptsOn;
    bool operator==(const Access&) const = default;
  };

  PortSpy(machine::Machine& m, machine::PortDevice& target, std::uint16_t base)
      : m_(m), target_(target), base_(base) {}

  std::uint8_t in8(std::uint16_t port) override {
    const std::uint8_t v = target_.in8(port);
    log.push_back({false, false, static_cast<std::uint16_t>(port - base_), v, m_.interruptFlag()});
    return v;
  }
  void out8(std::uint16_t port, std::uint8_t value) override {
    log.push_back({true, false, static_cast<std::uint16_t>(port - base_), value, m_.interruptFlag()});
    target_.out8(port, value);
  }
  std::uint16_t in16(std::uint16_t port) override {
    const std::uint16_t v = target_.in16(port);
    log.push_back({false, true, static_cast<std::uint16_t>(port - base_), v, m_.interruptFlag()});
    return v;
  }
  void out16(std::uint16_t port, std::uint16_t value) override {
    log.push_back({true, true, static_cast<std::uint16_t>(port - base_), value, m_.interruptFlag()});
    target_.out16(port, value);
  }

  // The writes only, as (port offset, value) pairs.
  std::vector<std::pair<int, int>> writes() const {
    std::vector<std::pair<int, int>> w;
    for (const Access& a : log)
      if (a.write) w.emplace_back(a.port, a.value);
    return w;
  }
  // Every access in order: "w102=3" for a write, "r107" for a read (values in hex).
  std::vector<std::string> trace() const {
    std::vector<std::string> t;
    char buf[32];
    for (const Access& a : log) {
      if (a.write)
        std::snprintf(buf, sizeof buf, "w%X=%X", a.port, a.value);
      else
        std::snprintf(buf, sizeof buf, "r%X", a.port);
      t.emplace_back(buf);
    }
    return t;
  }
  bool anyWithInterruptsOn() const {
    for (const Access& a : log)
      if (a.interruptsOn) return true;
    return false;
  }

  std::vector<Access> log;

 private:
  machine::Machine& m_;
  machine::PortDevice& target_;
  std::uint16_t base_;
};

// A machine with an open card, the program's card configuration, and the
// engine and voice table reset. Mono unless stereo is asked for.
class CardVoices : public testing::Test {
 protected:
  void SetUp() override { Start(0); }
  void TearDown() override { StopSpying(); }

  void Start(std::int16_t stereo) {
    ResetVoiceTable();
    ResetEngine(stereo);
    config = ultra_test::Config();
    rig_.open(config);
    SetRecordCount(RecBuffCycles);  // nothing in flight
    for (int v = 0; v < 14; ++v) fxInitVoiceAttribs(v, 11025);
    VoicesUsed = 14;  // every voice under test is in use unless a test says otherwise
  }

  machine::Machine& m() { return rig_.m(); }
  const machine::Gf1Card::Voice& voice(int n) { return rig_.m().card()->voice(n); }
  static std::uint32_t Position(const machine::Gf1Card::Voice& v) { return v.position >> 9; }

  // The record channel's count register, as a switch would have left it.
  void SetRecordCount(std::uint16_t count) {
    outp(AdcClearFF, 0);
    outp(AdcDmaCount, static_cast<std::uint8_t>(count & 0xFF));
    outp(AdcDmaCount, static_cast<std::uint8_t>(count >> 8));
  }

  void Spy() {
    spy_ = std::make_unique<PortSpy>(m(), *m().card(), 0x220);
    m().ports().map(0x320, 0x32F, spy_.get());
  }
  // The 16-bit DMA controller's ports, as they are (no base).
  void SpyOnDma() {
    dmaSpy_ = std::make_unique<PortSpy>(m(), m().dma(), 0);
    m().ports().map(0xC0, 0xDF, dmaSpy_.get());
  }
  void StopSpying() {
    if (spy_) m().ports().map(0x320, 0x32F, m().card());
    if (dmaSpy_) m().ports().map(0xC0, 0xDF, &m().dma());
    spy_.reset();
    dmaSpy_.reset();
  }
  PortSpy& dmaSpy() { return *dmaSpy_; }
  PortSpy& spy() { return *spy_; }

  // Sets a voice up on the card and, unmuted with preset 1, starts it at its delay.
  void PlayVoice(int v, std::int32_t delay) {
    VoiceDelay[v] = delay;
    fxRealizeVoiceAttribs(v);
    SetWriteOffset(VoiceTrack[v], static_cast<std::uint32_t>(delay));
    UpdateVoice(v);
  }

  ultra_test::UltraRig rig_;
  std::unique_ptr<PortSpy> spy_, dmaSpy_;
};

}  // namespace voices_test
