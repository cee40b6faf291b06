// The thirteen sync hooks over a plain guest buffer (r13 is the calling thread's PCR), and the selection
// between them and the SDK runtime's exports, which is made once per process: those cases run in child
// processes of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rex/testing/import_calls.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kernel/hooks_sync.h"
#include "kernel/report_period.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "sync_guest.h"

namespace {

using sync_test::GuestBuffer;

// Guest offsets inside the GuestBuffer, kept apart so the spin lock word and the critical section
// never overlap.
constexpr uint32_t kLock = 0x9000;
constexpr uint32_t kSection = 0x8000;

class SyncHooks : public testing::Test {
 protected:
  void SetUp() override {
    const char* selector = std::getenv("ZQ6_SYNC");
    // An unset or empty ZQ6_SYNC does not skip. Any other text than "native" selects the SDK, as
    // ExpectSelection shows, and then TearDown's zero-call checks could not hold.
    if (selector && *selector && std::string(selector) != "native") GTEST_SKIP() << "ZQ6_SYNC selects the SDK";
    pcr_ = g_.Thread(0);
    // The hooks reach the IRQL, the lock owner and the TLS slots through r13, here the PCR of
    // guest thread 0.
    ctx_.r13.u64 = pcr_;
    // The import call counters are process-wide, so they are cleared here for TearDown's counts to
    // belong to this case alone.
    rex::testing::ResetImportCalls();
  }
  void TearDown() override {
    // The native answer never asks the SDK.
#define ZQ6_EXPECT_NOT_CALLED(slot, name, kind) EXPECT_EQ(rex::testing::ImportCalls(slot).count, 0u) << #name;
    // One SDK import per hook family (IRQL, spin lock, critical section, TLS) must show no call.
    ZQ6_EXPECT_NOT_CALLED(zq6lists::kImp_KeRaiseIrqlToDpcLevel, KeRaiseIrqlToDpcLevel, 0)
    ZQ6_EXPECT_NOT_CALLED(zq6lists::kImp_KfAcquireSpinLock, KfAcquireSpinLock, 0)
    ZQ6_EXPECT_NOT_CALLED(zq6lists::kImp_RtlEnterCriticalSection, RtlEnterCriticalSection, 0)
    ZQ6_EXPECT_NOT_CALLED(zq6lists::kImp_KeTlsSetValue, KeTlsSetValue, 0)
#undef ZQ6_EXPECT_NOT_CALLED
  }

  // Calls a hook with r3, r4 (r3 keeps 0xEEEE... above when unchanged).
  uint64_t Call(PPCFunc* hook, uint32_t r3, uint32_t r4 = 0) {
    // The upper half is marked so that a hook that writes no result is told apart from one that
    // does. For example, r3 = 0x100 goes in as 0xEEEEEEEE00000100.
    ctx_.r3.u64 = 0xEEEEEEEE00000000ull | r3;
    ctx_.r4.u64 = r4;
    hook(ctx_, g_.base());
    return ctx_.r3.u64;
  }

  GuestBuffer g_;
  PPCContext ctx_{};
  uint32_t pcr_ = 0;
};

// The r3 that Call gives back when the hook left r3 as Call set it.
constexpr uint64_t Unchanged(uint32_t r3) { return 0xEEEEEEEE00000000ull | r3; }

TEST_F(SyncHooks, IrqlIsRaisedToDispatchLevelAndLoweredToTheLowByte) {
  g_.SetIrql(pcr_, 1);
  // From level 1 the raise sets 2 and returns 1 in the whole register, clearing the marked upper
  // half.
  EXPECT_EQ(Call(__wrap___imp__KeRaiseIrqlToDpcLevel, 0x77), 1u) << "the old level, zero-extended";
  EXPECT_EQ(g_.Irql(pcr_), 2);
  // 0x100 has a low byte of 0, so the IRQL drops to 0.
  EXPECT_EQ(Call(__wrap___imp__KfLowerIrql, 0x100), Unchanged(0x100));
  EXPECT_EQ(g_.Irql(pcr_), 0) << "only the low byte counts";
}

TEST_F(SyncHooks, SpinLockHoldsThePcrAndRaisesTheIrqlWhileHeld) {
  // The acquire returns the old IRQL, which is 0 in a fresh buffer, and raises the IRQL to 2.
  EXPECT_EQ(Call(__wrap___imp__KfAcquireSpinLock, kLock), 0u);
  EXPECT_EQ(g_.Irql(pcr_), 2);
  EXPECT_EQ(g_.Load32(kLock), pcr_) << "big-endian PCR address";
  // The PCR that already holds the lock cannot take it again, so the try answers 0.
  EXPECT_EQ(Call(__wrap___imp__KeTryToAcquireSpinLockAtRaisedIrql, kLock), 0u) << "spin locks do not nest";
  // r4 is the new IRQL. The release answers nothing, so r3 stays marked.
  EXPECT_EQ(Call(__wrap___imp__KfReleaseSpinLock, kLock, 2), Unchanged(kLock));
  EXPECT_EQ(g_.Load32(kLock), 0u);
  EXPECT_EQ(g_.Irql(pcr_), 2) << "a new level of 2 leaves the IRQL";

  // The release above left the IRQL at 2, so this acquire reports 2 as the old level.
  EXPECT_EQ(Call(__wrap___imp__KfAcquireSpinLock, kLock), 2u);
  Call(__wrap___imp__KfReleaseSpinLock, kLock, 0);
  EXPECT_EQ(g_.Irql(pcr_), 0);

  // At raised IRQL: the level is not touched.
  g_.SetIrql(pcr_, 2);
  // At IRQL 2 the try succeeds with 1. Neither it nor the acquires and releases that follow change
  // the IRQL, as the check at the end confirms.
  EXPECT_EQ(Call(__wrap___imp__KeTryToAcquireSpinLockAtRaisedIrql, kLock), 1u);
  Call(__wrap___imp__KeReleaseSpinLockFromRaisedIrql, kLock);
  EXPECT_EQ(Call(__wrap___imp__KeAcquireSpinLockAtRaisedIrql, kLock), Unchanged(kLock));
  EXPECT_EQ(g_.Load32(kLock), pcr_);
  Call(__wrap___imp__KeReleaseSpinLockFromRaisedIrql, kLock);
  Call(__wrap___imp__KeReleaseSpinLockFromRaisedIrql, kLock);  // a free lock stays free
  EXPECT_EQ(g_.Load32(kLock), 0u);
  EXPECT_EQ(g_.Irql(pcr_), 2);
}

TEST_F(SyncHooks, CriticalSectionsThroughTheHooks) {
  // The 28 bytes are filled with 0x5A so that the checks below prove Initialize wrote those
  // fields, rather than finding zeros there.
  std::memset(g_.base() + kSection, 0x5A, 28);
  EXPECT_EQ(Call(__wrap___imp__RtlInitializeCriticalSection, kSection), Unchanged(kSection));
  EXPECT_EQ(g_.base()[kSection], 1);
  EXPECT_EQ(g_.base()[kSection + 1], 0) << "no spinning: a contended enter parks at once";
  // A lock count of -1 is the free state that Initialize sets and the two leaves below restore.
  EXPECT_EQ(g_.LockCount(kSection), -1);
  EXPECT_EQ(Call(__wrap___imp__RtlEnterCriticalSection, kSection), Unchanged(kSection));
  EXPECT_EQ(Call(__wrap___imp__RtlTryEnterCriticalSection, kSection), 1u);
  // The enter and then the try-enter on the same thread nest, giving a recursion of 2.
  EXPECT_EQ(g_.Recursion(kSection), 2u);

  PPCContext other{};
  // A second context whose r13 is guest thread 1's PCR, so the section is seen as owned by someone
  // else.
  other.r13.u64 = g_.Thread(1);
  other.r3.u64 = kSection;
  __wrap___imp__RtlTryEnterCriticalSection(other, g_.base());
  EXPECT_EQ(other.r3.u64, 0u) << "held by another thread";

  // Two leaves match the two enters. Only after the second one is the count back at -1.
  Call(__wrap___imp__RtlLeaveCriticalSection, kSection);
  EXPECT_EQ(Call(__wrap___imp__RtlLeaveCriticalSection, kSection), Unchanged(kSection));
  EXPECT_EQ(g_.LockCount(kSection), -1);
}

TEST_F(SyncHooks, TlsSetAnswersOneAndGetReadsTheSlot) {
  EXPECT_EQ(Call(__wrap___imp__KeTlsSetValue, 7, 0x89ABCDEF), 1u);
  EXPECT_EQ(Call(__wrap___imp__KeTlsGetValue, 7), 0x89ABCDEFu);
  // Slot 8 was never set in this buffer, so it reads 0.
  EXPECT_EQ(Call(__wrap___imp__KeTlsGetValue, 8), 0u);
}

// A non-empty environment value overrides the setting and must be exactly "native". A different
// case or a trailing space selects the SDK, and so does an empty setting.
TEST(SyncSelection, OnlyTheExactTextNativeSelects) {
  using zq6rt::hooks::detail::SyncSelectsNative;
  const struct {
    const char* setting;
    const char* environment;
    bool native;
  } cases[] = {
      {"native", nullptr, true}, {"native", "", true},         {"sdk", "", false},
      {"native", "sdk", false},  {"sdk", "native", true},      {"native", "Native", false},
      {"native", "native ", false}, {"Native", nullptr, false}, {"", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncSelectsNative(c.setting, c.environment), c.native)
        << '"' << c.setting << "\" / " << (c.environment ? c.environment : "(unset)");
  }
}

TEST(SyncReport, SecondsAreTheMeasuredTimeWithoutDecimals) {
  // The first count is the critical sections that slept, the second the spin lock retries, as the
  // expected text shows.
  const zq6k::sync::SyncStats stats{12, 3456};
  // The seconds are rounded to the nearest whole number: 10.4 gives 10 and 20.6 gives 21.
  EXPECT_EQ(zq6rt::hooks::detail::SyncReportLine(10.4, stats),
            "SYNC T+10s critical sections that had to sleep 12, spin lock retries 3456\n");
  EXPECT_EQ(zq6rt::hooks::detail::SyncReportJson(20.6, stats),
            "{\"seconds\": 21, \"critical_sections_that_slept\": 12, \"spin_lock_retries\": 3456}\n");
}

// The report loop's passes say the seconds measured when they ran, not the ten-second mark: a reporter
// woken late says so.
TEST(SyncReport, EachPassOfTheLoopSaysTheSecondsMeasuredThen) {
  // Each reading is used once. 10.6, 20.2 and 31.4 pass a ten-second mark and report as 11, 20 and
  // 31. The other five readings each bring one nap.
  const double clock[] = {0, 4.5, 9.9, 10.6, 15, 20.2, 29.5, 31.4};
  size_t tick = 0, naps = 0;
  std::vector<std::string> lines;
  zq6k::ReportEveryPeriod(
      10, [&] { return clock[tick++]; }, [&] { ++naps; },
      [&](double seconds) {
        lines.push_back(zq6rt::hooks::detail::SyncReportLine(seconds, zq6k::sync::SyncStats{1, 2}));
        // Returning false after the third line ends the loop, so the clock is never read past its
        // eight entries.
        return lines.size() < 3;
      });
  EXPECT_THAT(lines, testing::ElementsAre("SYNC T+11s critical sections that had to sleep 1, spin lock retries 2\n",
                                          "SYNC T+20s critical sections that had to sleep 1, spin lock retries 2\n",
                                          "SYNC T+31s critical sections that had to sleep 1, spin lock retries 2\n"));
  EXPECT_EQ(naps, 5u) << "napped while no report was due";
}

// Settings whose sync field is given.
class SyncSettings : public zq6rt::InertServices {
 public:
  explicit SyncSettings(std::string sync) : sync_(std::move(sync)) {}
  // Everything but sync keeps the Settings default.
  zq6rt::Settings GetSettings() override {
    zq6rt::Settings s;
    s.sync = sync_;
    return s;
  }

 private:
  std::string sync_;
};

// In a fresh process: installs the setting and ZQ6_SYNC, calls two hooks, and exits 0 when the answers
// came from zq6k::sync, 1 when from the SDK. Standard error shows the selection line or nothing.
void ExpectSelection(const char* setting, std::optional<const char*> environment, bool native) {
  // The threadsafe style re-runs the test binary in the child, so the once-per-process selection
  // is made afresh for each call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A native selection writes exactly this one line to standard error. An SDK selection must leave
  // it empty ("^$").
  const char* line = "^SYNC native: IRQL, spin locks, critical sections and TLS slots are answered by zq6k::sync\n$";
  // The settings object is static so the pointer given to SetHostServices stays valid in the
  // child. The child exits with 1 only when each TLS import was called exactly once, and it
  // flushes first because _Exit runs no destructors.
  EXPECT_EXIT(
      {
        static SyncSettings settings(setting);
        zq6rt::SetHostServices(&settings);
        if (environment) setenv("ZQ6_SYNC", *environment, 1);
        else unsetenv("ZQ6_SYNC");
        GuestBuffer g;
        PPCContext ctx{};
        ctx.r13.u64 = g.Thread(0);
        ctx.r3.u64 = 3;
        ctx.r4.u64 = 0x1234;
        __wrap___imp__KeTlsSetValue(ctx, g.base());
        ctx.r3.u64 = 3;
        __wrap___imp__KeTlsGetValue(ctx, g.base());  // the selection holds for every hook
        const bool sdk = rex::testing::ImportCalls(zq6lists::kImp_KeTlsSetValue).count == 1 &&
                         rex::testing::ImportCalls(zq6lists::kImp_KeTlsGetValue).count == 1;
        std::fflush(nullptr);
        std::_Exit(sdk ? 1 : 0);
      },
      testing::ExitedWithCode(native ? 0 : 1), native ? line : "^$");
}

TEST(SyncSelectionDeathTest, TheSettingSelectsWhenZq6SyncIsUnsetOrEmpty) {
  // With ZQ6_SYNC unset or empty, the setting alone decides.
  ExpectSelection("native", std::nullopt, true);
  ExpectSelection("native", "", true);
  ExpectSelection("sdk", "", false);
}

TEST(SyncSelectionDeathTest, Zq6SyncReplacesTheSetting) {
  // Only the exact text "native" in ZQ6_SYNC selects native, whatever the setting says.
  ExpectSelection("native", "sdk", false);
  ExpectSelection("sdk", "native", true);
  ExpectSelection("native", "Native", false);
  ExpectSelection("native", "native ", false);
}

}  // namespace
