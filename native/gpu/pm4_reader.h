// Walking a PM4 stream: a cursor over a ring or an indirect buffer, and the one function that takes the
// next packet off it. Decoding stays apart from what a packet does, so the command processor, the
// command-stream trace and the graphics-state checks all read packets through this code.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/pm4.h"

namespace zq6gpu::pm4 {

// A cursor over big-endian dwords in host memory. `size` is the wrap point (a ring's size; an indirect
// buffer's size, which the cursor never reaches with bytes remaining), `remaining` the bytes the cursor
// may still read. Reading past `remaining` yields 0 and sets `overrun`; nothing is ever read outside
// [data, data + size).
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* data, uint32_t size, uint32_t position, uint32_t remaining)
      : data_(data), size_(size), position_(position), remaining_(remaining) {}

  uint32_t Read() {
    if (remaining_ < 4) {
      overrun_ = true;
      return 0;
    }
    uint32_t word;
    std::memcpy(&word, data_ + position_, 4);
    position_ += 4;
    if (position_ >= size_) position_ = 0;
    remaining_ -= 4;
    return __builtin_bswap32(word);
  }

  // Skips n dwords; when fewer remain, skips what remains and sets `overrun`.
  void Advance(uint32_t dwords) {
    uint64_t bytes = uint64_t{dwords} * 4;
    if (bytes > remaining_) {
      bytes = remaining_;
      overrun_ = true;
    }
    if (bytes == 0) return;  // also keeps an empty buffer (size 0) from a division
    position_ = static_cast<uint32_t>((position_ + bytes) % size_);
    remaining_ -= static_cast<uint32_t>(bytes);
  }

  // A cursor over the next n dwords only (fewer when fewer remain); this cursor does not move.
  Reader Window(uint32_t dwords) const {
    Reader w = *this;
    const uint64_t bytes = uint64_t{dwords} * 4;
    if (bytes < remaining_) w.remaining_ = static_cast<uint32_t>(bytes);
    w.overrun_ = false;
    return w;
  }

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t position() const { return position_; }
  uint32_t remaining() const { return remaining_; }
  uint32_t remaining_dwords() const { return remaining_ / 4; }
  bool overrun() const { return overrun_; }
  void set_overrun() { overrun_ = true; }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  uint32_t remaining_ = 0;
  bool overrun_ = false;
};

// One packet taken off a stream: its header and a cursor limited to its payload, so a handler can never
// read into the next packet (reading past the payload sets the payload cursor's overrun).
struct Packet {
  Header header;
  Reader payload;
};

enum class Next {
  kPacket,     // a whole packet; the stream has moved past its payload
  kZero,       // a header word of 0, skipped
  kTruncated,  // the header is read but its payload is not all there: the stream stands behind the header
  kEnd,        // fewer than 4 bytes left; the stream's overrun is set
};

inline Next NextPacket(Reader& stream, Packet& packet) {
  if (stream.remaining() < 4) {
    stream.set_overrun();
    return Next::kEnd;
  }
  const uint32_t word = stream.Read();
  if (word == 0) return Next::kZero;
  packet.header = DecodeHeader(word);
  if (uint64_t{packet.header.payload} * 4 > stream.remaining()) return Next::kTruncated;
  packet.payload = stream.Window(packet.header.payload);
  stream.Advance(packet.header.payload);
  return Next::kPacket;
}

}  // namespace zq6gpu::pm4
