// Big-endian loads and stores of guest values at host addresses (the guest is big-endian).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zq6k::mem {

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
  value = ByteSwap(value);
  std::memcpy(p, &value, sizeof(T));
}

template <typename T>
inline T LoadBE(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return ByteSwap(value);
}

// One named big-endian field of a guest record, at a fixed offset from the record's start. Records are
// described as a set of these, with the names the console uses, so code reads
// `DispatcherHeader::SignalState::Load(p)` instead of an offset:
//
//   struct DispatcherHeader {
//     using Type = BEField<uint8_t, 0x00>;
//     using SignalState = BEField<int32_t, 0x04>;
//   };
template <typename T, size_t Offset>
struct BEField {
  using Value = T;
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kEnd = Offset + sizeof(T);
  static T Load(const uint8_t* record) { return LoadBE<T>(record + Offset); }
  static void Store(uint8_t* record, T value) { StoreBE<T>(record + Offset, value); }
};

// A field of a guest record kept in the host's byte order: the guest never reads it as a number (a host
// pointer stashed for the host, or a count changed only by host atomics).
template <typename T, size_t Offset>
struct HostField {
  using Value = T;
  static constexpr size_t kOffset = Offset;
  static constexpr size_t kEnd = Offset + sizeof(T);
  static T Load(const uint8_t* record) {
    T value;
    std::memcpy(&value, record + Offset, sizeof(T));
    return value;
  }
  static void Store(uint8_t* record, T value) { std::memcpy(record + Offset, &value, sizeof(T)); }
};

}  // namespace zq6k::mem
