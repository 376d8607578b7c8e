// Opening configuration and LUT files: what is refused, and the bound on reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/textfile.h"
#include "files_env.h"

namespace {

std::string Sized(const std::string& name, long size) {
  const std::string path = WriteTempFile(name, "");
  EXPECT_EQ(truncate(path.c_str(), size), 0);  // sparse: nothing is written
  return path;
}

// Under the test's temporary directory; gone with the object.
struct Fifo {
  explicit Fifo(const std::string& name)
      : path(testing::TempDir() + "echotaps_files_fifo_" + std::to_string(getpid()) + "_" + name) {
    unlink(path.c_str());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  ~Fifo() { unlink(path.c_str()); }
  std::string path;
};

// A listening Unix socket under the test's temporary directory.
struct Socket {
  explicit Socket(const std::string& name)
      : path(testing::TempDir() + "echotaps_files_sock_" + std::to_string(getpid()) + "_" + name) {
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Socket() {
    close(fd);
    unlink(path.c_str());
  }
  std::string path;
  int fd = -1;
};

struct OpenCase {
  const char* name;
  std::string path;
  bool opens;
  std::string says;  // the line before the caller's own message
};

TEST(TextFile, RefusesWhatIsNoTextFileAndNeverWaits) {
  const Fifo fifoFile("nowriter");
  const std::string& fifo = fifoFile.path;
  const Socket socketFile("socket");
  const std::string odd = "red\x1b[31m\a\n";
  const Fifo oddFifo(odd);
  const std::string oddShown = oddFifo.path.substr(0, oddFifo.path.size() - odd.size()) + "red\\x1b[31m\\x07\\x0a";
  const std::string tooLong = Sized("toolong", kTextFileMost + 1);
  const int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(grantpt(pty), 0);
  ASSERT_EQ(unlockpt(pty), 0);
  const std::vector<OpenCase> cases = {
      {"RegularFile", WriteTempFile("small", "V 0 d 100\n"), true, ""},
      {"EmptyFile", WriteTempFile("empty", ""), true, ""},
      {"AtTheBound", Sized("atbound", kTextFileMost), true, ""},
      {"Terminal", ptsname(pty), true, ""},
      {"Missing", testing::TempDir() + "no/such/file", false, ""},
      {"Folder", testing::TempDir(), false, testing::TempDir() + " is a directory.\n"},
      {"Socket", socketFile.path, false, socketFile.path + " is not a regular file.\n"},
      {"ControlBytesInTheName", oddFifo.path, false, oddShown + " is not a regular file.\n"},
      {"EndlessDevice", "/dev/zero", false, "/dev/zero is not a regular file.\n"},
      {"FifoWithNoWriter", fifo, false, fifo + " is not a regular file.\n"},
      {"PastTheBound", tooLong, false, tooLong + " is longer than 67108864 bytes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = nullptr;
    EXPECT_EQ(ConsoleOf([&] { f = fxOpenTextFile(c.path.c_str()); }), c.says);
    EXPECT_EQ(f != nullptr, c.opens);
    if (f) std::fclose(f);
  }
  close(pty);
  unlink(tooLong.c_str());
}

TEST(TextFile, ReadsWhatTheFileHolds) {
  const std::string text = "; a comment\nV 0 M +100 d 2000\n\"message\n";
  std::FILE* f = fxOpenTextFile(WriteTempFile("text", text).c_str());
  ASSERT_NE(f, nullptr);
  std::string got;
  for (int c; (c = std::fgetc(f)) != EOF;) got += static_cast<char>(c);
  EXPECT_EQ(got, text);
  std::fclose(f);
}

TEST(TextFile, AFileThatGrowsPastTheBoundIsReadOnlyToIt) {
  const std::string path = WriteTempFile("grows", "V 0\n");
  std::FILE* f = fxOpenTextFile(path.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(truncate(path.c_str(), kTextFileMost + 4096), 0);  // another program writes on
  long total = 0;
  const std::string said = ConsoleOf([&] {
    std::vector<char> buf(1 << 20);
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) total += static_cast<long>(n);
    std::fgetc(f);  // asked again at its end: said only once
  });
  EXPECT_EQ(total, kTextFileMost);
  EXPECT_EQ(said, path + " is longer than 67108864 bytes: the rest is not read.\n");
  std::fclose(f);
  unlink(path.c_str());
}

}  // namespace
