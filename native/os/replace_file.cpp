// Replacing a file's content through a temporary file and a rename.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "os/zq6os.h"

namespace zq6os {
namespace {

std::string Failure(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// The file a path finally names: symbolic links followed (a relative target counts from the link's
// folder), so that the link itself survives the rename. A dangling link names its missing target.
bool ResolveLinks(std::string path, std::string* target, std::string* reason) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = std::move(path);
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    if (length < 0) {
      *reason = Failure("cannot read the link", path, errno);
      return false;
    }
    std::string next(link, size_t(length));
    if (next.front() != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
  *reason = Failure("cannot resolve", path, ELOOP);
  return false;
}

// A new, uniquely named file beside `target` (O_EXCL: never one already there, nor through a link); the
// mode is given before the umask, as for any new file.
int CreateTemporary(const std::string& target, mode_t mode, std::string* name) {
  static std::atomic<uint32_t> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = target + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
    const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The process id of a temporary sibling's name ("<file name>.tmp-<pid>-<serial>"), 0 when the name is not one.
pid_t WriterOf(std::string_view entry, std::string_view file_name) {
  const std::string_view stem = ".tmp-";
  if (entry.size() <= file_name.size() + stem.size() || entry.substr(0, file_name.size()) != file_name ||
      entry.substr(file_name.size(), stem.size()) != stem) {
    return 0;
  }
  entry.remove_prefix(file_name.size() + stem.size());
  const size_t dash = entry.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == entry.size()) return 0;
  if (entry.find_first_not_of("0123456789-") != std::string_view::npos || entry.find('-', dash + 1) != entry.npos) {
    return 0;
  }
  const std::string_view pid_text = entry.substr(0, dash);
  if (pid_text.size() > 9) return 0;
  pid_t pid = 0;
  for (const char digit : pid_text) pid = pid * 10 + (digit - '0');
  return pid;
}

// Removes the temporary siblings of target left by writers that are gone (a replace killed mid-write);
// a live process's, this one's included, may still be renamed into place.
void RemoveStaleTemporaries(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string file_name = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const pid_t writer = WriterOf(entry->d_name, file_name);
    if (writer <= 0 || writer == getpid() || kill(writer, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// A file larger than this is not rewritten in place: its old content is kept in memory meanwhile.
constexpr uint64_t kInPlaceBytes = 64 << 20;

// Writes `bytes` over the open file from its start so that the file reads whole at every step: a text
// shorter than the file is padded with line feeds (blank lines to a reader) to the file's length in the
// same write, and the file is cut to the text only once that write is done (and on the disk, when durable:
// else a power cut could keep the cut and lose the write). A kill, a crash or a full disk between any two
// steps leaves the old content, or the new one followed by blank lines.
bool WriteOver(int fd, std::string_view bytes, bool durable) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  std::string padded;
  std::string_view whole = bytes;
  if (uint64_t(info.st_size) > bytes.size()) {
    padded.reserve(size_t(info.st_size));
    padded.append(bytes);
    padded.append(size_t(info.st_size) - bytes.size(), '\n');
    whole = padded;
  }
  if (lseek(fd, 0, SEEK_SET) != 0 || WriteFully(fd, whole) != whole.size()) return false;
  if (whole.size() > bytes.size() && durable && fsync(fd) != 0) return false;
  return ftruncate(fd, off_t(bytes.size())) == 0 && (!durable || fsync(fd) == 0);
}

// Writes `text` over the open file in place. When that fails part-way, the old content (read first) is
// written back as well as can be.
bool RewriteInPlace(int fd, const std::string& target, std::string_view text, bool durable, std::string* why) {
  std::string old;
  if (!ReadWholeFile(target, kInPlaceBytes, &old, why)) return false;
  if (WriteOver(fd, text, durable)) return true;
  const int error = errno;
  WriteOver(fd, old, durable);
  *why = Failure("cannot write", target, error);
  errno = error;
  return false;
}

// Closes a descriptor when it goes out of scope.
struct ClosedAtEnd {
  int fd = -1;
  ~ClosedAtEnd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool ReplaceFile(const std::string& path, std::string_view text, std::string* reason, ReplaceOptions options) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  std::string target;
  if (path.empty()) {
    why = "no file named";
    return false;
  }
  if (text.size() > options.max_bytes) {
    why = path + " would hold " + std::to_string(text.size()) + " bytes, more than the " +
          std::to_string(options.max_bytes) + " it may have";
    errno = EFBIG;
    return false;
  }
  if (options.own_file) {
    target = path;
  } else if (!ResolveLinks(path, &target, &why)) {
    return false;
  }

  // An existing file must be a readable regular file; its permission bits go to the new one. A file of
  // the process's own is replaced whatever it is (a link planted there included), unless a folder.
  struct stat old_info;
  const bool exists = (options.own_file ? lstat(target.c_str(), &old_info) : stat(target.c_str(), &old_info)) == 0;
  if (exists && S_ISDIR(old_info.st_mode)) {
    why = Failure("cannot replace", target, EISDIR);
    errno = EISDIR;
    return false;
  }
  if (exists && !options.own_file) {
    // Never waits: a FIFO or device in the file's place is refused, as the rename would lose it.
    const int probe = OpenForReading(target, &why);
    if (probe < 0) {
      if (why.rfind("cannot open ", 0) == 0) why = Failure("cannot read", target, errno);
      return false;
    }
    close(probe);
  }
  // The user's own protection of the file holds: a file they may not write is theirs to keep. The open
  // for reading and writing (never truncating) asks the system, which knows the mount and root's rights
  // as well; the in-place rewrite below reads the old content through it.
  ClosedAtEnd writable;
  if (exists && options.user_file) {
    writable.fd = OpenForWriting(target, O_RDWR, 0, &why);
    if (writable.fd < 0) {
      const int error = errno;
      if (why.rfind("cannot open ", 0) == 0) why = Failure("cannot write", target, error);
      errno = error;
      return false;
    }
  }
  RemoveStaleTemporaries(target);

  const bool durable = options.durability == Durability::kDurable;
  std::string temporary;
  const int fd = CreateTemporary(target, options.own_file ? 0600 : 0666, &temporary);
  if (fd < 0) {
    const int error = errno;
    // A folder closed to new files, with the file itself open to writing: written where it stands.
    if (writable.fd >= 0 && (error == EACCES || error == EPERM)) {
      return RewriteInPlace(writable.fd, target, text, durable, &why);
    }
    why = Failure("cannot create a file beside", target, error);
    errno = error;
    return false;
  }
  const char* step = nullptr;
  if (exists && !options.own_file && fchmod(fd, old_info.st_mode & 07777) != 0) {
    step = "cannot set the permissions of";
  } else if (WriteFully(fd, text) != text.size()) {
    step = "cannot write";
  } else if (durable && fsync(fd) != 0) {
    step = "cannot sync";
  }
  int error = errno;
  if (close(fd) != 0 && !step) {
    step = "cannot close";
    error = errno;
  }
  if (!step && rename(temporary.c_str(), target.c_str()) != 0) {
    step = "cannot rename";
    error = errno;
    // A file mounted in its own right (a single-file bind mount into a container) cannot be replaced by a
    // rename, only written where it stands.
    if (error == EBUSY && writable.fd >= 0) {
      unlink(temporary.c_str());
      return RewriteInPlace(writable.fd, target, text, durable, &why);
    }
  }
  if (step) {
    unlink(temporary.c_str());
    why = Failure(step, temporary, error);
    errno = error;
    return false;
  }
  if (!durable) return true;
  // The rename itself lasts once the folder's entry is on disk.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace zq6os
