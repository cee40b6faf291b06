// Big-endian loads and stores of guest memory for the runtime's own exports. The console's records keep
// their words big-endian and guest addresses promise no host alignment, so every access goes through
// memcpy and a byte swap; `base` is the start of the guest address space.
#pragma once

#include <cstdint>
#include <cstring>

namespace rex::guest {

inline uint32_t LoadBE32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return __builtin_bswap32(value);
}
inline void StoreBE32(uint8_t* at, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(at, &value, sizeof value);
}
inline uint64_t LoadBE64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return __builtin_bswap64(value);
}

inline uint32_t Load32(const uint8_t* base, uint32_t address) { return LoadBE32(base + address); }
inline void Store32(uint8_t* base, uint32_t address, uint32_t value) { StoreBE32(base + address, value); }
inline uint64_t Load64(const uint8_t* base, uint32_t address) { return LoadBE64(base + address); }

}  // namespace rex::guest
