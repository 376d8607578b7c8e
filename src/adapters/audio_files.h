#pragma once
// Audio files on the jacks.
#include <memory>
#include <string>

#include "machine/jacks.h"

namespace adapters {

// An audio file on an input jack (any format libsndfile reads, mono or
// stereo, any rate). Throws std::runtime_error with a readable reason.
std::unique_ptr<machine::InputJack> MakeFileInput(const std::string& path);
// A 16-bit stereo WAV file written at the given rate. Throws std::runtime_error.
std::unique_ptr<machine::OutputJack> MakeWavOutput(const std::string& path, int rate);

}  // namespace adapters
