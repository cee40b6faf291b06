/*
 * Checks how hook helpers read call arguments from the guest registers r3 upward as the requested
 * types, how `SetResult` widens a 32-bit result into r3, and how a big-endian record field loads
 * and stores at its fixed byte offset.
 */
#include "rt/hook_args.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "os/guest_bytes.h"

namespace {

PPCContext ContextWithArgs() {
  PPCContext ctx{};
  ctx.r3.u64 = 0xFFFFFFFF'80000010ull;  // upper half is garbage a translated caller may leave
  ctx.r4.u64 = 0xFFFFFFFFull;
  ctx.r5.u64 = 0x1'00000000ull;  // low word zero: false as bool
  ctx.r6.u64 = 0x12345678'9ABCDEF0ull;
  ctx.r10.u64 = 7;
  return ctx;
}

TEST(HookArgs, ReadsRegistersAsTheCallsTypes) {
  const PPCContext ctx = ContextWithArgs();
  // Each type takes the next register from r3, using only the low word for 32-bit types: r3
  // 0xFFFFFFFF'80000010 becomes 0x80000010, r4 becomes -1 as `int32_t`, and r5 is false because
  // its low word is zero.
  auto [addr, minus_one, flag, wide] = zq6rt::HookArgs<zq6rt::GuestAddr, int32_t, bool, uint64_t>(ctx);
  EXPECT_EQ(addr, 0x80000010u);
  EXPECT_EQ(minus_one, -1);
  EXPECT_FALSE(flag);
  EXPECT_EQ(wide, 0x12345678'9ABCDEF0ull);
  EXPECT_EQ(zq6rt::HookArg<uint32_t>(ctx, 7), 7u);  // r10
  // Index 1 is r4; a 64-bit type takes the whole register with no sign extension, so 0xFFFFFFFF
  // stays positive.
  EXPECT_EQ(zq6rt::HookArg<int64_t>(ctx, 1), 0xFFFFFFFF);
}

TEST(HookArgs, ResultsExtendAsTheGuestExpects) {
  PPCContext ctx{};
  ctx.r3.u64 = ~0ull;
  // Unsigned results zero-extend and replace every bit of r3, including the ones set just before.
  zq6rt::SetResult(ctx, uint32_t{0xC0000034});
  EXPECT_EQ(ctx.r3.u64, 0xC0000034ull);
  zq6rt::SetResult(ctx, int32_t{-2});
  EXPECT_EQ(ctx.r3.s64, -2);
}

TEST(GuestRecordFields, LoadAndStoreBigEndianAtTheirOffsets) {
  using SignalState = zq6k::mem::BEField<int32_t, 4>;
  uint8_t record[8] = {};
  // The field lives at byte offset 4, most significant byte first, and `kEnd` is offset plus size.
  SignalState::Store(record, 0x01020304);
  EXPECT_EQ(record[4], 0x01);
  EXPECT_EQ(record[7], 0x04);
  EXPECT_EQ(SignalState::Load(record), 0x01020304);
  static_assert(SignalState::kEnd == 8);
}

}  // namespace
