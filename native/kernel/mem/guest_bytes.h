// Big-endian loads and stores of guest values at host addresses (the guest is big-endian).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zq6k::mem {

// Reverses the byte order of a 2-, 4- or 8-byte integer; one-byte values come back unchanged.
template <typename T>
inline T ByteSwap(T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 1) return value;
  else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
  else return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
}

template <typename T>
inline void StoreBE(uint8_t* p, T value) {
  // The swap is unconditional, so the stored bytes are big-endian only on a little-endian host.
  value = ByteSwap(value);
  std::memcpy(p, &value, sizeof(T));
}

template <typename T>
inline T LoadBE(const uint8_t* p) {
  T value;
  // memcpy places no alignment demand on p, so guest values at any address can be read.
  std::memcpy(&value, p, sizeof(T));
  return ByteSwap(value);
}

}  // namespace zq6k::mem
