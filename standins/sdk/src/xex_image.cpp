/*
 * Parses an XEX2 image's fixed header and its table of optional headers from big-endian bytes into
 * a Header, checking each read against the file's size before it is made. Reader checks bounds and
 * reads 32-bit big-endian words, and Fail records a reason and returns no header. Each optional
 * header is a key and value pair, and for some keys the value is the file offset of a further
 * record.
 */
#include <rex/xex_image.h>

namespace rex::xex {
namespace {

constexpr size_t kFixedHeaderSize = 0x18;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> file) : file_(file) {}

  // The sum is done in 64 bits, so a 32-bit offset plus a size cannot wrap around to a small
  // value.
  bool Has(uint64_t offset, uint64_t size) const { return offset + size <= file_.size(); }
  // No bounds check is done here, so every caller must call Has first.
  uint32_t Be32(uint64_t offset) const {
    return uint32_t(file_[offset]) << 24 | uint32_t(file_[offset + 1]) << 16 | uint32_t(file_[offset + 2]) << 8 |
           uint32_t(file_[offset + 3]);
  }

 private:
  std::span<const uint8_t> file_;
};

std::optional<Header> Fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return std::nullopt;
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const uint8_t> file, std::string* error) {
  const Reader in(file);
  if (!in.Has(0, kFixedHeaderSize)) return Fail(error, "shorter than the XEX2 header");
  if (in.Be32(0) != kMagic) return Fail(error, "not an XEX2 image");
  Header header;
  header.module_flags = in.Be32(0x04);
  header.image_offset = in.Be32(0x08);
  const uint32_t count = in.Be32(0x14);
  // The table holds count entries of eight bytes each, starting right after the fixed header.
  if (!in.Has(kFixedHeaderSize, uint64_t{count} * 8)) return Fail(error, "optional headers beyond the end of the file");
  // The image must start after the table and have at least one byte. For example, two entries need
  // an image_offset of at least 0x18 + 16 = 0x28.
  if (header.image_offset < kFixedHeaderSize + uint64_t{count} * 8 || !in.Has(header.image_offset, 1)) {
    return Fail(error, "no image bytes after the header");
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = kFixedHeaderSize + uint64_t{i} * 8;
    const uint32_t key = in.Be32(at);
    const uint32_t value = in.Be32(at + 4);
    switch (key) {
      case kKeyEntryPoint: header.entry_point = value; break;
      case kKeyImageBaseAddress: header.image_base = value; break;
      case kKeyDefaultStackSize: header.default_stack_size = value; break;
      case kKeyTlsInfo:
        if (!in.Has(value, 16)) return Fail(error, "TLS info beyond the end of the file");
        header.tls = {in.Be32(value), in.Be32(value + 4), in.Be32(value + 8), in.Be32(value + 12)};
        break;
      case kKeyExecutionInfo:
        if (!in.Has(value, 24)) return Fail(error, "execution info beyond the end of the file");
        // The title id is read from the fourth word of the 24-byte execution info.
        header.title_id = in.Be32(value + 12);
        break;
      default: break;  // fields this runtime does not use
    }
  }
  return header;
}

}  // namespace rex::xex
