// The bounds of a test's waits on a slower build. A sanitized build runs the program several times slower
// than the normal one; its test programs say how many times in ZQ6_TEST_TIME_SCALE (tsan_reports.cpp),
// which the processes they start inherit, and every bound a test puts on waiting for an event (a child's
// end, a line, a frame) is stretched by that factor. What is waited for stays the same; only how long a
// test gives it before failing grows.
#pragma once

#include <chrono>
#include <cstdlib>

namespace zq6test {

// ZQ6_TEST_TIME_SCALE as a whole number from 1 to 100; 1 when it is unset or anything else.
inline int TimeScale() {
  static const int scale = [] {
    const char* text = std::getenv("ZQ6_TEST_TIME_SCALE");
    if (!text || !*text) return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == 0 && value >= 1 && value <= 100 ? int(value) : 1;
  }();
  return scale;
}

// A bound on waiting, stretched for the build the test runs on.
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * TimeScale();
}

}  // namespace zq6test
