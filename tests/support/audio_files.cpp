#include "support/audio_files.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport {

Audio ReadAudio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  Audio a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  a.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(f, a.samples.data(), info.frames);
  sf_close(f);
  return a;
}

void WriteAudio(const std::string& path, const Audio& audio) {
  SF_INFO info{};
  info.samplerate = audio.rate;
  info.channels = audio.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path);
  sf_writef_float(f, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
  sf_close(f);
}

Audio MakeClicks(int rate, int channels, double seconds, const std::vector<double>& times, float amplitude,
                 unsigned channelMask) {
  Audio a;
  a.rate = rate;
  a.channels = channels;
  a.samples.assign(static_cast<std::size_t>(seconds * rate) * channels, 0.0f);
  for (double t : times) {
    const auto frame = static_cast<std::size_t>(std::llround(t * rate));
    if (frame >= a.frames()) continue;
    for (int c = 0; c < channels; ++c)
      if (channelMask & (1u << c)) a.samples[frame * channels + c] = amplitude;
  }
  return a;
}

Peak FindPeak(const Audio& audio, int channel, double from, double to) {
  const auto begin = static_cast<std::size_t>(std::max(0.0, from * audio.rate));
  const auto end = std::min(audio.frames(), static_cast<std::size_t>(to * audio.rate));
  Peak best;
  for (std::size_t i = begin; i < end; ++i) {
    const float v = audio.at(i, channel);
    if (std::fabs(v) > std::fabs(best.value)) {
      best.value = v;
      best.time = static_cast<double>(i) / audio.rate;
    }
  }
  return best;
}

double Energy(const Audio& audio, int channel, double from, double to) {
  const auto begin = static_cast<std::size_t>(std::max(0.0, from * audio.rate));
  const auto end = std::min(audio.frames(), static_cast<std::size_t>(to * audio.rate));
  const auto before = static_cast<std::size_t>(std::max(0.0, (from - 0.02) * audio.rate));
  double base = 0;
  for (std::size_t i = before; i < begin; ++i) base += audio.at(i, channel);
  if (begin > before) base /= static_cast<double>(begin - before);
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double v = audio.at(i, channel) - base;
    sum += v * v;
  }
  return std::sqrt(sum);
}

double Db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace testsupport
