// Writes the demo's input: a few seconds of short plucked tones and clicks,
// sparse enough that every echo can be heard on its own.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_input OUT.wav\n");
    return 2;
  }
  const int rate = 44100;
  const double seconds = 6.0;
  std::vector<float> out(static_cast<std::size_t>(rate * seconds), 0.0f);
  const double notes[] = {0.2, 440.0, 1.7, 554.37, 3.2, 659.25, 4.3, 0.0};
  for (int i = 0; i < 4; ++i) {
    const double start = notes[2 * i], freq = notes[2 * i + 1];
    const auto first = static_cast<std::size_t>(start * rate);
    for (std::size_t k = 0; k < static_cast<std::size_t>(0.25 * rate) && first + k < out.size(); ++k) {
      const double t = static_cast<double>(k) / rate;
      const double env = std::exp(-t * 18.0);
      // A zero frequency is a click: one loud short burst.
      const double v = freq > 0 ? std::sin(2 * M_PI * freq * t) * env : (k < 20 ? 1.0 - k / 20.0 : 0.0);
      out[first + k] += static_cast<float>(0.6 * v);
    }
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(argv[1], SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "make_demo_input: cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  const sf_count_t written = sf_writef_float(f, out.data(), static_cast<sf_count_t>(out.size()));
  sf_close(f);
  return written == static_cast<sf_count_t>(out.size()) ? 0 : 1;
}
