#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapters/files/audio_files.h"

namespace adapters {

using machine::OutputJack;

namespace {

constexpr std::uint64_t kFrameBytes = 4;  // 16-bit stereo

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutTag(std::uint8_t* p, const char* tag) { std::memcpy(p, tag, 4); }

// An open WAV file and the frames in it: what a forced exit finishes its header
// from. Atomics: read from a signal handler.
struct HeaderSlot {
  static constexpr int kFree = -1, kClaimed = -2;
  std::atomic<int> fd{kFree};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<int> rate{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// The line out and a take at most are open at once.
HeaderSlot gHeaders[4];

HeaderSlot* ClaimSlot() {
  for (HeaderSlot& s : gHeaders) {
    int free = HeaderSlot::kFree;
    if (s.fd.compare_exchange_strong(free, HeaderSlot::kClaimed)) return &s;
  }
  return nullptr;
}

// Gives the slot up; false when a forced exit has taken its descriptor, which
// must then stay open until the process ends.
bool ReleaseSlot(HeaderSlot& s) { return s.fd.exchange(HeaderSlot::kFree) != HeaderSlot::kClaimed; }

bool WriteHeader(int fd, std::uint64_t frames, int rate) {
  std::uint8_t h[kWavHeaderBytes];
  MakeWavHeader(h, frames, rate);
  return pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The names people use that libsndfile's table lists under another.
int AliasMajor(const std::string& ext) {
  if (ext == "ogg" || ext == "opus") return SF_FORMAT_OGG;
  if (ext == "aif" || ext == "aifc") return SF_FORMAT_AIFF;
  if (ext == "mp3") return SF_FORMAT_MPEG;
  if (ext == "snd") return SF_FORMAT_AU;
  return 0;
}

// The encoding a container is written in: 16-bit where it takes it, as the card's
// output is; otherwise the codec it has.
int WithEncoding(int major, const std::string& ext) {
  const int tried[] = {ext == "opus" ? SF_FORMAT_OPUS : SF_FORMAT_PCM_16, SF_FORMAT_VORBIS, SF_FORMAT_OPUS,
                       SF_FORMAT_MPEG_LAYER_III};
  for (int sub : tried) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = major | sub;
    if (sf_format_check(&info)) return major | sub;
  }
  return 0;
}

// The folder a file of this name lives in.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An audio file on the line out or a take. A regular file is made unnamed, in
// the folder of its name, and takes the name (replacing an earlier file of it
// in one step) at the first frames written to it: a run that ends before, or is
// refused at start-up, leaves an earlier file as it was. Its header is kept
// within a second of the frames in it, so that a process killed outright still
// leaves a file that reads. Anything else (a pipe, a device) holds nothing to
// lose and is opened at once.
class FileOutput final : public OutputJack {
 public:
  FileOutput(const std::string& path, int rate, const std::atomic<int>* started)
      : path_(path), rate_(rate), started_(started) {
    if (rate <= 0) throw Error("bad sample rate " + std::to_string(rate));
    try {
      format_ = OutputFormatFor(path);
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
    if (!CheckWritable()) OpenStream();
  }
  ~FileOutput() override {
    if (!open_) return;
    try {
      if (!failed_) flush();
    } catch (...) {
      // Destructors do not report; close() does.
    }
    finish();
  }

  // Gathered into large writes: the card hands over a few frames at a time.
  // A write that fails, here or when the gathered frames go out, throws, and
  // so does every later one.
  void write(const std::int16_t* stereo, std::size_t frames) override {
    if (closed_) throw Error("written after it was closed");
    if (failed_) throw Error(failure_);
    if (headerFailed_) Fail(headerFailure_);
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
    if (!open_ && !failed_) {
      // A run that never started leaves an earlier file as it was; one that
      // played nothing still leaves its (empty) file.
      struct stat st {};
      const bool earlier = ::stat(path_.c_str(), &st) == 0;
      if (earlier && started_ && started_->load() == 0) return;
      Create();
    }
    if (!open_) return;
    if (!failed_) {
      try {
        flush();
        if (!placed_) Place();
      } catch (...) {
        finish();
        throw;
      }
    }
    const std::string reason = finish();
    if (!reason.empty() && !failed_) throw Error(reason);
  }

 private:
  std::runtime_error Error(const std::string& reason) const {
    return std::runtime_error("cannot write audio file " + path_ + ": " + reason);
  }
  [[noreturn]] void Fail(const std::string& reason) {
    failed_ = true;
    failure_ = reason;
    throw Error(failure_);
  }

  bool ownWav() const { return format_ == (SF_FORMAT_WAV | SF_FORMAT_PCM_16); }
  // Streams of pages or frames (FLAC, Ogg, MPEG) read to their last whole one
  // and have no header to keep; libsndfile's header rewrite would break them.
  bool headerKept() const {
    const int major = format_ & SF_FORMAT_TYPEMASK;
    return major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
  }

  // True when the file can wait: an existing regular file that opens for writing
  // (untouched), or a new one in a folder it can be made in.
  bool CheckWritable() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) throw Error("it is a folder");
      if (!S_ISREG(st.st_mode)) return false;
      const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw Error(std::strerror(errno));
      ::close(fd);
      return true;
    }
    if (errno != ENOENT) throw Error(std::strerror(errno));
    const std::string dir = FolderOf(path_);
    if (access(dir.c_str(), W_OK | X_OK) != 0) throw Error(std::strerror(errno));
    return true;
  }

  // A pipe or a device: written as a stream, its header never rewritten.
  void OpenStream() {
    SF_INFO info{};
    info.samplerate = rate_;
    info.channels = 2;
    info.format = format_;
    sndfile_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (!sndfile_) {
      failed_ = true;
      failure_ = sf_strerror(nullptr);
      throw Error(failure_);
    }
    open_ = placed_ = true;
  }

  // The unnamed file beside the name, or, where the folder's file system cannot
  // make one, the file itself, emptied.
  void Create() {
    struct stat st {};
    const bool earlier = ::stat(path_.c_str(), &st) == 0;
    char* real = earlier ? realpath(path_.c_str(), nullptr) : nullptr;
    target_ = real ? real : path_;
    std::free(real);
    folder_ = FolderOf(target_);
    int fd = access("/proc/self/fd", X_OK) == 0 ? open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) {
      if (earlier) fchmod(fd, st.st_mode & 0777);  // it keeps the earlier file's permissions
    } else {
      fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) Fail(std::strerror(errno));
      placed_ = true;
    }
    fd_ = fd;
    open_ = true;
    if (ownWav()) {
      if (!WriteHeader(fd_, 0, rate_) || lseek(fd_, static_cast<off_t>(kWavHeaderBytes), SEEK_SET) < 0)
        Fail(std::strerror(errno));
      slot_ = ClaimSlot();
      if (slot_) {
        slot_->frames = 0;
        slot_->rate = rate_;
      }
    } else {
      SF_INFO info{};
      info.samplerate = rate_;
      info.channels = 2;
      info.format = format_;
      sndfile_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
      if (!sndfile_) Fail(sf_strerror(nullptr));
    }
  }

  // Gives the unnamed file its name: linked in under a passing name in the same
  // folder, then renamed over the name in one step. On the disk first, so that
  // no crash leaves the name on a file without its frames.
  void Place() {
    if (fdatasync(fd_) != 0) Fail(std::strerror(errno));
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    std::string passing;
    int r = -1;
    for (int i = 0; i < 100; ++i) {
      passing = folder_ + "/.echotaps-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".part";
      r = linkat(AT_FDCWD, proc, AT_FDCWD, passing.c_str(), AT_SYMLINK_FOLLOW);
      if (r == 0 || errno != EEXIST) break;
    }
    if (r != 0) Fail(std::strerror(errno));
    if (std::rename(passing.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      unlink(passing.c_str());
      Fail(std::strerror(err));
    }
    placed_ = true;
    // From here a forced exit finishes the header.
    if (slot_) slot_->fd = fd_;
    keepHeader_ = headerKept();
  }

  // Done by the writer as it crosses each second of output, so that whatever
  // ends the process the header is at most a second (and a gathered block) behind.
  void refreshHeader() {
    if (!ownWav()) {
      sf_command(sndfile_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
      return;
    }
    if (!WriteHeader(fd_, onDisk_.load(), rate_) && !headerFailed_) {
      headerFailure_ = std::strerror(errno);
      headerFailed_ = true;
    }
  }

  // Ends the file: the last header written, everything
  // closed. The reason when that fails.
  std::string finish() {
    std::string reason;
    if (headerFailed_ && !failed_) reason = headerFailure_;
    if (ownWav() && fd_ >= 0) {
      // A write cut short may have left part of a frame: the file ends at the last whole one.
      const bool done = WriteHeader(fd_, onDisk_.load(), rate_) &&
                        ftruncate(fd_, static_cast<off_t>(kWavHeaderBytes + onDisk_.load() * kFrameBytes)) == 0;
      if (!done && reason.empty()) reason = std::strerror(errno);
    }
    if (sndfile_) {
      const int err = sf_close(sndfile_);
      sndfile_ = nullptr;
      if (err != 0 && reason.empty()) reason = sf_error_number(err);
    }
    if (slot_ && !ReleaseSlot(*slot_)) fd_ = -1;  // a forced exit is writing its header: left open for that
    slot_ = nullptr;
    if (fd_ >= 0 && ::close(fd_) != 0 && reason.empty()) reason = std::strerror(errno);
    fd_ = -1;
    open_ = false;
    return reason;
  }

  void flush() {
    const std::size_t n = pending_;
    pending_ = 0;
    if (n > 0) put(gather_.data(), n);
  }

  void put(const std::int16_t* stereo, std::size_t frames) {
    if (!open_) Create();
    const std::uint64_t before = onDisk_.load();
    if (sndfile_) {
      const sf_count_t n = sf_writef_short(sndfile_, stereo, static_cast<sf_count_t>(frames));
      if (n > 0) onDisk_ += static_cast<std::uint64_t>(n);
      if (n != static_cast<sf_count_t>(frames)) Fail(sf_strerror(sndfile_));
    } else {
      writeFrames(stereo, frames);
    }
    if (!placed_) Place();
    if (slot_) slot_->frames = onDisk_.load();
    // Half a second of output since the last: the header catches up, so that with
    // a gathered block on top it is never a second behind what the file holds.
    const auto step = static_cast<std::uint64_t>(rate_) / 2;
    if (keepHeader_ && onDisk_.load() / step != before / step) refreshHeader();
  }

  // Little-endian 16-bit frames, whole frames counted only.
  // On a little-endian host they are written as they lie.
  void writeFrames(const std::int16_t* stereo, std::size_t frames) {
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(stereo);
    if constexpr (std::endian::native != std::endian::little) {
      bytes_.resize(frames * kFrameBytes);
      for (std::size_t i = 0; i < frames * 2; ++i) {
        const auto v = static_cast<std::uint16_t>(stereo[i]);
        bytes_[2 * i] = static_cast<std::uint8_t>(v);
        bytes_[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      bytes = bytes_.data();
    }
    const std::size_t size = frames * kFrameBytes;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        // A frame cut short is no frame: the file goes on from the last whole one.
        const std::size_t whole = done / kFrameBytes * kFrameBytes;
        onDisk_ += whole / kFrameBytes;
        if (whole != done) lseek(fd_, static_cast<off_t>(kWavHeaderBytes + onDisk_.load() * kFrameBytes), SEEK_SET);
        Fail(std::strerror(err));
      }
      done += static_cast<std::size_t>(n);
    }
    onDisk_ += frames;
  }

  static constexpr std::size_t kGather = 16384;  // frames: 64 KB
  std::string path_;
  int rate_;
  const std::atomic<int>* started_;
  int format_ = 0;
  std::string target_;  // the name it takes: an earlier file's real path, through links
  std::string folder_;
  bool open_ = false;
  bool placed_ = false;
  int fd_ = -1;
  SNDFILE* sndfile_ = nullptr;
  HeaderSlot* slot_ = nullptr;
  std::atomic<std::uint64_t> onDisk_{0};  // frames
  std::vector<std::uint8_t> bytes_;
  bool closed_ = false;
  std::vector<std::int16_t> gather_ = std::vector<std::int16_t>(kGather * 2);
  std::size_t pending_ = 0;
  bool failed_ = false;
  std::string failure_;
  bool keepHeader_ = false;  // rewritten as the file grows (formats whose header can be)
  bool headerFailed_ = false;
  std::string headerFailure_;
};

}  // namespace

void MakeWavHeader(std::uint8_t* h, std::uint64_t frames, int rate) {
  const std::uint64_t data = frames * kFrameBytes;
  const std::uint64_t riff = kWavHeaderBytes - 8 + data;
  const bool big = riff > 0xFFFFFFFFu;
  std::memset(h, 0, kWavHeaderBytes);
  PutTag(h, big ? "RF64" : "RIFF");
  Put32(h + 4, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff));
  PutTag(h + 8, "WAVE");
  // Room kept for the 64-bit sizes a file past 4 GiB needs: a JUNK chunk, which
  // becomes the ds64 chunk there.
  PutTag(h + 12, big ? "ds64" : "JUNK");
  Put32(h + 16, 28);
  if (big) {
    Put64(h + 20, riff);
    Put64(h + 28, data);
    Put64(h + 36, frames);
  }
  PutTag(h + 48, "fmt ");
  Put32(h + 52, 16);
  h[56] = 1;  // PCM
  h[58] = 2;  // channels
  Put32(h + 60, static_cast<std::uint32_t>(rate));
  Put32(h + 64, static_cast<std::uint32_t>(rate) * kFrameBytes);
  h[68] = kFrameBytes;
  h[70] = 16;
  PutTag(h + 72, "data");
  Put32(h + 76, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data));
}

int OutputFormatFor(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const std::string ext = Lower(base.substr(dot + 1));
  if (ext == "wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  int major = AliasMajor(ext);
  if (major == 0) {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count && major == 0; ++i) {
      SF_FORMAT_INFO f{};
      f.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &f, sizeof f) == 0 && f.extension && ext == f.extension)
        major = f.format & SF_FORMAT_TYPEMASK;
    }
  }
  const int format = major ? WithEncoding(major, ext) : 0;
  if (format == 0)
    throw std::runtime_error("'." + ext +
                             "' is no audio file type this program writes (.wav, .flac, .ogg, .aiff, ...)");
  return format;
}

std::unique_ptr<OutputJack> MakeFileOutput(const std::string& path, int rate, const std::atomic<int>* started) {
  return std::make_unique<FileOutput>(path, rate, started);
}

void FinishOutputHeadersNow() {
  for (HeaderSlot& s : gHeaders) {
    // Taken, so that the writer does not close it (and a new file get its number) meanwhile.
    int fd = s.fd.load();
    while (fd >= 0 && !s.fd.compare_exchange_weak(fd, HeaderSlot::kClaimed)) {
    }
    if (fd >= 0) {
      (void)WriteHeader(fd, s.frames.load(), s.rate.load());
      // Frames past the last whole one counted are not the file's.
      (void)ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + s.frames.load() * kFrameBytes));
    }
  }
}

}  // namespace adapters
