// The object diagnostics on their own: the slow-wait log's alarm on real waits, the operation ring over a
// memory stream, and the report's lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/objects_diag.h"
#include "kernel/sync/objects.h"
#include "support/scoped_env.h"

namespace {

using zq6rt::hooks::detail::MakeRingEntry;
using zq6rt::hooks::detail::ObjectsReportJson;
using zq6rt::hooks::detail::ObjectsReportLines;
using zq6rt::hooks::detail::ObjectTableCounters;
using zq6rt::hooks::detail::OperationRing;
using zq6rt::hooks::detail::RingEntry;
using zq6rt::hooks::detail::SecondsFromEnvironment;
using zq6rt::hooks::detail::SlowWaitLine;
namespace sync = zq6k::sync;

constexpr uint64_t kMs = 10'000;  // 100 ns units

// The slow-wait log's alarm on real waits, with a threshold of 20 ms, on four objects of which the last is a
// notification event: a wait is logged once, by its own thread, when it outlasts the threshold; it waits
// its whole timeout in one piece; and it stays a waiter of its objects while the line is written, so an
// event set then (even set and reset at once) still releases it.
TEST(SlowWaits, AreLoggedOnceWhenTheyOutlastTheThresholdAndStayWaitingMeanwhile) {
  // The threshold is 200,000 units, or 20 ms. The 15 ms case and the case whose timeout equals it
  // exactly both expect no log line, so only a wait that is longer than the threshold is logged.
  constexpr uint64_t kThreshold = 20 * kMs;
  // kSetLast sets the last event from inside the alarm callback. kPulseLast sets it and then
  // resets it at once, so the waiter can only be released if it still counts as a waiter while the
  // callback runs.
  enum Meanwhile { kNothing, kSetLast, kPulseLast };  // what happens while the line is written
  // In each case, status is what Wait should return: the index 3 of the last object for a
  // satisfied wait-any, 0 for a satisfied wait-all, or kTimeout. logs is how many times the alarm
  // callback should run: the 50 and 80 ms timeouts span several thresholds and still expect
  // exactly one.
  const struct {
    const char* what;
    uint64_t timeout;
    bool wait_all;
    bool last_set;  // before the wait
    Meanwhile meanwhile;
    uint32_t status;
    int logs;
  } cases[] = {
      {"80 ms that time out", 80 * kMs, false, false, kNothing, zq6k::status::kTimeout, 1},
      {"15 ms that time out", 15 * kMs, false, false, kNothing, zq6k::status::kTimeout, 0},
      {"exactly the threshold", kThreshold, false, false, kNothing, zq6k::status::kTimeout, 0},
      {"50 ms: not a whole number of thresholds", 50 * kMs, false, false, kNothing, zq6k::status::kTimeout, 1},
      {"do not wait", 0, false, false, kNothing, zq6k::status::kTimeout, 0},
      {"satisfied at once", 2000 * kMs, false, true, kNothing, 3, 0},
      {"satisfied while the line is written", 2000 * kMs, false, false, kSetLast, 3, 1},
      {"infinite, satisfied while the line is written", sync::kInfinite, false, false, kSetLast, 3, 1},
      {"released by a set and reset while the line is written", 2000 * kMs, false, false, kPulseLast, 3, 1},
      {"wait-all released by a set and reset while the line is written", 2000 * kMs, true, false, kPulseLast, 0, 1},
      {"wait-all that times out", 80 * kMs, true, false, kNothing, zq6k::status::kTimeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh zeroed 4 KiB guest buffer, so no event state carries over from the
    // case before.
    std::vector<uint8_t> guest(0x1000, 0);
    uint8_t* base = guest.data();
    const uint32_t objects[4] = {0x100, 0x120, 0x140, 0x160};
    // The first three: synchronisation events, set for a wait-all (which then waits for the last only).
    for (uint32_t i = 0; i < 3; ++i) sync::InitEvent(base, objects[i], sync::kSynchronizationEvent, c.wait_all);
    // The last object starts set only in "satisfied at once". In the wait-all cases the first
    // three are already signalled, so setting this one from the alarm is enough to satisfy the
    // whole wait.
    sync::InitEvent(base, objects[3], sync::kNotificationEvent, c.last_set);
    int logs = 0;
    // This starts true and is only ever ANDed, so a single callback run on any thread other than
    // the waiter leaves it false.
    bool own_thread = true;
    std::string line;
    const std::thread::id waiter = std::this_thread::get_id();
    std::chrono::steady_clock::duration logged_after{};
    const auto start = std::chrono::steady_clock::now();
    const sync::WaitAlarm alarm{kThreshold, [&] {
                                  ++logs;
                                  line = SlowWaitLine(base, "KeWaitForMultipleObjects", 0x7001A000, 0x82345678,
                                                      objects, 4);
                                  logged_after = std::chrono::steady_clock::now() - start;
                                  own_thread = own_thread && std::this_thread::get_id() == waiter;
                                  // This runs inside the alarm callback while the wait is still in
                                  // progress. Expected statuses 3 and 0 show that a set here, even
                                  // one undone by the reset on the next line, still releases the
                                  // waiter.
                                  if (c.meanwhile != kNothing) sync::EventSet(base, objects[3]);
                                  if (c.meanwhile == kPulseLast) sync::EventReset(base, objects[3]);
                                }};
    // The alarm is passed by pointer. In the cases that never reach the threshold (0 ms, 15 ms, 20
    // ms and already set), the callback must not run at all.
    const uint32_t status = sync::Wait(base, objects, 4, c.wait_all, c.timeout, &alarm);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(logs, c.logs);
    EXPECT_TRUE(own_thread);
    if (logs) {
      EXPECT_GE(logged_after, std::chrono::milliseconds(20));
      EXPECT_THAT(line, testing::EndsWith(" [00000160 type 0 state 0]\n")) << "written before the set";
    }
    if (status == zq6k::status::kTimeout) {
      // Timeouts are in 100 ns units, so multiplying by 100 gives nanoseconds: 80 ms is 800,000 ×
      // 100 = 80,000,000 ns. A timed-out wait must have lasted its whole timeout.
      EXPECT_GE(took, std::chrono::nanoseconds(c.timeout * 100));
    }
    // What the wait took: a synchronisation event goes back to clear; the notification event keeps its state.
    if (c.wait_all && status == 0) {
      // A satisfied wait-all consumes the three synchronisation events, so each one must read 0
      // afterwards.
      for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sync::ReadSignalState(base, objects[i]), 0) << i;
    }
  }
}

// Events of type 1 go at 0x100 to 0x180 with states alternating 0 and 1, and then 0x160 is
// overwritten by a semaphore with count -2. The line reports "5 object(s)" but shows brackets for
// only the first four, and the semaphore shows as type 5 with its negative count.
TEST(SlowWaits, TheLineListsFourObjectsWithTheirTypeAndState) {
  std::vector<uint8_t> guest(0x1000, 0);
  uint32_t objects[5];
  for (uint32_t i = 0; i < 5; ++i) {
    objects[i] = 0x100 + 0x20 * i;
    sync::InitEvent(guest.data(), objects[i], 1, i % 2);
  }
  sync::InitSemaphore(guest.data(), objects[3], -2, 4);
  EXPECT_EQ(SlowWaitLine(guest.data(), "KeWaitForMultipleObjects", 0x7001A000, 0x82345678, objects, 5),
            "OBJECTS SLOW WAIT KeWaitForMultipleObjects on thread pcr 7001A000 (lr 82345678): 5 object(s) "
            "[00000100 type 1 state 0] [00000120 type 1 state 1] [00000140 type 1 state 0] "
            "[00000160 type 5 state -2]\n");
}

// A ring over a memory stream.
class Ring : public testing::Test {
 protected:
  // TearDown closes the stream and frees its buffer even when a test never called Close.
  void TearDown() override { Close(); }
  // The memory stream is opened on first use, and the same FILE is returned until Close resets
  // out_.
  std::FILE* Stream() {
    if (!out_) out_ = open_memstream(&text_, &size_);
    return out_;
  }
  // fclose flushes and settles text_ and size_ before they are copied. If the stream was never
  // opened, text_ is null and the result is empty.
  std::string Close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::string text = text_ ? std::string(text_, size_) : "";
    std::free(text_);
    text_ = nullptr;
    return text;
  }
  // Only time, arg and name vary between entries. snprintf cuts the name to fit e.name.
  static RingEntry Entry(double time, uint64_t arg, const char* name = "NtSetEvent") {
    RingEntry e;
    e.time = time;
    e.pcr = 0x7001A000;
    e.object = 0x30000020;
    e.before = 0;
    e.after = 1;
    e.type = 1;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.arg = arg;
    return e;
  }

  std::FILE* out_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

// With the threshold at 1.0, the 7000 entries at 0.5 only fill the ring. The entry at 1.0 triggers
// one dump of the newest 6000, from arg 0x3e9 (1001) to 0x1b58 (7000). Entries 0 to 1000 were
// overwritten, and the entry that triggers the dump is itself part of it.
TEST_F(Ring, KeepsTheNewest6000AndPrintsThemOldestFirstOnce) {
  OperationRing ring(1.0, Stream());
  for (uint64_t i = 0; i < 7000; ++i) ring.Record(Entry(0.5, i));
  // The stream is flushed so that size_ shows whatever has been written so far.
  std::fflush(out_);
  EXPECT_EQ(size_, 0u) << "nothing before the time";
  ring.Record(Entry(1.0, 7000));
  ring.Record(Entry(2.0, 7001));  // once only
  const std::string text = Close();
  // The text is split on '\n' into complete lines, so a trailing newline adds no empty element.
  // That gives 6001 lines: the header plus 6000 entries.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      v.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }();
  ASSERT_EQ(lines.size(), 6001u);
  EXPECT_EQ(lines[0], "OBJECTS RING (6000 entries, oldest first)");
  EXPECT_EQ(lines[1], "R    0.500 pcr 7001A000 NtSetEvent obj 30000020 type 1 state 0->1 arg 3e9");
  EXPECT_EQ(lines[6000], "R    1.000 pcr 7001A000 NtSetEvent obj 30000020 type 1 state 0->1 arg 1b58");
}

// "KeWaitForMu" is the first 11 characters of the name. MakeRingEntry takes the type (5) and the
// after state (2) from the object header, and its sixth argument becomes the before state. The
// first record at 0.25 passes the 0.1 threshold and dumps a ring holding just itself, so the entry
// recorded next never appears.
TEST_F(Ring, NamesAreCutToElevenAndPaddedToTen) {
  std::vector<uint8_t> guest(0x100, 0);
  sync::InitSemaphore(guest.data(), 0x40, 2, 3);
  const RingEntry cut = MakeRingEntry(guest.data(), 0.25, 0x1000, "KeWaitForMultipleObjects", 0x40, 7, 0x102);
  EXPECT_STREQ(cut.name, "KeWaitForMu");
  EXPECT_EQ(cut.type, 5);
  EXPECT_EQ(cut.after, 2) << "read from the header";
  OperationRing ring(0.1, Stream());
  ring.Record(MakeRingEntry(guest.data(), 0.25, 0x1000, "NtWait", 0x40, -1, sync::kInfinite));
  ring.Record(cut);
  EXPECT_EQ(Close(),
            "OBJECTS RING (1 entries, oldest first)\n"
            "R    0.250 pcr 00001000 NtWait     obj 00000040 type 5 state -1->2 arg ffffffffffffffff\n");
}

// A threshold of zero or below turns the ring off, so even entries at time 100 write nothing.
TEST_F(Ring, IsOffAtZeroOrBelow) {
  for (double at : {0.0, -1.0}) {
    OperationRing ring(at, Stream());
    EXPECT_FALSE(ring.on());
    for (int i = 0; i < 10; ++i) ring.Record(Entry(100, i));
    EXPECT_EQ(Close(), "") << at;
  }
}

// Unset, empty, non-numeric and "0" all give 0, meaning off. Decimal and exponent forms are read
// as seconds. A ScopedEnv is created for each case, so each value applies only within its own
// iteration.
TEST(ObjectSwitches, ReadSecondsAndLeaveTheDiagnosticOffForAnythingElse) {
  const struct {
    const char* value;
    double seconds;
  } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"0", 0}, {"0.5", 0.5}, {"30", 30}, {"1e-3", 0.001}};
  for (const auto& c : cases) {
    zq6test::ScopedEnv env("ZQ6_OBJECTS_TEST_SWITCH",
                           c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_DOUBLE_EQ(SecondsFromEnvironment("ZQ6_OBJECTS_TEST_SWITCH"), c.seconds) << (c.value ? c.value : "unset");
  }
}

TEST(ObjectsReport, LinesAndTheJsonKeysInTheirOrder) {
  const uint64_t threads[6] = {1, 2, 3, 4, 5, 6};
  // The seven object counters show up on the line in order as sets, resets, releases, waits,
  // slept, timeouts and multi.
  const sync::ObjectCounters objects{10, 11, 12, 13, 14, 15, 16};
  const ObjectTableCounters table{20, 21, 22, 23};
  EXPECT_EQ(ObjectsReportLines(30, threads, objects, table),
            "THREADS T+30s native threads created 1, finished 2 | self-suspends 3, cooperative suspends 4, resumes 5, "
            "delays 6\n"
            "OBJECTS T+30s sets 10 resets 11 releases 12 | waits 13 (slept 14, timeouts 15, multi 16) | handles made "
            "20, forwarded waits 21 (mixed 22), bridged reads 23\n");
  const std::string json = ObjectsReportJson(30, threads, objects, table);
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Only lowercase snake_case keys with unsigned integer values are collected, in the order they
  // appear.
  const std::regex pair("\"([a-z_]+)\": ([0-9]+)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pair); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
    values.push_back((*it)[2]);
  }
  EXPECT_THAT(keys, testing::ElementsAre("seconds", "sets", "resets", "semaphore_releases", "waits",
                                         "waits_that_slept", "wait_timeouts", "multi_object_waits",
                                         "native_threads_created", "native_threads_finished",
                                         "thread_self_suspends", "thread_resumes", "thread_delays", "handles_created",
                                         "waits_forwarded_to_the_runtime", "mixed_native_and_runtime_waits",
                                         "runtime_reads_bridged"));
  // The cooperative-suspend count (4) appears on the text line but not among the JSON values.
  EXPECT_THAT(values, testing::ElementsAre("30", "10", "11", "12", "13", "14", "15", "16", "1", "2", "3", "5", "6",
                                           "20", "21", "22", "23"))
      << "cooperative suspends only on the line";
  EXPECT_EQ(json.front(), '{');
  // The JSON is a single object followed by a newline.
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

}  // namespace
