#include "overlay/png_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "os/crc32.h"
#include "os/zq6os.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kMaxChunkData = 0x7FFFFFFF;  // PNG caps every chunk length at 2^31 - 1
constexpr uint64_t kMaxStoredBlock = 65535;
constexpr uint64_t kZlibFraming = 2 + 4;  // header and Adler-32 trailer
constexpr uint64_t kBlockHeader = 5;      // BFINAL/BTYPE byte, LEN, NLEN
constexpr uint64_t kChunkFraming = 4 + 4 + 4;  // length, type, CRC-32
constexpr uint64_t kHeaderData = 13;

// The file built in memory mapped for it alone and unmapped once written, so that the picture's memory
// goes back to the system with it. A heap block of that size would not: once glibc has freed a block
// above its mapping threshold it raises the threshold, and the next such blocks come from an arena,
// which keeps them for the rest of the session (tens of MB a screenshot at 2160 lines).
class MappedFile {
 public:
  explicit MappedFile(size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) munmap(data_, size_);
  }

  bool mapped() const { return data_ != nullptr; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  size_t at() const { return at_; }
  const uint8_t* from(size_t at) const { return data_ + at; }

  void Put(const uint8_t* p, size_t n) {
    std::memcpy(data_ + at_, p, n);
    at_ += n;
  }
  void Put8(uint8_t v) { data_[at_++] = v; }
  void Put32(uint32_t v) {
    for (int shift : {24, 16, 8, 0}) Put8(static_cast<uint8_t>(v >> shift));
  }
  void P16(uint32_t v) {
    Put8(static_cast<uint8_t>(v));
    Put8(static_cast<uint8_t>(v >> 8));
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;
  size_t at_ = 0;
};

uint64_t ZlibSize(uint64_t raw_size) {
  const uint64_t blocks = (raw_size + kMaxStoredBlock - 1) / kMaxStoredBlock;
  return kZlibFraming + raw_size + kBlockHeader * blocks;
}

class Adler32 {
 public:
  void Update(const uint8_t* p, size_t n) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulo.
    constexpr size_t kRun = 5552;
    while (n > 0) {
      const size_t run = std::min(n, kRun);
      for (size_t i = 0; i < run; ++i) {
        a_ += p[i];
        b_ += a_;
      }
      a_ %= kMod;
      b_ %= kMod;
      p += run;
      n -= run;
    }
  }
  uint32_t Value() const { return (b_ << 16) | a_; }

 private:
  static constexpr uint32_t kMod = 65521;
  uint32_t a_ = 1;
  uint32_t b_ = 0;
};

// A zlib stream of stored deflate blocks, filled with exactly raw_size bytes of raw image data in any
// number of appends; a new block opens every 65535 bytes, and the last one is marked final.
class StoredZlib {
 public:
  StoredZlib(MappedFile& out, uint64_t raw_size) : out_(out), left_(raw_size) {
    out_.Put8(0x78);
    out_.Put8(0x01);
  }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (block_left_ == 0) OpenBlock();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, block_left_));
      out_.Put(p, take);
      adler_.Update(p, take);
      p += take;
      n -= take;
      block_left_ -= take;
      left_ -= take;
    }
  }

  void Finish() { out_.Put32(adler_.Value()); }

 private:
  void OpenBlock() {
    block_left_ = std::min(left_, kMaxStoredBlock);
    out_.Put8(left_ <= kMaxStoredBlock ? 1 : 0);
    out_.P16(static_cast<uint32_t>(block_left_));
    out_.P16(static_cast<uint32_t>(~block_left_ & 0xFFFF));
  }

  MappedFile& out_;
  uint64_t left_;
  uint64_t block_left_ = 0;
  Adler32 adler_;
};

// A chunk whose data `fill` writes: `size` bytes, then the CRC-32 of the type and the data.
template <typename Fill>
void Chunk(MappedFile& file, const char (&type)[5], uint64_t size, Fill fill) {
  file.Put32(static_cast<uint32_t>(size));
  const size_t typed = file.at();
  file.Put(reinterpret_cast<const uint8_t*>(type), 4);
  fill();
  file.Put32(Zq6Crc32(file.from(typed), file.at() - typed, 0));
}

}  // namespace

bool Zq6WritePngRgb(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb) {
  if (width == 0 || height == 0 || rgb == nullptr) return false;
  const uint64_t row_size = 3ull * width;
  if (height > kMaxChunkData / (row_size + 1)) return false;
  const uint64_t raw_size = height * (row_size + 1);
  const uint64_t zlib_size = ZlibSize(raw_size);
  if (zlib_size > kMaxChunkData) return false;

  // Built whole, then in place as one step: a full disk leaves no cut picture (errno then says why).
  MappedFile file(sizeof kSignature + 3 * kChunkFraming + kHeaderData + zlib_size);
  if (!file.mapped()) return false;  // errno says why
  file.Put(kSignature, sizeof kSignature);
  Chunk(file, "IHDR", kHeaderData, [&] {
    file.Put32(width);
    file.Put32(height);
    for (uint8_t v : {8, 2, 0, 0, 0}) file.Put8(v);  // 8-bit truecolour, deflate, no filter method, no interlace
  });
  Chunk(file, "IDAT", zlib_size, [&] {
    StoredZlib stream(file, raw_size);
    const uint8_t no_filter = 0;
    for (uint32_t y = 0; y < height; ++y) {
      stream.Append(&no_filter, 1);
      stream.Append(rgb + y * row_size, row_size);
    }
    stream.Finish();
  });
  Chunk(file, "IEND", 0, [] {});
  return zq6os::ReplaceFile(path, file.text());
}
