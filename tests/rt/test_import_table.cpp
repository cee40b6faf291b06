// The kernel-import list and table: names, slots, digests, and that every slot reaches the SDK export of
// its own name.
#include <gtest/gtest.h>
#include <rex/testing/import_calls.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "rt/boundary.h"
#include "rt/generated_slots.h"

namespace {

using zq6rt::trace::IdOf;
using zq6rt::trace::kImportNameCount;
using zq6rt::trace::kImportNames;

// The names are hashed with FNV-1a, each followed by a line feed, so the digest depends on every
// byte and on the order of the list.
uint64_t Fnv1a64OfLines(const std::vector<std::string>& names) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const std::string& name : names) {
    for (const char c : name + "\n") h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
  }
  return h;
}

std::vector<std::string> ImportNames() { return {kImportNames, kImportNames + kImportNameCount}; }

TEST(ImportNames, AreStrictlyAscendingInByteOrderWithTheKnownSlots) {
  ASSERT_EQ(kImportNameCount, 179u);
  for (size_t i = 1; i < kImportNameCount; ++i) {
    // A strictly negative `strcmp` means strictly ascending, which also rules out duplicates. Byte
    // order puts uppercase before '_' and '_' before lowercase, which is why
    // `__C_specific_handler` comes after `XamInputGetState`.
    EXPECT_LT(std::strcmp(kImportNames[i - 1], kImportNames[i]), 0) << kImportNames[i];
  }
  const std::pair<const char*, size_t> pinned[] = {
      {"DbgBreakPoint", 0},          {"NtCreateFile", 71}, {"VdSwap", 128}, {"XamInputGetState", 157},
      {"__C_specific_handler", 176}, {"_vsnprintf", 177},  {"sprintf", 178}};
  for (const auto& [name, slot] : pinned) EXPECT_STREQ(kImportNames[slot], name);
  EXPECT_EQ(zq6lists::kImp_NtCreateFile, 71u);
}

TEST(ImportNames, IdOfGivesTheSlotOfEveryNameAndThePseudoIds) {
  for (size_t slot = 0; slot < kImportNameCount; ++slot) EXPECT_EQ(IdOf(kImportNames[slot]), slot);
  // The pseudo ids come directly after the last real slot (178).
  EXPECT_EQ(IdOf("<mmio_load>"), 179);
  EXPECT_EQ(IdOf("<mmio_store>"), 180);
  EXPECT_EQ(IdOf("<resolve_indirect>"), 181);
  // `IdOf` matches only whole names with exact case. Empty, prefix, suffix and decorated forms all
  // give `kUnknownId`.
  for (const char* unknown :
       {"", "ntcreatefile", "NtCreateFil", "NtCreateFileX", "<mmio_load", "__imp__VdSwap"}) {
    EXPECT_EQ(IdOf(unknown), zq6rt::trace::kUnknownId) << unknown;
  }
}

TEST(ImportTable, DigestCountAndIdentityFollowTheNameList) {
  EXPECT_EQ(zq6h_import_count, 179u);
  // The built-in digest must equal one recomputed from the name list shown to the test.
  EXPECT_EQ(zq6h_imports_hash, Fnv1a64OfLines(ImportNames()));
  // The values the game module was built against; a change of the list must be deliberate.
  EXPECT_EQ(zq6h_imports_hash, 0x22A083BFD36A1A75ull);
  EXPECT_EQ(zq6h_overrides_hash, 0xFC18A6D5C09C23E6ull);
  EXPECT_NE(zq6lists::kContractIdentity, 0u);
}

TEST(ImportTable, EverySlotHoldsTheHostFunctionOfItsName) {
  // The X-macro list pairs each stringized name with its `__wrap___imp__` host function, in the
  // list's own order.
  const std::pair<const char*, PPCFunc*> expected[] = {
#define ENTRY_OF(slot, name, kind) {#name, &__wrap___imp__##name},
      ZQ6_IMPORT_LIST(ENTRY_OF)
#undef ENTRY_OF
  };
  // This fails the build if the macro list and the import count ever disagree.
  static_assert(std::size(expected) == zq6lists::kImportCount);
  for (uint32_t slot = 0; slot < zq6lists::kImportCount; ++slot) {
    EXPECT_STREQ(expected[slot].first, kImportNames[slot]);
    EXPECT_EQ(zq6h_imports[slot], expected[slot].second) << kImportNames[slot];
  }
}

class ImportSlots : public ::testing::Test {
 protected:
  // Call records are cleared before each test and every slot's behaviour is removed after it, so
  // nothing carries over into the next test.
  void SetUp() override { rex::testing::ResetImportCalls(); }
  void TearDown() override {
    for (uint32_t slot = 0; slot < zq6lists::kImportCount; ++slot)
      rex::testing::SetImportBehaviour(slot, nullptr);
  }
};

PPCContext Marked(uint32_t slot) {
  PPCContext ctx{};
  PPCRegister* regs[6] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
  // Each of r3..r8 gets a high byte that must be dropped, the register number in bits 24 and up,
  // and the slot in the low bits. For example, slot 71 gives r3 = 0x5500000003000047.
  for (uint32_t i = 0; i < 6; ++i) regs[i]->u64 = 0x5500000000000000ull | ((3u + i) << 24) | slot;
  return ctx;
}

// This behaviour does nothing, so the marks are never used as addresses.
void AnswerNothing(PPCContext&, uint8_t*) {}

TEST_F(ImportSlots, EveryGeneratedSlotReachesTheSdkExportOfItsOwnNameExactlyOnce) {
  std::array<uint8_t, 256> guest{};
  const std::vector<uint32_t> slots = zq6test::GeneratedImportSlots();
  ASSERT_GE(slots.size(), 116u);
  for (const uint32_t slot : slots) {
    SCOPED_TRACE(kImportNames[slot]);
    // Where it lands is the question, not what it does: the marked arguments are no guest addresses.
    rex::testing::SetImportBehaviour(slot, &AnswerNothing);
    PPCContext ctx = Marked(slot);
    zq6h_imports[slot](ctx, guest.data());
    const rex::testing::ImportCall call = rex::testing::ImportCalls(slot);
    EXPECT_EQ(call.count, 1u);
    // The export receives the caller's own context and base pointers, not copies.
    EXPECT_EQ(call.ctx, &ctx);
    EXPECT_EQ(call.base, guest.data());
    // The recorded arguments are the low words only: the 0x55 high byte is gone.
    EXPECT_EQ(call.args[0], ((3u << 24) | slot));
    EXPECT_EQ(call.args[5], ((8u << 24) | slot));
  }
  // Slots that are not generated must see no call. Together with the count of one above, this
  // shows no slot reaches another slot's export.
  for (uint32_t slot = 0; slot < zq6lists::kImportCount; ++slot) {
    const bool called = std::count(slots.begin(), slots.end(), slot) != 0;
    EXPECT_EQ(rex::testing::ImportCalls(slot).count, called ? 1u : 0u) << kImportNames[slot];
  }
}

// Touches a general register, LR, a float register, a condition bit and guest memory, so any part
// of the context the wrapper altered would show in the comparison.
void Scribble(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = 0x1122334455667788ull;
  ctx.r4.u64 = ~ctx.r4.u64;
  ctx.lr = 0xBCBCBCBC;
  ctx.f1.f64 = 2.5;
  ctx.cr6.eq = 1;
  base[0x10] = 0x5A;
}

TEST_F(ImportSlots, WithTracingOffTheContextAndMemoryAreExactlyAsTheExportLeftThem) {
  ASSERT_FALSE(zq6rt::trace::detail::g_enabled);
  for (const uint32_t slot : zq6test::GeneratedImportSlots()) {
    rex::testing::SetImportBehaviour(slot, Scribble);
    std::array<uint8_t, 64> through_table{}, direct{};
    PPCContext a = Marked(slot), b = Marked(slot);
    zq6h_imports[slot](a, through_table.data());
    Scribble(b, direct.data());
    // Comparing the whole context byte for byte means the slot adds no change of its own when
    // tracing is off.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << kImportNames[slot];
    EXPECT_EQ(through_table, direct) << kImportNames[slot];
  }
}

void Throw(PPCContext&, uint8_t*) { throw std::out_of_range("guest fault"); }

TEST_F(ImportSlots, AnExceptionFromTheExportTravelsOnUnchanged) {
  for (const uint32_t slot : zq6test::GeneratedImportSlots()) {
    rex::testing::SetImportBehaviour(slot, Throw);
    PPCContext ctx = Marked(slot);
    // The base is null here because `Throw` never touches memory.
    EXPECT_THROW(zq6h_imports[slot](ctx, nullptr), std::out_of_range) << kImportNames[slot];
  }
}

}  // namespace
