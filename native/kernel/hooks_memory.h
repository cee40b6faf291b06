// Memory export hooks (observe-only, with optional traces) and the host guest-memory copy.
#pragma once

#include <cstdint>

namespace zq6k::mem {

// Bytes of a copy of n bytes between dst and src that stay inside the 4 GiB guest space.
inline uint32_t CopyLengthInGuestSpace(uint32_t dst, uint32_t src, uint32_t n) {
  constexpr uint64_t kGuestSpace = 0x100000000ull;
  uint64_t limit = kGuestSpace - (dst > src ? dst : src);
  return static_cast<uint32_t>(n < limit ? n : limit);
}

}  // namespace zq6k::mem
