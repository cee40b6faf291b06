// Starting threads without an exception: a thread the system refuses is a result, never a throw. Every
// thread started so has a signal stack of its own while it runs, so that its stack failing still reaches
// the fatal report.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/signal_stack.h"
#include "os/thread_start.h"
#include "support/in_child.h"
#include "support/mapping_count.h"

namespace {

// Makes every later thread of the process ask for a stack larger than any address space, so that the
// system refuses it (in a child: the setting is process-wide).
bool RefuseLaterThreads() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, SIZE_MAX / 4) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

TEST(ThreadStart, AThreadThatStartsRunsItsBody) {
  std::atomic<int> ran{0};
  std::string reason = "untouched";
  std::thread thread = zq6os::TryStartThread(&reason, [&ran](int add) { ran += add; }, 3);
  ASSERT_TRUE(thread.joinable());
  thread.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(reason, "untouched");
}

TEST(ThreadStart, ARefusedThreadIsAResultWithTheSystemsReason) {
  zq6test::InChild([] {
    REQUIRE(RefuseLaterThreads());
    std::string reason;
    bool ran = false;
    std::thread thread = zq6os::TryStartThread(&reason, [&ran] { ran = true; });
    REQUIRE(!thread.joinable());
    REQUIRE(!ran);
    REQUIRE(reason == "Resource temporarily unavailable" || reason == "Cannot allocate memory" ||
            reason == "Invalid argument");
    return 0;
  });
}

TEST(ThreadStart, ARefusedOptionalThreadIsToldInOneLine) {
  zq6test::InChild(
      [] {
        REQUIRE(RefuseLaterThreads());
        REQUIRE(!zq6os::StartOptionalThread("TEST report thread", [] {}).joinable());
        REQUIRE(!zq6os::DetachOptionalThread("TEST flusher", [] {}));
        return 0;
      },
      "TEST report thread could not start \\([A-Za-z ]+\\): going on without it\n"
      "TEST flusher could not start \\([A-Za-z ]+\\): going on without it\n");
}

// The sanitizers' runtimes give every thread a signal stack of their own, of their own size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerStacks = true;
#else
constexpr bool kSanitizerStacks = false;
#endif

// The calling thread's alternate signal stack as the system tells it.
stack_t SignalStackOfThisThread() {
  stack_t stack = {};
  stack.ss_flags = SS_DISABLE;
  sigaltstack(nullptr, &stack);
  return stack;
}

// Two threads running at once: each has a signal stack of its own, large enough for the handlers, on
// memory it can write; the starting thread's stays as it was.
TEST(ThreadStart, EachThreadHasASignalStackOfItsOwnWhileItRuns) {
  const stack_t before = SignalStackOfThisThread();
  stack_t seen[2] = {};
  bool writable[2] = {};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(zq6os::TryStartThread(nullptr, [&, i] {
      seen[i] = SignalStackOfThisThread();
      if ((seen[i].ss_flags & SS_DISABLE) == 0) {
        // Its lowest and highest bytes can be written (a guard page would fault the test).
        static_cast<volatile char*>(seen[i].ss_sp)[0] = 1;
        static_cast<volatile char*>(seen[i].ss_sp)[seen[i].ss_size - 1] = 1;
        writable[i] = true;
      }
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
    }));
    ASSERT_TRUE(threads.back().joinable());
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].ss_flags & SS_DISABLE, 0) << "thread " << i << " has no signal stack";
    EXPECT_TRUE(writable[i]) << i;
    if (!kSanitizerStacks) EXPECT_GE(seen[i].ss_size, zq6os::SignalStackBytes()) << i;
  }
  EXPECT_NE(seen[0].ss_sp, seen[1].ss_sp);
  const stack_t after = SignalStackOfThisThread();
  EXPECT_EQ(after.ss_sp, before.ss_sp);
  EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
  EXPECT_GE(zq6os::SignalStackBytes(), 64u * 1024);
}

// A thread's signal stack goes with it: a thousand threads started and ended leave no mapping each.
TEST(ThreadStart, AThreadsSignalStackGoesWithIt) {
  const auto live = [] { zq6os::TryStartThread(nullptr, [] {}).join(); };
  for (int i = 0; i < 20; ++i) live();
  const size_t mappings = zq6test::MappingCount();
  for (int i = 0; i < 1000; ++i) live();
  // The C library's cache of thread stacks and a sanitizer's allocator may add a few of their own.
  EXPECT_LE(zq6test::MappingCount(), mappings + 100);
}

// Where no signal stack can be made (no address space left), the thread still runs, without one. In a
// child: the address space is held at what the process uses, after one thread left its stack in the C
// library's cache for the next one to reuse.
TEST(ThreadStart, AThreadWithoutRoomForASignalStackStillRuns) {
  if (kSanitizerStacks) GTEST_SKIP() << "a sanitizer's shadow memory allows no address-space limit";
  zq6test::InChild([] {
    std::string reason;
    zq6os::TryStartThread(&reason, [] {}).join();
    struct rlimit limit = {};
    REQUIRE(getrlimit(RLIMIT_AS, &limit) == 0);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    limit.rlim_cur = pages * size_t(sysconf(_SC_PAGESIZE));
    REQUIRE(setrlimit(RLIMIT_AS, &limit) == 0);
    REQUIRE(mmap(nullptr, zq6os::SignalStackBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
            MAP_FAILED);
    std::atomic<bool> ran{false};
    stack_t seen = {};
    std::thread thread = zq6os::TryStartThread(&reason, [&] {
      seen = SignalStackOfThisThread();
      ran = true;
    });
    REQUIRE(thread.joinable());
    thread.join();
    REQUIRE(ran);
    REQUIRE((seen.ss_flags & SS_DISABLE) != 0);
    return 0;
  });
}

}  // namespace
