// Overflows the calling thread's stack, for tests of what a crash of that kind leaves said: the stack's
// limit is first lowered to 8 MiB at most (an endless one would take the whole memory first).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace zq6test {

namespace stack_overflow_detail {

// A bound the compiler cannot see through, so that the recursion is neither cut nor made a loop.
inline volatile uint64_t g_depth_limit = UINT64_MAX;

inline uint64_t Recurse(uint64_t depth) {
  volatile char frame[4096];
  frame[0] = char(depth);
  if (depth < g_depth_limit) return Recurse(depth + 1) + frame[0];
  return frame[0];
}

}  // namespace stack_overflow_detail

// Never returns in practice: the thread faults once its stack is used up.
inline uint64_t OverflowTheStack() {
  struct rlimit stack = {};
  getrlimit(RLIMIT_STACK, &stack);
  stack.rlim_cur = std::min<rlim_t>(stack.rlim_cur, 8u << 20);
  setrlimit(RLIMIT_STACK, &stack);
  return stack_overflow_detail::Recurse(0);
}

}  // namespace zq6test
