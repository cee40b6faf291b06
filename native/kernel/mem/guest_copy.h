// Copies between guest addresses with the semantics of one move through a temporary buffer, also when
// source and destination are different windows onto the same bytes of the memory file (the physical
// windows at 0x7F000000, 0xA0000000, 0xC0000000 and 0xE0000000, the executable image at 0x80000000
// and 0x90000000). A host memmove alone picks its direction from host addresses, which for two aliasing
// windows says nothing about where the bytes really are.
#pragma once

#include <cstdint>

namespace zq6k::mem {

// Bytes of a copy of n bytes between dst and src that stay inside the 4 GiB guest space.
inline uint32_t CopyLengthInGuestSpace(uint32_t dst, uint32_t src, uint32_t n) {
  constexpr uint64_t kGuestSpace = 0x100000000ull;
  const uint64_t limit = kGuestSpace - (dst > src ? dst : src);
  return static_cast<uint32_t>(n < limit ? n : limit);
}

// Copies n bytes from guest src to guest dst (base is guest address 0 of an arena); a length running
// past the top of the guest space is cut there. Afterwards dst holds what src held before the call.
void GuestCopy(uint8_t* base, uint32_t dst, uint32_t src, uint32_t n);

}  // namespace zq6k::mem
