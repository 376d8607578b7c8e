#pragma once
// Audio files on the jacks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "machine/jacks.h"
#include "machine/kernels.h"

namespace adapters {

class FrameSource;

// An audio file on an input jack (any format libsndfile reads, mono or
// stereo, any rate from FileReader::kLowestRate to kHighestRate); its converters run
// `kernels`. Its streams are the exact converters' unless the machine opens
// them low-delay (InputJack::openConverted). Of more channels the first two are heard, and `note` is told so
// once, in a line without its end. Throws std::runtime_error with a readable reason.
std::unique_ptr<machine::InputJack> MakeFileInput(const std::string& path,
                                                  machine::Kernels kernels = machine::Kernels::Best,
                                                  const std::function<void(const std::string&)>& note = {});
// A source's frames as they arrive (a host's cycles), at the consumer's rate
// through the same converters as a file's: the same frames give the same signal.
std::unique_ptr<machine::SignalStream> MakeSourceStream(std::unique_ptr<FrameSource> source, double hz,
                                                        machine::Kernels kernels = machine::Kernels::Best,
                                                        machine::Converters converters = machine::Converters::Exact);

// The low-delay converters never read further past a frame's instant than
// this (in seconds of the input): enough for the card's ADC at 11025 Hz from
// any rate a host runs at, and for the dry signal at 44100 Hz from any rate.
// A filter that would look further (the ADC set below about 8 kHz from 44.1 kHz)
// gives its frames that much later instead.
constexpr double kLowDelayLookAhead = 0.35e-3;
// That, in whole frames of an input at `rate`.
std::size_t LowDelayLookAheadFrames(int rate);
// A stereo audio file written at the given rate, in the format its name asks
// for (see OutputFormatFor). Throws std::runtime_error. An earlier file of the
// name is replaced only at the first frames written; until *started is set (when
// given), not even at close: a run that never started leaves it as it was. The
// header follows the frames within a second of output, whatever ends the process.
std::unique_ptr<machine::OutputJack> MakeFileOutput(const std::string& path, int rate,
                                                    const std::atomic<int>* started = nullptr);

// libsndfile's format for an output file by its name's extension, as libsndfile
// knows them (also .ogg, .aif, .mp3); a name without one is a WAV file. 16-bit
// where the container takes it. Throws std::runtime_error naming an extension
// it does not know.
int OutputFormatFor(const std::string& path);

// The WAV files written here: 16-bit stereo PCM behind an 80-byte header whose
// JUNK chunk is the room a file past 4 GiB needs for its 64-bit sizes (it is
// then an RF64 file, its JUNK a ds64 chunk).
constexpr std::size_t kWavHeaderBytes = 80;
void MakeWavHeader(std::uint8_t* header, std::uint64_t frames, int rate);

// For a forced exit (async-signal-safe): the WAV files being written get the
// header of the frames in them.
void FinishOutputHeadersNow();

}  // namespace adapters
