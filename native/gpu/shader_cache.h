// The shader pack (shaders.pak): the game's shaders translated to SPIR-V, keyed by the XXH3-64 hash of
// the game's D3D shader containers, read and checked whole at open; and the shader containers themselves.
//
// shaders.pak, all integers little-endian:
//   header (32 bytes): "ZQ6SHDR1", u32 version 2, u32 entry count n, u32 entry-table offset (>= 32),
//                      u32 blob offset (at or after the table's end), u32 blob size, u32 CRC-32 of the blob
//   n entries (24 bytes, keys strictly ascending): u64 key, u32 offset in the blob (multiple of 4),
//                      u32 SPIR-V size (multiple of 4, >= 20), u32 flags, u8 stage (0 vertex, else pixel),
//                      u8 reserved, u16 dependent vertex-fetch mask (bit i: vertex element i)
//   blob: the SPIR-V modules.
// A pack that opens has passed every check: its entries can be indexed without further ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "gpu/shader_container.h"
#include "os/guest_bytes.h"

namespace zq6gfx {

enum class ShaderStage : uint32_t { kVertex = 0, kPixel = 1 };

// A pack is a few tens of MiB; a larger file is refused before anything is read.
inline constexpr uint64_t kShaderPackBytes = uint64_t(1) << 30;

class ShaderCache {
 public:
  // A lookup's answer. Only `found` is meaningful when it is false; `words` points into the loaded pack
  // and lives as long as the cache.
  struct Lookup {
    const uint32_t* words = nullptr;
    size_t size = 0;  // bytes
    uint32_t flags = 0;
    uint32_t dependent_mask = 0;
    bool pixel = false;
    bool found = false;
  };

  struct Stats {
    uint64_t lookups = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t unknown = 0;  // distinct keys reported as unknown
  };

  // Reads and checks folder/shaders.pak; null with *error set (when given) when it cannot be read or
  // is malformed.
  static std::unique_ptr<ShaderCache> Open(const std::string& folder, std::string* error = nullptr);

  // Binary search by key; counts a lookup and a hit or a miss. Takes no lock and allocates nothing.
  Lookup Find(uint64_t key) const;
  Stats stats() const;
  uint32_t entry_count() const { return count_; }

  // True when the bytes (of which `available` can be read) begin with a shader container that fits in
  // them; gives its total size and stage.
  static bool ParseContainerHeader(const uint8_t* p, size_t available, size_t* total = nullptr,
                                   ShaderStage* stage = nullptr);
  // XXH3-64, seed 0: the pack's key of a container (its total bytes); also a general content hash.
  static uint64_t HashContainer(const void* p, size_t size);

  // Parses, hashes and looks up the container; a miss is reported with the note, a refused container
  // as key 0 ("not a shader container").
  Lookup FindContainer(const uint8_t* p, size_t available, const char* note);

  // Appends a line for a key missing from the pack to unknown_hashes.log in the pack's folder, once
  // per key; with ZQ6_SHADER_DUMP_UNKNOWN set (and not beginning with "0") also writes the container to
  // unknown/<KEY>.fxc. Never fails the caller: files that cannot be written are skipped.
  void ReportUnknown(uint64_t key, ShaderStage stage, const uint8_t* p, size_t size, const char* note);

 private:
  ShaderCache() = default;

  std::string folder_;
  std::vector<uint8_t> file_;  // the whole pack, at data_ (moved so that the blob is 4-byte aligned)
  const uint8_t* data_ = nullptr;
  const uint8_t* table_ = nullptr;
  const uint8_t* blob_ = nullptr;  // 4-byte aligned
  uint32_t count_ = 0;
  uint32_t blob_size_ = 0;
  bool dump_unknown_ = false;

  mutable std::atomic<uint64_t> lookups_{0};
  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  mutable std::mutex mutex_;
  std::unordered_set<uint64_t> reported_;  // guarded by mutex_
};

}  // namespace zq6gfx
