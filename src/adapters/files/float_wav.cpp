#include "adapters/files/float_wav.h"

#include <stdexcept>

namespace adapters {

FloatWav::FloatWav(const std::string& path, int rate) : rate_(rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  // RF64 past 4 GiB, a plain WAV file below.
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file_) throw std::runtime_error("cannot write '" + path + "': " + sf_strerror(nullptr));
  sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

FloatWav::~FloatWav() {
  if (file_) sf_close(file_);
}

void FloatWav::write(const float* stereo, std::size_t frames) {
  if (!file_) return;
  if (sf_writef_float(file_, stereo, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
    throw std::runtime_error(sf_strerror(file_));
  // The header follows the frames every half second: a run ended by any means leaves a whole file.
  sinceHeader_ += frames;
  if (sinceHeader_ >= static_cast<std::uint64_t>(rate_ / 2)) {
    sinceHeader_ = 0;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }
}

void FloatWav::close() {
  if (!file_) return;
  const int err = sf_close(file_);
  file_ = nullptr;
  if (err != 0) throw std::runtime_error(sf_error_number(err));
}

}  // namespace adapters
