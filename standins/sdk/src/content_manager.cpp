// The content manager: package checks, safe extraction and the installed list. The package layout is
// described in rex/system/xam/content_manager.h.
#include <rex/system/xam/content_manager.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <rex/system/kernel_state.h>

#include <atomic>
#include <map>

#include "file_exports.h"
#include "guest_be.h"
#include "guest_threads.h"
#include "kernel_exports.h"
#include "sdk_log.h"
#include "zq6_lists.h"

namespace rex::system::xam {
namespace {

constexpr size_t kHeaderSize = 0x380;
constexpr size_t kDisplayNameAt = 0x100, kDisplayNameBytes = 256;
constexpr size_t kTypeAt = 0x344, kTitleAt = 0x360, kBodyAt = 0x370;
constexpr size_t kEntrySize = 64, kEntryNameBytes = 40;
constexpr uint32_t kNoParent = 0xFFFFFFFF;
constexpr size_t kMaxFileName = 42;
constexpr size_t kMaxPath = PATH_MAX - 1;  // the longest relative path the kernel resolves
constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kDisplayNameAttribute = "user.zq6.display_name";

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

bool PreadAll(int fd, void* out, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(out);
  while (size) {
    const ssize_t n = pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= size_t(n), offset += uint64_t(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t size) {
  while (size) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= size_t(n);
  }
  return true;
}

// A folder beneath `parent`, never through a link; an invalid descriptor when there is none.
Fd OpenFolderAt(const Fd& parent, const char* name) {
  return parent ? Fd(openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) : Fd();
}

// The same, made when missing.
Fd OpenOrMakeFolder(int parent, const char* name) {
  if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return Fd();
  return Fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string Hex8(uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

struct Entry {
  std::string name;
  bool folder = false;
  uint32_t parent = kNoParent;
  uint64_t offset = 0, size = 0;
  uint32_t path_length = 0;  // bytes of the path from the pack's folder, kept instead of the path itself
};

// A name from a package or the user's disk as it may stand in a log line: control bytes and the
// backslash written as escapes, so that a name holding a line feed cannot fake a second line.
std::string Printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const unsigned char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The reason an entry name is refused, or null.
const char* BadName(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "dot name";
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') return "separator in name";
    if (c < 0x20 || c == 0x7F) return "control byte in name";
  }
  return nullptr;
}

// The entry's path from the pack's folder, made from its parents' names (at most kMaxPath bytes).
std::string PathOf(const std::vector<Entry>& entries, uint32_t index) {
  std::string path(entries[index].path_length, '/');
  for (uint32_t i = index; i != kNoParent; i = entries[i].parent) {
    const Entry& e = entries[i];
    path.replace(e.path_length - e.name.size(), e.name.size(), e.name);
  }
  return path;
}

// A name within its folder, for the duplicate check.
struct Sibling {
  uint32_t parent;
  std::string_view name;
  bool operator==(const Sibling&) const = default;
};
struct SiblingHash {
  size_t operator()(const Sibling& s) const { return std::hash<std::string_view>()(s.name) * 31 + s.parent; }
};

// Reads and checks the whole entry table. Its cost follows the package's own size: nothing is allocated by
// a declared size before it is known to fit in the file, no entry's full path is built, names are checked
// for duplicates through a set, and no two files may share bytes of the package (so that the extracted
// files are never larger than the package).
std::optional<std::vector<Entry>> ReadTable(int fd, uint64_t file_size, const uint8_t* header, std::string* why) {
  const uint64_t body = Be32(header + kBodyAt);
  uint8_t count_bytes[4];
  if (body < kHeaderSize || body > file_size || file_size - body < 4 || !PreadAll(fd, count_bytes, 4, body)) {
    *why = "body offset outside the file";
    return std::nullopt;
  }
  const uint64_t count = Be32(count_bytes);
  if (count > (file_size - body - 4) / kEntrySize) {
    *why = "entry table passes the end of the file";
    return std::nullopt;
  }
  std::vector<Entry> entries(static_cast<size_t>(count));
  std::unordered_set<Sibling, SiblingHash> siblings;
  siblings.reserve(entries.size());
  std::vector<uint8_t> chunk(kEntrySize * 1024);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t in_chunk = i % 1024;
    if (in_chunk == 0) {
      const size_t n = std::min<size_t>(1024, entries.size() - i) * kEntrySize;
      if (!PreadAll(fd, chunk.data(), n, body + 4 + i * kEntrySize)) {
        *why = "entry table unreadable";
        return std::nullopt;
      }
    }
    const uint8_t* e = chunk.data() + in_chunk * kEntrySize;
    Entry& entry = entries[i];
    const auto* raw = reinterpret_cast<const char*>(e);
    const size_t length = strnlen(raw, kEntryNameBytes);
    entry.name.assign(raw, length);
    auto fail = [&](const std::string& reason) {
      *why = "entry " + std::to_string(i) + " '" + Printable(entry.name) + "': " + reason;
      return std::nullopt;
    };
    for (size_t k = length; k < kEntryNameBytes; ++k) {
      if (e[k] != 0) return fail("NUL inside name");
    }
    if (const char* bad = BadName(entry.name)) return fail(bad);
    entry.folder = e[40] & 1;
    if ((e[40] & ~1u) || e[41] || e[42] || e[43]) return fail("unknown flags");
    entry.parent = Be32(e + 44);
    entry.offset = Be64(e + 48);
    entry.size = Be64(e + 56);
    if (entry.parent != kNoParent && (entry.parent >= i || !entries[entry.parent].folder)) {
      return fail("parent is not an earlier folder");
    }
    if (!entry.folder && (entry.offset > file_size || entry.size > file_size - entry.offset)) {
      return fail("data outside the file");
    }
    // Extraction reaches every entry by its path from the staging folder, so a longer one could not be
    // made; the bound also holds the depth to half of it.
    const uint64_t path_length =
        entry.parent == kNoParent ? length : uint64_t(entries[entry.parent].path_length) + 1 + length;
    if (path_length > kMaxPath) return fail("path longer than " + std::to_string(kMaxPath) + " bytes");
    entry.path_length = uint32_t(path_length);
    if (!siblings.insert({entry.parent, entry.name}).second) return fail("duplicate name");
  }
  // Files in the order of their data: each must end before the next begins.
  std::vector<uint32_t> files;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].folder && entries[i].size) files.push_back(i);
  }
  std::sort(files.begin(), files.end(),
            [&](uint32_t a, uint32_t b) { return entries[a].offset < entries[b].offset; });
  for (size_t k = 1; k < files.size(); ++k) {
    const Entry &before = entries[files[k - 1]], &entry = entries[files[k]];
    if (entry.offset < before.offset + before.size) {
      *why = "entry " + std::to_string(files[k]) + " '" + Printable(entry.name) + "': data overlaps entry " +
             std::to_string(files[k - 1]) + "'s";
      return std::nullopt;
    }
  }
  return entries;
}

Fd OpenBeneath(int root, const std::string& relative, uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return Fd(int(fd));
  }
}

unsigned DelayMsPerFile() {
  const char* v = std::getenv("REX_TEST_CONTENT_DELAY_MS");
  return v ? unsigned(std::strtoul(v, nullptr, 10)) : 0;
}

// Writes every entry beneath the staging folder.
bool Extract(int pack_fd, int staging, const std::vector<Entry>& entries, std::string* why) {
  const unsigned delay = DelayMsPerFile();
  std::vector<uint8_t> buffer(1 << 16);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string path = PathOf(entries, i);
    auto fail = [&](const char* what) { return *why = std::string(what) + " '" + Printable(path) + "'", false; };
    Fd parent = e.parent == kNoParent ? Fd(dup(staging))
                                      : OpenBeneath(staging, path.substr(0, path.size() - e.name.size() - 1),
                                                    O_RDONLY | O_DIRECTORY, 0);
    if (!parent) return fail("cannot open the folder of");
    if (e.folder) {
      if (mkdirat(parent.fd, e.name.c_str(), 0755) != 0) return fail("cannot make");
      continue;
    }
    Fd out(openat(parent.fd, e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return fail("cannot create");
    for (uint64_t done = 0; done < e.size;) {
      const size_t n = size_t(std::min<uint64_t>(buffer.size(), e.size - done));
      if (!PreadAll(pack_fd, buffer.data(), n, e.offset + done)) return fail("cannot read");
      if (!WriteAll(out.fd, buffer.data(), n)) return fail("cannot write");
      done += n;
    }
    if (fsync(out.fd) != 0) return fail("cannot sync");
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  return fsync(staging) == 0 || (*why = "cannot sync the staging folder", false);
}

void RemoveTree(int parent, const std::string& name) {
  std::error_code ignored;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", parent);
  const std::filesystem::path at = std::filesystem::read_symlink(self, ignored);
  if (!at.empty()) std::filesystem::remove_all(at / name, ignored);  // remove_all never follows links
}

// The process that made a staging folder ".staging-<pid>-<random>", or 0 for another name.
pid_t StagingOwner(const char* name) {
  const char* digits = name + std::strlen(kStagingPrefix);
  char* end = nullptr;
  const unsigned long pid = std::strtoul(digits, &end, 10);
  return end != digits && *end == '-' && pid > 0 && pid <= unsigned(INT_MAX) ? pid_t(pid) : 0;
}

// Staging folders an interrupted install left behind: those no install holds locked whose process is
// gone (another process's live install, between making its folder and locking it, is left alone).
void RemoveStale(int type_fd) {
  Fd copy(dup(type_fd));
  DIR* dir = copy ? fdopendir(copy.fd) : nullptr;
  if (!dir) return;
  copy.fd = -1;
  std::vector<std::string> stale;
  while (dirent* d = readdir(dir)) {
    if (std::strncmp(d->d_name, kStagingPrefix, std::strlen(kStagingPrefix)) != 0) continue;
    const pid_t owner = StagingOwner(d->d_name);
    if (owner && owner != getpid() && (kill(owner, 0) == 0 || errno != ESRCH)) continue;
    const Fd staging(openat(type_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging && flock(staging.fd, LOCK_EX | LOCK_NB) != 0) continue;
    stale.emplace_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : stale) RemoveTree(type_fd, name);
}

}  // namespace

namespace {
// The content manager the enumeration exports list (the newest one made).
std::atomic<ContentManager*> g_current{nullptr};
}  // namespace

ContentManager* CurrentContentManager() { return g_current.load(std::memory_order_acquire); }

ContentManager::ContentManager(std::filesystem::path user_data_root, const KernelState* kernel_state)
    : user_root_(std::move(user_data_root)), kernel_state_(kernel_state) {
  g_current.store(this, std::memory_order_release);
}

ContentManager::~ContentManager() {
  ContentManager* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

int ContentManager::InstallContent(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const std::string file_name = path.filename().string();
  auto refuse = [&](const std::string& why) {
    detail::SdkLogger("content").warn("content package {}: {}", Printable(path.string()), why);
    return 1;
  };
  if (file_name.empty() || file_name.size() > kMaxFileName || BadName(file_name) || file_name[0] == '.') {
    return refuse("file name unusable as a content folder name");
  }
  Fd pack(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!pack || fstat(pack.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a readable regular file");
  const uint64_t file_size = uint64_t(st.st_size);
  std::array<uint8_t, kHeaderSize> header{};
  if (file_size < kHeaderSize || !PreadAll(pack.fd, header.data(), header.size(), 0)) {
    return refuse("header cut short");
  }
  if (std::memcmp(header.data(), "CON ", 4) && std::memcmp(header.data(), "LIVE", 4) &&
      std::memcmp(header.data(), "PIRS", 4)) {
    return refuse("bad magic");
  }
  const uint32_t title = Be32(header.data() + kTitleAt), type = Be32(header.data() + kTypeAt);
  if (!kernel_state_ || title != kernel_state_->title_id()) return refuse("another title's package");
  std::string why;
  const std::optional<std::vector<Entry>> entries = ReadTable(pack.fd, file_size, header.data(), &why);
  if (!entries) return refuse(why);

  std::error_code made;
  std::filesystem::create_directories(user_root_, made);  // the user's own folder: a first run has none yet
  Fd user(open(user_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd content = user ? OpenOrMakeFolder(user.fd, "content") : Fd();
  Fd title_fd = content ? OpenOrMakeFolder(content.fd, Hex8(title).c_str()) : Fd();
  Fd type_fd = title_fd ? OpenOrMakeFolder(title_fd.fd, Hex8(type).c_str()) : Fd();
  if (!type_fd) return refuse("content folder unusable (missing, or a link)");
  RemoveStale(type_fd.fd);
  struct stat existing {};
  if (fstatat(type_fd.fd, file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return refuse("'" + Printable(file_name) + "' already stands in the content folder");
  }

  // Named for this process and locked while it is written, so that another process's install never
  // takes it for an interrupted one.
  std::string staging;
  std::random_device random;
  for (int tries = 0; tries < 16 && staging.empty(); ++tries) {
    char name[48];
    std::snprintf(name, sizeof name, "%s%d-%08x", kStagingPrefix, int(getpid()), unsigned(random()));
    if (mkdirat(type_fd.fd, name, 0755) == 0) staging = name;
  }
  if (staging.empty()) return refuse("cannot make a staging folder");
  Fd staging_fd(openat(type_fd.fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staging_fd) flock(staging_fd.fd, LOCK_EX);
  const bool extracted = staging_fd && Extract(pack.fd, staging_fd.fd, *entries, &why);
  if (!extracted) {
    RemoveTree(type_fd.fd, staging);
    return refuse(why.empty() ? "cannot open the staging folder" : why);
  }
  // The display name travels with the pack's folder, so that the folder holds the pack's files only.
  // Where the file system keeps no extended attributes the list shows the file name.
  fsetxattr(staging_fd.fd, kDisplayNameAttribute, header.data() + kDisplayNameAt, kDisplayNameBytes, 0);
  if (syscall(SYS_renameat2, type_fd.fd, staging.c_str(), type_fd.fd, file_name.c_str(), RENAME_NOREPLACE) != 0) {
    RemoveTree(type_fd.fd, staging);
    return refuse("cannot move the pack into place");
  }
  fsync(type_fd.fd);
  return 0;
}

std::vector<XCONTENT_AGGREGATE_DATA> ContentManager::ListContent(uint32_t device_id, uint64_t, XContentType type,
                                                                 uint32_t max_count) {
  std::vector<XCONTENT_AGGREGATE_DATA> out;
  const uint32_t title = kernel_state_ ? kernel_state_->title_id() : 0;
  // The same folders an install writes to, never through a link.
  Fd user(open(user_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Fd content = OpenFolderAt(user, "content");
  const Fd title_fd = OpenFolderAt(content, Hex8(title).c_str());
  const Fd type_fd = OpenFolderAt(title_fd, Hex8(uint32_t(type)).c_str());
  Fd listed = type_fd ? Fd(dup(type_fd.fd)) : Fd();
  DIR* dir = listed ? fdopendir(listed.fd) : nullptr;
  if (!dir) return out;
  listed.fd = -1;
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    struct stat st {};
    if (name.empty() || name[0] == '.' || name.size() > kMaxFileName) continue;  // staging folders start with '.'
    if (fstatat(type_fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (out.size() >= max_count) break;
    XCONTENT_AGGREGATE_DATA record;
    record.device_id = device_id;
    record.content_type = uint32_t(type);
    record.title_id = title;
    std::memcpy(record.file_name, name.data(), name.size());
    const Fd pack = OpenFolderAt(type_fd, name.c_str());
    if (!pack || fgetxattr(pack.fd, kDisplayNameAttribute, record.display_name, kDisplayNameBytes) !=
                     ssize_t(kDisplayNameBytes)) {
      std::memset(record.display_name, 0, kDisplayNameBytes);  // no kept name: the file name
      for (size_t i = 0; i < name.size(); ++i) record.display_name[2 * i + 1] = uint8_t(name[i]);
    }
    out.push_back(record);
  }
  return out;
}

bool ContentManager::IsContentOpen(const XCONTENT_AGGREGATE_DATA& data) const {
  const std::string name(reinterpret_cast<const char*>(data.file_name), strnlen(reinterpret_cast<const char*>(data.file_name), kMaxFileName));
  if (name.empty()) return false;
  const uint32_t title = kernel_state_ ? kernel_state_->title_id() : 0;
  return kernel::IsContentMounted(user_root_ / "content" / Hex8(title) / Hex8(data.content_type) / name);
}

}  // namespace rex::system::xam

namespace rex::kernel {
namespace {

using guest::Store32;

constexpr uint32_t kErrorSuccess = 0, kErrorInvalidHandle = 6, kErrorNoMoreFiles = 0x12,
                   kErrorInvalidParameter = 0x57, kErrorInsufficientBuffer = 0x7A;

// The guest's content record (XCONTENT_DATA), big-endian.
struct GuestContentData {
  static constexpr uint32_t kDeviceId = 0x000;
  static constexpr uint32_t kContentType = 0x004;
  static constexpr uint32_t kDisplayName = 0x008;  // 128 UTF-16BE units
  static constexpr uint32_t kFileName = 0x108;     // 42 bytes
  static constexpr uint32_t kSize = 0x134;
};
static_assert(GuestContentData::kFileName + 42 + 2 == GuestContentData::kSize);

bool InGuest(uint32_t address, uint64_t size) { return uint64_t(address) + size <= (uint64_t{1} << 32); }

// An open enumeration: the records listed when it was made, and how far the game has read.
struct Enumerator {
  std::vector<system::xam::XCONTENT_AGGREGATE_DATA> records;
  size_t next = 0;
  uint32_t per_call = 1;
};

struct Enumerators {
  std::mutex mutex;
  std::map<uint32_t, Enumerator> open;
};
Enumerators& E() {
  static Enumerators* e = new Enumerators;  // never destroyed: exports may run while the process exits
  return *e;
}

// XamContentCreateEnumerator: r3 user, r4 device, r5 content type, r6 flags, r7 records per call,
// r8 buffer size out (may be 0), r9 handle out.
void XamContentCreateEnumerator(PPCContext& ctx, uint8_t* base) {
  const uint32_t type = ctx.r5.u32, per_call = ctx.r7.u32, size_out = ctx.r8.u32, handle_out = ctx.r9.u32;
  if (!handle_out || !InGuest(handle_out, 4) || (size_out && !InGuest(size_out, 4)) || per_call == 0 ||
      per_call > 0xFFFFFFFFu / GuestContentData::kSize) {
    return void(ctx.r3.u64 = kErrorInvalidParameter);
  }
  Enumerator enumerator;
  enumerator.per_call = per_call;
  if (system::xam::ContentManager* manager = system::xam::CurrentContentManager()) {
    enumerator.records = manager->ListContent(1, 0, system::XContentType(type), 0xFFFFFFFF);
  }
  const uint32_t handle = NewHandle();
  {
    Enumerators& e = E();
    std::lock_guard lock(e.mutex);
    e.open.emplace(handle, std::move(enumerator));
  }
  if (size_out) Store32(base, size_out, per_call * GuestContentData::kSize);
  Store32(base, handle_out, handle);
  ctx.r3.u64 = kErrorSuccess;
}

// XamEnumerate: r3 handle, r4 flags, r5 buffer, r6 buffer size, r7 records written out (may be 0),
// r8 overlapped (answered at once, as without one).
void XamEnumerate(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, buffer = ctx.r5.u32, size = ctx.r6.u32, count_out = ctx.r7.u32;
  if ((count_out && !InGuest(count_out, 4)) || !InGuest(buffer, size)) return void(ctx.r3.u64 = kErrorInvalidParameter);
  Enumerators& e = E();
  std::lock_guard lock(e.mutex);
  const auto it = e.open.find(handle);
  if (it == e.open.end()) return void(ctx.r3.u64 = kErrorInvalidHandle);
  Enumerator& en = it->second;
  if (count_out) Store32(base, count_out, 0);
  if (en.next >= en.records.size()) return void(ctx.r3.u64 = kErrorNoMoreFiles);
  const uint32_t fits = size / GuestContentData::kSize;
  if (!buffer || fits == 0) return void(ctx.r3.u64 = kErrorInsufficientBuffer);
  const uint32_t n = uint32_t(std::min<size_t>({en.records.size() - en.next, en.per_call, fits}));
  for (uint32_t i = 0; i < n; ++i) {
    const system::xam::XCONTENT_AGGREGATE_DATA& r = en.records[en.next + i];
    uint8_t* out = base + buffer + i * GuestContentData::kSize;
    std::memset(out, 0, GuestContentData::kSize);
    guest::StoreBE32(out + GuestContentData::kDeviceId, r.device_id);
    guest::StoreBE32(out + GuestContentData::kContentType, r.content_type);
    std::memcpy(out + GuestContentData::kDisplayName, r.display_name, sizeof r.display_name);
    std::memcpy(out + GuestContentData::kFileName, r.file_name, sizeof r.file_name);
  }
  en.next += n;
  if (count_out) Store32(base, count_out, n);
  ctx.r3.u64 = kErrorSuccess;
}

}  // namespace

bool CloseContentEnumerator(uint32_t handle) {
  Enumerators& e = E();
  std::lock_guard lock(e.mutex);
  return e.open.erase(handle) != 0;
}

std::span<const ExportAnswer> ContentExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_XamContentCreateEnumerator, &XamContentCreateEnumerator},
      {zq6lists::kImp_XamEnumerate, &XamEnumerate},
  };
  return kAnswers;
}

}  // namespace rex::kernel
