#pragma once
// The program's own GF1 register code, and the card's sample-rate arithmetic.
#include <cstdint>

void fxUltraSetVoice(int voice, std::uint32_t location);
void fxUltraGoVoices(int voice1, std::uint8_t mode1, int voice2, std::uint8_t mode2);
std::uint32_t fxGetActualSampleFrequency(std::uint32_t frequency);
std::uint32_t fxGetActualSampleTime(std::uint16_t n, std::uint32_t frequency);
