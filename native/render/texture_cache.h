// The renderer's texture cache: its entries by their 40-byte key (never evicted), the per-format answers
// of the device, and the once-per-key lines already printed, with the device work that serves a fetch
// constant (PrepareTexture and its parts, textures.cpp). It belongs to the renderer's thread. The
// decisions that need no device are in textures.h.
//
// It reaches the renderer around it only through a TextureHost: the device, the open frame's command
// buffer and upload ring, the render width, the frame counter, guest memory, the target cache, the
// counters and the descriptor heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/command_processor.h"
#include "render/context.h"
#include "render/formats.h"
#include "render/stats.h"
#include "render/target_cache.h"
#include "render/textures.h"

namespace zq6render {

// What the device offers for a texture format (asked once per format and kind).
struct TextureFormatSupport {
  bool usable = false;  // the device offers the format for a sampled, copied image of that kind
  bool blits = false;   // blit source and destination and linear filtering, optimal tiling
  uint32_t max_width = 0, max_height = 0, max_levels = 0, max_layers = 0;
};

// Upload space in the open frame's ring: where to write, and the buffer and offset a copy reads it from.
struct RingSpace {
  uint8_t* data = nullptr;  // null: it does not fit (an overflow counted), or no frame is open
  VkBuffer buffer = VK_NULL_HANDLE;
  uint32_t offset = 0;
};

// What the texture cache takes from the renderer. The references stay valid for the cache's life; the
// command buffer is the open frame's.
struct TextureHost {
  zq6vk::Context& ctx;
  const VkCommandBuffer& cmd;
  const uint32_t& render_width;        // the effect bias and a resolved image's fixed LOD follow it
  const std::atomic<uint64_t>& frame;  // swaps so far
  const zq6gpu::GuestMemory& memory;
  TargetCache& targets;  // resolved images are served from their snapshots; uploads close the open pass
  TextureCounters& counters;
  RenderStats& stats;  // textures uploaded, and the draw a screenshot's log line names
  // `length` bytes at `alignment` (a power of two) from the open frame's ring of `ring_bytes`.
  std::function<RingSpace(uint32_t length, uint32_t alignment)> ring;
  uint64_t ring_bytes = 0;
  // The descriptor heap: a fresh slot of the 2D or the cube set (0 once the set is full), a view written
  // into a slot of it (shaders read it as SHADER_READ_ONLY_OPTIMAL), and the sampler index of a fetch
  // (with a fixed LOD when >= 0, the resolved-image flag and a bias).
  std::function<uint32_t(bool cube)> new_slot;
  std::function<void(bool cube, uint32_t slot, VkImageView view)> write_slot;
  std::function<uint32_t(const xenos::TextureFetch& fetch, float fixed_lod, bool resolved_image, float bias)> sampler;
};

class TextureCache {
 public:
  explicit TextureCache(TextureHost host) : host_(std::move(host)) {}
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // The heap index of the texture a fetch constant (six words) names, 0 for the fallback texel;
  // `sampler` receives its sampler index, `kind` 2 for a cube and 0 otherwise.
  uint32_t PrepareTexture(const uint32_t* fetch, uint32_t* sampler, uint32_t* kind, bool multi_tap, bool effect);
  // In the frame a screenshot marked: the "SHOTLOG texture" line of a draw's slot and what it got.
  void LogShotTexture(const uint32_t* fetch, uint32_t slot, uint32_t heap);
  void DestroyTextures();

  std::unordered_map<std::string, std::unique_ptr<TextureEntry>> cache;
  std::map<uint64_t, TextureFormatSupport> support;  // (VkFormat << 1) | cube
  std::set<std::pair<uint32_t, uint64_t>> reported;  // (reason, dimension/format/base) already printed
  std::unordered_set<uint64_t> near_reported;        // (base << 32) | snapshot address
  bool watch_started = false;                        // WriteWatch::Start was called (once per renderer)
  bool watch = false;                                // ... and answered true
  uint32_t dumps = 0;

 private:
  // The parts of PrepareTexture: a counted fallback (0); one whose combination is also printed once (3D
  // textures and formats not supported; the other reasons are only counted); the device's answer for a
  // format; the near-miss log; reading, hashing and uploading an entry's bytes
  // (false: staging refused, counted); recording the copy and the blitted levels; the dump; the view of
  // the swizzle.
  uint32_t TextureFallback(uint32_t reason);
  uint32_t TextureFallbackReported(uint32_t reason, const char* text, const xenos::TextureFetch& fetch,
                                   uint32_t dimension);
  const TextureFormatSupport& FormatSupport(uint32_t vk_format, bool cube);
  void LogNearMisses(const xenos::TextureFetch& fetch, uint32_t height);
  bool UploadTexture(TextureEntry& e, const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format,
                     bool fresh, textures::Check check, const std::vector<textures::WatchRange>& ranges,
                     textures::WatchPort& port);
  void RecordUpload(TextureEntry& e, const RingSpace& ring, const textures::Staging& staging);
  void DumpTexture(const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format,
                   const TextureShape& shape, const uint8_t* decoded);
  uint32_t TextureView(TextureEntry& e, const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format);

  TextureHost host_;
};

}  // namespace zq6render
