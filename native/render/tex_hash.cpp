/*
 * Hashes texture bytes with XXH3-64, using the AVX2 build when the processor supports it and no
 * portable override is set, and the portable build otherwise.
 */
#include "render/tex_hash.h"

#include <atomic>

#include "gpu/shader_cache.h"

namespace zq6render {
namespace {

std::atomic<bool> g_force_portable{false};

bool UseAvx2() {
  // The processor is queried once, at the first call; the override is read again on every call.
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2 && !g_force_portable.load(std::memory_order_relaxed);
}

}  // namespace

uint64_t HashTextureBytes(const void* data, size_t length) {
  if (UseAvx2()) return HashBytesAvx2(data, length);
  return zq6gfx::ShaderCache::HashContainer(data, length);
}

namespace detail {
void ForcePortableTextureHash(bool portable) { g_force_portable.store(portable, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zq6render
