#include "overlay/zip_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/crc32.h"
#include "os/zq6os.h"

namespace {

constexpr uint64_t kMaxField32 = 0xFFFFFFFFu;  // sizes and offsets are 32-bit fields (no ZIP64)
constexpr uint64_t kMaxField16 = 0xFFFFu;      // entry counts and name lengths are 16-bit fields
constexpr uint64_t kLocalHeaderSize = 30;

using Bytes = std::vector<uint8_t>;

void P16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void P32(Bytes& out, uint32_t v) {
  P16(out, v & 0xFFFF);
  P16(out, v >> 16);
}

void PutBytes(Bytes& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};

DosStamp DosNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  DosStamp stamp;
  stamp.time = static_cast<uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
  stamp.date =
      static_cast<uint16_t>((local.tm_year + 1900 - 1980) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
  return stamp;
}

// What the local header and the central directory header say alike about one entry, from "version
// needed to extract" to "extra field length".
struct EntryFields {
  DosStamp stamp;
  uint32_t crc = 0;
  uint32_t size = 0;
  uint16_t name_length = 0;
};

void PutEntryFields(Bytes& out, const EntryFields& e) {
  P16(out, 20);  // version needed to extract
  P16(out, 0);   // flags
  P16(out, 0);   // method: stored
  P16(out, e.stamp.time);
  P16(out, e.stamp.date);
  P32(out, e.crc);
  P32(out, e.size);  // compressed size
  P32(out, e.size);  // uncompressed size
  P16(out, e.name_length);
  P16(out, 0);  // extra field length
}

// The whole file, or nothing when it cannot be opened, read to its end, or is longer than limit bytes.
std::optional<Bytes> ReadWhole(const std::string& path, uint64_t limit) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(zq6os::OpenStream(path, "rb", nullptr, limit), &fclose);
  if (!file) return std::nullopt;
  struct stat st {};
  const uint64_t expected = fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  if (expected > limit) return std::nullopt;
  // One byte more than expected, so that the end of an unchanged file is seen without growing.
  Bytes data(expected + 1);
  size_t have = 0;
  while (const size_t got = fread(data.data() + have, 1, data.size() - have, file.get())) {
    have += got;
    if (have > limit) return std::nullopt;
    if (have == data.size()) data.resize(std::min<uint64_t>(2 * data.size(), limit + 1));
  }
  if (ferror(file.get())) return std::nullopt;
  data.resize(have);
  return data;
}

}  // namespace

bool Zq6WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                 std::string* reason) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  why = "the archive would not fit the ZIP format";
  if (entries.size() > kMaxField16) return false;
  const DosStamp stamp = DosNow();
  Bytes archive;
  Bytes directory;
  for (const auto& [name, source] : entries) {
    const uint64_t offset = archive.size();
    const uint64_t data_offset = offset + kLocalHeaderSize + name.size();
    if (name.size() > kMaxField16 || data_offset > kMaxField32) return false;
    const std::optional<Bytes> data = ReadWhole(source, kMaxField32 - data_offset);
    if (!data) {
      why = "cannot read " + source + " whole";
      return false;
    }

    const EntryFields fields{stamp, Zq6Crc32(data->data(), data->size(), 0),
                             static_cast<uint32_t>(data->size()), static_cast<uint16_t>(name.size())};
    P32(archive, 0x04034B50);
    PutEntryFields(archive, fields);
    PutBytes(archive, name.data(), name.size());
    PutBytes(archive, data->data(), data->size());

    P32(directory, 0x02014B50);
    P16(directory, 20);  // version made by
    PutEntryFields(directory, fields);
    P16(directory, 0);  // file comment length
    P16(directory, 0);  // disk number start
    P16(directory, 0);  // internal attributes
    P32(directory, 0);  // external attributes
    P32(directory, static_cast<uint32_t>(offset));
    PutBytes(directory, name.data(), name.size());
  }
  if (directory.size() > kMaxField32) return false;

  const uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  const uint32_t directory_size = static_cast<uint32_t>(directory.size());
  PutBytes(archive, directory.data(), directory.size());
  P32(archive, 0x06054B50);
  P16(archive, 0);  // this disk
  P16(archive, 0);  // disk of the central directory
  P16(archive, static_cast<uint32_t>(entries.size()));
  P16(archive, static_cast<uint32_t>(entries.size()));
  P32(archive, directory_size);
  P32(archive, directory_offset);
  P16(archive, 0);  // comment length
  return zq6os::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()),
                            &why);
}
