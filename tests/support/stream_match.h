#pragma once
// Following a recorded byte stream through the program: a known input whose
// every converter byte can be predicted, and a way to cut what came out (a data
// file, an unrolled ring) into stretches of that stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/jacks.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

// A piece of `got` (from offset `at`, `length` bytes) that equals ref[from, from + length);
// from is kNowhere for bytes found nowhere in ref.
struct Stretch {
  std::size_t at = 0;
  std::size_t from = kNowhere;
  std::size_t length = 0;
};

// Cuts got, front to back, into the longest stretches of ref it can (each found
// by its first `window` bytes, so windows must be unique in ref: use noise).
std::vector<Stretch> FindStretches(const Bytes& got, const Bytes& ref, std::size_t window = 16);
std::string Describe(const std::vector<Stretch>& stretches);

// The pattern input: frame k of channel c carries a pseudo-random level that
// the converter turns into PatternByte(seed, k, c) exactly, whatever rate it
// samples at (one frame per sample taken). Both channels are equal in mono,
// so the card's mono mix is the same byte. Ends (silence) after `frames` frames.
// The signal is made for the input's coupling capacitor: what crosses it is the pattern.
std::uint8_t PatternByte(std::uint32_t seed, std::uint64_t frame, int channel);  // as record DMA stores it
std::unique_ptr<machine::InputJack> MakePatternInput(std::uint32_t seed, bool stereo, std::uint64_t frames);
// The record stream of the pattern from frame 0: one byte a frame, or two interleaved.
Bytes PatternStream(std::uint32_t seed, bool stereo, std::uint64_t frames);

Bytes ReadBytes(const std::string& path);

}  // namespace testsupport
