#pragma once
// A stereo WAV file of 32-bit float samples, written as frames come: what a
// device handed in, kept exactly (the input take).
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace adapters {

class FloatWav {
 public:
  // Throws std::runtime_error when the file cannot be made.
  FloatWav(const std::string& path, int rate);
  ~FloatWav();
  FloatWav(const FloatWav&) = delete;
  FloatWav& operator=(const FloatWav&) = delete;

  // Interleaved stereo frames. Throws std::runtime_error when they cannot be written.
  void write(const float* stereo, std::size_t frames);
  void close();

 private:
  SNDFILE* file_ = nullptr;
  int rate_;
  std::uint64_t sinceHeader_ = 0;
};

}  // namespace adapters
