#include <rex/runtime/function_table.h>

#include <algorithm>
#include <atomic>

namespace rex::runtime {
namespace {
std::atomic<const PPCImageInfo*> g_image{nullptr};
}  // namespace

PPCFunc* ResolveIndirectFunction(uint32_t guest_address) {
  const PPCImageInfo* image = g_image.load(std::memory_order_acquire);
  if (!image || !image->functions) return nullptr;
  const PPCFuncMapping* begin = image->functions;
  const PPCFuncMapping* end = begin + image->function_count;
  const PPCFuncMapping* it = std::lower_bound(
      begin, end, guest_address, [](const PPCFuncMapping& m, uint32_t a) { return m.guest < a; });
  return it != end && it->guest == guest_address ? it->host : nullptr;
}

// A copy that is never freed: guest threads may still resolve while the runtime that set the table
// goes away.
void SetFunctionTable(const PPCImageInfo* image) {
  g_image.store(image ? new PPCImageInfo(*image) : nullptr, std::memory_order_release);
}

}  // namespace rex::runtime
