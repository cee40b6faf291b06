/*
 * Serves the guest's file-system kernel exports from host folders. A guest path is matched against
 * a mount prefix, then resolved one component at a time, ignoring case, beneath the mount's root
 * descriptor. openat2 with RESOLVE_BENEATH keeps every lookup inside that root. Each opened host
 * descriptor goes into a handle table, and the read, write and information exports reach it
 * through the guest handle. Results go to the guest's I/O status block through Finish, and an
 * optional event is signalled through the guest's NtSetEvent import. All shared state sits in F()
 * under one mutex: SetFileRoots installs the read-only game mounts, and XamContentCreateEx adds
 * writable folders under the user root, keyed by the id that SetFileTitleId stores.
 */
#include "file_exports.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "guest_threads.h"
#include "host_thread.h"
#include "zq6_lists.h"

extern "C" void __imp__NtSetEvent(PPCContext& ctx, uint8_t* base);

namespace rex::kernel {
namespace {

// kPending is written to the status block while a delayed read runs; the rest are returned in r3
// and written through Finish.
constexpr uint32_t kSuccess = 0, kPending = 0x103, kInvalidInfoClass = 0xC0000003,
                   kInfoLengthMismatch = 0xC0000004, kInvalidHandle = 0xC0000008, kInvalidParameter = 0xC000000D,
                   kEndOfFile = 0xC0000011, kAccessDenied = 0xC0000022, kNameInvalid = 0xC0000033,
                   kNameNotFound = 0xC0000034, kNameCollision = 0xC0000035, kPathNotFound = 0xC000003A,
                   kFileIsDirectory = 0xC0000103, kIoDevice = 0xC0000185;
constexpr uint32_t kWriteAccess = 0x40010106;  // GENERIC_WRITE, DELETE and the write-data bits
// Longer counted guest names are cut to this many bytes rather than refused.
constexpr uint32_t kMaxPath = 260;

// Win32 errors of the content exports.
constexpr uint32_t kErrorFileNotFound = 2, kErrorInvalidParameter = 87, kErrorAlreadyExists = 183;

// Guest memory is big-endian. These helpers copy through memcpy, so any alignment works, and then
// swap bytes. Callers check the range with InGuest first: bytes 00 00 01 03 at a load as 0x103.
uint32_t Load32(const uint8_t* base, uint32_t a) {
  uint32_t v;
  std::memcpy(&v, base + a, 4);
  return __builtin_bswap32(v);
}
uint16_t Load16(const uint8_t* base, uint32_t a) {
  uint16_t v;
  std::memcpy(&v, base + a, 2);
  return __builtin_bswap16(v);
}
uint64_t Load64(const uint8_t* base, uint32_t a) {
  uint64_t v;
  std::memcpy(&v, base + a, 8);
  return __builtin_bswap64(v);
}
void Store32(uint8_t* base, uint32_t a, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(base + a, &v, 4);
}
void Store64(uint8_t* base, uint32_t a, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(base + a, &v, 8);
}
// The sum is done in 64 bits, so address 0xFFFFFFFC passes with size 4 and fails with size 5.
bool InGuest(uint32_t address, uint64_t size) { return uint64_t(address) + size <= (uint64_t{1} << 32); }

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// root_fd is an O_PATH descriptor of root, or -1 when the root could not be opened. Copies of a
// MountPoint share it.
struct MountPoint {
  std::string prefix;  // lower case, back-slashes, no trailing separator ("game:", "\device\cdrom0")
  std::filesystem::path root;
  bool writable = false;
  int root_fd = -1;
};

// Held through shared_ptr, so a handle closed while a read runs keeps its descriptor open until
// that read drops its copy. position is atomic because reads, writes and NtSetInformationFile
// touch it without the table lock.
struct File {
  ~File() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  bool directory = false;
  bool writable = false;
  std::atomic<uint64_t> position{0};
};

// mutex guards the roots, title_id, mounts and handles, but not the File objects those handles
// point to.
struct Files {
  std::mutex mutex;
  std::filesystem::path game_root, user_root;
  uint32_t title_id = 0;
  std::vector<MountPoint> mounts;
  std::unordered_map<uint32_t, std::shared_ptr<File>> handles;
};

Files& F() {
  static Files* const files = new Files;  // reads complete on workers while the process exits
  return *files;
}

// RESOLVE_BENEATH refuses any resolution, through "..", absolute symlinks or otherwise, that would
// leave root_fd's folder. mode is passed only with O_CREAT because openat2 rejects a nonzero mode
// without it. The call is retried while it reports EAGAIN; any other failure returns -1 with errno
// set.
int OpenBeneath(int root_fd, const std::string& relative, uint64_t flags, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return int(fd);
  }
}

mode_t TypeBeneath(int root_fd, const std::string& relative) {
  // An O_PATH open is enough for fstat and follows symlinks, so the type is the target's. 0 means
  // missing or unreachable.
  const int fd = OpenBeneath(root_fd, relative, O_PATH);
  if (fd < 0) return 0;
  struct stat st{};
  const mode_t type = fstat(fd, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
  close(fd);
  return type;
}

// The entry of a folder named `name` in any case: the exact case first, else the last one listed.
std::optional<std::string> Match(int root_fd, const std::string& folder, const std::string& name) {
  // "." stands for the root, so entries directly under it are joined without a "./" prefix.
  const std::string joined = folder == "." ? name : folder + "/" + name;
  // A hit with the exact case skips the folder scan.
  if (TypeBeneath(root_fd, joined) != 0) return name;
  const int fd = OpenBeneath(root_fd, folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  const std::string want = Lower(name);
  // The scan reads every entry and keeps overwriting found, so the last case-insensitive match is
  // the one returned.
  while (const dirent* e = readdir(dir)) {
    if (Lower(e->d_name) == want) found = e->d_name;
  }
  closedir(dir);
  return found;
}

struct Target {
  MountPoint mount;
  std::string relative;  // "." for the root
  bool exists = false;   // the last component was found
};

// Where a guest path leads: its mount and the path beneath it, the last component possibly missing.
std::optional<Target> Locate(const std::string& guest, uint32_t* status) {
  // Host calls take C strings and would cut the path at an embedded NUL, so such names are
  // refused.
  if (guest.find('\0') != std::string::npos) {
    *status = kNameInvalid;
    return std::nullopt;
  }
  std::string s = guest;
  // Forward slashes also count as separators. The lower-case copy l is used only to match mount
  // prefixes, while s keeps the case for the components.
  std::replace(s.begin(), s.end(), '/', '\\');
  std::string l = Lower(s);
  size_t skip = 0;
  if (l.compare(0, 4, "\\??\\") == 0) skip = 4;
  std::optional<MountPoint> mount;
  {
    Files& f = F();
    std::lock_guard lock(f.mutex);
    // The first mount in list order wins. Its prefix must be followed by the end of the path or a
    // backslash, so "\device\cdrom0" does not match "\device\cdrom01".
    for (const MountPoint& m : f.mounts) {
      if (l.compare(skip, m.prefix.size(), m.prefix) != 0) continue;
      const size_t after = skip + m.prefix.size();
      if (after != l.size() && l[after] != '\\') continue;
      mount = m;
      skip = after;
      break;
    }
  }
  // root_fd is -1 when SetFileRoots had an empty or unopenable game root, so every path under
  // those prefixes reports path not found.
  if (!mount || mount->root_fd < 0) {
    *status = kPathNotFound;
    return std::nullopt;
  }
  std::vector<std::string> parts;
  size_t start = skip;
  // Using <= lets the piece after the last backslash be read. Empty pieces from doubled or
  // trailing separators are skipped, as is ".", and ".." drops the previous piece:
  // "game:\a\.\b\..\c" gives [a, c].
  while (start <= s.size()) {
    size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    const std::string piece = s.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (parts.empty()) {
        *status = kNameInvalid;  // above the mount's root
        return std::nullopt;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  Target t{*mount, ".", true};
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each step checks that the path so far is a folder, so a path that uses a file as a folder
    // reports path not found.
    if (TypeBeneath(mount->root_fd, t.relative) != S_IFDIR) {
      *status = kPathNotFound;
      return std::nullopt;
    }
    const std::optional<std::string> on_disk = Match(mount->root_fd, t.relative, parts[i]);
    const bool last = i + 1 == parts.size();
    if (!on_disk && !last) {
      *status = kPathNotFound;
      return std::nullopt;
    }
    // A missing last component keeps the guest's spelling, so a create makes the name as the guest
    // wrote it.
    const std::string name = on_disk.value_or(parts[i]);
    t.relative = t.relative == "." ? name : t.relative + "/" + name;
    if (!on_disk) t.exists = false;
  }
  *status = kSuccess;
  return t;
}

// attributes holds the name pointer at +4. The name holds a 16-bit length at +0 and a buffer
// pointer at +4. A null attributes or name pointer gives an empty name with ok left true, and that
// name matches no mount.
std::string GuestName(const uint8_t* base, uint32_t attributes, bool* ok) {
  *ok = true;
  if (attributes == 0) return {};
  if (!InGuest(attributes, 12)) return *ok = false, std::string();
  const uint32_t name = Load32(base, attributes + 4);
  if (name == 0) return {};
  if (!InGuest(name, 8)) return *ok = false, std::string();
  const uint32_t length = std::min<uint32_t>(Load16(base, name), kMaxPath);
  const uint32_t buffer = Load32(base, name + 4);
  if (!InGuest(buffer, length)) return *ok = false, std::string();
  return std::string(reinterpret_cast<const char*>(base + buffer), length);
}

// Information first, then Status with release: a waiter that sees the Status sees the rest.
void Finish(uint8_t* base, uint32_t iosb, uint32_t status, uint32_t information) {
  // A null status block means the guest asked for no status, so nothing is written.
  if (iosb == 0) return;
  Store32(base, iosb + 4, information);
  __atomic_store_n(reinterpret_cast<uint32_t*>(base + iosb), __builtin_bswap32(status), __ATOMIC_RELEASE);
}

// Returns a shared copy, so the File outlives a concurrent CloseFileHandle while the caller still
// uses it.
std::shared_ptr<File> Find(uint32_t handle) {
  Files& f = F();
  std::lock_guard lock(f.mutex);
  const auto it = f.handles.find(handle);
  return it == f.handles.end() ? nullptr : it->second;
}

// Calls the guest's NtSetEvent import with a scratch context and returns the status it leaves in
// r3.
uint32_t SetOwnEvent(uint8_t* base, uint32_t event) {
  PPCContext ctx{};
  ctx.r3.u64 = event;
  __imp__NtSetEvent(ctx, base);
  return ctx.r3.u32;
}

// NtCreateFile (r10 = disposition) and NtOpenFile (disposition FILE_OPEN).
uint32_t CreateOrOpen(uint8_t* base, uint32_t handle_out, uint32_t access, uint32_t attributes, uint32_t iosb,
                      uint32_t disposition) {
  bool ok = true;
  const std::string guest = GuestName(base, attributes, &ok);
  // These checks fail before anything is written, so the status block is left untouched.
  if (!ok || (handle_out && !InGuest(handle_out, 4)) || (iosb && !InGuest(iosb, 8)) || disposition > 5) {
    return kInvalidParameter;
  }
  uint32_t status = 0;
  const std::optional<Target> t = Locate(guest, &status);
  // The comma expression writes the status block, then returns the same status.
  if (!t) return Finish(base, iosb, status, 0), status;
  const bool wants_write = (access & kWriteAccess) != 0;
  const bool creates = disposition != 1 && disposition != 3;  // supersede, create, overwrite
  // On a read-only mount, only FILE_OPEN or FILE_OPEN_IF of an existing entry without write access
  // gets through. FILE_OPEN of a missing name reports name not found; FILE_OPEN_IF of a missing
  // name reports access denied.
  if (!t->mount.writable && (wants_write || creates || !t->exists)) {
    if (!t->exists && !wants_write && !creates && disposition == 1) {
      status = kNameNotFound;
    } else {
      status = kAccessDenied;
    }
    return Finish(base, iosb, status, 0), status;
  }
  // information ends as 0 for supersede of an existing entry, 2 when a file is created, 3 for an
  // overwrite, and 1 otherwise.
  uint32_t information = 1;  // FILE_OPENED
  int flags = wants_write ? O_RDWR : O_RDONLY;
  switch (disposition) {
    case 0:  // FILE_SUPERSEDE
      flags |= O_CREAT | O_TRUNC;
      information = t->exists ? 0 : 2;
      break;
    case 1:  // FILE_OPEN
      if (!t->exists) status = kNameNotFound;
      break;
    case 2:  // FILE_CREATE
      if (t->exists) status = kNameCollision;
      flags |= O_CREAT | O_EXCL;
      information = 2;
      break;
    case 3:  // FILE_OPEN_IF
      if (!t->exists) flags |= O_CREAT, information = 2;
      break;
    case 4:  // FILE_OVERWRITE
      if (!t->exists) status = kNameNotFound;
      flags |= O_TRUNC;
      information = 3;
      break;
    case 5:  // FILE_OVERWRITE_IF
      flags |= O_CREAT | O_TRUNC;
      information = t->exists ? 3 : 2;
      break;
  }
  if (status != 0) return Finish(base, iosb, status, 0), status;
  // For a folder, flags is replaced, so O_CREAT and O_TRUNC never reach it. Asking for write
  // access or using a creating disposition then reports file-is-directory.
  if (t->exists && TypeBeneath(t->mount.root_fd, t->relative) == S_IFDIR) {
    flags = O_RDONLY | O_DIRECTORY;  // folders open for listing only
    if (wants_write || (disposition != 1 && disposition != 3)) status = kFileIsDirectory;
  }
  if (status != 0) return Finish(base, iosb, status, 0), status;
  // 0644 matters only when O_CREAT is set.
  const int fd = OpenBeneath(t->mount.root_fd, t->relative, uint64_t(flags), 0644);
  if (fd < 0) {
    // Every open failure other than EACCES is reported as name not found, including EEXIST from
    // O_EXCL when a file appears between Locate and the open.
    status = errno == EACCES ? kAccessDenied : kNameNotFound;
    return Finish(base, iosb, status, 0), status;
  }
  struct stat st{};
  fstat(fd, &st);
  auto file = std::make_shared<File>();
  file->fd = fd;
  // directory is taken from what the descriptor actually is, not from Locate's view.
  file->directory = S_ISDIR(st.st_mode);
  file->writable = wants_write;
  const uint32_t handle = NewHandle();
  {
    Files& f = F();
    std::lock_guard lock(f.mutex);
    f.handles[handle] = std::move(file);
  }
  // The handle is written only after it is in the table, so Find resolves any handle the guest
  // sees.
  if (handle_out) Store32(base, handle_out, handle);
  Finish(base, iosb, kSuccess, information);
  return kSuccess;
}

void NtCreateFile(PPCContext& ctx, uint8_t* base) {
  // r3 is the handle out, r4 the access, r5 the attributes, r6 the status block and r10 the
  // disposition. The status goes back in r3.
  ctx.r3.u64 = CreateOrOpen(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r10.u32);
}

void NtOpenFile(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = CreateOrOpen(base, ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, 1);
}

enum class Fault { kNone, kBytes, kCount, kSize };
// Read once, at first use, from REX_TEST_FILE_FAULT. "bytes" flips one byte of each read, "count"
// reports one byte fewer than read, "size" adds one to reported sizes, and any other value means
// none.
Fault TestFault() {
  static const Fault fault = [] {
    const char* v = std::getenv("REX_TEST_FILE_FAULT");
    const std::string s = v ? v : "";
    return s == "bytes" ? Fault::kBytes : s == "count" ? Fault::kCount : s == "size" ? Fault::kSize : Fault::kNone;
  }();
  return fault;
}

// The delay of the next asynchronous read, or 0 when reads complete at once.
uint32_t TakeReadDelay() {
  // Both variables are read once. A missing or empty count means every read is delayed. With a
  // delay of 50 and a count of 2, fetch_sub returns 2 and then 1, so two reads wait 50 ms; from 0
  // on, reads complete at once.
  static const uint32_t delay = [] {
    const char* v = std::getenv("REX_TEST_FILE_READ_DELAY_MS");
    return v ? uint32_t(std::strtoul(v, nullptr, 10)) : 0u;
  }();
  static std::atomic<int64_t> left = [] {
    const char* v = std::getenv("REX_TEST_FILE_READ_DELAY_COUNT");
    return v && *v ? int64_t(std::strtoll(v, nullptr, 10)) : INT64_MAX;
  }();
  if (delay == 0) return 0;
  return left.fetch_sub(1) > 0 ? delay : 0;
}

// Reads into the guest buffer; the count read, or -1 on a host error.
int64_t ReadAt(const File& file, uint8_t* dst, uint32_t length, uint64_t at) {
  uint32_t done = 0;
  // Loops over short reads until length is reached or pread reports end of file, and retries reads
  // cut by EINTR.
  while (done < length) {
    const ssize_t n = pread(file.fd, dst + done, length - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += uint32_t(n);
  }
  if (TestFault() == Fault::kBytes && done > 0) dst[done / 2] ^= 0x5A;
  if (TestFault() == Fault::kCount && done > 0) --done;
  return done;
}

void NtReadFile(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, event = ctx.r4.u32, iosb = ctx.r7.u32, buffer = ctx.r8.u32,
                 length = ctx.r9.u32, offset_address = ctx.r10.u32;
  const std::shared_ptr<File> file = Find(handle);
  if (!file) return void(ctx.r3.u64 = kInvalidHandle);
  if ((iosb && !InGuest(iosb, 8)) || !InGuest(buffer, length) || (offset_address && !InGuest(offset_address, 8))) {
    return void(ctx.r3.u64 = kInvalidParameter);
  }
  // With no offset pointer, the offset is all ones. Both all ones and the value just below it read
  // at the file's own position.
  uint64_t offset = offset_address ? Load64(base, offset_address) : ~uint64_t{0};
  const bool own = offset >= 0xFFFFFFFFFFFFFFFEull;
  struct stat st{};
  if (file->directory) {
    Finish(base, iosb, kFileIsDirectory, 0);
    return void(ctx.r3.u64 = kFileIsDirectory);
  }
  if (fstat(file->fd, &st) != 0) {
    Finish(base, iosb, kIoDevice, 0);
    return void(ctx.r3.u64 = kIoDevice);
  }
  const uint64_t size = uint64_t(st.st_size);
  const uint64_t start = own ? file->position.load() : offset;
  uint32_t status = kSuccess;
  // A start at or past the size ends the read only when length is nonzero. A zero-length read
  // succeeds with 0 bytes.
  if (length != 0 && start >= size) status = kEndOfFile;
  if (length == 0 || status != kSuccess) {
    Finish(base, iosb, status, 0);
    // The event is signalled even for these immediate completions, and an invalid event handle
    // replaces the status.
    if (event) {
      const uint32_t set = SetOwnEvent(base, event);
      if (set == kInvalidHandle) return void(ctx.r3.u64 = kInvalidHandle);
    }
    return void(ctx.r3.u64 = status);
  }
  // expect is clamped to the bytes left. Example: size 100, position 90 and length 32 give expect
  // 10 and a new position of 100. The position advances before the read, so the next read starts
  // after this one even while it is delayed.
  const uint32_t expect = uint32_t(std::min<uint64_t>(length, size - start));
  if (own) file->position.store(start + expect);
  if (iosb) {
    // Only a read with a status block can be delayed, because the guest learns of completion
    // through it.
    if (const uint32_t delay = TakeReadDelay()) {
      Store32(base, iosb, kPending);
      // The lambda copies the shared_ptr, so the File stays open until the detached read
      // completes.
      std::thread reader = rex::detail::StartHostThread("a delayed read", [=] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        const int64_t n = ReadAt(*file, base + buffer, length, start);
        Finish(base, iosb, n < 0 ? kIoDevice : kSuccess, n < 0 ? 0 : uint32_t(n));
        if (event) SetOwnEvent(base, event);
      });
      if (reader.joinable()) {
        reader.detach();
        return void(ctx.r3.u64 = kPending);
      }
      // Without a thread of its own the read is done at once, below.
    }
  }
  // length may exceed expect; ReadAt stops at end of file and reports what it actually read.
  const int64_t n = ReadAt(*file, base + buffer, length, start);
  status = n < 0 ? kIoDevice : kSuccess;
  Finish(base, iosb, status, n < 0 ? 0 : uint32_t(n));
  if (event && SetOwnEvent(base, event) == kInvalidHandle) return void(ctx.r3.u64 = kInvalidHandle);
  ctx.r3.u64 = status;
}

void NtWriteFile(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, event = ctx.r4.u32, iosb = ctx.r7.u32, buffer = ctx.r8.u32,
                 length = ctx.r9.u32, offset_address = ctx.r10.u32;
  const std::shared_ptr<File> file = Find(handle);
  if (!file) return void(ctx.r3.u64 = kInvalidHandle);
  if ((iosb && !InGuest(iosb, 8)) || !InGuest(buffer, length) || (offset_address && !InGuest(offset_address, 8))) {
    return void(ctx.r3.u64 = kInvalidParameter);
  }
  uint32_t status = kSuccess;
  uint32_t done = 0;
  if (file->directory) {
    status = kFileIsDirectory;
  } else if (!file->writable) {
    status = kAccessDenied;
  } else {
    const uint64_t offset = offset_address ? Load64(base, offset_address) : 0xFFFFFFFFFFFFFFFEull;
    struct stat st{};
    fstat(file->fd, &st);
    // All ones writes at the end of the file; ...FE (or no offset) at the file's own position.
    const uint64_t start = offset == ~uint64_t{0} ? uint64_t(st.st_size)
                           : offset == 0xFFFFFFFFFFFFFFFEull ? file->position.load()
                                                             : offset;
    while (done < length) {
      const ssize_t n = pwrite(file->fd, base + buffer + done, length - done, off_t(start + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written or an error stops the loop. A short write reports an I/O device error,
      // with information giving the bytes written.
      if (n <= 0) break;
      done += uint32_t(n);
    }
    if (done < length) status = kIoDevice;
    // Both end-of-file writes and own-position writes move the position: appending 10 bytes to a
    // 100-byte file leaves it at 110.
    if (offset >= 0xFFFFFFFFFFFFFFFEull) file->position.store(start + done);
  }
  Finish(base, iosb, status, done);
  if (event) SetOwnEvent(base, event);
  ctx.r3.u64 = status;
}

uint64_t FileTime(const timespec& t) {
  // Converts to 100 ns units and adds a fixed offset: tv_sec 1 and tv_nsec 500 give 10000000 + 5 +
  // 116444736000000000 = 116444736010000005.
  return uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + 116444736000000000ull;
}

void NtQueryInformationFile(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, iosb = ctx.r4.u32, out = ctx.r5.u32, length = ctx.r6.u32,
                 info_class = ctx.r7.u32;
  const std::shared_ptr<File> file = Find(handle);
  if (!file) return void(ctx.r3.u64 = kInvalidHandle);
  if ((iosb && !InGuest(iosb, 8)) || !InGuest(out, length)) return void(ctx.r3.u64 = kInvalidParameter);
  uint32_t size = 0;
  // Only classes 5, 6, 14 and 34 are answered. Any other class is refused before the length check,
  // and a buffer shorter than the class's size gets a length mismatch with nothing written.
  switch (info_class) {
    case 5: size = 24; break;
    case 6: case 14: size = 8; break;
    case 34: size = 56; break;
    default:
      Finish(base, iosb, kInvalidInfoClass, 0);
      return void(ctx.r3.u64 = kInvalidInfoClass);
  }
  if (length < size) {
    Finish(base, iosb, kInfoLengthMismatch, 0);
    return void(ctx.r3.u64 = kInfoLengthMismatch);
  }
  struct stat st{};
  if (fstat(file->fd, &st) != 0) {
    Finish(base, iosb, kIoDevice, 0);
    return void(ctx.r3.u64 = kIoDevice);
  }
  // Folders report size 0, and the size fault adds one.
  uint64_t eof = file->directory ? 0 : uint64_t(st.st_size);
  if (TestFault() == Fault::kSize) ++eof;
  uint8_t* p = base + out;
  switch (info_class) {
    // Class 5 holds the size twice, a 32-bit 1, a zero byte, and a byte that is 1 for folders.
    case 5:
      Store64(base, out, eof);
      Store64(base, out + 8, eof);
      Store32(base, out + 16, 1);
      p[20] = 0;
      p[21] = file->directory ? 1 : 0;
      break;
    // Class 6 gets the inode number and class 14 the file's own position.
    case 6: Store64(base, out, uint64_t(st.st_ino)); break;
    case 14: Store64(base, out, file->position.load()); break;
    // Class 34 holds the change, access, modify and change times again, the size twice, 0x10 for
    // folders or 0x80 otherwise, and a zero.
    case 34:
      Store64(base, out, FileTime(st.st_ctim));
      Store64(base, out + 8, FileTime(st.st_atim));
      Store64(base, out + 16, FileTime(st.st_mtim));
      Store64(base, out + 24, FileTime(st.st_ctim));
      Store64(base, out + 32, eof);
      Store64(base, out + 40, eof);
      Store32(base, out + 48, file->directory ? 0x10 : 0x80);
      Store32(base, out + 52, 0);
      break;
  }
  Finish(base, iosb, kSuccess, size);
  ctx.r3.u64 = kSuccess;
}

void NtSetInformationFile(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, iosb = ctx.r4.u32, in = ctx.r5.u32, length = ctx.r6.u32,
                 info_class = ctx.r7.u32;
  const std::shared_ptr<File> file = Find(handle);
  if (!file) return void(ctx.r3.u64 = kInvalidHandle);
  if ((iosb && !InGuest(iosb, 8)) || !InGuest(in, length)) return void(ctx.r3.u64 = kInvalidParameter);
  // Only class 14 is accepted; it replaces the file's own position with the guest's 64-bit value,
  // unchecked against the size.
  if (info_class != 14) {
    Finish(base, iosb, kInvalidInfoClass, 0);
    return void(ctx.r3.u64 = kInvalidInfoClass);
  }
  if (length < 8) {
    Finish(base, iosb, kInfoLengthMismatch, 0);
    return void(ctx.r3.u64 = kInfoLengthMismatch);
  }
  file->position.store(Load64(base, in));
  Finish(base, iosb, kSuccess, 8);
  ctx.r3.u64 = kSuccess;
}

// A NUL-terminated guest string of at most `max` bytes.
std::string GuestCString(const uint8_t* base, uint32_t address, uint32_t max) {
  std::string s;
  // Stops at a NUL, at max bytes or at the end of guest memory; the NUL is never included.
  while (s.size() < max && InGuest(address, s.size() + 1) && base[address + s.size()] != 0) {
    s += char(base[address + s.size()]);
  }
  return s;
}

// XamContentCreateEx: r3 user, r4 root name, r5 content data (+4 content type, +0x108 file name),
// r6 disposition (1 create new, 2 create always, 3 open existing, 4 open always, 5 truncate existing),
// r7 disposition out (1 created, 2 opened).
void XamContentCreateEx(PPCContext& ctx, uint8_t* base) {
  // r3 (user) is not read. The disposition is masked to its low 4 bits, and data must reach to the
  // end of the 42-byte file name field.
  const uint32_t root_name = ctx.r4.u32, data = ctx.r5.u32, disposition = ctx.r6.u32 & 0xF,
                 disposition_out = ctx.r7.u32;
  if (!root_name || !data || !InGuest(data, 0x108 + 42) || (disposition_out && !InGuest(disposition_out, 4))) {
    return void(ctx.r3.u64 = kErrorInvalidParameter);
  }
  const std::string root = Lower(GuestCString(base, root_name, 32));
  const uint32_t type = Load32(base, data + 4);
  const std::string name = GuestCString(base, data + 0x108, 42);
  // The name must be one plain component. The root may not contain ':' or slashes, because ":" is
  // appended to form the mount prefix.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
  if (root.empty() || root.find_first_of(":/\\") != std::string::npos || !plain || disposition < 1 || disposition > 5) {
    return void(ctx.r3.u64 = kErrorInvalidParameter);
  }
  Files& f = F();
  std::lock_guard lock(f.mutex);
  if (f.user_root.empty()) return void(ctx.r3.u64 = kErrorFileNotFound);
  char ids[32];
  // Example: title 0x1234ABCD, type 1 and name "save" give
  // user_root/content/1234ABCD/00000001/save. Disposition 1 fails if it exists, 3 and 5 need it to
  // exist, and 2 and 4 create it when missing.
  std::snprintf(ids, sizeof ids, "%08X/%08X", f.title_id, type);
  const std::filesystem::path folder = f.user_root / "content" / ids / name;
  std::error_code error;
  const bool exists = std::filesystem::is_directory(folder, error);
  if (disposition == 1 && exists) return void(ctx.r3.u64 = kErrorAlreadyExists);
  if ((disposition == 3 || disposition == 5) && !exists) return void(ctx.r3.u64 = kErrorFileNotFound);
  if (!exists) std::filesystem::create_directories(folder, error);
  // A failure to check or create the folder reports file not found.
  if (error) return void(ctx.r3.u64 = kErrorFileNotFound);
  const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return void(ctx.r3.u64 = kErrorFileNotFound);
  const std::string prefix = root + ":";
  // A mount with the same prefix is replaced, so reopening a root points it at the new folder.
  f.mounts.erase(std::remove_if(f.mounts.begin(), f.mounts.end(),
                                [&](const MountPoint& m) { return m.prefix == prefix; }),
                 f.mounts.end());  // the root's earlier descriptor stays open: a lookup may hold a copy
  f.mounts.push_back(MountPoint{prefix, folder, true, fd});
  // The guest is told 2 when the folder already existed and 1 when it was created.
  if (disposition_out) Store32(base, disposition_out, exists ? 2 : 1);
  ctx.r3.u64 = 0;
}

void XamContentClose(PPCContext& ctx, uint8_t* base) {
  // r3 points at the root name. Only a writable mount with that prefix is removed, so game mounts
  // cannot be closed this way. Handles already opened under it keep their own descriptors.
  if (ctx.r3.u32 == 0) return void(ctx.r3.u64 = kErrorInvalidParameter);
  const std::string prefix = Lower(GuestCString(base, ctx.r3.u32, 32)) + ":";
  Files& f = F();
  std::lock_guard lock(f.mutex);
  const auto it = std::find_if(f.mounts.begin(), f.mounts.end(), [&](const MountPoint& m) {
    return m.writable && m.prefix == prefix;
  });
  if (it == f.mounts.end()) return void(ctx.r3.u64 = kErrorFileNotFound);
  f.mounts.erase(it);
  ctx.r3.u64 = 0;
}

}  // namespace

// Read-only mounts are rebuilt, and writable content mounts survive. The three game prefixes share
// one root descriptor, which is -1 when the root is empty or cannot be opened, so lookups there
// report path not found.
void SetFileRoots(const std::filesystem::path& game_data_root, const std::filesystem::path& user_data_root) {
  Files& f = F();
  std::lock_guard lock(f.mutex);
  f.game_root = game_data_root;
  f.user_root = user_data_root;
  f.title_id = 0;  // a runtime over new roots has loaded no image yet: no earlier runtime's title stays
  f.mounts.erase(std::remove_if(f.mounts.begin(), f.mounts.end(), [](const MountPoint& m) { return !m.writable; }),
                 f.mounts.end());
  const int fd = game_data_root.empty() ? -1 : open(game_data_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char* prefix : {"game:", "d:", "\\device\\cdrom0"}) {
    f.mounts.push_back(MountPoint{prefix, game_data_root, false, fd});
  }
}

void SetFileTitleId(uint32_t title_id) {
  Files& f = F();
  std::lock_guard lock(f.mutex);
  f.title_id = title_id;
}

bool IsContentMounted(const std::filesystem::path& folder) {
  Files& f = F();
  std::lock_guard lock(f.mutex);
  // The comparison is exact against the folder XamContentCreateEx built under user_root.
  return std::any_of(f.mounts.begin(), f.mounts.end(),
                     [&](const MountPoint& m) { return m.writable && m.root == folder; });
}

// closed is declared before the lock, so it is destroyed after the lock is released; the
// descriptor closes only when the last shared copy, possibly a running read, lets go. An unknown
// handle returns false.
bool CloseFileHandle(uint32_t handle) {
  std::shared_ptr<File> closed;  // let go outside the lock
  Files& f = F();
  std::lock_guard lock(f.mutex);
  const auto it = f.handles.find(handle);
  if (it == f.handles.end()) return false;
  closed = std::move(it->second);
  f.handles.erase(it);
  return true;
}

std::span<const ExportAnswer> FileExportAnswers() {
  // Pairs each import id with its handler; being static, the span stays valid for the whole run.
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_NtCreateFile, &NtCreateFile},
      {zq6lists::kImp_NtOpenFile, &NtOpenFile},
      {zq6lists::kImp_NtReadFile, &NtReadFile},
      {zq6lists::kImp_NtWriteFile, &NtWriteFile},
      {zq6lists::kImp_NtQueryInformationFile, &NtQueryInformationFile},
      {zq6lists::kImp_NtSetInformationFile, &NtSetInformationFile},
      {zq6lists::kImp_XamContentCreateEx, &XamContentCreateEx},
      {zq6lists::kImp_XamContentClose, &XamContentClose},
  };
  return kAnswers;
}

}  // namespace rex::kernel
