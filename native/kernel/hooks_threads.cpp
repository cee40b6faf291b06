#include "kernel/hooks_threads.h"

#include <atomic>

#include "gpu/hooks_gpu.h"

namespace zq6rt::hooks {
namespace {
std::atomic<bool> g_quiescing{false};
}  // namespace

void QuiesceNativeThreads() {
  if (g_quiescing.exchange(true, std::memory_order_acq_rel)) return;
  detail::StopGpu();
}

}  // namespace zq6rt::hooks
