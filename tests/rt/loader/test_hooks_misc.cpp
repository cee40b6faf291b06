// The spin hint's steps and settings, the spin-pause hook and the content-package hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <rex/testing/import_calls.h>

#include "rt/boundary.h"
#include "rt/hooks_misc.h"
#include "support/child_run.h"

namespace {

using zq6rt::hooks::CurrentSpinSettings;
using zq6rt::hooks::SpinAction;
using zq6rt::hooks::SpinSettings;
using zq6rt::hooks::SpinSettingsFrom;
using zq6rt::hooks::SpinState;
using zq6rt::hooks::SpinStep;

// Runs count calls, each gap ticks after the previous one; returns the actions of the calls.
std::vector<SpinAction> Spin(SpinState& state, const SpinSettings& settings, int count, uint64_t gap) {
  std::vector<SpinAction> actions;
  for (int i = 0; i < count; ++i) actions.push_back(SpinStep(state, settings, state.last + gap));
  return actions;
}

int CountOf(const std::vector<SpinAction>& actions, SpinAction action) {
  return int(std::count(actions.begin(), actions.end(), action));
}

// Default settings sleep after 2000 calls, and at 100 ticks apart all 2100 calls form one burst.
// Calls 64, 128 and so on yield, 2000 / 64 = 31 of them, with call 64 at actions[63]. Calls 2001
// to 2100 sleep.
TEST(SpinStep, ABurstSleepsAfterItsThresholdAndYieldsEvery64thCallBefore) {
  SpinState state{.last = 1'000'000};
  const auto actions = Spin(state, SpinSettings{}, 2100, 100);
  EXPECT_EQ(CountOf({actions.begin(), actions.begin() + 2000}, SpinAction::kSleep), 0);
  EXPECT_EQ(CountOf({actions.begin(), actions.begin() + 2000}, SpinAction::kYield), 2000 / 64);
  EXPECT_EQ(actions[63], SpinAction::kYield);
  EXPECT_EQ(actions[62], SpinAction::kNone);
  EXPECT_EQ(CountOf({actions.begin() + 2000, actions.end()}, SpinAction::kSleep), 100);  // call 2001 on
}

// After three close calls with sleep_after 3, the fourth would sleep. A gap of exactly 30000 keeps
// the burst and 30001 resets it, so the limit is inclusive.
TEST(SpinStep, AGapAbove30000TicksStartsANewBurst) {
  struct Case {
    uint64_t gap;
    SpinAction next;
  };
  const Case cases[] = {{30000, SpinAction::kSleep}, {30001, SpinAction::kNone}};
  for (const Case& c : cases) {
    SpinState state{.last = 1'000'000};
    Spin(state, SpinSettings{.sleep_after = 3}, 3, 10);
    EXPECT_EQ(SpinStep(state, SpinSettings{.sleep_after = 3}, state.last + c.gap), c.next) << c.gap;
  }
}

// With sleep_after 1 the second close call sleeps. Moving state.last forward puts the next call 10
// ticks after the sleep, which keeps the burst; measured from before the sleep, the gap of 90010
// would exceed 30000 and restart it.
TEST(SpinStep, TheCounterReadAfterASleepKeepsTheBurst) {
  const SpinSettings settings{.sleep_after = 1};
  SpinState state{.last = 1'000'000};
  Spin(state, settings, 1, 10);
  ASSERT_EQ(SpinStep(state, settings, state.last + 10), SpinAction::kSleep);
  state.last += 90'000;  // the counter after a long sleep, as zq6_spin_hint sets it
  EXPECT_EQ(SpinStep(state, settings, state.last + 10), SpinAction::kSleep);
}

// 200 calls 10 ticks apart form one burst. Without sleeping, calls 64, 128 and 192 yield, giving
// 3. A sleeping call is never also counted as a yield, as 200 sleeps with 0 yields shows. The last
// case sleeps on calls 101 to 200.
TEST(SpinStep, SettingsTable) {
  struct Case {
    SpinSettings settings;
    int sleeps, yields;  // of 200 close calls
  };
  const Case cases[] = {
      {{.sleep_after = 0}, 200, 0},                       // every call sleeps
      {{.sleep_after = 0xFFFFFFFF}, 0, 3},                // never sleeps
      {{.sleep_ns = 0}, 0, 3},                            // sleeping off: only yields
      {{.yield_on = false, .sleep_ns = 0}, 0, 0},         // pauses only
      {{.yield_on = false, .sleep_after = 100}, 100, 0},
  };
  for (const Case& c : cases) {
    SpinState state{.last = 1'000'000};
    const auto actions = Spin(state, c.settings, 200, 10);
    EXPECT_EQ(CountOf(actions, SpinAction::kSleep), c.sleeps) << c.settings.sleep_after;
    EXPECT_EQ(CountOf(actions, SpinAction::kYield), c.yields) << c.settings.sleep_after;
  }
}

// As the cases show, "0" and "0x" turn yielding off, while an empty text or "1" keeps it on. The
// sleep-after count takes leading digits, gives 0 for a non-number and wraps -1 to 0xFFFFFFFF.
// Microseconds are multiplied by 1000, and negative or non-numeric texts give 0.
TEST(SpinSettings, ParsedFromTheEnvironmentTexts) {
  struct Case {
    const char *yield, *after, *us;
    SpinSettings expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {true, 2000, 30000}},
      {"0", nullptr, nullptr, {false, 2000, 30000}},
      {"0x", nullptr, nullptr, {false, 2000, 30000}},
      {"", nullptr, nullptr, {true, 2000, 30000}},
      {"1", nullptr, nullptr, {true, 2000, 30000}},
      {nullptr, "0", nullptr, {true, 0, 30000}},
      {nullptr, "abc", nullptr, {true, 0, 30000}},
      {nullptr, "-1", nullptr, {true, 0xFFFFFFFF, 30000}},
      {nullptr, "150xyz", nullptr, {true, 150, 30000}},
      {nullptr, nullptr, "0", {true, 2000, 0}},
      {nullptr, nullptr, "-5", {true, 2000, 0}},
      {nullptr, nullptr, "abc", {true, 2000, 0}},
      {nullptr, nullptr, "7", {true, 2000, 7000}},
      // Clamped instead of overflowing.
      {nullptr, nullptr, "99999999999999999999", {true, 2000, INT64_MAX / 1000 * 1000}},
  };
  for (const Case& c : cases) {
    const SpinSettings s = SpinSettingsFrom(c.yield, c.after, c.us);
    const std::string what = std::string(c.yield ? c.yield : "-") + " " + (c.after ? c.after : "-") + " " +
                             (c.us ? c.us : "-");
    EXPECT_EQ(s.yield_on, c.expected.yield_on) << what;
    EXPECT_EQ(s.sleep_after, c.expected.sleep_after) << what;
    EXPECT_EQ(s.sleep_ns, c.expected.sleep_ns) << what;
  }
}

// Run by SpinSettings.ReadOnceFromTheEnvironment in a child process of its own.
TEST(SpinSettingsChild, DISABLED_Print) {
  // Disabled, so it runs only when the parent passes --gtest_also_run_disabled_tests with a filter
  // naming it.
  const SpinSettings& s = CurrentSpinSettings();
  std::printf("SPIN %d %u %lld\n", s.yield_on, s.sleep_after, static_cast<long long>(s.sleep_ns));
  zq6_spin_hint();
}

TEST(SpinSettings, ReadOnceFromTheEnvironment) {
  char self[4096];
  // readlink writes no terminating NUL, so one byte is kept free and set at index n below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The child should print yielding off, -1 wrapped to 4294967295, and 12 us as 12000 ns.
  const auto r = zq6test::RunSplit(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SpinSettingsChild.DISABLED_Print"},
      {{"ZQ6_SPIN_YIELD", "0"}, {"ZQ6_SPIN_SLEEP_AFTER", "-1"}, {"ZQ6_SPIN_SLEEP_US", "12"}});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("SPIN 0 4294967295 12000\n"), std::string::npos) << r.out;
}

// ---- spin-pause hook ----------------------------------------------------------------------------

int g_original_calls = 0;
// Sets r3 from base[0], a fixed r4 and lr, so the test can see whether the hook keeps or
// overwrites what the original sets.
void SpinPauseOriginal(PPCContext& ctx, uint8_t* base) {
  ++g_original_calls;
  ctx.r3.u64 = base[0];
  ctx.r4.u64 = 0x4444;
  ctx.lr = 0x82001234;
}

TEST(SpinPauseHook, RunsTheGamesFunctionAndLeavesItsRegistersAlone) {
  // The hook calls whatever is in this slot; the slot is reset to null after the loop so later
  // tests see no original.
  zq6h_originals[zq6lists::kOvr_sub_823C6B50] = SpinPauseOriginal;
  for (uint8_t answer : {0, 1, 2}) {
    uint8_t base[16] = {answer};
    PPCContext ctx{}, expected{};
    ctx.r3.u64 = expected.r3.u64 = 0x1234;
    // The expected registers come from running the original alone from the same starting r3, so
    // equal bytes mean the hook changes nothing before or after the call.
    SpinPauseOriginal(expected, base);
    g_original_calls = 0;
    sub_823C6B50(ctx, base);
    EXPECT_EQ(g_original_calls, 1);
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0) << int(answer);
  }
  zq6h_originals[zq6lists::kOvr_sub_823C6B50] = nullptr;
}

// ---- content-package hooks ---------------------------------------------------------------------

// Guest memory of 64 KiB with content-data records.
class ContentHook : public ::testing::Test {
 protected:
  static constexpr uint32_t kRecord = 0x8000;

  // Clears any behaviour a test set, such as AnswerFailure, so it does not carry into the next
  // test.
  void TearDown() override { rex::testing::SetImportBehaviour(zq6lists::kImp_XamContentCreateEx, nullptr); }

  void PutRecord(uint32_t type, const std::string& name) {
    // Filler 0xEE covers everything but the big-endian type at +4 and the 42-byte name field at
    // +0x108. The name field is zeroed before the name is copied, so a 42-byte name has no NUL.
    std::memset(memory_.data() + kRecord, 0xEE, 0x200);
    const uint32_t be = __builtin_bswap32(type);
    std::memcpy(memory_.data() + kRecord + 4, &be, 4);
    std::memset(memory_.data() + kRecord + 0x108, 0, 42);
    std::memcpy(memory_.data() + kRecord + 0x108, name.data(), name.size());
  }

  // Calls the hook with r5 = record; returns what it printed on standard error.
  std::string Create(uint32_t record) {
    // Flushed before the swap so earlier buffered output stays out of the file, and again after
    // the call so the hook's text is written before fd 2 is restored from the saved duplicate.
    std::fflush(stderr);
    zq6test::TempDir dir;
    const std::string path = dir.path() / "err";
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    ctx_.r5.u64 = record;
    __wrap___imp__XamContentCreateEx(ctx_, memory_.data());
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return zq6test::ReadWhole(path);
  }

  std::vector<uint8_t> memory_ = std::vector<uint8_t>(64 * 1024);
  PPCContext ctx_{};
};

TEST_F(ContentHook, ListedPackagesAreNotedOncePerName) {
  const std::string name = "FullWidthName-0123456789ABCDEFGHIJKLMNOPQR";  // 42 bytes, no NUL
  ASSERT_EQ(name.size(), 42u);
  PutRecord(2, name);
  EXPECT_FALSE(Zq6ContentOpened(name));
  EXPECT_EQ(Create(kRecord), "CONTENT opened by the game: " + name + "\n");
  EXPECT_EQ(Create(kRecord), "");  // the same package again: no second line
  EXPECT_TRUE(Zq6ContentOpened(name));
  // A 41-byte prefix does not match: the name is matched in full, all 42 bytes.
  EXPECT_FALSE(Zq6ContentOpened(name.substr(0, 41)));

  PutRecord(2, "ShortName");
  EXPECT_EQ(Create(kRecord), "CONTENT opened by the game: ShortName\n");
  EXPECT_TRUE(Zq6ContentOpened("ShortName"));
  EXPECT_FALSE(Zq6ContentOpened("shortname"));  // exact letter case
}

// Type 1 and a null record print nothing and note nothing, yet each call still reaches the import,
// which counts two.
TEST_F(ContentHook, OtherTypesAndNoRecordAreOnlyForwarded) {
  const uint64_t before = rex::testing::ImportCalls(zq6lists::kImp_XamContentCreateEx).count;
  PutRecord(1, "SavedGameOfTypeOne");
  EXPECT_EQ(Create(kRecord), "");
  EXPECT_EQ(Create(0), "");
  EXPECT_FALSE(Zq6ContentOpened("SavedGameOfTypeOne"));
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_XamContentCreateEx).count, before + 2);
}

// Import behaviour that only sets r3, the value the game must receive unchanged.
void AnswerFailure(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x80070057; }

TEST_F(ContentHook, TheSdksResultReachesTheGameUnchanged) {
  rex::testing::SetImportBehaviour(zq6lists::kImp_XamContentCreateEx, AnswerFailure);
  PutRecord(2, "FailingPackage");
  ctx_.r3.u64 = 0;
  const std::vector<uint8_t> before(memory_);
  Create(kRecord);
  EXPECT_EQ(ctx_.r3.u64, 0x80070057u);
  EXPECT_EQ(memory_, before);  // the guest record is only read
  const rex::testing::ImportCall call = rex::testing::ImportCalls(zq6lists::kImp_XamContentCreateEx);
  EXPECT_EQ(call.ctx, &ctx_);
  EXPECT_EQ(call.base, memory_.data());
  EXPECT_EQ(call.args[2], kRecord);

  const uint64_t enumerations = rex::testing::ImportCalls(zq6lists::kImp_XamContentCreateEnumerator).count;
  // The enumerator wrapper forwards too: one call adds one to the import's count.
  __wrap___imp__XamContentCreateEnumerator(ctx_, memory_.data());
  EXPECT_EQ(rex::testing::ImportCalls(zq6lists::kImp_XamContentCreateEnumerator).count, enumerations + 1);
}

}  // namespace
