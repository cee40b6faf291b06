// Arguments and results of a host implementation of a kernel export or game function.
//
// The guest passes up to eight integer arguments in r3 to r10 and takes its result from r3. A hook
// reads them as the call it answers:
//
//   auto [handle, alertable, timeout] = zq6rt::HookArgs<uint32_t, bool, GuestAddr>(ctx);
//   ...
//   zq6rt::SetResult(ctx, status);
//
// Unsigned and signed integers of up to 32 bits read the low word of the register (sign-extended for
// signed types); 64-bit types read the whole register; bool is true for a non-zero low word;
// `GuestAddr` is a 32-bit guest address (0 is the null pointer).
#pragma once

#include <rex/ppc.h>

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zq6rt {

// A guest address: a 32-bit offset from the guest memory base.
using GuestAddr = uint32_t;

namespace detail {

inline const PPCRegister& ArgRegister(const PPCContext& ctx, size_t index) {
  // r3..r10 are consecutive 8-byte fields of the context.
  static_assert(offsetof(PPCContext, r10) - offsetof(PPCContext, r3) == 7 * sizeof(PPCRegister));
  return (&ctx.r3)[index];
}

template <typename T>
T ReadArg(const PPCRegister& reg) {
  if constexpr (std::is_same_v<T, bool>) {
    return reg.u32 != 0;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    return static_cast<T>(reg.u64);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<T>(reg.s32);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(reg.u32);
  } else {
    static_assert(std::is_integral_v<T>, "hook arguments are integers or guest addresses");
  }
}

template <typename... T, size_t... I>
std::tuple<T...> ReadArgs(const PPCContext& ctx, std::index_sequence<I...>) {
  return std::tuple<T...>{ReadArg<T>(ArgRegister(ctx, I))...};
}

}  // namespace detail

// The first sizeof...(T) arguments (r3 onwards), as the given types.
template <typename... T>
std::tuple<T...> HookArgs(const PPCContext& ctx) {
  static_assert(sizeof...(T) <= 8, "the guest passes at most eight integer arguments in registers");
  return detail::ReadArgs<T...>(ctx, std::index_sequence_for<T...>{});
}

// Argument `index` (0 is r3) as T.
template <typename T>
T HookArg(const PPCContext& ctx, size_t index) {
  return detail::ReadArg<T>(detail::ArgRegister(ctx, index));
}

// The call's result in r3: 32-bit results are zero-extended (sign-extended for signed types), as the
// guest's own code leaves them.
template <typename T>
void SetResult(PPCContext& ctx, T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 8) {
    ctx.r3.u64 = static_cast<uint64_t>(value);
  } else if constexpr (std::is_signed_v<T>) {
    ctx.r3.s64 = static_cast<int64_t>(value);
  } else {
    ctx.r3.u64 = static_cast<uint64_t>(value);
  }
}

}  // namespace zq6rt
