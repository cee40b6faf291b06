// The file-system bridge's pieces on a bridge of the test's own (no threads, no process-wide state):
// the JSON escape, the shadow map, the unclaimed list, the compare pass over pending reads at chosen
// times, and the report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/vfs_bridge.h"
#include "os/guest_bytes.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

namespace bridge = zq6rt::hooks::vfsbridge;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ModeOf accepts only whole, case-sensitive words: "shadow" gives 1 and "native" gives 2, while a
// different case, a trailing blank or the empty text all give 0.
TEST(VfsBridgeMode, OnlyTheExactWordsSelect) {
  EXPECT_EQ(bridge::ModeOf("shadow"), 1);
  EXPECT_EQ(bridge::ModeOf("native"), 2);
  for (const char* other : {"sdk", "", "Native", "SHADOW", "native "}) EXPECT_EQ(bridge::ModeOf(other), 0) << other;
}

TEST(VfsBridgeState, ShadowHandlesAreMappedLookedUpAndTakenOnce) {
  // A bridge in mode 1, which the report names "shadow", with no file system and no report path.
  bridge::Bridge b(1, nullptr, "");
  // An unmapped handle gives 0 from both lookup and take, so 0 is the answer for no mapping.
  EXPECT_EQ(b.ShadowLookup(0xF8000000), 0u);
  EXPECT_EQ(b.ShadowTake(0xF8000000), 0u);
  b.ShadowMap(0xF8000000, 0x7E000000);
  b.ShadowMap(0xF8000000, 0x7E000004);
  EXPECT_EQ(b.ShadowLookup(0xF8000000), 0x7E000004u) << "a later map replaces";
  // Take returns the mapping and removes it, so afterwards lookup and take both give 0 again.
  EXPECT_EQ(b.ShadowTake(0xF8000000), 0x7E000004u);
  EXPECT_EQ(b.ShadowLookup(0xF8000000), 0u);
  EXPECT_EQ(b.ShadowTake(0xF8000000), 0u);
}

// Worked count: two calls with "cache:\a" and twenty with x0 to x19 make 22 calls and 21 distinct
// paths. The list keeps the first 20 distinct paths in first-seen order, so it ends at x18, while
// the total counts every call, duplicates included.
TEST(VfsBridgeState, TwentyDistinctUnclaimedPathsAreListedAndAllCounted) {
  bridge::Bridge b(2, nullptr, "");
  b.NoteUnclaimed("cache:\\a");
  b.NoteUnclaimed("cache:\\a");
  for (int i = 0; i < 20; ++i) b.NoteUnclaimed("x" + std::to_string(i));
  const std::vector<std::string> listed = b.Unclaimed();
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front(), "cache:\\a");
  EXPECT_EQ(listed.back(), "x18") << "the 21st distinct path is not listed";
  EXPECT_EQ(b.Count(bridge::kUnclaimedPathsTotal), 22u);
}

// A pending read as the hook queues it, over a status block and buffer of the test.
struct Pending {
  // The status block as the test lays it out: the status in the first big-endian word, the byte
  // count in the second.
  uint8_t iosb[8] = {};
  uint8_t buffer[64] = {};
  void Set(uint32_t status, uint32_t bytes) {
    zq6k::mem::StoreBE<uint32_t>(iosb + 4, bytes);
    zq6k::mem::StoreBE<uint32_t>(iosb, status);
  }
  // The PendingRead points into this struct's status block and buffer, so a Pending must live as
  // long as the bridge may compare it. copy holds the bytes the native read gave, and issued is
  // the time from which the read's age is measured.
  bridge::PendingRead Read(std::vector<uint8_t> copy, uint32_t native_status, Clock::time_point issued) {
    return bridge::PendingRead{iosb, buffer, std::move(copy), native_status, 0x40, issued};
  }
};

TEST(VfsBridgeCompare, APendingReadIsComparedWhenItCompletesAndLostAfterFiveSeconds) {
  bridge::Bridge b(1, nullptr, "");
  const Clock::time_point t0 = Clock::now();
  // Three reads are issued at t0. Each starts with status 0x103, which the pass leaves pending,
  // and each native copy is the four bytes 1 to 4.
  Pending done_late, never, wrong;
  done_late.Set(0x103, 0);
  never.Set(0x103, 0);
  wrong.Set(0x103, 0);
  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  b.AddPending(done_late.Read(bytes, 0, t0));
  b.AddPending(never.Read(bytes, 0, t0));
  b.AddPending(wrong.Read(bytes, 0, t0));

  // At one second nothing has completed, so all three stay queued.
  b.ComparePass(t0 + 1s);
  EXPECT_EQ(b.PendingCount(), 3u) << "still pending: kept";
  std::copy(bytes.begin(), bytes.end(), done_late.buffer);
  done_late.Set(0, 4);
  wrong.Set(0, 3);  // one byte fewer than the native read
  // At 2.1 s two reads have completed. done_late matches byte for byte, so its four bytes count as
  // compared. wrong ends with a different byte count, which counts as a status mismatch and adds
  // no compared bytes. Both leave the queue, and their age of 2100 ms raises the maximum pending
  // time.
  b.ComparePass(t0 + 2100ms);
  EXPECT_EQ(b.Count(bridge::kPendingCompared), 2u);
  EXPECT_EQ(b.Count(bridge::kReadsCompared), 2u);
  EXPECT_EQ(b.Count(bridge::kBytesCompared), 4u);
  EXPECT_EQ(b.Count(bridge::kReadMismatches), 0u);
  EXPECT_EQ(b.Count(bridge::kReadStatusMismatches), 1u);
  EXPECT_GE(b.Count(bridge::kPendingMaxMs), 2000u);
  EXPECT_EQ(b.PendingCount(), 1u);
  // Only never remains. It is counted lost and removed from the queue once its age passes five
  // seconds, which here happens at the six-second pass.
  b.ComparePass(t0 + 5s);
  EXPECT_EQ(b.Count(bridge::kPendingLost), 0u) << "five seconds are not yet too long";
  b.ComparePass(t0 + 6s);
  EXPECT_EQ(b.Count(bridge::kPendingLost), 1u);
  EXPECT_EQ(b.PendingCount(), 0u);
}

// With a report path, byte differences go to that path plus ".log". The 40-byte read differs at
// bytes 5 and 39, so the line gives 40 bytes, 2 differing, the first at +5, and the age of 12 ms
// with two decimals.
TEST(VfsBridgeCompare, DifferingBytesOfAPendingReadGoToTheDifferenceLog) {
  zq6test::TempDir dir("zq6-vfs-bridge");
  const std::filesystem::path report = dir.path() / "vfs.json";
  bridge::Bridge b(1, nullptr, report.string());
  Pending p;
  std::vector<uint8_t> expected(40);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i);
  std::copy(expected.begin(), expected.end(), p.buffer);
  p.buffer[5] = 0xEE;
  p.buffer[39] = 0xEE;
  p.Set(0, 40);
  const Clock::time_point t0 = Clock::now();
  b.AddPending(p.Read(expected, 0, t0));
  b.ComparePass(t0 + 12ms);
  EXPECT_EQ(b.Count(bridge::kReadMismatches), 1u);
  const std::string log = zq6test::ReadWhole(report.string() + ".log");
  EXPECT_EQ(log.rfind("DIFFER offset 40 bytes 40 differ 2 first +5 age 12.00 ms\nexpected:000102030405", 0), 0u) << log;
  // The hex dumps are lower-case, two digits per byte with no separators, so the changed sixth
  // byte shows as ee.
  EXPECT_NE(log.find("\nobserved:0001020304ee06"), std::string::npos) << log;
  // "expected:" is 9 characters and 32 bytes are 64 hex digits, so the dump stops before byte 39
  // even though that difference is counted.
  EXPECT_EQ(log.find("\nobserved:") - log.find("expected:"), 9 + 64u) << "32 bytes of each";
}

TEST(VfsBridgeReport, AnEmptyReportIsValidJsonWithEmptyListsAndCountsOtherwise) {
  zq6test::TempDir dir("zq6-vfs-bridge");
  auto vfs = std::make_unique<zq6k::Vfs>();
  vfs->Mount("game:", dir.path());
  // Mode 2 is reported as "native"; this bridge has a file system mounted on an empty folder but
  // has seen no traffic.
  bridge::Bridge empty(2, std::move(vfs), "");
  // 10.04 seconds are printed with one decimal, as 10.0.
  const std::string json = empty.ReportJson(10.04);
  EXPECT_NE(json.find("\"seconds\": 10.0,\n \"mode\": \"native\",\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"query_classes\": {},"), std::string::npos) << json;
  // With no files the list still opens and closes on lines of its own, and the text ends in a line
  // feed.
  EXPECT_NE(json.find("\"unclaimed_paths\": [],\n \"files\": [\n ]\n}\n"), std::string::npos) << json;

  bridge::Bridge b(1, nullptr, "");
  // Query class counters sit at kQueryClassFirst plus the class number. Add without a count adds
  // 1, and the report keys the counters by that number in rising order.
  b.Add(bridge::kQueryClassFirst + 5, 2);
  b.Add(bridge::kQueryClassFirst + 34);
  b.NoteUnclaimed("cache:\\\"odd\"\\\x01na\nme");
  const std::string full = b.ReportJson(20);
  EXPECT_NE(full.find("\"mode\": \"shadow\""), std::string::npos);
  EXPECT_NE(full.find("\"query_classes\": {\"5\": 2, \"34\": 1},"), std::string::npos) << full;
  EXPECT_NE(full.find("[\"cache:\\\\\\\"odd\\\"\\\\\\u0001na\\u000ame\"]"), std::string::npos) << full;

  // Both parse as JSON.
  std::ofstream(dir.path() / "empty.json") << json;
  std::ofstream(dir.path() / "full.json") << full;
  const std::string command = "python3 -c 'import json,sys; [json.load(open(f)) for f in sys.argv[1:]]' " +
                              (dir.path() / "empty.json").string() + " " + (dir.path() / "full.json").string();
  // python3 exits 0 only when json.load accepts both files, so this check needs python3 on PATH.
  EXPECT_EQ(std::system(command.c_str()), 0) << json << full;
  // The line shows whole seconds (20.2 gives T+20) and megabytes with one decimal. The query
  // classes added above do not count towards its queries total.
  EXPECT_EQ(b.ReportLine(20.2),
            "VFS T+20s opens 0 (native 0, forwarded 0) reads 0 (compared 0, 0.0 MB, mismatches 0; native 0, 0.0 MB) "
            "queries 0 (mismatches 0) | host reads 0, 0.0 MB\n");
}

}  // namespace
