// Calls a guest-ABI function (a hook or an export) from a test: the arguments go to r3 upwards, as the
// game's code passes them, and the registers after them are zero.
#pragma once

#include <rex/ppc.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zq6test {

inline void SetGuestArgs(PPCContext& ctx, std::initializer_list<uint32_t> args) {
  uint64_t* regs[] = {&ctx.r3.u64, &ctx.r4.u64, &ctx.r5.u64, &ctx.r6.u64,
                      &ctx.r7.u64, &ctx.r8.u64, &ctx.r9.u64, &ctx.r10.u64};
  size_t i = 0;
  for (uint32_t a : args) *regs[i++] = a;
  for (; i < 8; ++i) *regs[i] = 0;
}

// Calls `f` on a fresh context; returns r3.
inline uint32_t CallGuest(PPCFunc* f, uint8_t* base, std::initializer_list<uint32_t> args) {
  PPCContext ctx{};
  SetGuestArgs(ctx, args);
  f(ctx, base);
  return ctx.r3.u32;
}

}  // namespace zq6test
