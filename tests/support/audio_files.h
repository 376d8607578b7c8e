#pragma once
// Audio files for end-to-end tests: making inputs and measuring outputs.
#include <string>
#include <vector>

namespace testsupport {

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(std::size_t frame, int channel) const { return samples[frame * channels + channel]; }
};

Audio ReadAudio(const std::string& path);
void WriteAudio(const std::string& path, const Audio& audio);  // 16-bit WAV

// Silence of the given length with single-sample clicks (value amplitude, on
// the channels marked in channelMask: bit 0 left, bit 1 right) at the times.
Audio MakeClicks(int rate, int channels, double seconds, const std::vector<double>& times, float amplitude,
                 unsigned channelMask = 3);

// A found pulse: where the largest |value| of a region lies, and that value.
struct Peak {
  double time = 0;   // seconds
  float value = 0;   // signed
};
// Largest |sample| of channel within [from, to) seconds.
Peak FindPeak(const Audio& audio, int channel, double from, double to);
// Level of channel within [from, to): the root of the sum of squares, taken
// about the mean of the 20 ms before `from` (so a steady offset does not count).
double Energy(const Audio& audio, int channel, double from, double to);
double Db(double ratio);

}  // namespace testsupport
