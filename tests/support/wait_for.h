// Waits for a condition by the clock: a loaded machine stretches every nap, so a test that counted naps
// would give up early there.
#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.h"

namespace zq6test {

// Looks at `condition` every millisecond until it holds (true) or `limit` (stretched on a slower build,
// Scaled) has passed (false).
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zq6test
