// The SDK stand-in's kernel exports: least answer, call recording and the behaviour seam.
#include <gtest/gtest.h>
#include <rex/ppc.h>
#include <rex/testing/import_calls.h>

#include <stdexcept>

#include "zq6_lists.h"

#define DECLARE_EXPORT(slot, name, kind) extern "C" void __imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(DECLARE_EXPORT)
#undef DECLARE_EXPORT

namespace {

struct ExportCase {
  uint32_t slot;
  PPCFunc* call;
};

const ExportCase kCases[] = {{zq6lists::kImp_DbgBreakPoint, &__imp__DbgBreakPoint},
                             {zq6lists::kImp_XamShowMarketplaceUI, &__imp__XamShowMarketplaceUI},
                             {zq6lists::kImp_XamUserGetName, &__imp__XamUserGetName},
                             {zq6lists::kImp_sprintf, &__imp__sprintf}};

class KernelExports : public ::testing::Test {
 protected:
  void SetUp() override { rex::testing::ResetImportCalls(); }
  void TearDown() override {
    for (const ExportCase& c : kCases) rex::testing::SetImportBehaviour(c.slot, nullptr);
  }
};

TEST_F(KernelExports, AnswerZeroInR3AndRecordTheCallUnderTheirOwnSlot) {
  uint8_t guest[8] = {};
  for (const ExportCase& c : kCases) {
    PPCContext ctx{};
    ctx.r3.u64 = 0xFFFFFFFF00000003ull;
    ctx.r4.u64 = 0xFFFFFFFF00000004ull;
    ctx.r8.u64 = 8;
    c.call(ctx, guest);
    c.call(ctx, guest);
    EXPECT_EQ(ctx.r3.u64, 0u);
    EXPECT_EQ(ctx.r4.u64, 0xFFFFFFFF00000004ull) << "other registers untouched";
    const rex::testing::ImportCall call = rex::testing::ImportCalls(c.slot);
    EXPECT_EQ(call.count, 2u);
    EXPECT_EQ(call.ctx, &ctx);
    EXPECT_EQ(call.base, guest);
    const uint32_t args[6] = {0, 4, 0, 0, 0, 8};  // the second call saw r3 = 0
    for (int i = 0; i < 6; ++i) EXPECT_EQ(call.args[i], args[i]);
  }
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_DbgPrint).count, 0u);
}

void Fail(PPCContext&, uint8_t*) { throw std::runtime_error("export failed"); }

TEST_F(KernelExports, AGivenBehaviourAnswersInsteadUntilRemoved) {
  for (const ExportCase& c : kCases) {
    rex::testing::SetImportBehaviour(c.slot, Fail);
    PPCContext ctx{};
    ctx.r3.u64 = 7;
    EXPECT_THROW(c.call(ctx, nullptr), std::runtime_error);
    EXPECT_EQ(rex::testing::ImportCalls(c.slot).count, 1u) << "recorded before it answers";
    rex::testing::SetImportBehaviour(c.slot, nullptr);
    c.call(ctx, nullptr);
    EXPECT_EQ(ctx.r3.u64, 0u);
  }
}

}  // namespace

namespace {

// Wraps the own answer of NtClose: closes the handle one higher than asked, then reports 0x1234 on top.
void CloseNextHandle(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = ctx.r3.u32 + 4;
  rex::testing::RunOwnAnswer(zq6lists::kImp_NtClose, ctx, base);
  ctx.r3.u64 |= 0x1234ull << 32;
}

TEST(KernelExportBehaviour, ABehaviourCanWrapTheOwnAnswer) {
  rex::testing::SetImportBehaviour(zq6lists::kImp_NtClose, &CloseNextHandle);
  PPCContext ctx{};
  // The runtime's handles start at 0xF8000000 and an earlier test of this process may hold that one, so the
  // handle closed is 0x1000: never one of the runtime's, the own answer reports it unknown.
  ctx.r3.u64 = 0x0FFC;
  __imp__NtClose(ctx, nullptr);
  rex::testing::SetImportBehaviour(zq6lists::kImp_NtClose, nullptr);
  EXPECT_EQ(ctx.r3.u64, (0x1234ull << 32) | 0xC0000008u);
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_NtClose).args[0], 0x0FFCu) << "the call as made";
}

}  // namespace
