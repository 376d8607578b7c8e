/*
 * Reads a whole settings file into a string, checking its kind and size on the open descriptor, so
 * that the checks and the reads concern the same file even if the path is replaced meanwhile.
 */
#include "host/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/settings/settings.h"

namespace host {

namespace {

// Closes the descriptor on every way out, throws included; a copy would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ReadSettingsFile(const char* variable, const char* what, const std::string& path, FileKinds kinds) {
  const std::string cannot = std::string("cannot read ") + what + " '" + path + "'";
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait, before fstat could refuse
  // it.
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (kinds == FileKinds::RegularOnly ? O_NONBLOCK : 0);
  Fd fd(open(path.c_str(), flags));
  if (fd.get() < 0) throw adapters::SettingsError(variable, cannot);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw adapters::SettingsError(variable, cannot);
  if (S_ISDIR(st.st_mode)) throw adapters::SettingsError(variable, cannot + ": it is a directory");
  if (kinds == FileKinds::RegularOnly && !S_ISREG(st.st_mode))
    throw adapters::SettingsError(variable, cannot + ": it is not a regular file");
  const std::string tooLong = cannot + ": it is longer than " + std::to_string(kSettingsFileMost) + " bytes";
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kSettingsFileMost)
    throw adapters::SettingsError(variable, tooLong);
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw adapters::SettingsError(variable, cannot);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // A pipe or device has no size to check beforehand, and a regular file can grow while it is
    // read, so the running total counts too. Exactly 67108864 bytes pass; one more throws.
    if (text.size() > kSettingsFileMost) throw adapters::SettingsError(variable, tooLong);
  }
  return text;
}

}  // namespace host
