/*
 * Maps each hooked-call kind to its display name and holds the one process-wide observer pointer
 * the hooks read. SetObserver stores it with release and GetObserver loads it with acquire, so a
 * hook that sees a newly installed observer also sees what was written before it was installed.
 */
#include "gpu/d3d_observer.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace zq6gfx::d3d {
namespace {

// Lists the names in the Api enumerators' order, since ApiName indexes this array by the
// enumerator's value.
constexpr std::array<const char*, kApiCount> kApiNames = {
    "SetVertexDeclaration", "SetFVF",        "CreateVertexDeclaration", "CreateVertexBuffer",
    "CreateIndexBuffer",    "SetStreamSource", "SetIndices",            "CreateTexture",
    "CreateTextureHeader",  "CreateSurface", "SetTexture",              "SetSamplerState",
    "SetRenderTarget",      "SetDepthStencilSurface", "Resolve",        "Clear",
    "Swap",                 "DrawVertices",  "DrawIndexedVertices",     "DrawIndexedVerticesUP",
    "BeginVertices",        "EndVertices",   "LockVertexBuffer",        "LockIndexBuffer",
    "TextureLevelAddress",
};

// Never destroyed, and never owning: an installed observer outlives every hook that read it.
std::atomic<Observer*> g_observer{nullptr};

}  // namespace

const char* ApiName(Api api) {
  const auto index = static_cast<size_t>(api);
  // A value outside the 25 kinds, such as 30, fails the bound check and yields "?".
  return index < kApiNames.size() ? kApiNames[index] : "?";
}

void SetObserver(Observer* observer) { g_observer.store(observer, std::memory_order_release); }

Observer* GetObserver() { return g_observer.load(std::memory_order_acquire); }

}  // namespace zq6gfx::d3d
