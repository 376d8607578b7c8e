#include "adapters/audio_files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace adapters {

using machine::OutputJack;

namespace {

// A file being written over, and where its new frames end: what a forced exit
// cuts it to. Atomics: read from a signal handler.
struct OverwriteSlot {
  static constexpr int kFree = -1, kClaimed = -2;
  std::atomic<int> fd{kFree};
  std::atomic<off_t> end{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<off_t>::is_always_lock_free);

// The line out and a take at most are open at once.
OverwriteSlot gOverwrites[4];

OverwriteSlot* ClaimSlot() {
  for (OverwriteSlot& s : gOverwrites) {
    int free = OverwriteSlot::kFree;
    if (s.fd.compare_exchange_strong(free, OverwriteSlot::kClaimed)) return &s;
  }
  return nullptr;
}

// Gives the slot up; false when a forced exit has taken its descriptor to cut
// the file, which must then stay open until the process ends.
bool ReleaseSlot(OverwriteSlot& s) { return s.fd.exchange(OverwriteSlot::kFree) != OverwriteSlot::kClaimed; }

// A regular file is only created (or an earlier one with its name written over)
// at the first frame or at close(): a run refused at start-up leaves an earlier file
// as it was. Whether it can be written is checked at once all the same. Anything
// else (a pipe, a device) holds nothing to lose and is opened at once.
class WavOutput final : public OutputJack {
 public:
  WavOutput(const std::string& path, int rate) : path_(path) {
    if (rate <= 0) throw Error("bad sample rate " + std::to_string(rate));
    info_.samplerate = rate;
    info_.channels = 2;
    info_.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (!CheckWritable()) Create();
  }
  ~WavOutput() override {
    if (!file_) return;
    try {
      if (!failed_) flush();
    } catch (...) {
      // Destructors do not report; close() does.
    }
    cutToLength();
    sf_close(file_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Gathered into large writes: the card hands over a few frames at a time, and
  // libsndfile passes every call straight to the file. A write that fails, here
  // or when the gathered frames go out, throws, and so does every later one.
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (closed_) throw Error("written after it was closed");
    if (failed_) throw Error(failure_);
    if (!file_) Create();
    if (pending_ + frames > kGather) {
      flush();
      if (frames >= kGather) return put(stereo, frames);
    }
    std::copy_n(stereo, frames * 2, gather_.data() + pending_ * 2);
    pending_ += frames;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!file_ && !failed_) Create();  // a run that played nothing still leaves its (empty) file
    if (!file_) return;
    if (!failed_) {
      try {
        flush();
      } catch (...) {
        cutToLength();
        sf_close(file_);
        file_ = nullptr;
        closeDescriptor();
        throw;
      }
    }
    const bool cut = cutToLength();
    const std::string reason = cutFailure_;
    SNDFILE* f = file_;
    file_ = nullptr;
    const int err = sf_close(f);
    const int closed = closeDescriptor();
    if (!cut && !failed_) throw Error(reason);
    if (err != 0) throw Error(sf_error_number(err));
    if (closed != 0 && !failed_) throw Error(std::strerror(closed));
  }

 private:
  std::runtime_error Error(const std::string& reason) const {
    return std::runtime_error("cannot write audio file " + path_ + ": " + reason);
  }

  // True when the file can wait: an existing regular file that opens for writing
  // (untouched), or a new one in a folder it can be made in.
  bool CheckWritable() const {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw Error("it is a folder");
      if (!S_ISREG(st.st_mode)) return false;
      const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw Error(std::strerror(errno));
      ::close(fd);
      return true;
    }
    if (errno != ENOENT) throw Error(std::strerror(errno));
    const std::size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) throw Error(std::strerror(errno));
    return true;
  }

  // An earlier regular file is written over where it stands and cut to its new
  // length at close. Truncating it first would free all its pages and blocks
  // only to allocate them again: for a minute of audio that is about 8 ms of
  // the kernel's time, against 1 ms to write the frames over the old ones.
  // The cost: a process killed outright (SIGKILL, a power cut) leaves the old
  // file's bytes after its new frames, under a header that gives no length;
  // every end the program sees, a forced exit included, cuts them. With no
  // slot free to cut it on a forced exit, the file is truncated as before.
  void Create() {
    struct stat st {};
    const bool earlier = stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (OverwriteSlot* slot = earlier ? ClaimSlot() : nullptr) {
      const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Held before the new header goes over the old: from here a forced exit cuts the file.
        slot->end = 0;
        slot->fd = fd;
        file_ = sf_open_fd(fd, SFM_WRITE, &info_, SF_FALSE);
        const off_t dataStart = file_ ? lseek(fd, 0, SEEK_CUR) : -1;
        if (dataStart > 0) {
          fd_ = fd;
          slot_ = slot;
          dataStart_ = dataStart;
          slot->end = dataStart;
          return;
        }
        if (file_) sf_close(file_);
        file_ = nullptr;
        // The plain way below gives the reason.
      }
      if (ReleaseSlot(*slot) && fd >= 0) ::close(fd);
    }
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info_);
    if (!file_) {
      failed_ = true;
      failure_ = sf_strerror(nullptr);
      throw Error(failure_);
    }
  }

  // Of a file written over: the old frames past the new ones go (after a failed
  // write too), so the header sf_close writes holds for the whole file. False
  // when the cut fails.
  bool cutToLength() {
    if (!slot_) return true;
    sf_count_t frames = written_;
    const bool cut = sf_command(file_, SFC_FILE_TRUNCATE, &frames, sizeof frames) == 0;
    if (!cut) cutFailure_ = CutFailure();
    if (!ReleaseSlot(*slot_)) fd_ = -1;  // a forced exit is cutting it: left open for that
    slot_ = nullptr;
    return cut;
  }

  // libsndfile keeps no error of its own when its seek or ftruncate fails.
  std::string CutFailure() const {
    const int err = errno;
    const std::string said = sf_strerror(file_);
    return said.empty() || said == "No Error." ? std::strerror(err) : said;
  }

  // 0 or the errno of closing the file written over (a late write error shows there).
  int closeDescriptor() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

  void flush() {
    const std::size_t n = pending_;
    pending_ = 0;
    if (n > 0) put(gather_.data(), n);
  }

  void put(const std::int16_t* stereo, std::size_t frames) {
    const sf_count_t n = sf_writef_short(file_, stereo, static_cast<sf_count_t>(frames));
    if (n > 0) written_ += n;
    if (slot_) slot_->end = dataStart_ + written_ * kFrameBytes;
    if (n != static_cast<sf_count_t>(frames)) {
      failed_ = true;
      failure_ = sf_strerror(file_);
      throw Error(failure_);
    }
  }

  static constexpr sf_count_t kFrameBytes = 4;
  static constexpr std::size_t kGather = 16384;  // frames: 64 KB
  std::string path_;
  SF_INFO info_{};
  SNDFILE* file_ = nullptr;
  int fd_ = -1;  // the file written over, closed after file_
  OverwriteSlot* slot_ = nullptr;  // while it may need cutting
  off_t dataStart_ = 0;
  sf_count_t written_ = 0;  // frames
  std::string cutFailure_;
  bool closed_ = false;
  std::vector<std::int16_t> gather_ = std::vector<std::int16_t>(kGather * 2);
  std::size_t pending_ = 0;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<OutputJack> MakeWavOutput(const std::string& path, int rate) {
  return std::make_unique<WavOutput>(path, rate);
}

void CutWrittenOverFilesNow() {
  for (OverwriteSlot& s : gOverwrites) {
    // Taken, so that the writer does not close it (and a new file get its number) meanwhile.
    int fd = s.fd.load();
    while (fd >= 0 && !s.fd.compare_exchange_weak(fd, OverwriteSlot::kClaimed)) {
    }
    if (fd >= 0) (void)ftruncate(fd, s.end);
  }
}

}  // namespace adapters
