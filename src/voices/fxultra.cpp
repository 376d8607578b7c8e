#include "voices/fxultra.h"

#include "frame/config.h"
#include "platform/pc.h"
#include "platform/ultra.h"

namespace {

std::uint16_t Port(unsigned offset) { return static_cast<std::uint16_t>(config.BasePort + offset); }

void WritePosition(std::uint32_t location) {
  outp(Port(0x103), 0x0A);
  outpw(Port(0x104), static_cast<std::uint16_t>((location >> 7) & 0x1FFF));
  outp(Port(0x103), 0x0B);
  outpw(Port(0x104), static_cast<std::uint16_t>((location & 0x7F) << 9));
}

void WriteControls(int voice1, std::uint8_t mode1, int voice2, std::uint8_t mode2) {
  outp(Port(0x102), static_cast<std::uint8_t>(voice1));
  outp(Port(0x103), 0x00);
  outp(Port(0x105), mode1);
  outp(Port(0x102), static_cast<std::uint8_t>(voice2));
  outp(Port(0x103), 0x00);
  outp(Port(0x105), mode2);
}

// The card's sampling-rate register for a rate. A rate of 0 would divide by
// zero; it gets the slowest register value instead.
std::uint32_t RateRegister(std::uint32_t frequency) {
  if (frequency == 0) return 255;
  return (617400u / frequency - 2u) & 0xFFu;
}

}  // namespace

void fxUltraSetVoice(int voice, std::uint32_t location) {
  const unsigned state = IntSave();
  outp(Port(0x102), static_cast<std::uint8_t>(voice));
  outp(Port(0x103), 0x80);
  if (inp(Port(0x105)) & 0x04) location = convert_to_16bit(location);
  WritePosition(location);
  gf1_delay();
  // The GF1 can miss a register write made too soon after the last one.
  WritePosition(location);
  IntRestore(state);
}

void fxUltraGoVoices(int voice1, std::uint8_t mode1, int voice2, std::uint8_t mode2) {
  const unsigned state = IntSave();
  mode1 &= 0xFC;
  mode2 &= 0xFC;
  WriteControls(voice1, mode1, voice2, mode2);
  gf1_delay();
  WriteControls(voice1, mode1, voice2, mode2);
  IntRestore(state);
}

std::uint32_t fxGetActualSampleFrequency(std::uint32_t frequency) {
  return 9878400u / (16u * RateRegister(frequency) + 32u);
}

std::uint32_t fxGetActualSampleTime(std::uint16_t n, std::uint32_t frequency) {
  return ((RateRegister(frequency) + 2u) * 160000u * (static_cast<std::uint32_t>(n) + 1u)) / 98784u + 1u;
}
