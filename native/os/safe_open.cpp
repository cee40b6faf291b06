// Opening files by name without being held up or flooded by what is found there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/zq6os.h"

namespace zq6os {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The refusal's text for a caller that tells it itself, else its one line on standard error.
void Refuse(const std::string& text, std::string* reason) {
  if (reason) {
    *reason = text;
  } else {
    std::fprintf(stderr, "FILE refused: %s\n", text.c_str());
  }
}

void RefuseKind(const std::string& path, mode_t mode, std::string* reason) {
  Refuse(path + " is " + KindOf(mode) + ", not a regular file", reason);
}

void Fail(const char* what, const std::string& path, int error, std::string* reason) {
  if (reason) *reason = std::string(what) + " " + path + ": " + std::strerror(error);
  errno = error;
}

// Closes fd keeping errno, and gives -1.
int CloseKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// After a failed open: a path that names something other than a regular file (a folder opened for
// writing, a FIFO without a reader) is a refusal, anything else an ordinary failure.
void ExplainFailedOpen(const char* what, const std::string& path, int error, std::string* reason) {
  struct stat info;
  if (error != ENOENT && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    RefuseKind(path, info.st_mode, reason);
    errno = EINVAL;
    return;
  }
  Fail(what, path, error, reason);
}

// Checks the open descriptor's kind (and size against limit), then lets it block again.
bool CheckOpened(int fd, const std::string& path, uint64_t limit, std::string* reason) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    Fail("cannot examine", path, errno, reason);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    RefuseKind(path, info.st_mode, reason);
    errno = EINVAL;
    return false;
  }
  if (uint64_t(info.st_size) > limit) {
    Refuse(path + " holds " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(limit) +
               " it may have",
           reason);
    errno = EFBIG;
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Fail("cannot set up", path, errno, reason);
    return false;
  }
  return true;
}

}  // namespace

int OpenForReading(const std::string& path, std::string* reason, uint64_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    ExplainFailedOpen("cannot open", path, errno, reason);
    return -1;
  }
  return CheckOpened(fd, path, limit, reason) ? fd : CloseKeepingErrno(fd);
}

bool ReadWholeFile(const std::string& path, uint64_t limit, std::string* text, std::string* reason) {
  text->clear();
  const int fd = OpenForReading(path, reason, limit);
  if (fd < 0) return false;
  // The size can change between the check and the read: never more than one byte past the bound.
  char buffer[65536];
  for (;;) {
    const uint64_t room = limit - uint64_t(text->size());
    const size_t want = room < sizeof buffer ? size_t(room) + 1 : sizeof buffer;
    const ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail("cannot read", path, errno, reason);
      text->clear();
      CloseKeepingErrno(fd);
      return false;
    }
    if (got == 0) break;
    if (uint64_t(got) > room) {
      Refuse(path + " grew past the " + std::to_string(limit) + " bytes it may have", reason);
      text->clear();
      errno = EFBIG;
      CloseKeepingErrno(fd);
      return false;
    }
    text->append(buffer, size_t(got));
  }
  close(fd);
  return true;
}

int OpenForWriting(const std::string& path, int flags, unsigned mode, std::string* reason) {
  // Looked at before the open, so that O_TRUNC never reaches a device; the open cannot wait either, and
  // its descriptor is checked again (the path may have changed in between).
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    RefuseKind(path, info.st_mode, reason);
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode_t(mode));
  if (fd < 0) {
    ExplainFailedOpen("cannot open", path, errno, reason);
    return -1;
  }
  return CheckOpened(fd, path, UINT64_MAX, reason) ? fd : CloseKeepingErrno(fd);
}

std::FILE* OpenStream(const std::string& path, const char* mode, std::string* reason, uint64_t limit) {
  const bool update = std::strchr(mode, '+') != nullptr;
  int fd = -1;
  const char* stdio_mode = mode[0] == 'r' ? (update ? "r+" : "r") : mode[0] == 'w' ? (update ? "w+" : "w")
                                                                                    : (update ? "a+" : "a");
  switch (mode[0]) {
    case 'r':
      fd = update ? OpenForWriting(path, O_RDWR, 0666, reason) : OpenForReading(path, reason, limit);
      break;
    case 'w':
      fd = OpenForWriting(path, (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC, 0666, reason);
      break;
    case 'a':
      fd = OpenForWriting(path, (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND, 0666, reason);
      break;
    default:
      Fail("cannot open", path, EINVAL, reason);
      return nullptr;
  }
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, stdio_mode);
  if (!file) {
    Fail("cannot open", path, errno, reason);
    CloseKeepingErrno(fd);
  }
  return file;
}

}  // namespace zq6os
