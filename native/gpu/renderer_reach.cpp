/*
 * Keeps the process-wide renderer record as an atomic pointer. SetRendererReach publishes it with
 * release order and RegisteredRenderer reads it with acquire order. Until a record is set, callers
 * get a constant record whose sink draws nothing.
 */
#include "gpu/renderer_reach.h"

#include <atomic>

namespace zq6rt::gpu {
namespace {

constexpr RendererReach kNoRenderer{
    [](const zq6gpu::GuestMemory&) -> std::unique_ptr<zq6gpu::Sink> { return std::make_unique<NullSink>(); },
    [] {},
    [] { return std::string(); },
    [] { return false; },
    [](const std::string&) {},
};

std::atomic<const RendererReach*> g_reach{nullptr};

}  // namespace

void SetRendererReach(const RendererReach* reach) { g_reach.store(reach, std::memory_order_release); }

const RendererReach& RegisteredRenderer() {
  const RendererReach* reach = g_reach.load(std::memory_order_acquire);
  return reach ? *reach : kNoRenderer;
}

}  // namespace zq6rt::gpu
