// The renderer's statistics record, read by the GPU report thread while the renderer's thread counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq6render {

struct RenderStats {
  std::atomic<uint64_t> presented{0};          // frames presented
  std::atomic<uint64_t> dropped{0};            // frames not presented (no Vulkan, acquire or present failed)
  std::atomic<uint64_t> draws_seen{0};         // draw calls reaching the renderer
  std::atomic<uint64_t> draws_issued{0};
  std::atomic<uint64_t> draws_skipped{0};
  std::atomic<uint64_t> resolves{0};           // copy-mode draws
  std::atomic<uint64_t> shader_misses{0};      // shaders asked for and not in the pack
  std::atomic<uint64_t> pipelines_created{0};
  std::atomic<uint64_t> textures_uploaded{0};
  std::atomic<uint64_t> ring_overflows{0};     // upload-ring requests refused
  std::atomic<uint64_t> vulkan_memory{0};      // bytes of the context's allocations, after every submit
  std::atomic<uint64_t> ring_peak{0};          // most bytes used in one frame slot's ring
  std::atomic<uint64_t> cpu_ns{0};             // renderer CPU time: draws, resolves and swaps
};

}  // namespace zq6render
