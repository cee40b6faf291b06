// The read-only file system behind the native file hooks.
//
// Mounts map guest path prefixes ("game:", "d:", "\Device\Cdrom0") onto host folders. A guest path is
// resolved one component at a time against the case-sensitive host file system while names match
// case-insensitively (the exact case first, else a listing of the folder, cached for the life of the
// file system). Opened files get guest handles of their own, 0x7E000000 + 4n, never reused, and are read
// with pread straight into the caller's buffer.
//
// Because a handle is never reused, the n-th open keeps slot n of the handle table for the life of the
// file system: finding an open file is an index into the table and one atomic step on its slot, with no
// lock, and a close never frees memory a read in progress might still look at. A read counts into its
// slot alone; the totals and the per-file counters are sums over the slots, made when they are asked for.
//
// Nothing outside a mount's folder is reached: ".." never climbs above the mount, a component with a
// NUL byte is refused, and every host lookup is made beneath a descriptor of the mount's folder with
// RESOLVE_BENEATH, so a symlink that leads out fails like a missing file and no outside folder is
// listed.
//
// Callers pass guest path strings, host pointers and host-order integers; the hooks do the guest-record
// translation. Every operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

  // One open file, in its slot of the handle table. Held by the table from Open to Close and by every
  // operation in progress on it; when the last holder lets go the descriptor is closed, and the slot is
  // never used again. A slot fills one cache line; a read touches it and the table's chunk pointer only.
  struct alignas(64) Open_ {
    int fd = -1;
    // Bit 0: the handle is in the table (set by Open, cleared by Close). The other bits: twice the
    // operations in progress. Once the word is 0 it stays 0.
    std::atomic<uint32_t> holds{0};
    uint64_t size = 0;
    std::atomic<uint64_t> position{0};
    // This open's part of its record's counters (the record's are the sums over its opens).
    std::atomic<uint64_t> reads{0}, bytes{0};
    uint32_t record = 0;  // index in records_
    bool directory = false;
  };

  // An operation's hold on an open file; empty when the handle is not in the table.
  class Hold {
   public:
    explicit Hold(Open_* open = nullptr) : open_(open) {}
    Hold(Hold&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (open_) Release(open_);
    }
    explicit operator bool() const { return open_ != nullptr; }
    Open_* operator->() const { return open_; }

   private:
    Open_* open_;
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
  // A hold on the open file of a handle in the table (lock-free).
  Hold Find(uint32_t handle) const;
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

  // The handle table: slot n belongs to handle 0x7E000000 + 4n. Slots come in chunks, each made by the
  // open that first needs it and kept until the file system ends.
  static constexpr uint32_t kSlotsPerChunk = 1024;
  static constexpr uint32_t kChunks = kFileHandleCount / kSlotsPerChunk;
  // The slot of a handle, or null when no open ever reached its chunk.
  Open_* Slot(uint32_t handle) const;
  // Ends an operation's hold on an open file.
  static void Release(Open_* open);
  // Calls `visit` with every slot an open has filled (under the mutex).
  template <typename Visit>
  void ForEachOpen(Visit visit) const;

  std::array<std::atomic<Open_*>, kChunks> chunks_{};
  std::vector<Mount_> mounts_;
  mutable std::mutex mutex_;
  uint32_t next_index_ = 0;
  std::vector<FileRecord> records_;  // reads and bytes left 0: the slots count them
  std::map<std::string, std::unordered_map<std::string, std::string>> names_;

  // The totals not kept in slots: reads of length 0, at or past the end, or failed count here.
  std::atomic<uint64_t> opens_{0}, open_failures_{0}, unrecorded_reads_{0}, eof_reads_{0}, closes_{0};
};

}  // namespace zq6k
