#include "files/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pc.h"

namespace {

// A name as our messages show it: control characters (C0, DEL, C1 as UTF-8)
// as \xNN, so that a name cannot work the terminal.
void PrintName(const char* name) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) {
      std::printf("\\x%02x", *p);
    } else if (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
      std::printf("\\x%02x\\x%02x", p[0], p[1]);
      ++p;
    } else {
      std::putchar(*p);
    }
  }
}

// The stream's source: the file, and how much of it may still be read.
struct BoundedText {
  int fd;
  long left;
  char* name;
};

ssize_t ReadBounded(void* cookie, char* buf, std::size_t n) {
  auto* t = static_cast<BoundedText*>(cookie);
  if (t->left <= 0) {
    if (t->left == 0) {
      // At the bound: say so only if there really is more.
      char more;
      ssize_t r;
      do r = read(t->fd, &more, 1);
      while (r < 0 && errno == EINTR);
      if (r > 0) {
        PrintName(t->name);
        std::printf(" is longer than %ld bytes: the rest is not read.\n", kTextFileMost);
      }
      t->left = -1;
    }
    return 0;
  }
  if (static_cast<long>(n) > t->left) n = static_cast<std::size_t>(t->left);
  ssize_t r;
  do r = read(t->fd, buf, n);
  while (r < 0 && errno == EINTR);
  if (r > 0) t->left -= r;
  return r;
}

int CloseBounded(void* cookie) {
  auto* t = static_cast<BoundedText*>(cookie);
  const int r = close(t->fd);
  std::free(t->name);
  std::free(t);
  return r;
}

}  // namespace

std::FILE* fxOpenTextFile(const char* name) {
  // Not waiting: a FIFO opens at once, and is then refused below.
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // A socket never opens: it is there, and no file.
    if (errno == ENXIO && stat(name, &st) == 0 && S_ISSOCK(st.st_mode)) {
      PrintName(name);
      std::printf(" is not a regular file.\n");
    }
    return nullptr;
  }
  // A directory opens, but cannot be read.
  bool usable = fstat(fd, &st) == 0;
  if (usable && S_ISDIR(st.st_mode)) {
    PrintName(name);
    std::printf(" is a directory.\n");
    usable = false;
  } else if (usable && !S_ISREG(st.st_mode) && !isatty(fd)) {
    PrintName(name);
    std::printf(" is not a regular file.\n");
    usable = false;
  } else if (usable && S_ISREG(st.st_mode) && st.st_size > kTextFileMost) {
    PrintName(name);
    std::printf(" is longer than %ld bytes.\n", kTextFileMost);
    usable = false;
  }
  // From here reads wait as usual (a person typing at a terminal).
  if (usable) usable = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  auto* text = usable ? static_cast<BoundedText*>(std::malloc(sizeof(BoundedText))) : nullptr;
  char* copy = text ? strdup(name) : nullptr;
  std::FILE* file = nullptr;
  if (copy) {
    *text = BoundedText{fd, kTextFileMost, copy};
    file = fopencookie(text, "r", cookie_io_functions_t{ReadBounded, nullptr, nullptr, CloseBounded});
  }
  if (!file) {
    std::free(copy);
    std::free(text);
    close(fd);
    return nullptr;
  }
  return file;
}

namespace {

// What a text file may be written to: a regular file, or a character device
// (a terminal, /dev/null). A FIFO may never get its reader, a socket does not
// open, and a disk is no place for a configuration.
bool Writable(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode); }

}  // namespace

std::FILE* fxCreateTextFile(const char* name) {
  // A file the run reads or writes already is never written over.
  if (const char* why = DosWriteRefused(name)) {
    PrintName(name);
    std::printf(" is %s.\n", why);
    return nullptr;
  }
  struct stat st;
  if (stat(name, &st) == 0 && !Writable(st.st_mode) && !S_ISDIR(st.st_mode)) {
    std::printf("%s is not a regular file.\n", name);
    return nullptr;
  }
  const int fd = open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // Made into something else between the look and the open.
  if (fstat(fd, &st) != 0 || !Writable(st.st_mode)) {
    std::printf("%s is not a regular file.\n", name);
    close(fd);
    return nullptr;
  }
  // From here writes wait as usual (a terminal that is slow to take them).
  const bool ready =
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
  std::FILE* file = ready ? fdopen(fd, "w") : nullptr;
  if (!file) close(fd);
  return file;
}
