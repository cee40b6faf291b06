// The read-only file system behind the native file hooks.
//
// Mounts map guest path prefixes ("game:", "d:", "\Device\Cdrom0") onto host folders. A guest path is
// resolved one component at a time against the case-sensitive host file system while names match
// case-insensitively (the exact case first, else a listing of the folder, cached for the life of the
// file system). Opened files get guest handles of their own, 0x7E000000 + 4n, never reused, and are read
// with pread straight into the caller's buffer.
//
// Nothing outside a mount's folder is reached: ".." never climbs above the mount, a component with a
// NUL byte is refused, and every host lookup is made beneath a descriptor of the mount's folder with
// RESOLVE_BENEATH, so a symlink that leads out fails like a missing file and no outside folder is
// listed.
//
// Callers pass guest path strings, host pointers and host-order integers; the hooks do the guest-record
// translation. Every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/nt_status.h"

namespace zq6k {

// Native file handles: 0x7E000000 + 4n, n < 4,194,304.
inline constexpr uint32_t kFileHandleFirst = 0x7E000000;
inline constexpr uint32_t kFileHandleLast = 0x7EFFFFFF;
inline constexpr uint32_t kFileHandleCount = (kFileHandleLast - kFileHandleFirst + 1) / 4;
inline constexpr bool IsNativeFileHandle(uint32_t handle) {
  return handle >= kFileHandleFirst && handle <= kFileHandleLast;
}

// The offset that means "at the file's own position".
inline constexpr uint64_t kOwnPosition = ~uint64_t{0};

// One distinct host file ever opened, shared by all its opens.
struct FileRecord {
  std::string path;  // the guest path of the first successful open
  std::filesystem::path host;
  uint64_t size = 0;  // at the first open
  uint64_t opens = 0;
  uint64_t reads = 0;  // successful reads that started before size
  uint64_t bytes = 0;
};

struct FileInfo {
  uint64_t size = 0;
  uint64_t position = 0;
  bool directory = false;
};

struct VfsStats {
  uint64_t opens = 0;
  uint64_t open_failures = 0;
  uint64_t reads = 0;
  uint64_t bytes = 0;
  uint64_t eof_reads = 0;
  uint64_t closes = 0;
};

class Vfs {
 public:
  struct Mount_ {
    std::string prefix;  // lower case, slashes, no trailing slash
    std::filesystem::path root;
    int root_fd = -1;  // O_PATH descriptor of root, -1 when it could not be opened
  };

  // A file's record as the file system keeps it: the read counters are atomic, so a read never takes
  // the mutex a second time.
  struct Record_ {
    FileRecord fixed;  // path, host, size and opens (opens under the mutex)
    std::atomic<uint64_t> reads{0}, bytes{0};
  };

  struct Open_ {
    ~Open_();
    int fd = -1;
    bool directory = false;
    uint64_t size = 0;
    std::atomic<uint64_t> position{0};
    std::shared_ptr<Record_> record;
  };

  Vfs() = default;
  ~Vfs();
  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  // Appends a mount; the prefix is normalised (slashes, lower case, no trailing slash).
  void Mount(std::string_view prefix, const std::filesystem::path& root);

  // The mount of a guest path and its components (empty and "." skipped, ".." popped). False when no
  // mount matches or ".." would climb above the mount's root.
  bool Split(std::string_view guest, const Mount_** mount, std::vector<std::string>* components) const;
  bool Claims(std::string_view guest) const;

  // The name on disk of the entry `name` of the host folder `folder`, beneath the mount.
  std::optional<std::string> MatchName(const Mount_& mount, const std::filesystem::path& relative_folder,
                                       const std::string& name);

  // The host path of a guest path; status (may be null) gets 0 or the failure status, directory (may be
  // null) whether the path names a folder.
  std::optional<std::filesystem::path> Resolve(std::string_view guest, uint32_t* status, bool* directory = nullptr);

  uint32_t Open(std::string_view guest, uint32_t* handle);
  std::shared_ptr<Open_> Find(uint32_t handle) const;
  // offset kOwnPosition reads at the file's own position and advances it.
  uint32_t Read(uint32_t handle, uint64_t offset, void* dst, uint32_t length, uint32_t* transferred);
  uint32_t Info(uint32_t handle, FileInfo* out) const;
  uint32_t SetPosition(uint32_t handle, uint64_t position);
  uint32_t Close(uint32_t handle);

  VfsStats Stats() const;
  std::vector<FileRecord> Files() const;

  // The next handle index: tests move it near the end of the range.
  void SetNextIndexForTest(uint32_t index);

 private:
  struct Resolved {
    const Mount_* mount = nullptr;
    std::filesystem::path relative;  // "." for the mount root
  };
  std::optional<Resolved> ResolveBeneath(std::string_view guest, uint32_t* status);

  std::vector<Mount_> mounts_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<Open_>> handles_;
  uint32_t next_index_ = 0;
  std::vector<std::shared_ptr<Record_>> records_;
  std::map<std::string, std::unordered_map<std::string, std::string>> names_;

  std::atomic<uint64_t> opens_{0}, open_failures_{0}, reads_{0}, bytes_{0}, eof_reads_{0}, closes_{0};
};

}  // namespace zq6k
