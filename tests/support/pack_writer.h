// A small writer of shaders.pak for tests: a well-formed pack from its entries and blob, which a test
// may then damage field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/crc32.h"

namespace zq6test {

struct PackEntry {
  uint64_t key;
  uint32_t offset;  // in the blob
  uint32_t size;
  uint32_t flags = 0;
  uint8_t stage = 0;
  uint16_t dependent_mask = 0;
};

// Header field offsets.
namespace pak {
constexpr size_t kVersion = 8, kCount = 12, kTableOffset = 16, kBlobOffset = 20, kBlobSize = 24, kCrc = 28;
constexpr size_t kHeader = 32, kEntry = 24;
}  // namespace pak

inline void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(at + i) = uint8_t(value >> (8 * i));
}
inline void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { PutLe(bytes, at, value, 4); }

// Header, entries right after it, `gap` bytes, then the blob.
inline std::vector<uint8_t> MakePack(const std::vector<PackEntry>& entries, const std::vector<uint8_t>& blob,
                                     size_t gap = 0) {
  const size_t table_end = pak::kHeader + pak::kEntry * entries.size();
  std::vector<uint8_t> bytes(table_end + gap + blob.size());
  std::memcpy(bytes.data(), "ZQ6SHDR1", 8);
  PutLe32(bytes, pak::kVersion, 2);
  PutLe32(bytes, pak::kCount, uint32_t(entries.size()));
  PutLe32(bytes, pak::kTableOffset, pak::kHeader);
  PutLe32(bytes, pak::kBlobOffset, uint32_t(table_end + gap));
  PutLe32(bytes, pak::kBlobSize, uint32_t(blob.size()));
  PutLe32(bytes, pak::kCrc, Zq6Crc32(blob.data(), blob.size(), 0));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = pak::kHeader + pak::kEntry * i;
    PutLe(bytes, e, entries[i].key, 8);
    PutLe32(bytes, e + 8, entries[i].offset);
    PutLe32(bytes, e + 12, entries[i].size);
    PutLe32(bytes, e + 16, entries[i].flags);
    bytes[e + 20] = entries[i].stage;
    PutLe(bytes, e + 22, entries[i].dependent_mask, 2);
  }
  if (!blob.empty()) std::memcpy(bytes.data() + table_end + gap, blob.data(), blob.size());
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace zq6test
