// The SDK runtime's global critical region: one process-wide lock that guest code, the runtime and
// host code share.
#pragma once

#include <mutex>

namespace rex::thread {

class global_critical_region {
 public:
  // Recursive: guest code takes the global lock again while it already holds it.
  static std::recursive_mutex& mutex();
};

}  // namespace rex::thread
