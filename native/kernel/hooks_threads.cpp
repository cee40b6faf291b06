#include "kernel/hooks_threads.h"

#include <atomic>

#include "gpu/hooks_gpu.h"
#include "os/zq6os.h"

namespace zq6rt::hooks {
namespace {
std::atomic<bool> g_quiescing{false};
}  // namespace

void QuiesceNativeThreads() {
  if (g_quiescing.exchange(true, std::memory_order_acq_rel)) return;
  detail::StopGpu();
}

namespace detail {

// The game's threads are the runtime's until native guest threads exist: every host-made guest
// thread is refused, as with the native heaps off.
bool NativeThreadsActive() { return false; }

void ParkIfQuiescing() {
  if (!g_quiescing.load(std::memory_order_acquire)) return;
  for (;;) zq6os::SleepNs(3'600'000'000'000);
}

bool StartGuestHostThread(uint8_t*, uint32_t, uint32_t, const char*, uint32_t, GuestThreadBody,
                          std::function<void()>) {
  return false;
}

// No native guest thread exists yet: no handle of one can be closed, and nothing has been counted.
void ThreadHandleClosed(uint32_t) {}

void ThreadStats(uint64_t out[6]) {
  for (int i = 0; i < 6; ++i) out[i] = 0;
}

}  // namespace detail
}  // namespace zq6rt::hooks
