#include <rex/thread/global_critical_region.h>

namespace rex::thread {

std::recursive_mutex& global_critical_region::mutex() {
  // Never destroyed: guest threads may still take the lock while the process exits.
  static auto* m = new std::recursive_mutex;
  return *m;
}

}  // namespace rex::thread
