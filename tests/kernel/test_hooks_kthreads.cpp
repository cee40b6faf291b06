// The native-thread self-test: the worker count, the comparison document, and the start through the frame
// hook's entry with the game's copy function filled in by the test (in child processes: the count and
// the start are once per process).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "kernel/hooks_kthreads.h"
#include "kernel/thread/thread_block.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "thread_world.h"
#include "support/in_child.h"

namespace {

using thread_test::World;
using zq6k::thread::KThread;
using zq6k::thread::Pcr;
using zq6rt::hooks::detail::NativeThreadsOnFrame;

// WorkerCount turns the setting's text into a worker count: null, empty, zero, negative and
// non-numeric text all give 0 (off), and anything above 16 is held at 16, including a decimal too
// large for 64 bits.
TEST(SelfTestCount, DecimalUpToSixteenOtherwiseOff) {
  struct Case {
    const char* text;
    uint32_t workers;
  };
  const Case cases[] = {{nullptr, 0}, {"", 0},   {"0", 0},  {"-3", 0},  {"abc", 0},
                        {"1", 1},     {"4", 4},  {"16", 16}, {"17", 16}, {"40", 16}, {"99999999999999999999", 16}};
  // A null text is reported as "unset" so a failing case can still be named.
  for (const Case& c : cases) EXPECT_EQ(zq6k::selftest::WorkerCount(c.text), c.workers) << (c.text ? c.text : "unset");
}

// The expected values fit (a + b + 31 * c) mod 256 for SourceByte(a, b, c). The last case traces
// as 3 + 5 + 31 * 100 = 3108, and 3108 mod 256 = 36.
TEST(SelfTestSource, WorkersAndIterationsShiftThePattern) {
  EXPECT_EQ(zq6k::selftest::SourceByte(0, 0, 0), 0);
  EXPECT_EQ(zq6k::selftest::SourceByte(1, 0, 0), 1);
  EXPECT_EQ(zq6k::selftest::SourceByte(0, 1, 0), 1);
  EXPECT_EQ(zq6k::selftest::SourceByte(1, 1, 0), 2);
  EXPECT_EQ(zq6k::selftest::SourceByte(0, 0, 1), 31);
  EXPECT_EQ(zq6k::selftest::SourceByte(3, 5, 100), (3 + 5 + 3100) % 256);
}

// The numbers of one entry of the comparison document.
struct Entry {
  // One field for each of the five counts an entry of the document carries, in the order the
  // document writes them.
  unsigned words = 0, identical = 0, relative = 0, live_only = 0, different = 0;
};
// Finds the entry by its quoted name with a regex that fixes the key order and the spacing. If the
// entry is absent or laid out differently, all counts stay zero, so the callers' count checks fail
// rather than throw. The name goes into the pattern unescaped, so it must hold no regex
// characters.
Entry EntryOf(const std::string& doc, const std::string& name) {
  const std::regex re("\"" + name +
                      R"(": \{"words": (\d+), "identical": (\d+), "same_relative_pointer": (\d+), "live_only": (\d+), "different": (\d+), "first_differences": \[)");
  std::smatch m;
  Entry e;
  // regex_search takes the first match, so only the first entry with this name is read.
  if (std::regex_search(doc, m, re)) {
    e = {unsigned(std::stoul(m[1])), unsigned(std::stoul(m[2])), unsigned(std::stoul(m[3])),
         unsigned(std::stoul(m[4])), unsigned(std::stoul(m[5]))};
  }
  return e;
}

TEST(SelfTestComparison, ALiveBlockComparesWordByWordWithAProbeBuiltFromItsFields) {
  World& w = World::Get();
  const std::string doc = zq6k::selftest::CompareLiveThread(w.base(), w.creator().pcr);
  // rfind with position 0 only matches at the very start, so this is a check for the document's
  // exact leading line.
  EXPECT_EQ(doc.rfind("{\n \"live_thread_id\": 1, \"live_tls_static_bytes\": 0, \"live_stack_bytes\": 262144,\n", 0), 0u)
      << doc;
  // The last entry's list closes and a trailing "x": 0 member ends the document.
  EXPECT_NE(doc.find("]},\n \"x\": 0\n}"), std::string::npos) << doc;
  const Entry pcr = EntryOf(doc, "pcr"), kthread = EntryOf(doc, "kthread");
  EXPECT_EQ(pcr.words, 182u) << doc;
  // The four categories split the words between them: every word of the block lands in exactly
  // one, so their sum must equal the word count.
  EXPECT_EQ(pcr.identical + pcr.relative + pcr.live_only + pcr.different, 182u) << doc;
  EXPECT_EQ(kthread.words, 684u) << doc;
  EXPECT_EQ(kthread.identical + kthread.relative + kthread.live_only + kthread.different, 684u) << doc;
  // Both blocks come from the same builder: the pointers into their own blocks differ only by where the
  // blocks lie (the PCR's self word, its processor block, the KTHREAD's lists and stack fields).
  EXPECT_GT(pcr.relative, 0u);
  EXPECT_GT(kthread.relative, 0u);
  // Most KTHREAD words match outright; only the self-relative pointers and a few live-only fields
  // may differ.
  EXPECT_GT(kthread.identical, 600u) << doc;
}

TEST(SelfTestComparison, ALiveThreadThatNoProbeCanCopyGivesTheErrorDocument) {
  World& w = World::Get();
  zq6k::thread::Params p;
  p.stack_size = 0x10000;
  p.tls_slot_count = 64;
  zq6k::thread::Block live;
  std::string error;
  // A block separate from the World's creator thread, so its stack fields can be broken without
  // touching the shared one.
  ASSERT_TRUE(zq6k::thread::Create(w.memory(), p, &live, &error)) << error;
  // A stack limit above the base: the probe would need a stack of nearly 4 GiB.
  KThread::StackLimit::Store(w.base() + live.kthread, KThread::StackBase::Load(w.base() + live.kthread) + 0x1000);
  // Only the error object comes back, with no counts, because the probe block cannot be built.
  EXPECT_EQ(zq6k::selftest::CompareLiveThread(w.base(), live.pcr), "{\"error\": \"no memory for the stack\"}");
  // Gives the block's memory back, since the World is shared by the other tests of this process.
  zq6k::thread::Destroy(w.memory(), live);
}

// ---- the start, in child processes ---------------------------------------------------------------------

using zq6test::InChild;

// The game's copy, as the test's seam: copies and answers the destination, and records the first source
// byte of the first two copies of workers 0 and 1 (found by their thread ids).
std::atomic<uint32_t> g_copies{0};
// Indexed [worker][iteration]. The test sets every cell to -1 before the start, so a cell still at
// -1 shows that no copy was recorded.
std::array<std::array<std::atomic<int>, 2>, 2> g_first_bytes{};
// Copy counts per worker; the value fetched on each increment is that copy's iteration number.
std::array<std::atomic<uint32_t>, 2> g_worker_copies{};

// Stands in the game's copy slot and runs on the worker threads. r3 is the destination, r4 the
// source and r5 the length. The worker is found through r13's PCR, its current KTHREAD and that
// thread's id. Worker ids start at 0x7000: an id below that wraps to a huge unsigned value and
// fails the worker < 2 check.
void RecordingCopy(PPCContext& ctx, uint8_t* base) {
  const uint32_t dst = ctx.r3.u32, src = ctx.r4.u32, n = ctx.r5.u32;
  const uint32_t kthread = Pcr::CurrentThread::Load(base + ctx.r13.u32);
  const uint32_t worker = KThread::ThreadId::Load(base + kthread) - 0x7000;
  if (worker < 2) {
    // fetch_add hands each copy of a worker its own iteration number even when copies overlap in
    // time.
    const uint32_t iteration = g_worker_copies[worker].fetch_add(1);
    if (iteration < 2) g_first_bytes[worker][iteration] = base[src];
  }
  // memmove, so overlapping ranges copy the way the game's copy would.
  std::memmove(base + dst, base + src, n);
  g_copies.fetch_add(1);
  // The copy answers its destination in r3, as the hooks expect.
  ctx.r3.u64 = dst;
}

// Runs the frame hook n times as the creator thread, which is the only way the start is reached.
void Frames(uint32_t n) {
  World& w = World::Get();
  for (uint32_t i = 0; i < n; ++i) NativeThreadsOnFrame(w.creator().pcr, w.base());
}

TEST(SelfTestDeathTest, NothingBeforeTheHundredTwentiethFrameThenWorkersCopyTheirPatterns) {
  InChild(
      [] {
        // Set before the first frame, because the count is read once per process.
        setenv("ZQ6_NATIVE_THREADS", "2", 1);
        for (auto& worker : g_first_bytes) {
          for (auto& b : worker) b = -1;
        }
        // Routes the game's copy to the recorder, so the workers' copies can be counted and
        // inspected.
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingCopy;
        // 119 frames must not start anything; the 20 ms sleep gives any early worker time to copy
        // before the count is checked.
        Frames(119);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (g_copies.load() != 0) return 1;
        // This marker comes before the 120th frame, and the anchored stderr regex needs the start
        // line after it. That proves the start happens on exactly that frame.
        std::fprintf(stderr, "frame 120\n");
        Frames(1);
        if (!thread_test::Eventually([] { return g_worker_copies[0] >= 2 && g_worker_copies[1] >= 2; })) return 2;
        // The first bytes match SourceByte(worker, iteration, 0): worker 0 sees 0 then 1, and
        // worker 1 sees 1 then 2.
        if (g_first_bytes[0][0] != 0 || g_first_bytes[1][0] != 1) return 3;
        if (g_first_bytes[0][1] != 1 || g_first_bytes[1][1] != 2) return 4;
        // The regex ends in $ after one start line, so these extra frames must print nothing more.
        Frames(200);  // no second start
        return 0;
      },
      "^frame 120\nNTHREADS started 2 native guest threads \\(PCR/KTHREAD/TLS/stack from zq6k::mem\\)\n$");
}

// 40 workers are asked for and the start line reports 16.
TEST(SelfTestDeathTest, FortyAsksForSixteenWorkers) {
  InChild(
      [] {
        setenv("ZQ6_NATIVE_THREADS", "40", 1);
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingCopy;
        Frames(120);
        return 0;
      },
      "^NTHREADS started 16 native guest threads");
}

TEST(SelfTestDeathTest, NoCountOrNoPositiveCountStartsNothing) {
  for (const char* text : {"", "0", "-3", "abc"}) {
    SCOPED_TRACE(text);
    InChild(
        [text] {
          // The empty text stands for the unset case, so the variable is removed rather than set
          // to "".
          if (*text) setenv("ZQ6_NATIVE_THREADS", text, 1);
          if (!*text) unsetenv("ZQ6_NATIVE_THREADS");
          zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingCopy;
          Frames(200);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // With "^$" the child must print nothing at all and make no copy in 200 frames.
          return g_copies.load() == 0 ? 0 : 1;
        },
        "^$");
  }
}

// A PCR of 0 and a 16-byte buffer in place of guest memory. Over 130 frames the hook must say once
// that it needs the native heaps and start nothing.
TEST(SelfTestDeathTest, WithoutTheNativeHeapsOnlyOneLine) {
  InChild(
      [] {
        setenv("ZQ6_NATIVE_THREADS", "4", 1);
        std::array<uint8_t, 16> nothing{};
        for (int i = 0; i < 130; ++i) NativeThreadsOnFrame(0, nothing.data());
        return 0;
      },
      "^NTHREADS needs the native heaps \\(--heaps=native\\): not starting\n$");
}

// The live block is broken as in the error-document test, so its comparison fails. The worker must
// still start and copy.
TEST(SelfTestDeathTest, ABrokenLiveBlockStillStartsTheWorkers) {
  InChild(
      [] {
        setenv("ZQ6_NATIVE_THREADS", "1", 1);
        World& w = World::Get();
        zq6h_originals[zq6lists::kOvr_sub_826A85E8] = &RecordingCopy;
        zq6k::thread::Params p;
        p.stack_size = 0x10000;
        p.tls_slot_count = 64;
        zq6k::thread::Block live;
        if (!zq6k::thread::Create(w.memory(), p, &live, nullptr)) return 1;
        KThread::StackLimit::Store(w.base() + live.kthread, KThread::StackBase::Load(w.base() + live.kthread) + 0x1000);
        for (int i = 0; i < 120; ++i) NativeThreadsOnFrame(live.pcr, w.base());
        return thread_test::Eventually([] { return g_copies.load() > 0; }) ? 0 : 2;
      },
      "^NTHREADS started 1 native guest threads");
}

}  // namespace
