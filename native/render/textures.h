// The texture cache's rules, apart from Vulkan so that each can be checked alone: the layout of a
// fetch's levels in guest memory, the range check, the image's level count, the cache key, the staging
// layout, the component swizzle, the sampler a fetch asks for, and the policy that decides when a cached
// texture's bytes are read again (the write watch, the periodic safety hash and the fall-back to hashing
// for textures written often).
//
// The cache itself (TextureCache::PrepareTexture, textures.cpp) runs on the renderer's thread.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/mem/arena.h"
#include "render/context.h"
#include "render/formats.h"

namespace zq6render {

inline constexpr uint32_t kMaxTextureLevels = 14;

// One loaded level of a texture in guest memory.
struct LevelLayout {
  uint32_t width;          // texels
  uint32_t height;
  uint32_t width_blocks;
  uint32_t height_blocks;
  uint32_t pitch_blocks;
  uint64_t address;        // physical byte address
  // Bytes the level occupies by its layout's rule (tiled: pitch and height rounded up to 32 blocks);
  // the next mip level starts this far on.
  uint64_t span;
  // Bytes of guest memory the level's decode reads from its address: the span, or for tiled 1- and
  // 2-byte blocks the tiled layout's true reach, which goes beyond it. What is checked, hashed and armed.
  uint64_t footprint;
  uint64_t packed;         // bytes of the decoded level
};

// What a fetch constant asks for, decoded (the fetch plus word 5).
struct TextureShape {
  uint32_t dimension = 1;     // 0 1D, 1 2D, 2 3D, 3 cube
  uint32_t mip_address = 0;
  uint32_t width = 1, height = 1;
  uint32_t layers = 1;
  uint32_t loaded = 1;        // levels read from guest memory
  uint64_t layer_stride = 0;  // level 0's span rounded up to 4096
  std::vector<LevelLayout> levels;  // the loaded ones
};

namespace textures {

inline uint32_t Dimension(const uint32_t* fetch) { return (fetch[5] >> 9) & 3; }
inline uint32_t MipAddress(const uint32_t* fetch) { return fetch[5] & ~0xFFFu; }

// Level `level` of a W0 x H0 texture whose level-0 pitch is `given_pitch` blocks (0 for mips: their own
// width), at `address`.
LevelLayout Level(const xenos::TextureFormatInfo& format, uint32_t width0, uint32_t height0, uint32_t level,
                  uint32_t given_pitch, bool tiled, uint64_t address);

// The levels of a fetch: level 0 from the base, and the guest's mips when it provides them (tiled, not a
// cube, a mip address, mip_max_level not 0; at most 13, stopping before the first whose smaller side is
// 16 texels or less). `no_mips`: level 0 alone (ZQ6_TEX_NOMIPS).
TextureShape Shape(const xenos::TextureFetch& fetch, const uint32_t* words, const xenos::TextureFormatInfo& format,
                   bool no_mips);

// Whether every layer of level 0 and every loaded mip lies inside guest physical memory.
bool InPhysicalMemory(const TextureShape& shape);

// The levels of a full mip chain for the larger side.
uint32_t FullChainLevels(uint32_t width, uint32_t height);
// The image's levels: the loaded ones, or, with mip_max_level not 0 for a 2D texture that is not
// block-compressed and a format the device can blit and filter, max(loaded, min(mip_max_level + 1, full
// chain)); the extra levels are made by blits. 1 with `no_mips`.
uint32_t ImageLevels(const TextureShape& shape, const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format,
                     bool device_blits, bool no_mips);

// The cache key: ten 32-bit values (base, format, width, height, level-0 pitch in blocks, tiled, endian,
// loaded + 256 x image levels, layers, mip address or 0), as a byte string.
using TextureKey = std::array<uint32_t, 10>;
TextureKey Key(const xenos::TextureFetch& fetch, const TextureShape& shape, uint32_t image_levels);
std::string KeyBytes(const TextureKey& key);

// Spreads the safety hash of textures over the frames: ((base >> 12) x 0x9E3779B1 mod 2^32) >> 16.
inline uint32_t Phase(uint32_t base_address) { return ((base_address >> 12) * 0x9E3779B1u) >> 16; }

// Where each level starts in the staging space (level 0 with all its layers first; every level 16-byte
// aligned) and the rounded total.
struct Staging {
  std::array<uint64_t, kMaxTextureLevels> offsets{};
  uint64_t total = 0;
};
Staging StagingLayout(const TextureShape& shape);

// The upload's decode: every loaded level (level 0 with its layers) untiled and swapped from guest
// physical memory (`physical`) into `staging` (the frame's mapped upload ring) at the layout's offsets,
// each byte written once and none read back (DecodeLevel2DBanded, with a per-thread scratch buffer for
// the rows whose swap units straddle rows).
void DecodeLevels(const uint8_t* physical, const TextureShape& shape, const Staging& layout, bool tiled,
                  uint32_t endian, const xenos::TextureFormatInfo& format, uint8_t* staging);

// The component mapping of a fetch's swizzle: 0-3 R G B A, 4 zero, 5 one, 6 and 7 the channel itself.
VkComponentMapping Components(uint32_t swizzle);

// ---- when to read a cached texture's bytes again --------------------------------------------------------

// What the policy needs of the write watch (the real one, or a test's fake).
class WatchPort {
 public:
  virtual ~WatchPort() = default;
  virtual uint32_t Epoch() = 0;
  virtual bool Arm(uint32_t physical, uint64_t length) = 0;
  virtual bool Written(uint32_t physical, uint64_t length, uint32_t since) = 0;
};

// One watched range of a texture: level 0 with its layers, or one mip.
struct WatchRange {
  uint32_t address;
  uint64_t length;
};
std::vector<WatchRange> WatchRanges(const TextureShape& shape);

// The change-detection part of a cache entry.
struct ChangeState {
  uint64_t hash = 0;
  uint64_t checked_frame = 0;
  bool watched = false;
  uint32_t epoch = 0;
  uint32_t phase = 0;
  uint32_t changes = 0;
  uint64_t last_change_frame = 0;
  uint64_t hash_until_frame = 0;
};

struct ChangeCounters {
  uint64_t checks_without_reading = 0;
  uint64_t back_to_hashing = 0;
};

enum class Check {
  kCurrent,  // nothing to read: checked already this frame, or the watch saw no write
  kRead,     // read and hash the bytes
  kSafety,   // read them as the periodic safety hash (the watch saw nothing)
};

// Whether an existing entry's bytes are read this frame (a new entry always is). Sets checked_frame;
// counts changes and the fall-back to hashing; clears `watched` whenever the bytes are read.
Check Decide(ChangeState& state, uint64_t frame, bool watch_on, const std::vector<WatchRange>& ranges,
             WatchPort& watch, ChangeCounters& counters);

// Arms the ranges before the bytes are read, unless the entry is hashed instead of watched for now.
struct ArmResult {
  uint32_t epoch = 0;
  bool armed = false;
};
ArmResult ArmRanges(const ChangeState& state, uint64_t frame, bool watch_on, const std::vector<WatchRange>& ranges,
                    WatchPort& watch);

// ---- samplers ----

// ZQ6_RENDER_LOD_BIAS as a decimal float; 0 when unset (read once).
float LodBias();

// The sampler key of a fetch (see GetSamplerIndex): filters, anisotropy, clamps, the resolved flag,
// a fixed LOD (>= 0) and a bias.
uint32_t SamplerKey(const xenos::TextureFetch& fetch, uint32_t options_anisotropy, float fixed_lod, bool resolved_image,
                    float bias);
// The anisotropy level the key and sampler use: the fetch's, raised by the options' for filtered fetches.
uint32_t EffectiveAnisotropy(const xenos::TextureFetch& fetch, uint32_t options_anisotropy);
// What GetSamplerIndex creates for a key's inputs: `env_bias` is LodBias(), the device limits `limits`.
VkSamplerCreateInfo SamplerInfo(const xenos::TextureFetch& fetch, uint32_t options_anisotropy, float fixed_lod,
                                bool resolved_image, float bias, float env_bias, const VkPhysicalDeviceLimits& limits);

}  // namespace textures

// One cached texture (owned by the cache).
struct TextureEntry {
  struct View {
    uint32_t swizzle;
    VkImageView view;
    uint32_t heap_index;
  };
  zq6vk::Image image;
  uint32_t layout = 0;  // VkImageLayout
  textures::ChangeState change;
  uint64_t used_frame = 0;
  uint32_t levels = 1;
  std::vector<View> views;
  // What the upload and the views need again.
  TextureShape shape;
  bool cube = false;
};

}  // namespace zq6render
