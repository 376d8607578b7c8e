#include "adapters/files/take.h"

#include <exception>

#include "adapters/files/audio_files.h"
#include "adapters/settings/shown.h"

namespace adapters {

namespace {

class Take final : public machine::OutputJack {
 public:
  Take(std::unique_ptr<machine::OutputJack> lineOut, const std::string& path, int rate, std::FILE* err,
       const std::atomic<int>* started)
      : lineOut_(std::move(lineOut)), file_(MakeFileOutput(path, rate, started)), err_(err) {}

  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (lineOut_) lineOut_->write(stereo, frames);
    if (!file_) return;
    try {
      file_->write(stereo, frames);
    } catch (const std::exception& e) {
      fail(e);
    }
  }

  void close() override {
    if (file_) {
      try {
        file_->close();
      } catch (const std::exception& e) {
        fail(e);
      }
      file_.reset();
    }
    if (lineOut_) lineOut_->close();
  }

 private:
  void fail(const std::exception& e) {
    std::fprintf(err_, "ECHOTAPS_TAKE: %s; the take stops here\n", Shown(e.what()).c_str());
    std::fflush(err_);
    file_.reset();  // what it holds is given up: closing it could only fail again
  }

  std::unique_ptr<machine::OutputJack> lineOut_;
  std::unique_ptr<machine::OutputJack> file_;
  std::FILE* err_;
};

}  // namespace

std::unique_ptr<machine::OutputJack> MakeTake(std::unique_ptr<machine::OutputJack> lineOut, const std::string& path,
                                              int rate, std::FILE* err, const std::atomic<int>* started) {
  return std::make_unique<Take>(std::move(lineOut), path, rate, err, started);
}

}  // namespace adapters
