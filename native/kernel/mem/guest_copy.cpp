#include "kernel/mem/guest_copy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kernel/mem/arena.h"

namespace zq6k::mem {
namespace {

constexpr uint64_t kFirstAliased = FirstAliasedAddress();
// The largest piece moved through a buffer when the two ranges overlap in the file.
constexpr uint32_t kChunk = 64 * 1024;

struct Piece {
  uint64_t file;    // file offset of the piece's first byte
  uint64_t length;
};

// [address, address + n) cut at window borders; n stays inside the guest space.
int SplitAtWindows(uint32_t address, uint32_t n, Piece* pieces) {
  int count = 0;
  uint64_t at = address;
  const uint64_t end = at + n;
  while (at < end) {
    const GuestWindow& w = WindowOf(static_cast<uint32_t>(at));
    const uint64_t piece_end = std::min(end, w.end);
    pieces[count++] = {w.file_offset + (at - w.start), piece_end - at};
    at = piece_end;
  }
  return count;
}

bool Overlap(const Piece& a, const Piece& b) { return a.file < b.file + b.length && b.file < a.file + a.length; }

// Both ranges inside one window each, so their file bytes are contiguous, and overlapping there: copy in
// pieces through a buffer, front first when the destination's bytes lie before the source's in the file
// (a piece written then never covers source bytes still to be read), back first otherwise.
void MoveOverlapping(uint8_t* dst, const uint8_t* src, uint32_t n, bool front_first) {
  const uint32_t chunk = std::min(n, kChunk);
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
  for (uint32_t done = 0; done < n;) {
    const uint32_t size = std::min(chunk, n - done);
    const uint32_t at = front_first ? done : n - done - size;
    std::memcpy(buffer.get(), src + at, size);
    std::memcpy(dst + at, buffer.get(), size);
    done += size;
  }
}

// The rare case of ranges crossing window borders and sharing file bytes: the whole source through one
// buffer.
void MoveThroughBuffer(uint8_t* dst, const uint8_t* src, uint32_t n) {
  const std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[n]);
  if (!buffer) {
    std::memmove(dst, src, n);  // no memory for a buffer: the host move is the closest there is
    return;
  }
  std::memcpy(buffer.get(), src, n);
  std::memcpy(dst, buffer.get(), n);
}

void CopyAcrossWindows(uint8_t* base, uint32_t dst, uint32_t src, uint32_t n) {
  Piece to[std::size(kGuestWindows)], from[std::size(kGuestWindows)];
  const int to_count = SplitAtWindows(dst, n, to);
  const int from_count = SplitAtWindows(src, n, from);
  if (to_count == 1 && from_count == 1) {
    const Piece& d = to[0];
    const Piece& s = from[0];
    if (!Overlap(d, s)) {
      std::memcpy(base + dst, base + src, n);  // no shared byte, so the host ranges are apart too
    } else if (d.file - s.file == uint64_t{dst} - src) {
      std::memmove(base + dst, base + src, n);  // the same window: host order is file order
    } else if (d.file != s.file) {
      MoveOverlapping(base + dst, base + src, n, d.file < s.file);
    }
    return;
  }
  for (int i = 0; i < to_count; ++i) {
    for (int j = 0; j < from_count; ++j) {
      if (Overlap(to[i], from[j])) return MoveThroughBuffer(base + dst, base + src, n);
    }
  }
  std::memcpy(base + dst, base + src, n);
}

}  // namespace

void GuestCopy(uint8_t* base, uint32_t dst, uint32_t src, uint32_t n) {
  n = CopyLengthInGuestSpace(dst, src, n);
  if (uint64_t{std::max(dst, src)} + n <= kFirstAliased) [[likely]] {
    std::memmove(base + dst, base + src, n);
    return;
  }
  CopyAcrossWindows(base, dst, src, n);
}

}  // namespace zq6k::mem
