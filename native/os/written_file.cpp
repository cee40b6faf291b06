// Reports, dumps, logs and traces: written through the safe opens, their failures told once per cause.
#include "os/written_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/zq6os.h"

namespace zq6os {
namespace {

// Gathered lines are handed to the file once they pass this size, or at a flush.
constexpr size_t kTraceGather = 64 * 1024;

// Adds text to the file open at fd (O_APPEND) and closes it; a write that fails cuts the file back to its
// size before, when ours are the only bytes it gained.
bool AppendAndClose(int fd, const std::string& path, std::string_view text, std::string* reason) {
  struct stat before;
  const bool sized = fstat(fd, &before) == 0;
  const size_t done = WriteFully(fd, text);
  int error = errno;
  bool ok = done == text.size();
  if (!ok && done > 0 && sized) {
    // Ours are the last `done` bytes when the file grew by exactly that much.
    struct stat after;
    if (fstat(fd, &after) == 0 && after.st_size == before.st_size + off_t(done)) {
      while (ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
      }
    }
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    if (reason) *reason = "cannot write " + path + ": " + std::strerror(error);
    errno = error;
  }
  return ok;
}

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND;

}  // namespace

size_t WriteFully(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      break;
    }
    done += size_t(written);
  }
  return done;
}

bool AppendToFile(const std::string& path, std::string_view text, std::string* reason) {
  const int fd = OpenForWriting(path, kAppendFlags, 0666, reason);
  return fd >= 0 && AppendAndClose(fd, path, text, reason);
}

bool FailureLine::Note(bool ok, const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (ok) {
    cause_.clear();
    return true;
  }
  const size_t colon = reason.rfind(": ");
  std::string cause = colon == std::string::npos ? reason : reason.substr(colon + 2);
  if (cause.empty()) cause.push_back('?');
  if (cause != cause_) {
    cause_ = std::move(cause);
    std::fprintf(stderr, "%s: %s\n", what_.c_str(), reason.c_str());
  }
  return false;
}

bool FileWriter::Replace(const std::string& path, std::string_view text) {
  std::string reason;
  const bool ok = ReplaceFile(path, text, &reason, options_);
  return ok || Unmade(reason, errno) ? ok : failures_.Note(ok, reason);
}

bool FileWriter::Append(const std::string& path, std::string_view text, std::string* unopened) {
  std::string reason;
  const int fd = OpenForWriting(path, kAppendFlags, 0666, &reason);
  if (fd < 0 && unopened) {
    *unopened = std::move(reason);
    return false;
  }
  const bool ok = fd >= 0 && AppendAndClose(fd, path, text, &reason);
  return ok || Unmade(reason, errno) ? ok : failures_.Note(ok, reason);
}

bool FileWriter::Unmade(const std::string& reason, int error) {
  const bool at_open = reason.starts_with("cannot open ") || reason.starts_with("cannot create a file beside ");
  return at_open && error != ENOSPC && error != EDQUOT;
}

bool TraceFile::Open(const std::string& path, int flags) {
  Close();
  path_ = path;
  failed_ = false;
  // A refusal (not a regular file) is told by the safe open.
  fd_ = OpenForWriting(path, O_WRONLY | O_CREAT | (flags & (O_TRUNC | O_APPEND)), 0666);
  if (fd_ < 0) return false;
  struct stat info;
  good_ = fstat(fd_, &info) == 0 ? info.st_size : 0;
  return true;
}

void TraceFile::Write(std::string_view text) {
  if (fd_ < 0) return;
  pending_.append(text);
  if (pending_.size() >= kTraceGather) {
    // Only whole lines go out between flushes, so that a failure can cut the file back to a line's end.
    const size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    const size_t whole = end + 1;
    const size_t done = WriteFully(fd_, std::string_view(pending_).substr(0, whole));
    if (done != whole) return Fail(done, errno);
    good_ += off_t(done);
    pending_.erase(0, whole);
  }
}

void TraceFile::VPrintf(const char* format, va_list args) {
  if (fd_ < 0) return;
  char line[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (size_t(n) < sizeof line) {
    Write(std::string_view(line, size_t(n)));
  } else {
    std::string longer(size_t(n) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    longer.resize(size_t(n));
    Write(longer);
  }
  va_end(again);
}

void TraceFile::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(format, args);
  va_end(args);
}

void TraceFile::Flush() {
  if (fd_ < 0 || pending_.empty()) return;
  const size_t done = WriteFully(fd_, pending_);
  if (done != pending_.size()) return Fail(done, errno);
  good_ += off_t(done);
  pending_.clear();
}

void TraceFile::Fail(size_t done, int error) {
  // Cut back to the end of the last whole write, unless another writer of a log added to it in between.
  struct stat info;
  if (fstat(fd_, &info) == 0 && info.st_size == good_ + off_t(done)) {
    while (ftruncate(fd_, good_) != 0 && errno == EINTR) {
    }
  }
  close(fd_);
  fd_ = -1;
  pending_.clear();
  if (!failed_) {
    failed_ = true;
    std::fprintf(stderr, "%s: cannot write %s: %s\n", what_.c_str(), path_.c_str(), std::strerror(error));
  }
}

void TraceFile::Close() {
  if (fd_ < 0) return;
  Flush();
  if (fd_ >= 0) {
    if (close(fd_) != 0 && !failed_) {
      failed_ = true;
      std::fprintf(stderr, "%s: cannot write %s: %s\n", what_.c_str(), path_.c_str(), std::strerror(errno));
    }
    fd_ = -1;
  }
}

}  // namespace zq6os
