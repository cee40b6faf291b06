#include "kernel/vfs/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace zq6k {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Opens `relative` beneath the folder `root_fd`: no absolute path, no ".." and no symlink leads out.
int OpenBeneath(int root_fd, const std::filesystem::path& relative, uint64_t flags) {
  if (root_fd < 0) {
    errno = ENOENT;
    return -1;
  }
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return int(fd);  // EAGAIN: a rename raced the lookup
  }
}

// The file type of `relative` beneath the mount (after symlinks that stay beneath), or 0 when it cannot
// be reached.
mode_t TypeBeneath(int root_fd, const std::filesystem::path& relative) {
  const int fd = OpenBeneath(root_fd, relative, O_PATH);
  if (fd < 0) return 0;
  struct stat st{};
  const mode_t type = fstat(fd, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  close(fd);
  return type;
}

}  // namespace

Vfs::~Vfs() {
  for (Mount_& m : mounts_) {
    if (m.root_fd >= 0) close(m.root_fd);
  }
  for (uint32_t c = 0; c < kChunks; ++c) {
    Open_* chunk = chunks_[c].load(std::memory_order_relaxed);
    if (!chunk) continue;
    for (uint32_t i = 0; i < kSlotsPerChunk; ++i) {
      if (chunk[i].holds.load(std::memory_order_relaxed) != 0) close(chunk[i].fd);
    }
    delete[] chunk;
  }
}

void Vfs::Mount(std::string_view prefix, const std::filesystem::path& root) {
  std::string p = Lower(Slashes(prefix));
  while (!p.empty() && p.back() == '/') p.pop_back();
  const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  mounts_.push_back(Mount_{std::move(p), root, fd});
}

bool Vfs::Split(std::string_view guest, const Mount_** mount, std::vector<std::string>* components) const {
  const std::string s = Slashes(guest);
  const std::string l = Lower(s);
  size_t skip = 0;
  if (l.size() >= 4 && (l.compare(0, 4, "/?\?/") == 0 || l.compare(0, 4, "//?/") == 0)) {
    skip = 4;
  } else if (l.size() >= 3 && l.compare(0, 3, "?\?/") == 0) {
    skip = 3;
  }
  const std::string_view rest = std::string_view(l).substr(skip);
  for (const Mount_& m : mounts_) {
    if (rest.substr(0, m.prefix.size()) != m.prefix) continue;
    if (rest.size() != m.prefix.size() && rest[m.prefix.size()] != '/') continue;
    // The first matching mount decides.
    const std::string_view tail = std::string_view(s).substr(skip + m.prefix.size());
    components->clear();
    size_t start = 0;
    while (start <= tail.size()) {
      size_t end = tail.find('/', start);
      if (end == std::string_view::npos) end = tail.size();
      const std::string_view piece = tail.substr(start, end - start);
      if (piece.empty() || piece == ".") {
      } else if (piece == "..") {
        if (components->empty()) return false;  // never above the mount's root
        components->pop_back();
      } else {
        components->emplace_back(piece);
      }
      start = end + 1;
    }
    *mount = &m;
    return true;
  }
  return false;
}

bool Vfs::Claims(std::string_view guest) const {
  const Mount_* mount = nullptr;
  std::vector<std::string> components;
  return Split(guest, &mount, &components);
}

std::optional<std::string> Vfs::MatchName(const Mount_& mount, const std::filesystem::path& relative_folder,
                                          const std::string& name) {
  // The exact case wins and never touches the cache.
  if (TypeBeneath(mount.root_fd, relative_folder / name) != 0) return name;

  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, std::string>& entries = names_[(mount.root / relative_folder).string()];
  if (entries.empty()) {
    const int fd = OpenBeneath(mount.root_fd, relative_folder, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      if (DIR* dir = fdopendir(fd)) {
        while (const dirent* entry = readdir(dir)) {
          const std::string_view n = entry->d_name;
          if (n == "." || n == "..") continue;
          entries[Lower(n)] = std::string(n);  // of two names that differ in case only, the later wins
        }
        closedir(dir);
      } else {
        close(fd);
      }
    }
    if (entries.empty()) entries.emplace("", "");  // an empty or unreadable folder is listed once
  }
  const auto it = entries.find(Lower(name));
  if (it == entries.end() || name.empty()) return std::nullopt;
  return it->second;
}

std::optional<Vfs::Resolved> Vfs::ResolveBeneath(std::string_view guest, uint32_t* status) {
  uint32_t ignored = 0;
  uint32_t& st = status ? *status : ignored;
  const Mount_* mount = nullptr;
  std::vector<std::string> components;
  if (!Split(guest, &mount, &components)) {
    st = status::kPathNotFound;
    return std::nullopt;
  }
  // The bytes checked are the bytes opened: a NUL would cut the host path short of what was checked.
  if (guest.find('\0') != std::string_view::npos) {
    st = status::kNameInvalid;
    return std::nullopt;
  }
  Resolved r{mount, "."};
  if (mount->root_fd < 0) {
    st = status::kPathNotFound;
    return std::nullopt;
  }
  for (size_t i = 0; i < components.size(); ++i) {
    if (TypeBeneath(mount->root_fd, r.relative) != S_IFDIR) {
      st = status::kPathNotFound;
      return std::nullopt;
    }
    const std::optional<std::string> on_disk = MatchName(*mount, r.relative, components[i]);
    if (!on_disk) {
      st = i + 1 == components.size() ? status::kNameNotFound : status::kPathNotFound;
      return std::nullopt;
    }
    r.relative = i == 0 ? std::filesystem::path(*on_disk) : r.relative / *on_disk;
  }
  st = status::kSuccess;
  return r;
}

std::optional<std::filesystem::path> Vfs::Resolve(std::string_view guest, uint32_t* status, bool* directory) {
  const std::optional<Resolved> r = ResolveBeneath(guest, status);
  if (!r) return std::nullopt;
  if (directory) *directory = TypeBeneath(r->mount->root_fd, r->relative) == S_IFDIR;
  return r->relative == "." ? r->mount->root : r->mount->root / r->relative;
}

uint32_t Vfs::Open(std::string_view guest, uint32_t* handle) {
  uint32_t status = 0;
  const std::optional<Resolved> r = ResolveBeneath(guest, &status);
  if (!r) {
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    return status;
  }
  // Without blocking: a FIFO in the folder would otherwise hold the game's open until a writer came.
  const int fd = OpenBeneath(r->mount->root_fd, r->relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    return error == EACCES ? status::kAccessDenied : status::kNameNotFound;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    return status::kIoDevice;
  }
  // Only files and folders are game data; a FIFO, socket or device is as good as absent.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    close(fd);
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    return status::kNameNotFound;
  }
  const std::filesystem::path host = r->relative == "." ? r->mount->root : r->mount->root / r->relative;

  std::lock_guard lock(mutex_);
  if (next_index_ >= kFileHandleCount) {
    close(fd);
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    return status::kInsufficientResources;
  }
  size_t record = 0;
  while (record < records_.size() && records_[record].host != host) ++record;
  if (record == records_.size()) {
    records_.push_back(FileRecord{std::string(guest), host, uint64_t(st.st_size)});
  }
  ++records_[record].opens;

  const uint32_t index = next_index_++;
  std::atomic<Open_*>& chunk = chunks_[index / kSlotsPerChunk];
  if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Open_[kSlotsPerChunk], std::memory_order_release);
  Open_& open = chunk.load(std::memory_order_relaxed)[index % kSlotsPerChunk];
  open.fd = fd;
  open.directory = S_ISDIR(st.st_mode);
  open.size = uint64_t(st.st_size);
  open.record = uint32_t(record);
  open.holds.store(1, std::memory_order_release);  // in the table: Find may take it from here on
  *handle = kFileHandleFirst + 4 * index;
  opens_.fetch_add(1, std::memory_order_relaxed);
  return status::kSuccess;
}

Vfs::Open_* Vfs::Slot(uint32_t handle) const {
  if (!IsNativeFileHandle(handle) || handle % 4 != 0) return nullptr;
  const uint32_t index = (handle - kFileHandleFirst) / 4;
  Open_* chunk = chunks_[index / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk ? &chunk[index % kSlotsPerChunk] : nullptr;
}

void Vfs::Release(Open_* open) {
  // The last operation on a closed handle closes the descriptor.
  if (open->holds.fetch_sub(2, std::memory_order_acq_rel) == 2) close(open->fd);
}

Vfs::Hold Vfs::Find(uint32_t handle) const {
  Open_* open = Slot(handle);
  if (!open) return Hold();
  // Taken only while the handle is in the table: a slot closed, or never opened, stays out of reach.
  uint32_t holds = open->holds.load(std::memory_order_relaxed);
  do {
    if ((holds & 1) == 0) return Hold();
  } while (!open->holds.compare_exchange_weak(holds, holds + 2, std::memory_order_acquire, std::memory_order_relaxed));
  return Hold(open);
}

uint32_t Vfs::Read(uint32_t handle, uint64_t offset, void* dst, uint32_t length, uint32_t* transferred) {
  *transferred = 0;
  const Hold open = Find(handle);
  if (!open) return status::kInvalidHandle;
  if (open->directory) return status::kFileIsDirectory;
  const bool own = offset == kOwnPosition;
  const uint64_t start = own ? open->position.load(std::memory_order_relaxed) : offset;
  if (length == 0) {
    unrecorded_reads_.fetch_add(1, std::memory_order_relaxed);
    return status::kSuccess;
  }
  if (start >= open->size) {
    unrecorded_reads_.fetch_add(1, std::memory_order_relaxed);
    eof_reads_.fetch_add(1, std::memory_order_relaxed);
    return status::kEndOfFile;
  }
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t done = 0;
  while (done < length) {
    // This pread is the process's own, not the C library's: native/render/write_watch_interposers.cpp
    // defines it for the whole process (the executable exports it) and releases the write-watched guest
    // pages of the range first. Nothing here includes it, yet reads into guest memory rely on it: the
    // kernel would refuse a watched (read-only) page with EFAULT, and the renderer would miss the new
    // texture bytes.
    const ssize_t n = pread(open->fd, out + done, length - done, off_t(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      unrecorded_reads_.fetch_add(1, std::memory_order_relaxed);
      return status::kIoDevice;
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  if (own) open->position.store(start + done, std::memory_order_relaxed);
  *transferred = done;
  open->reads.fetch_add(1, std::memory_order_relaxed);
  open->bytes.fetch_add(done, std::memory_order_relaxed);
  return status::kSuccess;
}

uint32_t Vfs::Info(uint32_t handle, FileInfo* out) const {
  const Hold open = Find(handle);
  if (!open) return status::kInvalidHandle;
  out->size = open->size;
  out->position = open->position.load(std::memory_order_relaxed);
  out->directory = open->directory;
  return status::kSuccess;
}

uint32_t Vfs::SetPosition(uint32_t handle, uint64_t position) {
  const Hold open = Find(handle);
  if (!open) return status::kInvalidHandle;
  open->position.store(position, std::memory_order_relaxed);
  return status::kSuccess;
}

uint32_t Vfs::Close(uint32_t handle) {
  Open_* open = Slot(handle);
  if (!open) return status::kInvalidHandle;
  // Out of the table at once, so that every later Find fails; the descriptor closes now, or with the last
  // operation still using it.
  const uint32_t holds = open->holds.fetch_and(~1u, std::memory_order_acq_rel);
  if ((holds & 1) == 0) return status::kInvalidHandle;
  if (holds == 1) close(open->fd);
  closes_.fetch_add(1, std::memory_order_relaxed);
  return status::kSuccess;
}

template <typename Visit>
void Vfs::ForEachOpen(Visit visit) const {
  for (uint32_t c = 0; c * kSlotsPerChunk < next_index_; ++c) {
    const Open_* chunk = chunks_[c].load(std::memory_order_acquire);
    if (!chunk) continue;  // skipped by a test's jump of the next index
    const uint32_t filled = std::min(kSlotsPerChunk, next_index_ - c * kSlotsPerChunk);
    for (uint32_t i = 0; i < filled; ++i) visit(chunk[i]);
  }
}

VfsStats Vfs::Stats() const {
  VfsStats stats{opens_.load(), open_failures_.load(), unrecorded_reads_.load(), 0, eof_reads_.load(), closes_.load()};
  std::lock_guard lock(mutex_);
  ForEachOpen([&](const Open_& open) {
    stats.reads += open.reads.load(std::memory_order_relaxed);
    stats.bytes += open.bytes.load(std::memory_order_relaxed);
  });
  return stats;
}

std::vector<FileRecord> Vfs::Files() const {
  std::lock_guard lock(mutex_);
  std::vector<FileRecord> out = records_;
  ForEachOpen([&](const Open_& open) {
    out[open.record].reads += open.reads.load(std::memory_order_relaxed);
    out[open.record].bytes += open.bytes.load(std::memory_order_relaxed);
  });
  return out;
}

void Vfs::SetNextIndexForTest(uint32_t index) {
  std::lock_guard lock(mutex_);
  next_index_ = index;
}

}  // namespace zq6k
