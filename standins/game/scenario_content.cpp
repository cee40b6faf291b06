// The game's downloadable content, as the game reads it when it starts: it enumerates its packs, opens
// each under the root "dlc" (the pack then stays mounted for the rest of the run) and reads its song list
// when it has one. One line per pack and a count at the end:
//
//   demo: content 'Bar Pack' (barpack.con): songs\list.txt 18 bytes crc32 0a1b2c3d
//   demo: content packs 1
//
// A pack without a song list shows "songs\list.txt -" in place of the file's size and CRC-32.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "demo_guest.h"
#include "os/guest_bytes.h"
#include "kernel/nt_status.h"

namespace {

using zq6k::mem::BEField;
using zq6lists::kImp_KeDelayExecutionThread;
using zq6lists::kImp_NtClose;
using zq6lists::kImp_NtCreateFile;
using zq6lists::kImp_NtReadFile;
using zq6lists::kImp_XamContentCreateEnumerator;
using zq6lists::kImp_XamContentCreateEx;
using zq6lists::kImp_XamEnumerate;

constexpr uint32_t kMarketplaceContent = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kGenericRead = 0x80000000, kFileOpen = 1;
namespace status = zq6k::status;
constexpr uint32_t kErrorNoMoreFiles = 0x12;
constexpr char kSongList[] = "songs\\list.txt";

// The console's content record (XCONTENT_DATA).
struct ContentData {
  using DeviceId = BEField<uint32_t, 0x000>;
  using ContentType = BEField<uint32_t, 0x004>;
  static constexpr uint32_t kDisplayName = 0x008;  // 128 UTF-16BE units
  static constexpr uint32_t kDisplayNameUnits = 128;
  static constexpr uint32_t kFileName = 0x108;  // 42 bytes, no NUL when all are used
  static constexpr uint32_t kFileNameBytes = 42;
  static constexpr uint32_t kSize = 0x134;
};
static_assert(ContentData::kFileName + ContentData::kFileNameBytes + 2 == ContentData::kSize);

// The scenario's guest block.
struct Block {
  static constexpr uint32_t kHandle = 0x000;
  static constexpr uint32_t kBufferSizeOut = 0x004;
  static constexpr uint32_t kCount = 0x008;
  static constexpr uint32_t kIosb = 0x010;  // status, information
  static constexpr uint32_t kOffset = 0x018;
  static constexpr uint32_t kInterval = 0x020;
  static constexpr uint32_t kAttributes = 0x030;  // root, name, attributes
  static constexpr uint32_t kName = 0x040;        // length, maximum, buffer
  static constexpr uint32_t kNameBytes = 0x050;
  static constexpr uint32_t kRoot = 0x0F0;
  static constexpr uint32_t kRecord = 0x100;
  static constexpr uint32_t kRead = 0x1000;
  static constexpr uint32_t kReadSize = 0x10000;
  static constexpr uint32_t kSize = kRead + kReadSize;
};

uint32_t Crc32Update(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6), out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12), out += char(0x80 | (cp >> 6 & 0x3F)), out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18), out += char(0x80 | (cp >> 12 & 0x3F)), out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The record's display name in UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string DisplayName(const uint8_t* record) {
  std::string out;
  for (uint32_t i = 0; i < ContentData::kDisplayNameUnits; ++i) {
    const uint32_t unit = zq6k::mem::LoadBE<uint16_t>(record + ContentData::kDisplayName + 2 * i);
    if (unit == 0) break;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < ContentData::kDisplayNameUnits) {
      const uint32_t low = zq6k::mem::LoadBE<uint16_t>(record + ContentData::kDisplayName + 2 * i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return out;
}

class Content {
 public:
  explicit Content(demo::Guest& guest) : g_(guest) {}

  bool Allocate() {
    block_ = g_.AllocateBlock(Block::kSize);
    return block_ != 0;
  }

  void Free() { g_.FreeBlock(block_); }

  uint32_t At(uint32_t offset) const { return block_ + offset; }
  uint8_t* Host(uint32_t offset) { return g_.base() + block_ + offset; }

  // Lists the packs one record at a time and opens each.
  uint32_t EnumerateAndOpen() {
    const uint32_t made = g_.Call(kImp_XamContentCreateEnumerator,
                                  {0, 0, kMarketplaceContent, 0, 1, At(Block::kBufferSizeOut), At(Block::kHandle)});
    g_.Check(made == 0, "content: XamContentCreateEnumerator");
    if (made != 0) return 0;
    const uint32_t enumerator = g_.Load32(At(Block::kHandle));
    g_.Check(enumerator < 0x7D000000 || enumerator > 0x7EFFFFFF, "content: the enumerator's handle is the runtime's");
    g_.Check(g_.Load32(At(Block::kBufferSizeOut)) == ContentData::kSize, "content: one record's buffer size");
    uint32_t packs = 0;
    for (;;) {
      const uint32_t status =
          g_.Call(kImp_XamEnumerate, {enumerator, 0, At(Block::kRecord), ContentData::kSize, At(Block::kCount), 0});
      if (status == kErrorNoMoreFiles) break;
      g_.Check(status == 0 && g_.Load32(At(Block::kCount)) == 1, "content: XamEnumerate gives one record");
      if (status != 0) break;
      ++packs;
      Open();
    }
    g_.Call(kImp_NtClose, {enumerator});
    return packs;
  }

 private:
  void Open() {
    uint8_t* record = Host(Block::kRecord);
    const std::string name = DisplayName(record);
    const auto* file_name = reinterpret_cast<const char*>(record + ContentData::kFileName);
    const std::string folder(file_name, strnlen(file_name, ContentData::kFileNameBytes));
    g_.Check(ContentData::ContentType::Load(record) == kMarketplaceContent, "content: the record's type");
    g_.PutString(At(Block::kRoot), "dlc");
    const uint32_t opened = g_.Call(kImp_XamContentCreateEx, {0, At(Block::kRoot), At(Block::kRecord), kOpenExisting,
                                                              0, 0, 0, 0});
    g_.Check(opened == 0, "content: XamContentCreateEx opens " + folder);
    std::string read = "-";
    if (opened == 0) {
      uint32_t size = 0, crc = 0;
      if (ReadWhole(std::string("dlc:\\") + kSongList, &size, &crc)) {
        char text[48];
        std::snprintf(text, sizeof text, "%u bytes crc32 %08x", size, crc);
        read = text;
      }
    }
    demo::Log(1, "demo: content '" + name + "' (" + folder + "): " + kSongList + " " + read);
  }

  // Reads the file whole; false when it cannot be opened or read.
  bool ReadWhole(const std::string& path, uint32_t* size, uint32_t* crc) {
    std::memcpy(Host(Block::kNameBytes), path.data(), path.size());
    zq6k::mem::StoreBE<uint16_t>(Host(Block::kName), uint16_t(path.size()));
    zq6k::mem::StoreBE<uint16_t>(Host(Block::kName) + 2, uint16_t(path.size()));
    g_.Store32(At(Block::kName) + 4, At(Block::kNameBytes));
    g_.Store32(At(Block::kAttributes), 0);
    g_.Store32(At(Block::kAttributes) + 4, At(Block::kName));
    g_.Store32(At(Block::kAttributes) + 8, 0x40);  // case-insensitive
    if (g_.Call(kImp_NtCreateFile, {At(Block::kHandle), kGenericRead, At(Block::kAttributes), At(Block::kIosb), 0,
                                    0x80, 1, kFileOpen}) != 0) {
      return false;
    }
    const uint32_t file = g_.Load32(At(Block::kHandle));
    bool ok = true;
    *size = 0, *crc = 0;
    for (;;) {
      g_.Store32(At(Block::kOffset), 0);
      g_.Store32(At(Block::kOffset) + 4, *size);
      g_.Store32(At(Block::kIosb), status::kPending);
      g_.Store32(At(Block::kIosb) + 4, 0);
      uint32_t status = g_.Call(kImp_NtReadFile, {file, 0, 0, 0, At(Block::kIosb), At(Block::kRead), Block::kReadSize,
                                                  At(Block::kOffset)});
      if (status == status::kPending) status = AwaitIosb();
      if (status == status::kEndOfFile) break;
      const uint32_t got = g_.Load32(At(Block::kIosb) + 4);
      if (status != 0 || got > Block::kReadSize) {
        ok = false;
        break;
      }
      if (got == 0) break;
      *crc = Crc32Update(*crc, Host(Block::kRead), got);
      *size += got;
    }
    g_.Call(kImp_NtClose, {file});
    return ok;
  }

  // A read the runtime completes later: its status block, polled for at most 10 s.
  uint32_t AwaitIosb() {
    g_.Store32(At(Block::kInterval), 0xFFFFFFFF);
    g_.Store32(At(Block::kInterval) + 4, uint32_t(-10000));  // 1 ms, relative
    for (int i = 0; i < 10000 && g_.Load32(At(Block::kIosb)) == status::kPending; ++i) {
      g_.Call(kImp_KeDelayExecutionThread, {1, 0, At(Block::kInterval)});
    }
    return g_.Load32(At(Block::kIosb));
  }

  demo::Guest& g_;
  uint32_t block_ = 0;
};

}  // namespace

// First of all, as a game reads its packs before its menus.
DEMO_SCENARIO(0, "downloadable content") {
  Content content(guest);
  const bool allocated = content.Allocate();
  guest.Check(allocated, "content: guest memory for the scenario");
  if (!allocated) return;
  const uint32_t packs = content.EnumerateAndOpen();
  demo::Log(1, "demo: content packs " + std::to_string(packs));
  content.Free();
}
