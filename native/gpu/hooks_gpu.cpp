#include "gpu/hooks_gpu.h"

#include <atomic>

namespace zq6rt::hooks::detail {
namespace {
std::atomic<bool> g_stop{false};
}  // namespace

// No command processor runs in this build, so the flag is all there is to stop.
void StopGpu() { g_stop.store(true, std::memory_order_release); }

}  // namespace zq6rt::hooks::detail
