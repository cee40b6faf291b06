// The renderer's texture cache: its entries by their 40-byte key (never evicted), the per-format answers
// of the device, and the once-per-key lines already printed. It belongs to the renderer's thread. The
// decisions that need no device are in textures.h; the device work (PrepareTexture and its parts) is the
// renderer's, in textures.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "render/textures.h"

namespace zq6render {

// What the device offers for a texture format (asked once per format and kind).
struct TextureFormatSupport {
  bool usable = false;  // the device offers the format for a sampled, copied image of that kind
  bool blits = false;   // blit source and destination and linear filtering, optimal tiling
  uint32_t max_width = 0, max_height = 0, max_levels = 0, max_layers = 0;
};

struct TextureCache {
  std::unordered_map<std::string, std::unique_ptr<TextureEntry>> cache;
  std::map<uint64_t, TextureFormatSupport> support;  // (VkFormat << 1) | cube
  std::set<std::pair<uint32_t, uint64_t>> reported;  // (reason, dimension/format/base) already printed
  std::unordered_set<uint64_t> near_reported;        // (base << 32) | snapshot address
  bool watch_started = false;                        // WriteWatch::Start was called (once per renderer)
  bool watch = false;                                // ... and answered true
  uint32_t dumps = 0;
};

}  // namespace zq6render
