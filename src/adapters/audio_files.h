#pragma once
// Audio files on the jacks.
#include <functional>
#include <memory>
#include <string>

#include "machine/jacks.h"
#include "machine/kernels.h"

namespace adapters {

// An audio file on an input jack (any format libsndfile reads, mono or
// stereo, any rate from FileReader::kLowestRate to kHighestRate); its converters run
// `kernels`. Of more channels the first two are heard, and `note` is told so
// once, in a line without its end. Throws std::runtime_error with a readable reason.
std::unique_ptr<machine::InputJack> MakeFileInput(const std::string& path,
                                                  machine::Kernels kernels = machine::Kernels::Best,
                                                  const std::function<void(const std::string&)>& note = {});
// A 16-bit stereo WAV file written at the given rate. Throws std::runtime_error.
// An earlier file of the name is written over and cut to length at close.
std::unique_ptr<machine::OutputJack> MakeWavOutput(const std::string& path, int rate);

// For a forced exit (async-signal-safe): the files being written over lose the
// old frames past the new ones, as close() would have cut them. Their headers
// stay as they were opened, as a file written fresh would.
void CutWrittenOverFilesNow();

}  // namespace adapters
