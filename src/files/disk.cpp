// Record to disk: the ring the interrupt side appends every raw record byte
// to, the drain into the data file, and the disk-only harvest.
#include "files/disk.h"
#include "files/lut.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "frame/delay.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "platform/ultra.h"

std::uint8_t* DiskBuff = nullptr;
std::uint16_t DiskBuffSize = 0x8000;
volatile std::uint16_t DiskBuffHead = 0;
volatile std::uint16_t DiskBuffRemaining = 0x8000;
std::uint16_t DiskBuffTail = 0;

namespace {

std::FILE* DataFile = nullptr;
const char* DataName = nullptr;
bool DataFileCreated = false;   // this run made the file, so it may delete it
bool MayTruncate = false;       // an earlier regular file, emptied when the first bytes come
std::uint32_t BytesWritten = 0;

// A regular file is written beside its name: into an unnamed file in the same
// folder, which takes the name (in one step, replacing an earlier file of it)
// only once this run's first bytes are safely in it. Until then an earlier
// recording is untouched, and a run that records nothing leaves no file.
bool Unplaced = false;         // the data file has no name yet
bool DataPipe = false;         // a FIFO, written without blocking so that a quit can end the wait
char* PlaceName = nullptr;     // the name it takes: an earlier file's real path, through links
char* PlaceFolder = nullptr;   // the folder that holds it

// Opens the unnamed file beside name; false when this system or folder cannot
// (the data file is then opened in place).
bool OpenBeside(const char* name, const struct stat* earlier) {
  // The unnamed file is linked into the folder through its /proc entry.
  if (access("/proc/self/fd", X_OK) != 0) return false;
  if (earlier && access(name, W_OK) != 0) return false;  // refused in place, as it would be replaced
  char* target = earlier ? realpath(name, nullptr) : strdup(name);
  if (!target) return false;
  const char* slash = std::strrchr(target, '/');
  char* folder = !slash ? strdup(".") : strndup(target, slash == target ? 1 : static_cast<std::size_t>(slash - target));
  const int fd = folder ? open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
  if (fd >= 0 && earlier) fchmod(fd, earlier->st_mode & 0777);  // it keeps the earlier file's permissions
  DataFile = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!DataFile) {
    if (fd >= 0) close(fd);
    std::free(folder);
    std::free(target);
    return false;
  }
  Unplaced = true;
  PlaceName = target;
  PlaceFolder = folder;
  return true;
}

// Gives the unnamed data file its name: linked in under a passing name in the
// same folder, then renamed over the name in one step.
bool Place() {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fileno(DataFile));
  const std::size_t room = std::strlen(PlaceFolder) + 48;
  char* passing = static_cast<char*>(std::malloc(room));
  if (!passing) return false;
  int r = -1;
  for (int i = 0; i < 100; ++i) {
    std::snprintf(passing, room, "%s/.echotaps-%ld-%d.part", PlaceFolder, static_cast<long>(getpid()), i);
    r = linkat(AT_FDCWD, proc, AT_FDCWD, passing, AT_SYMLINK_FOLLOW);
    if (r == 0 || errno != EEXIST) break;
  }
  if (r == 0 && std::rename(passing, PlaceName) != 0) {
    const int err = errno;
    unlink(passing);
    errno = err;
    r = -1;
  }
  std::free(passing);
  return r == 0;
}

void ForgetPlace() {
  std::free(PlaceName);
  std::free(PlaceFolder);
  PlaceName = PlaceFolder = nullptr;
  Unplaced = false;
}

// Running totals beside the ring offsets: they tell an overrun (the head a whole
// ring ahead of the tail) from an empty ring, which the offsets alone cannot.
volatile std::uint32_t AppendedTotal = 0;  // interrupt side
std::uint32_t DrainedTotal = 0;            // foreground

// Writes n bytes to the pipe, waiting for its reader as long as no quit is
// asked for from outside. Returns the bytes written; errno says why fewer.
std::size_t WritePipe(int fd, const std::uint8_t* bytes, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    const ssize_t r = write(fd, bytes + put, n - put);
    if (r > 0) {
      put += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) break;
    if (OutsideQuitAsked()) {
      errno = EINTR;
      break;
    }
    // A signal ends the poll at once; the slice bounds a quit that came just before it.
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  return put;
}

void StopWriting(const char* why) {
  std::printf("Error: can't write data file %s (%s).\n", DataName, why);
  DiskWriteOn = 0;
  std::printf("Disk write off.\n");
}

// Why the last write failed.
char FailWhy[160];
bool Fail(const char* why) {
  std::snprintf(FailWhy, sizeof FailWhy, "%s", why);
  return false;
}

// Writes n bytes to the data file; false (FailWhy says why) when they did not all
// get there. Only what reached the file counts.
bool WriteBytes(const std::uint8_t* bytes, std::uint32_t n) {
  if (n == 0) return true;
  if (Unplaced) {
    // Still unnamed: what an earlier try left in it goes.
    if (ftruncate(fileno(DataFile), 0) != 0) {
      return Fail(std::strerror(errno));
    }
    std::rewind(DataFile);
  } else if (BytesWritten == 0 && MayTruncate) {
    // An earlier file of this name is emptied only now that something replaces it.
    if (std::fflush(DataFile) != 0 || ftruncate(fileno(DataFile), 0) != 0) {
      return Fail(std::strerror(errno));
    }
    std::rewind(DataFile);
  }
  errno = 0;
  const std::size_t put = DataPipe ? WritePipe(fileno(DataFile), bytes, n) : std::fwrite(bytes, 1, n, DataFile);
  const bool flushed = DataPipe || std::fflush(DataFile) == 0;
  if (put != n || !flushed) {
    const int err = errno;
    if (DataPipe && err == EINTR) {
      BytesWritten += static_cast<std::uint32_t>(put);
      return Fail("a quit came while its reader took nothing");
    }
    // Position the file after what is really in it, so nothing is counted that was lost.
    if (!flushed) {
      std::clearerr(DataFile);
    }
    if (!Unplaced) BytesWritten += static_cast<std::uint32_t>(put);  // an unnamed file's bytes are no one's
    return Fail(err ? std::strerror(err) : "short write");
  }
  if (Unplaced) {
    // On the disk before the name moves over, so that no crash leaves the name on a file without them.
    if (fdatasync(fileno(DataFile)) != 0 || !Place()) {
      return Fail(std::strerror(errno));
    }
    Unplaced = false;
  }
  BytesWritten += static_cast<std::uint32_t>(n);
  return true;
}

// In a host's cycle the data file is written later, by the host's worker (a FIFO,
// which waits for its reader, excepted): a failure there is said at the next drain
// or toggle, and nothing after it reaches the file, as when written now.
std::atomic<bool> LaterFailed{false};

void WriteLaterJob(const std::uint8_t* bytes, std::uint32_t n, void (*)(const char*)) {
  if (LaterFailed.load(std::memory_order_acquire)) return;
  if (!WriteBytes(bytes, n)) LaterFailed.store(true, std::memory_order_release);
}

// Says a failure of the later writes, once; true if there was one (disk write is then off).
bool NoteLaterFailure() {
  if (!LaterFailed.load(std::memory_order_acquire)) return false;
  std::printf("Error: can't write data file %s (%s).\n", DataName, FailWhy);
  if (DiskWriteOn) {
    DiskWriteOn = 0;
    std::printf("Disk write off.\n");
  }
  LaterFailed.store(false, std::memory_order_release);
  return true;
}

// Writes n bytes of the ring at offset from, now or later.
bool WriteRing(std::uint16_t from, std::uint32_t n) {
  if (n == 0) return true;
  if (!DataPipe && DosWriteLater(&WriteLaterJob, DiskBuff + from, n)) return true;
  if (!WriteBytes(DiskBuff + from, n)) {
    StopWriting(FailWhy);
    return false;
  }
  return true;
}

void PrintNow(const char* text) { std::fputs(text, stdout); }

// Closes the data file; deletes it if this run made it and wrote nothing to it.
void CloseFile(void (*print)(const char* text)) {
  const bool failed = std::fclose(DataFile) != 0;
  const int err = errno;
  DataFile = nullptr;
  DataPipe = false;
  char line[320];
  if (LaterFailed.exchange(false)) {
    std::snprintf(line, sizeof line, "Error: can't write data file %s (%s).\n", DataName, FailWhy);
    print(line);
  }
  if (failed) {
    std::snprintf(line, sizeof line, "Error: can't write data file %s (%s).\n", DataName, std::strerror(err));
    print(line);
  }
  if (BytesWritten == 0 && DataFileCreated) std::remove(DataName);
  ForgetPlace();  // still unnamed: it goes with its last descriptor
}

void CloseLaterJob(const std::uint8_t*, std::uint32_t, void (*print)(const char*)) { CloseFile(print); }

}  // namespace

void fxAllocDiskBuff(void) {
  DiskBuffSize = 0x8000;
  DiskBuff = static_cast<std::uint8_t*>(farmalloc(DiskBuffSize));
  if (!DiskBuff) {
    std::printf("Error: can't allocate DiskBuff.\n");
    UltraClose();
    DosExit(255);
  }
}

void fxOpenDataFile(const char* name) {
  DataName = name;
  BytesWritten = 0;
  DataFileCreated = MayTruncate = false;
  ForgetPlace();
  struct stat st;
  const bool exists = ::stat(name, &st) == 0;
  const bool regular = !exists || S_ISREG(st.st_mode);
  // Devices and pipes are written directly (a FIFO waits here for its reader).
  // Where a file cannot be written beside its name, an existing one is opened
  // in place without emptying it, so that a run that records nothing leaves it alone.
  if (!regular || !OpenBeside(name, exists ? &st : nullptr)) {
    DataFile = exists && regular ? std::fopen(name, "r+b") : std::fopen(name, "wb");
    DataFileCreated = !exists && DataFile != nullptr;
    MayTruncate = exists && regular;
  }
  // Unbuffered: each drain step is one write, and a failed one is seen at once, not again at closing.
  if (DataFile) std::setvbuf(DataFile, nullptr, _IONBF, 0);
  // Opened (its reader came): from here a stalled reader is waited for where a quit can end the wait.
  DataPipe = DataFile && fstat(fileno(DataFile), &st) == 0 && S_ISFIFO(st.st_mode) &&
             fcntl(fileno(DataFile), F_SETFL, fcntl(fileno(DataFile), F_GETFL) | O_NONBLOCK) == 0;
  if (!DataFile) {
    std::printf("Error: can't open data file %s.\n", name);
    UltraClose();
    DosExit(255);
  }
}

void fxResetDiskBuff(void) {
  DiskBuffHead = 0;
  DiskBuffTail = 0;
  DiskBuffRemaining = DiskBuffSize;
  AppendedTotal = 0;
  DrainedTotal = 0;
}

void fxAppendDiskBuff(const std::uint8_t* bytes, std::uint16_t n) {
  const std::uint16_t remaining = DiskBuffRemaining;
  if (n < remaining) {
    std::memcpy(DiskBuff + DiskBuffHead, bytes, n);
    DiskBuffHead = static_cast<std::uint16_t>(DiskBuffHead + n);
    DiskBuffRemaining = static_cast<std::uint16_t>(remaining - n);
  } else if (n > remaining) {
    std::memcpy(DiskBuff + DiskBuffHead, bytes, remaining);
    std::memcpy(DiskBuff, bytes + remaining, n - remaining);
    DiskBuffHead = static_cast<std::uint16_t>(n - remaining);
    DiskBuffRemaining = static_cast<std::uint16_t>(DiskBuffSize - DiskBuffHead);
  } else {
    std::memcpy(DiskBuff + DiskBuffHead, bytes, n);
    DiskBuffHead = 0;
    DiskBuffRemaining = DiskBuffSize;
  }
  AppendedTotal = AppendedTotal + n;
}

void fxDrainDiskBuff(void) {
  if (NoteLaterFailure() || !DiskWriteOn) return;
  const unsigned flags = IntSave();
  const std::uint16_t h = DiskBuffHead;
  const std::uint32_t total = AppendedTotal;
  IntRestore(flags);

  std::uint32_t waiting = total - DrainedTotal;
  if (waiting > DiskBuffSize) {
    // The head has lapped the tail: the oldest byte still intact is the one at the head.
    const std::uint32_t lost = waiting - DiskBuffSize;
    std::printf("Disk buffer overrun: %lu bytes lost.\n", static_cast<unsigned long>(lost));
    DrainedTotal += lost;
    DiskBuffTail = h;
    waiting = DiskBuffSize;
  }
  if (waiting == 0) return;

  const std::uint32_t end = DiskBuffTail + waiting;
  if (end < DiskBuffSize) {
    const std::uint32_t step = waiting & 0xE000;
    if (step == 0) return;
    if (!WriteRing(DiskBuffTail, step)) return;
    DiskBuffTail = static_cast<std::uint16_t>(DiskBuffTail + step);
    DrainedTotal += step;
    return;
  }
  const std::uint32_t toEnd = DiskBuffSize - DiskBuffTail;
  if (!WriteRing(DiskBuffTail, toEnd)) return;
  DiskBuffTail = 0;
  DrainedTotal += toEnd;
  const std::uint32_t step = (end - DiskBuffSize) & 0xE000;
  if (step == 0) return;
  if (!WriteRing(0, step)) return;
  DiskBuffTail = static_cast<std::uint16_t>(step);
  DrainedTotal += step;
}

void fxToggleDiskWrite(void) {
  if (NoteLaterFailure()) return;  // it was on, and is off now
  if (DiskWriteOn) {
    DiskWriteOn = 0;
    std::printf("Disk write off.\n");
    return;
  }
  DiskWriteOn = 1;
  const unsigned flags = IntSave();
  DiskBuffTail = DiskBuffHead;
  DrainedTotal = AppendedTotal;
  IntRestore(flags);
  std::printf("Disk write on.\n");
}

void fxCloseDataFile(void) {
  if (DiskWriteOn) {
    DiskWriteOn = 0;
    std::printf("Disk write off.\n");
  }
  if (!DataFile) return;
  // After the writes still to be done; from here the file is the host's worker's.
  if (!DataPipe && DosWriteLater(&CloseLaterJob, nullptr, 0)) return;
  CloseFile(&PrintNow);
}

void fxFreeDiskBuff(void) {
  farfree(DiskBuff);
  DiskBuff = nullptr;
}

// What the program starts with: no ring and no data file. A data file still
// open (a run ended before its shutdown) is closed, as the end of a process
// closes it; the ring is forgotten, it went with the memory it was in.
void fxResetDiskState(void) {
  if (DataFile) std::fclose(DataFile);
  DataFile = nullptr;
  DataName = nullptr;
  DataPipe = false;
  DataFileCreated = MayTruncate = false;
  BytesWritten = 0;
  ForgetPlace();
  DiskBuff = nullptr;
  DiskBuffSize = 0x8000;
  fxResetDiskBuff();
}

void HandleTimerDiskOnly(void) {
  ++TimerCount;
  DealWithNewDataDiskOnly();
}

void DealWithNewDataDiskOnly(void) {
  if (RecordFlag != 2) return;
  CyclesCompleted = SwitchRecDma();
  if (CyclesCompleted == 0) return;
  fxAppendDiskBuff(NextRecBuff, static_cast<std::uint16_t>(CyclesCompleted * SamplesPerCycle));
}

void fxResetFileState(void) {
  fxResetLUTs();
  fxResetDiskState();
}
