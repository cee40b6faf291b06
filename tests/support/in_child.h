// Runs a test body in a child process (a gtest death test in the thread-safe style, so that the child
// starts clean): for code that keeps process-wide state or starts threads. The body returns the child's
// exit code, 0 for success; REQUIRE fails it with the line on standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace zq6test {

inline void InChild(const std::function<int()>& body, const char* stderr_pattern = ".*") {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = body();
        std::fflush(nullptr);
        std::_Exit(code);
      },
      testing::ExitedWithCode(0), stderr_pattern);
}

}  // namespace zq6test

#define REQUIRE(condition)                                                  \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "FAILED at line %d: %s\n", __LINE__, #condition); \
      return 1;                                                             \
    }                                                                       \
  } while (0)
