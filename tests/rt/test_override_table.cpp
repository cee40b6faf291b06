// The override table, the originals and the trampolines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "rt/boundary.h"

namespace {

constexpr uint32_t kCount = zq6lists::kOverrideCount;

// Describes one row of the override list: the name, the guest address, the host replacement, and
// the `__imp__` trampoline that reaches the game's own function.
struct Slot {
  const char* name;
  uint32_t address;
  PPCFunc* replacement;
  PPCFunc* trampoline;
};

const Slot kSlots[] = {
#define SLOT_OF(slot, name, address, kind) {#name, address, &name, &__imp__##name},
    ZQ6_OVERRIDE_LIST(SLOT_OF)
#undef SLOT_OF
};
static_assert(std::size(kSlots) == kCount);

class Overrides : public ::testing::Test {
 protected:
  // `zq6h_originals` is global, so each test leaves every entry null for the next one.
  void TearDown() override { std::fill(std::begin(zq6h_originals), std::end(zq6h_originals), nullptr); }
};

TEST_F(Overrides, NamesAreInByteOrderWithXstartLastAndTheKnownSlots) {
  for (uint32_t k = 1; k < kCount; ++k) EXPECT_LT(std::strcmp(kSlots[k - 1].name, kSlots[k].name), 0) << k;
  const std::pair<const char*, uint32_t> pinned[] = {{"sub_821D75F8", 0},   {"sub_823B0010", 1},
                                                     {"sub_823C6B50", 544}, {"sub_82539D48", 913},
                                                     {"sub_826A85E8", 914}, {"xstart", 915}};
  for (const auto& [name, slot] : pinned) EXPECT_STREQ(kSlots[slot].name, name);
  // The loop skips the last slot (`xstart`). Every other name is `sub_` followed by its address in
  // eight uppercase hex digits, such as 0x821D75F8 giving `sub_821D75F8`.
  for (uint32_t k = 0; k + 1 < kCount; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "sub_%08X", kSlots[k].address);
    EXPECT_STREQ(kSlots[k].name, name);
  }
  EXPECT_EQ(zq6h_override_count, kCount);
}

TEST_F(Overrides, EverySlotHoldsTheReplacementOfItsNameAndNoOriginalBeforeLoad) {
  for (uint32_t k = 0; k < kCount; ++k) {
    EXPECT_EQ(zq6h_overrides[k], kSlots[k].replacement) << kSlots[k].name;
    EXPECT_EQ(zq6h_originals[k], nullptr) << kSlots[k].name;
  }
}

// endbr64; jmp *rel32(%rip), where rel32 leads to the trampoline's own entry of zq6h_originals.
TEST_F(Overrides, EveryTrampolineIsOneIndirectJumpThroughItsOwnOriginal) {
  const uint8_t kEndbr64[] = {0xF3, 0x0F, 0x1E, 0xFA};
  const uint8_t kJmpRipIndirect[] = {0xFF, 0x25};
  for (uint32_t k = 0; k < kCount; ++k) {
    const auto* code = reinterpret_cast<const uint8_t*>(kSlots[k].trampoline);
    ASSERT_EQ(std::memcmp(code, kEndbr64, 4), 0) << kSlots[k].name;
    ASSERT_EQ(std::memcmp(code + 4, kJmpRipIndirect, 2), 0) << kSlots[k].name;
    int32_t displacement;
    std::memcpy(&displacement, code + 6, 4);
    // rel32 counts from the end of the 10-byte instruction sequence (4 bytes endbr64, 2 opcode, 4
    // displacement), so `code` + 10 + displacement is the slot in `zq6h_originals` that the jump
    // reads.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(code + 10 + displacement),
              reinterpret_cast<uintptr_t>(&zq6h_originals[k]))
        << kSlots[k].name;
  }
}

struct Seen {
  uint32_t slot = ~0u;
  PPCContext* ctx = nullptr;
  uint8_t* base = nullptr;
};
Seen g_seen;

// The game's own function of slot K: notes the call and changes the context and guest memory.
template <uint32_t K>
void Original(PPCContext& ctx, uint8_t* base) {
  // Keeps the slot and both pointers so the test can confirm the trampoline forwarded them
  // unchanged.
  g_seen = {K, &ctx, base};
  // Gives each slot its own result, using the full 64 bits. For slot 1 and the sample r3 of
  // 0x112345678, the result is 0x3369D0369.
  ctx.r3.u64 = ctx.r3.u64 * 3 + K;
  ctx.r31.u64 ^= 0xFFFF0000FFFF0000ull;
  ctx.f1.f64 += 1.25;
  ctx.cr0.lt = 1;
  base[K % 64] ^= 0xA5;
}

struct SlotCase {
  uint32_t slot;
  PPCFunc* original;
};

// Each `K` gets its own instantiation of `Original<K>`, so every tested slot has a distinct
// function.
template <uint32_t... K>
constexpr std::array<SlotCase, sizeof...(K)> Cases() {
  return {SlotCase{K, &Original<K>}...};
}

// The cases cover the first and last sorted slots, `xstart`, and the neighbours of slots 544 and
// 913.
constexpr auto kCases = Cases<0, 1, 543, 544, 545, 913, 914, 915>();
// Slots whose replacement only adds work around the game's function (probe wrappers, the spin pause).
constexpr auto kWrappingCases = Cases<1, 543, 544, 545, 913>();

PPCContext Sample() {
  PPCContext ctx{};
  // Bit 32 is set so that a path that truncated r3 to 32 bits would change the expected result.
  ctx.r3.u64 = 0x0000000112345678ull;
  ctx.r31.u64 = 0x0123456789ABCDEFull;
  ctx.f1.f64 = 0.5;
  return ctx;
}

TEST_F(Overrides, ATrampolineRunsItsSlotsOriginalOnTheCallersContext) {
  for (const SlotCase& c : kCases) {
    SCOPED_TRACE(kSlots[c.slot].name);
    zq6h_originals[c.slot] = c.original;
    std::array<uint8_t, 64> guest{};
    PPCContext ctx = Sample();
    kSlots[c.slot].trampoline(ctx, guest.data());
    EXPECT_EQ(g_seen.slot, c.slot);
    EXPECT_EQ(g_seen.ctx, &ctx);
    EXPECT_EQ(g_seen.base, guest.data());
    EXPECT_EQ(ctx.r3.u64, 0x0000000112345678ull * 3 + c.slot);
    EXPECT_EQ(guest[c.slot % 64], 0xA5);
  }
  // Pins the first and last trampolines to their named symbols, beyond the table's own contents.
  EXPECT_EQ(kSlots[0].trampoline, &__imp__sub_821D75F8);
  EXPECT_EQ(kSlots[915].trampoline, &__imp__xstart);
}

TEST_F(Overrides, AReplacementCallingItsTrampolineHasExactlyTheOriginalsEffect) {
  for (const SlotCase& c : kWrappingCases) {
    SCOPED_TRACE(kSlots[c.slot].name);
    zq6h_originals[c.slot] = c.original;
    std::array<uint8_t, 64> replaced{}, original{};
    PPCContext through_table = Sample(), direct = Sample();
    zq6h_overrides[c.slot](through_table, replaced.data());
    c.original(direct, original.data());
    // A wrapping replacement must leave the context and guest memory byte-identical to calling the
    // original directly.
    EXPECT_EQ(std::memcmp(&through_table, &direct, sizeof direct), 0);
    EXPECT_EQ(replaced, original);
  }
}

}  // namespace
