#include "overlay/png_writer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "os/crc32.h"
#include "os/zq6os.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kMaxChunkData = 0x7FFFFFFF;  // PNG caps every chunk length at 2^31 - 1
constexpr uint64_t kMaxStoredBlock = 65535;
constexpr uint64_t kZlibFraming = 2 + 4;  // header and Adler-32 trailer
constexpr uint64_t kBlockHeader = 5;      // BFINAL/BTYPE byte, LEN, NLEN

void Put32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void P16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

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
  StoredZlib(Bytes& out, uint64_t raw_size) : out_(out), left_(raw_size) {
    out_.push_back(0x78);
    out_.push_back(0x01);
  }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (block_left_ == 0) OpenBlock();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, block_left_));
      out_.insert(out_.end(), p, p + take);
      adler_.Update(p, take);
      p += take;
      n -= take;
      block_left_ -= take;
      left_ -= take;
    }
  }

  void Finish() { Put32(out_, adler_.Value()); }

 private:
  void OpenBlock() {
    block_left_ = std::min(left_, kMaxStoredBlock);
    out_.push_back(left_ <= kMaxStoredBlock ? 1 : 0);
    P16(out_, static_cast<uint32_t>(block_left_));
    P16(out_, static_cast<uint32_t>(~block_left_ & 0xFFFF));
  }

  Bytes& out_;
  uint64_t left_;
  uint64_t block_left_ = 0;
  Adler32 adler_;
};

void Chunk(std::string& file, const char (&type)[5], const Bytes& data) {
  Bytes head;
  Put32(head, static_cast<uint32_t>(data.size()));
  head.insert(head.end(), type, type + 4);
  Bytes crc;
  Put32(crc, Zq6Crc32(data.data(), data.size(), Zq6Crc32(type, 4, 0)));
  file.append(reinterpret_cast<const char*>(head.data()), head.size());
  file.append(reinterpret_cast<const char*>(data.data()), data.size());
  file.append(reinterpret_cast<const char*>(crc.data()), crc.size());
}

}  // namespace

bool Zq6WritePngRgb(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb) {
  if (width == 0 || height == 0 || rgb == nullptr) return false;
  const uint64_t row_size = 3ull * width;
  if (height > kMaxChunkData / (row_size + 1)) return false;
  const uint64_t raw_size = height * (row_size + 1);
  const uint64_t zlib_size = ZlibSize(raw_size);
  if (zlib_size > kMaxChunkData) return false;

  Bytes zlib;
  zlib.reserve(zlib_size);
  StoredZlib stream(zlib, raw_size);
  const uint8_t no_filter = 0;
  for (uint32_t y = 0; y < height; ++y) {
    stream.Append(&no_filter, 1);
    stream.Append(rgb + y * row_size, row_size);
  }
  stream.Finish();

  Bytes header;
  Put32(header, width);
  Put32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit truecolour, deflate, no filter method, no interlace

  // Built whole, then in place as one step: a full disk leaves no cut picture (errno then says why).
  std::string file(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  file.reserve(sizeof kSignature + 3 * 12 + header.size() + zlib.size());
  Chunk(file, "IHDR", header);
  Chunk(file, "IDAT", zlib);
  Chunk(file, "IEND", {});
  zlib = Bytes();
  return zq6os::ReplaceFile(path, file);
}
