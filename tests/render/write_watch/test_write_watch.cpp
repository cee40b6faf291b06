// The write watch over a real arena: arming, faults through each guest view, the checks, the refusals
// and the mapping budget.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "render/write_watch.h"
#include "render/write_watch/watched_arena.h"

namespace {

using zq6render::WriteWatch;
using zq6test::GuestStore;
using zq6test::PhysicalLoad;

class WriteWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = zq6test::WatchedBase();
    zq6test::ReleaseAll();
  }
  void TearDown() override {
    zq6render::detail::SetProtectFunctionForTest(nullptr);
    zq6render::detail::SetRunLimitForTest(0);
    zq6test::ReleaseAll();
  }
  uint8_t* base_ = nullptr;
};

// The physical address each guest address shows.
TEST(WriteWatchRules, GuestToPhysical) {
  using zq6render::detail::kNotPhysical;
  using zq6render::detail::PhysicalOfGuest;
  const struct {
    uint64_t guest;
    int64_t physical;
  } cases[] = {
      {0x7EFFFFFF, kNotPhysical}, {0x7F000000, 0},          {0x7FFFFFFF, 0xFFFFFF},
      {0x80000000, kNotPhysical}, {0x9FFFFFFF, kNotPhysical}, {0xA0000000, 0},
      {0xA0100000, 0x100000},     {0xBFFFFFFF, 0x1FFFFFFF},   {0xC0000000, 0},
      {0xDFFFFFFF, 0x1FFFFFFF},   {0xE0000000, 0x1000},       {0xE00FF000, 0x100000},
      {0xFFFFEFFF, 0x1FFFFFFF},   {0xFFFFF000, kNotPhysical}, {0x100000000, kNotPhysical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhysicalOfGuest(c.guest), c.physical) << std::hex << "guest 0x" << c.guest;
  }
}

// The guest ranges one protection change covers: every view that shows the pages, the shifted view
// without physical page 0, the low view only below 16 MiB.
TEST(WriteWatchRules, ViewsOfPages) {
  using zq6render::detail::GuestRange;
  const struct {
    uint32_t page, count;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  } cases[] = {
      {0, 1, {{0x7F000000, 0x1000}, {0xA0000000, 0x1000}, {0xC0000000, 0x1000}}},
      {0, 2, {{0x7F000000, 0x2000}, {0xA0000000, 0x2000}, {0xC0000000, 0x2000}, {0xE0000000, 0x1000}}},
      {0x100, 1, {{0x7F100000, 0x1000}, {0xA0100000, 0x1000}, {0xC0100000, 0x1000}, {0xE00FF000, 0x1000}}},
      {0xFFF, 2, {{0x7FFFF000, 0x1000}, {0xA0FFF000, 0x2000}, {0xC0FFF000, 0x2000}, {0xE0FFE000, 0x2000}}},
      {0x1000, 1, {{0xA1000000, 0x1000}, {0xC1000000, 0x1000}, {0xE0FFF000, 0x1000}}},
      {0x1FFFF, 1, {{0xBFFFF000, 0x1000}, {0xDFFFF000, 0x1000}, {0xFFFFE000, 0x1000}}},
      {0, 0x20000, {{0x7F000000, 0x1000000}, {0xA0000000, 0x20000000}, {0xC0000000, 0x20000000},
                    {0xE0000000, 0x1FFFF000}}},
  };
  for (const auto& c : cases) {
    GuestRange out[zq6render::detail::kGuestViews];
    const int n = zq6render::detail::GuestViewsOf(c.page, c.count, out);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int i = 0; i < n; ++i) got.emplace_back(out[i].guest, out[i].length);
    EXPECT_EQ(got, c.ranges) << std::hex << "page 0x" << c.page << " count 0x" << c.count;
  }
}

// A store through each guest view of an armed page is seen, under exactly one new epoch, and leaves
// the page writable in every view.
TEST_F(WriteWatchTest, StoreThroughEachViewIsSeen) {
  const struct {
    const char* view;
    uint32_t physical;
    uint32_t guest;
  } cases[] = {
      {"0xA0000000", 0x100000, 0xA0100000},
      {"0xC0000000", 0x100000, 0xC0100000},
      {"0xE0000000 (shifted)", 0x100000, 0xE00FF000},
      {"0x7F000000", 0x5000, 0x7F005000},
      {"first page of the shifted view", 0x1000, 0xE0000000},
      {"last physical page", 0x1FFFF000, 0xFFFFE000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    ASSERT_TRUE(WriteWatch::Arm(c.physical, 0x1000));
    const uint32_t epoch = WriteWatch::Epoch();
    const uint64_t faults = WriteWatch::GetStats().faults;
    EXPECT_FALSE(WriteWatch::Written(c.physical, 0x1000, epoch));

    GuestStore(c.guest + 8, 0xC0FFEE01);
    EXPECT_TRUE(WriteWatch::Written(c.physical, 0x1000, epoch));
    EXPECT_EQ(WriteWatch::Epoch(), epoch + 1);
    EXPECT_EQ(WriteWatch::GetStats().faults, faults + 1);
    EXPECT_EQ(PhysicalLoad(c.physical + 8), 0xC0FFEE01u);

    // Writable again in every view that shows it: no further fault.
    GuestStore(0xA0000000 + c.physical, 1);
    GuestStore(0xC0000000 + c.physical, 2);
    if (c.physical >= 0x1000) GuestStore(0xE0000000 + c.physical - 0x1000, 3);
    if (c.physical < 0x1000000) GuestStore(0x7F000000 + c.physical, 4);
    EXPECT_EQ(WriteWatch::GetStats().faults, faults + 1);
    EXPECT_EQ(WriteWatch::Epoch(), epoch + 1);
  }
}

// Physical pages from 16 MiB have no view at 0x7F000000: guest 0x80000000, just above it, is not
// physical memory and is left alone.
TEST_F(WriteWatchTest, NoLowViewFrom16MiB) {
  ASSERT_TRUE(WriteWatch::Arm(0x1000000, 0x1000));
  const uint32_t epoch = WriteWatch::Epoch();
  const uint64_t faults = WriteWatch::GetStats().faults;
  GuestStore(0x80000000, 7);
  GuestStore(0x7FFFF000, 7);
  EXPECT_EQ(WriteWatch::GetStats().faults, faults);
  EXPECT_FALSE(WriteWatch::Written(0x1000000, 0x1000, epoch));
  GuestStore(0xE0FFF000, 7);  // the shifted view does show it
  EXPECT_TRUE(WriteWatch::Written(0x1000000, 0x1000, epoch));
}

TEST_F(WriteWatchTest, ArmRefusesRangesOutsidePhysicalMemory) {
  const struct {
    uint32_t physical;
    uint64_t length;
    bool armed;
  } cases[] = {
      {0x1FFFF000, 0x2000, false},      // ends above 512 MiB
      {0x100000, 0, false},             // empty
      {0x20000000, 1, false},           // starts at the end
      {0xFFFFFFFF, 1, false},           //
      {0x1000, 0xFFFFFFFFFFFFF000, false},  // a length that would wrap
      {0x1FFFF000, 0x1000, true},       // the last page
      {0, 0x1000, true},                // the first page
      {0x123, 0x2000, true},            // unaligned: three pages
  };
  const uint64_t failures = WriteWatch::GetStats().arm_failures;
  for (const auto& c : cases) {
    EXPECT_EQ(WriteWatch::Arm(c.physical, c.length), c.armed) << std::hex << c.physical << " " << c.length;
  }
  // Bad ranges are not attempts the watch refused for its own reasons.
  EXPECT_EQ(WriteWatch::GetStats().arm_failures, failures);
  const uint32_t epoch = WriteWatch::Epoch();
  EXPECT_FALSE(WriteWatch::Written(0, 0x2123, epoch));  // pages 0 to 2 all armed
}

TEST_F(WriteWatchTest, WrittenChecks) {
  ASSERT_TRUE(WriteWatch::Arm(0x200000, 0x4000));
  ASSERT_TRUE(WriteWatch::Arm(0x1FFFF000, 0x1000));
  GuestStore(0xA0202000, 1);  // the third of the four pages
  const uint32_t after = WriteWatch::Epoch();
  const uint32_t before = after - 1;
  const struct {
    const char* what;
    uint32_t physical;
    uint64_t length;
    uint32_t since;
    bool written;
  } cases[] = {
      {"range holding the written page", 0x200000, 0x4000, before, true},
      {"the written page is unwatched until armed again", 0x200000, 0x4000, after, true},
      {"pages before the written one", 0x200000, 0x2000, before, false},
      {"last byte before the written page", 0x201FFF, 1, before, false},
      {"first byte of the written page", 0x202000, 1, before, true},
      {"a page never armed", 0x300000, 0x1000, after, true},
      {"armed pages and one never armed", 0x203000, 0x2000, after, true},
      {"empty range", 0x300000, 0, before, false},
      {"starting beyond physical memory", 0x20000000, 0x1000, before, false},
      {"tail beyond physical memory is not looked at", 0x1FFFF000, 0x10000, after, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteWatch::Written(c.physical, c.length, c.since), c.written) << c.what;
  }
}

TEST_F(WriteWatchTest, ArmingAgainKeepsArmedPagesAndCountsNewOnes) {
  ASSERT_TRUE(WriteWatch::Arm(0x400000, 0x2000));
  const uint64_t armed = WriteWatch::GetStats().armed_pages;
  ASSERT_TRUE(WriteWatch::Arm(0x400000, 0x3000));
  EXPECT_EQ(WriteWatch::GetStats().armed_pages, armed + 1);
  const uint32_t epoch = WriteWatch::Epoch();
  EXPECT_FALSE(WriteWatch::Written(0x400000, 0x3000, epoch));
  // A page written and armed again keeps the epoch of its write.
  GuestStore(0xA0401000, 1);
  const uint32_t written_at = WriteWatch::Epoch();
  ASSERT_TRUE(WriteWatch::Arm(0x400000, 0x3000));
  EXPECT_TRUE(WriteWatch::Written(0x401000, 0x1000, written_at - 1));
  EXPECT_FALSE(WriteWatch::Written(0x401000, 0x1000, written_at));
}

// The mappings that start inside the 4 GiB of guest addresses at `base`; the rest of the process (a
// sanitizer's shadow memory, for one) maps and unmaps on its own.
int CountMappings(const uint8_t* base) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(base);
  const uintptr_t end = first + (uintptr_t(1) << 32);
  std::ifstream maps("/proc/self/maps");
  int lines = 0;
  for (std::string line; std::getline(maps, line);) {
    const uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    if (start >= first && start < end) ++lines;
  }
  return lines;
}

// An armed run costs at most two mappings in each of the four views, and releasing its pages in any
// order gives every mapping back.
TEST_F(WriteWatchTest, ReleasedRunsGiveTheirMappingsBack) {
  const int before = CountMappings(base_);
  ASSERT_TRUE(WriteWatch::Arm(0x500000, 0x8000));
  const int armed = CountMappings(base_);
  EXPECT_GT(armed, before);
  EXPECT_LE(armed, before + 8);
  for (const uint32_t page : {2, 5, 0, 7, 3, 1, 6, 4}) GuestStore(0xA0500000 + page * 0x1000, page);
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 0u);
  EXPECT_EQ(CountMappings(base_), before);
}

// Separate armed runs are limited: a new one beyond the limit is refused and counted, a run that joins
// armed neighbours is not new, and a release that would split a run at the limit releases all of it.
TEST_F(WriteWatchTest, SeparateRunsStayWithinTheLimit) {
  ASSERT_EQ(zq6render::detail::ArmedRuns(), 0u);
  zq6render::detail::SetRunLimitForTest(2);
  ASSERT_TRUE(WriteWatch::Arm(0x600000, 0x1000));
  ASSERT_TRUE(WriteWatch::Arm(0x602000, 0x1000));
  const uint64_t failures = WriteWatch::GetStats().arm_failures;
  EXPECT_FALSE(WriteWatch::Arm(0x604000, 0x1000));
  EXPECT_EQ(WriteWatch::GetStats().arm_failures, failures + 1);
  const uint32_t epoch = WriteWatch::Epoch();
  EXPECT_TRUE(WriteWatch::Written(0x604000, 0x1000, epoch));  // refused: not watched
  GuestStore(0xA0604000, 1);                                  // and writable
  EXPECT_EQ(WriteWatch::Epoch(), epoch);

  ASSERT_TRUE(WriteWatch::Arm(0x601000, 0x1000));  // joins both: one run
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 1u);
  ASSERT_TRUE(WriteWatch::Arm(0x604000, 0x1000));
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 2u);

  const uint64_t faults = WriteWatch::GetStats().faults;
  GuestStore(0xA0601000, 2);  // the middle of 0x600000-0x602FFF
  EXPECT_EQ(WriteWatch::GetStats().faults, faults + 3);
  EXPECT_TRUE(WriteWatch::Written(0x600000, 0x1000, epoch));
  EXPECT_TRUE(WriteWatch::Written(0x602000, 0x1000, epoch));
  EXPECT_FALSE(WriteWatch::Written(0x604000, 0x1000, epoch));
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 1u);
  GuestStore(0xA0600000, 3);
  GuestStore(0xA0602000, 3);
  EXPECT_EQ(WriteWatch::GetStats().faults, faults + 3);
}

uint8_t* g_base_for_fake;

int RawProtect(void* address, size_t length, int protection) {
  return static_cast<int>(syscall(SYS_mprotect, address, length, protection));
}

// The kernel refusing to split a mapping (no mappings left): single-page releases fail.
int RefuseSinglePageRelease(void* address, size_t length, int protection) {
  if (length == 0x1000 && protection == (PROT_READ | PROT_WRITE)) {
    errno = ENOMEM;
    return -1;
  }
  return RawProtect(address, length, protection);
}

// A view whose protection cannot be changed at all.
int RefuseShiftedView(void* address, size_t length, int protection) {
  const uint8_t* at = static_cast<uint8_t*>(address);
  if (at >= g_base_for_fake + 0xE0000000 && at < g_base_for_fake + 0x100000000) {
    errno = ENOMEM;
    return -1;
  }
  return RawProtect(address, length, protection);
}

// When a page cannot be released alone, its whole run is released: the write still goes through.
TEST_F(WriteWatchTest, ReleaseThatCannotSplitReleasesTheRun) {
  ASSERT_TRUE(WriteWatch::Arm(0x700000, 0x4000));
  const uint32_t epoch = WriteWatch::Epoch();
  const uint64_t faults = WriteWatch::GetStats().faults;
  zq6render::detail::SetProtectFunctionForTest(RefuseSinglePageRelease);
  GuestStore(0xC0702000, 0x5EED);
  zq6render::detail::SetProtectFunctionForTest(nullptr);
  EXPECT_EQ(PhysicalLoad(0x702000), 0x5EEDu);
  EXPECT_EQ(WriteWatch::GetStats().faults, faults + 4);
  EXPECT_TRUE(WriteWatch::Written(0x700000, 0x1000, epoch));
  EXPECT_TRUE(WriteWatch::Written(0x703000, 0x1000, epoch));
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 0u);
  for (uint32_t page = 0; page < 4; ++page) GuestStore(0xE06FF000 + page * 0x1000, page);
  EXPECT_EQ(WriteWatch::GetStats().faults, faults + 4);
}

// An arm whose protection fails in one view is refused, counted, and leaves every view writable.
TEST_F(WriteWatchTest, ArmRefusedByTheKernelLeavesPagesWritable) {
  g_base_for_fake = base_;
  const uint64_t failures = WriteWatch::GetStats().arm_failures;
  const uint64_t faults = WriteWatch::GetStats().faults;
  zq6render::detail::SetProtectFunctionForTest(RefuseShiftedView);
  EXPECT_FALSE(WriteWatch::Arm(0x800000, 0x2000));
  zq6render::detail::SetProtectFunctionForTest(nullptr);
  EXPECT_EQ(WriteWatch::GetStats().arm_failures, failures + 1);
  const uint32_t epoch = WriteWatch::Epoch();
  EXPECT_TRUE(WriteWatch::Written(0x800000, 0x2000, epoch));
  GuestStore(0xA0800000, 1);
  GuestStore(0xC0801000, 1);
  GuestStore(0x7F800000, 1);
  EXPECT_EQ(WriteWatch::GetStats().faults, faults);
  EXPECT_EQ(zq6render::detail::ArmedRuns(), 0u);
}

}  // namespace
