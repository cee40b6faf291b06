// Starting threads without an exception: a thread the system refuses is a result, never a throw.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "os/thread_start.h"
#include "support/in_child.h"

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

}  // namespace
