/*
 * Loads shaders.pak whole into memory and checks its header, its entry table and blob ranges, its
 * blob checksum and its key order. It then serves lookups by binary search over the sorted table,
 * handing out the SPIR-V words in place. Guest shader containers are parsed and hashed with XXH3
 * to form the key. A miss is logged once per key to unknown_hashes.log in the pack folder and,
 * when switched on, its container is dumped. Lookup counters are relaxed atomics; the set of
 * reported keys is kept under the mutex.
 */
#include "gpu/shader_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "os/crc32.h"
#include "os/switches.h"
#include "os/written_file.h"
#include "os/zq6os.h"

namespace zq6gfx {
namespace {

namespace fs = std::filesystem;

constexpr char kPackName[] = "shaders.pak";
constexpr char kMagic[8] = {'Z', 'Q', '6', 'S', 'H', 'D', 'R', '1'};
constexpr uint32_t kVersion = 2;
// Version 1 packs predate the dependent vertex fetches: drawn with them, the notes break apart.
constexpr uint32_t kVersionWithoutDependentFetches = 1;

// Field offsets of the pack's header and entries (little-endian).
struct PackHeader {
  // The header is 32 bytes: an 8-byte magic, then six 32-bit fields.
  static constexpr size_t kVersion = 8, kCount = 12, kTableOffset = 16, kBlobOffset = 20, kBlobSize = 24,
                          kCrc = 28, kSize = 32;
};
struct PackEntry {
  // Each entry is 24 bytes: a 64-bit key, the offset and size within the blob, flags, a stage byte
  // and a 16-bit mask.
  static constexpr size_t kKey = 0, kOffset = 8, kSize = 12, kFlags = 16, kStage = 20, kDependentMask = 22,
                          kBytes = 24;
};
constexpr uint32_t kMinSpirvSize = 20;  // the SPIR-V header

// memcpy allows reads at any alignment; the bytes are taken in host order.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint16_t Le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// "cannot open <path>", then ": " and why when there is more to say.
std::string CannotOpen(const std::string& path, std::string why) {
  const std::string head = "cannot open " + path;
  if (why.empty()) return head;
  if (why.starts_with(head)) return why;  // the open's own "cannot open <path>: <error>"
  if (why.starts_with(path + " ")) why.replace(0, path.size(), "it");  // a refusal, "<path> is a FIFO, ..."
  return head + ": " + why;
}

// The whole file, or false (with why) when it cannot be opened or read to its end.
bool ReadWhole(const fs::path& path, std::vector<uint8_t>& out, std::string* why) {
  const int fd = zq6os::OpenForReading(path.string(), why, kShaderPackBytes);
  if (fd < 0) {
    // A missing pack is the usual case before the first build: its line names only the path. Every other
    // failure says why after it.
    if (why) {
      // Clearing the reason for ENOENT leaves only "cannot open <path>".
      if (errno == ENOENT) why->clear();
      *why = CannotOpen(path.string(), std::move(*why));
    }
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  out.clear();
  // Reserves the stat size to avoid regrowth. The loop still reads to end of file and retries
  // reads interrupted by a signal.
  if (ok) out.reserve(size_t(st.st_size));
  uint8_t chunk[64 * 1024];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.insert(out.end(), chunk, chunk + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// Every stage other than pixel is written as "vs".
const char* StageText(ShaderStage stage) { return stage == ShaderStage::kPixel ? "ps" : "vs"; }

bool DumpUnknownOn() { return zq6os::SwitchOn("ZQ6_SHADER_DUMP_UNKNOWN"); }

}  // namespace

std::unique_ptr<ShaderCache> ShaderCache::Open(const std::string& folder, std::string* error) {
  const fs::path path = fs::path(folder) / kPackName;
  std::unique_ptr<ShaderCache> cache(new ShaderCache);
  std::vector<uint8_t>& file = cache->file_;
  if (std::string why; !ReadWhole(path, file, &why)) {
    SetError(error, why);
    return nullptr;
  }
  if (file.size() < PackHeader::kSize) {
    SetError(error, "shaders.pak is too short");
    return nullptr;
  }
  const uint8_t* h = file.data();
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) {
    SetError(error, "shaders.pak: bad magic");
    return nullptr;
  }
  const uint32_t version = Le32(h + PackHeader::kVersion);
  // Version 1 gets its own message, naming the rebuild, instead of the generic one below.
  if (version == kVersionWithoutDependentFetches) {
    SetError(error,
             "shaders.pak is version 1, made before the dependent vertex fetch patch (0004): the notes would be "
             "drawn as shards. Rebuild it with native/tools/shader_pipeline.py");
    return nullptr;
  }
  if (version != kVersion) {
    SetError(error, "shaders.pak: unsupported version " + std::to_string(version));
    return nullptr;
  }
  // Every range in 64 bits: a crafted count or offset near 2^32 must not wrap into range.
  const uint64_t count = Le32(h + PackHeader::kCount);
  const uint64_t table_offset = Le32(h + PackHeader::kTableOffset);
  // In 64 bits, a count of 0xFFFFFFFF times 24 stays a large value and fails the size test instead
  // of wrapping small.
  const uint64_t table_end = table_offset + count * PackEntry::kBytes;
  if (table_offset < PackHeader::kSize || file.size() < table_end) {
    SetError(error, "shaders.pak: entry table out of range");
    return nullptr;
  }
  const uint64_t blob_offset = Le32(h + PackHeader::kBlobOffset);
  const uint64_t blob_size = Le32(h + PackHeader::kBlobSize);
  // The blob must fit in the file and start at or after the end of the table.
  if (file.size() < blob_offset + blob_size || blob_offset < table_end) {
    SetError(error, "shaders.pak: blob out of range");
    return nullptr;
  }
  // The checksum covers only the blob; the header and the table are checked by the range tests.
  if (Zq6Crc32(h + blob_offset, blob_size, 0) != Le32(h + PackHeader::kCrc)) {
    SetError(error, "shaders.pak: blob checksum mismatch");
    return nullptr;
  }
  const uint8_t* table = h + table_offset;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = table + i * PackEntry::kBytes;
    // Keys must rise strictly, which also rejects duplicates; Find's binary search relies on this
    // order.
    if (i > 0 && Le64(e + PackEntry::kKey) <= Le64(e - PackEntry::kBytes + PackEntry::kKey)) {
      SetError(error, "shaders.pak: entries are not sorted by hash");
      return nullptr;
    }
    const uint64_t offset = Le32(e + PackEntry::kOffset);
    const uint64_t size = Le32(e + PackEntry::kSize);
    // Offsets are relative to the blob. Each entry must be word-aligned, a whole number of words,
    // at least a SPIR-V header long, and lie within the blob.
    if (offset % 4 != 0 || size < kMinSpirvSize || size % 4 != 0 || offset + size > blob_size) {
      SetError(error, "shaders.pak: entry " + std::to_string(i) + " is out of range or misaligned");
      return nullptr;
    }
  }

  // The SPIR-V words are handed out in place: the blob must start on a word boundary in memory.
  const size_t shift = (4 - blob_offset % 4) % 4;
  if (shift != 0) file.insert(file.begin(), shift, 0);
  cache->data_ = file.data() + shift;
  cache->table_ = cache->data_ + table_offset;
  cache->blob_ = cache->data_ + blob_offset;
  cache->count_ = uint32_t(count);
  cache->blob_size_ = uint32_t(blob_size);
  cache->folder_ = folder;
  cache->dump_unknown_ = DumpUnknownOn();
  return cache;
}

// Counters use relaxed order, since they are only statistics. A key that is absent returns a
// default Lookup with found false.
ShaderCache::Lookup ShaderCache::Find(uint64_t key) const {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  uint32_t low = 0, high = count_;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint8_t* e = table_ + size_t(mid) * PackEntry::kBytes;
    const uint64_t k = Le64(e + PackEntry::kKey);
    if (k < key) {
      low = mid + 1;
    } else if (k > key) {
      high = mid;
    } else {
      hits_.fetch_add(1, std::memory_order_relaxed);
      Lookup r;
      // The pointer aims into file_, so it stays valid only while this cache lives.
      r.words = reinterpret_cast<const uint32_t*>(blob_ + Le32(e + PackEntry::kOffset));
      r.size = Le32(e + PackEntry::kSize);
      r.flags = Le32(e + PackEntry::kFlags);
      r.dependent_mask = Le16(e + PackEntry::kDependentMask);
      // A non-zero stage byte marks a pixel shader.
      r.pixel = e[PackEntry::kStage] != 0;
      r.found = true;
      return r;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

ShaderCache::Stats ShaderCache::stats() const {
  Stats s;
  s.lookups = lookups_.load(std::memory_order_relaxed);
  s.hits = hits_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // The unknown count is the number of distinct reported keys, read under the same mutex
  // ReportUnknown holds.
  s.unknown = reported_.size();
  return s;
}

bool ShaderCache::ParseContainerHeader(const uint8_t* p, size_t available, size_t* total, ShaderStage* stage) {
  if (!p || available < ShaderContainer::kMinSize) return false;
  if (std::memcmp(p, ShaderContainer::kMagic, sizeof ShaderContainer::kMagic) != 0) return false;
  // Two 32-bit words: their sum is taken in 64 bits so that it cannot wrap below the available bytes.
  const uint64_t size = uint64_t(ShaderContainer::DataOffset::Load(p)) + ShaderContainer::DataSize::Load(p);
  // The container must fit the available bytes and be at least its minimum size; reserved must be
  // zero.
  if (size > available || size < ShaderContainer::kMinSize) return false;
  if (ShaderContainer::Reserved::Load(p) != 0) return false;
  if (total) *total = size_t(size);
  // Bit 0 of Kind set means vertex; clear means pixel.
  if (stage) *stage = (ShaderContainer::Kind::Load(p) & 1) ? ShaderStage::kVertex : ShaderStage::kPixel;
  return true;
}

uint64_t ShaderCache::HashContainer(const void* p, size_t size) { return XXH3_64bits(p, size); }

ShaderCache::Lookup ShaderCache::FindContainer(const uint8_t* p, size_t available, const char* note) {
  size_t total = 0;
  ShaderStage stage = ShaderStage::kVertex;
  if (!ParseContainerHeader(p, available, &total, &stage)) {
    // Every unparseable container is reported under key 0, so the log gets one such line per
    // cache, however many arrive.
    ReportUnknown(0, ShaderStage::kVertex, p, 0, "not a shader container");
    return {};
  }
  // The key hashes the whole container, DataOffset plus DataSize bytes, as the pack's keys are.
  const uint64_t key = HashContainer(p, total);
  Lookup found = Find(key);
  if (!found.found) ReportUnknown(key, stage, p, total, note);
  return found;
}

void ShaderCache::ReportUnknown(uint64_t key, ShaderStage stage, const uint8_t* p, size_t size, const char* note) {
  std::lock_guard lock(mutex_);
  // insert returns false for a key already reported, so each key is logged at most once per cache.
  if (!reported_.insert(key).second) return;

  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The time is UTC; if gmtime_r fails, the field stays empty.
  if (gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const fs::path folder(folder_);
  // A log that cannot be made is skipped without a word; a line that cannot be written is cut back and told
  // once per cause, as is a dump.
  static zq6os::FileWriter log("SHADERS unknown_hashes.log");
  char line[96];
  // The line reads "<time> <16 hex digits> vs|ps <size> " before the note.
  std::snprintf(line, sizeof line, "%s %016llX %s %zu ", when, static_cast<unsigned long long>(key), StageText(stage),
                size);
  log.Append((folder / "unknown_hashes.log").string(), line + std::string(note ? note : "") + "\n");

  // Dumps need the switch and actual bytes, which leaves out the key-0 reports of unparseable
  // data.
  if (!dump_unknown_ || !p || size == 0) return;
  std::error_code ignored;
  fs::create_directories(folder / "unknown", ignored);
  char name[32];
  // Each dump file is named by the key, so a key always maps to the same file.
  std::snprintf(name, sizeof name, "%016llX.fxc", static_cast<unsigned long long>(key));
  static zq6os::FileWriter dumps("SHADERS unknown shader dump", {zq6os::Durability::kCached});
  dumps.Replace((folder / "unknown" / name).string(), std::string_view(reinterpret_cast<const char*>(p), size));
}

}  // namespace zq6gfx
