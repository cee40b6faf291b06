// The texture cache's pure rules (see textures.h).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "os/switches.h"
#include "render/textures.h"

namespace zq6render::textures {
namespace {

// Rounds v up to a multiple of `to`, e.g. RoundUp(100, 32) = 128 and RoundUp(5000, 4096) = 8192;
// `to` must not be 0.
constexpr uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Maps the fetch's three-bit clamp field to a Vulkan address mode; 0 and any value above 7 repeat.
VkSamplerAddressMode AddressMode(uint32_t clamp) {
  switch (clamp) {
    case 1: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 3:
    case 5: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 6:
    case 7: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

// Turns the options' anisotropy (a sample count) into the level EffectiveAnisotropy compares:
// floor(log2(min(value, 16))) + 1, so 2 → 2, 3 → 2, 8 → 4, and 16 or more → 5; 0 and 1 give 0.
// SamplerInfo turns a level back into 2^(level - 1) samples.
uint32_t OptionsAnisotropyLevel(uint32_t value) {
  if (value < 2) return 0;
  return uint32_t(std::floor(std::log2(double(std::min(value, 16u))))) + 1;
}

// Eighths of a LOD, 0..31.
uint32_t BiasSteps(float bias) { return uint32_t(std::clamp<long>(std::lround(8.0f * bias), 0, 31)); }

}  // namespace

LevelLayout Level(const xenos::TextureFormatInfo& format, uint32_t width0, uint32_t height0, uint32_t level,
                  uint32_t given_pitch, bool tiled, uint64_t address) {
  LevelLayout l{};
  // Each level halves the size, never below 1: a 1280-wide level 0 gives 320 at level 2.
  l.width = std::max(1u, width0 >> level);
  l.height = std::max(1u, height0 >> level);
  // A block size of 0 counts as 1. Partial blocks round up: a 5-high level with 4-row blocks is 2
  // blocks high.
  const uint32_t bw = std::max(1u, format.block_width), bh = std::max(1u, format.block_height);
  l.width_blocks = (l.width + bw - 1) / bw;
  l.height_blocks = (l.height + bh - 1) / bh;
  // The given pitch only widens the row; mips pass 0, so their pitch is their own width in blocks.
  l.pitch_blocks = std::max(l.width_blocks, given_pitch);
  const uint64_t bpb = format.bytes_per_block;
  l.address = address;
  // packed is the level's bytes with no row padding, the size it takes in staging.
  l.packed = uint64_t(l.width_blocks) * l.height_blocks * bpb;
  if (tiled) {
    // A tiled level pads both its height and its pitch to multiples of 32 blocks: 80x80 blocks of
    // 8 bytes spans 96 * 8 * 96 = 73728 bytes. The footprint keeps the larger of that and the
    // tiling's own span, so range checks and watches cover every byte the tiling can touch.
    l.span = RoundUp(l.height_blocks, 32) * bpb * RoundUp(l.pitch_blocks, 32);
    l.footprint = std::max(l.span, xenos::TiledLevelSpan(l.width_blocks, l.height_blocks, l.pitch_blocks,
                                                         format.log2_bytes_per_block));
  } else {
    l.span = uint64_t(l.height_blocks) * bpb * l.pitch_blocks;
    l.footprint = l.span;
  }
  return l;
}

// Works out level 0 and the guest's mips of a fetch, with the addresses and byte sizes the range
// check, the hash, the watch and the decode all use.
TextureShape Shape(const xenos::TextureFetch& fetch, const uint32_t* words, const xenos::TextureFormatInfo& format,
                   bool no_mips) {
  TextureShape s;
  s.dimension = Dimension(words);
  s.mip_address = MipAddress(words);
  s.width = fetch.width;
  // Dimension 0 is one row high; dimension 3 is a cube of 6 layers, and everything else has one
  // layer.
  s.height = s.dimension == 0 ? 1 : fetch.height;
  s.layers = s.dimension == 3 ? 6 : 1;
  const bool tiled = fetch.tiled != 0;
  // The fetch's pitch times 32, divided by the block width, gives the row pitch in blocks: pitch
  // 10 with 4-wide blocks gives 80.
  const uint32_t given_pitch = fetch.pitch * 32 / std::max(1u, format.block_width);
  // fetch.base counts 4096-byte units, hence the shift.
  s.levels.push_back(Level(format, s.width, s.height, 0, given_pitch, tiled, uint64_t(fetch.base) << 12));
  // Mips are read only for tiled, non-cube textures that name a mip address and a non-zero highest
  // mip, and only while the no-mips switch is off.
  if (!no_mips && s.mip_address != 0 && tiled && s.dimension != 3 && fetch.mip_max_level != 0) {
    uint64_t address = s.mip_address;
    const uint32_t last = std::min(fetch.mip_max_level, 13u);
    for (uint32_t level = 1; level <= last; ++level) {
      const LevelLayout l = Level(format, s.width, s.height, level, 0, true, address);
      // The chain stops before the first mip whose smaller side is 16 or less: 256x256 loads
      // levels 0 to 3 (down to 32x32), and 256x32 loads level 0 alone.
      if (std::min(l.width, l.height) <= 16) break;
      s.levels.push_back(l);
      // The guest's mips lie back to back from the mip address, each one span after the last.
      address += l.span;
    }
  }
  s.loaded = uint32_t(s.levels.size());
  // Cube faces lie one level-0 span apart, rounded up to 4096 bytes: a 73728-byte span gives a
  // stride of 73728, a 5000-byte span a stride of 8192.
  s.layer_stride = RoundUp(s.levels[0].span, 4096);
  return s;
}

bool InPhysicalMemory(const TextureShape& s) {
  using zq6k::mem::kPhysicalMemorySize;
  const LevelLayout& l0 = s.levels[0];
  // Level 0 reaches from its address across every layer's stride to the last layer's footprint; a
  // cube checks five strides plus one footprint.
  if (uint64_t(s.layers - 1) * s.layer_stride + l0.address + l0.footprint > kPhysicalMemorySize) return false;
  for (size_t i = 1; i < s.levels.size(); ++i) {
    if (s.levels[i].address + s.levels[i].footprint > kPhysicalMemorySize) return false;
  }
  return true;
}

// A full chain down to 1x1: the bit width of the larger side, so 256 gives 9 levels (256 to 1) and
// 300 gives 9 as well.
uint32_t FullChainLevels(uint32_t width, uint32_t height) {
  return uint32_t(std::bit_width(std::max({width, height, 1u})));
}

// The image's level count: the levels loaded from the guest, raised toward the fetch's highest mip
// when the device can blit the missing levels. The result is never below `loaded`, and with the
// no-mips switch it is 1.
uint32_t ImageLevels(const TextureShape& shape, const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format,
                     bool device_blits, bool no_mips) {
  if (no_mips) return 1;
  uint32_t levels = shape.loaded;
  if (fetch.mip_max_level != 0 && shape.dimension != 3 && !format.compressed && device_blits) {
    // For example, 256x256 with 4 loaded levels and a highest mip of 8: min(9, 9) = 9 levels, so 5
    // are made by blits.
    levels = std::max(levels, std::min(fetch.mip_max_level + 1, FullChainLevels(shape.width, shape.height)));
  }
  return levels;
}

TextureKey Key(const xenos::TextureFetch& fetch, const TextureShape& shape, uint32_t image_levels) {
  // One field carries both counts as loaded + 256 * image levels; loaded is at most 14, so the two
  // cannot collide. The mip address counts only when mips were loaded, so an unused mip address
  // does not split the cache.
  return {fetch.base << 12,
          fetch.format,
          shape.width,
          shape.height,
          shape.levels[0].pitch_blocks,
          fetch.tiled,
          fetch.endian,
          shape.loaded + 256 * image_levels,
          shape.layers,
          shape.loaded >= 2 ? shape.mip_address : 0};
}

// The key's raw bytes, used as the string key of the cache's map.
std::string KeyBytes(const TextureKey& key) {
  std::string bytes(sizeof key, '\0');
  std::memcpy(bytes.data(), key.data(), sizeof key);
  return bytes;
}

// Level 0 takes all its layers back to back at offset 0; each later level starts at the next
// multiple of 16, so a 1000-byte level 0 puts level 1 at 1008. DecodeLevels and RecordUpload both
// follow these offsets.
Staging StagingLayout(const TextureShape& shape) {
  Staging s;
  uint64_t at = 0;
  for (size_t i = 0; i < shape.levels.size(); ++i) {
    s.offsets[i] = at;
    const uint64_t bytes = shape.levels[i].packed * (i == 0 ? shape.layers : 1);
    at = RoundUp(at + bytes, 16);
  }
  s.total = at;
  return s;
}

void DecodeLevels(const uint8_t* physical, const TextureShape& shape, const Staging& layout, bool tiled,
                  uint32_t endian, const xenos::TextureFormatInfo& format, uint8_t* staging) {
  // One scratch buffer per thread, sized for a band of level-0 rows; every mip is narrower, so the
  // same buffer serves the mips.
  thread_local std::vector<uint8_t> scratch;
  const size_t band_bytes = size_t{xenos::kDecodeBandRows} * shape.levels[0].width_blocks * format.bytes_per_block;
  if (scratch.size() < band_bytes) scratch.resize(band_bytes);
  const LevelLayout& l0 = shape.levels[0];
  for (uint32_t layer = 0; layer < shape.layers; ++layer) {
    // Layer k is read at level 0's address plus k strides and written packed at k * packed, the
    // offsets RecordUpload copies each face from.
    xenos::DecodeLevel2DBanded(physical + l0.address + layer * shape.layer_stride, l0.width_blocks, l0.height_blocks,
                               l0.pitch_blocks, tiled, endian, format, scratch.data(), staging + layer * l0.packed);
  }
  // The guest's mips are tiled (only tiled textures load them).
  for (size_t i = 1; i < shape.levels.size(); ++i) {
    const LevelLayout& l = shape.levels[i];
    xenos::DecodeLevel2DBanded(physical + l.address, l.width_blocks, l.height_blocks, l.pitch_blocks, true, endian,
                               format, scratch.data(), staging + layout.offsets[i]);
  }
}

// Three bits per channel, from red upward: 0 to 3 pick R, G, B or A, 4 gives zero, 5 gives one,
// and 6 or 7 keep the channel's own component. For example, 0xA88 gives R, G, B, ONE, and 0 gives
// R in all four.
VkComponentMapping Components(uint32_t swizzle) {
  const auto pick = [&](uint32_t i, VkComponentSwizzle own) {
    switch ((swizzle >> (3 * i)) & 7) {
      case 0: return VK_COMPONENT_SWIZZLE_R;
      case 1: return VK_COMPONENT_SWIZZLE_G;
      case 2: return VK_COMPONENT_SWIZZLE_B;
      case 3: return VK_COMPONENT_SWIZZLE_A;
      case 4: return VK_COMPONENT_SWIZZLE_ZERO;
      case 5: return VK_COMPONENT_SWIZZLE_ONE;
      default: return own;
    }
  };
  return {pick(0, VK_COMPONENT_SWIZZLE_R), pick(1, VK_COMPONENT_SWIZZLE_G), pick(2, VK_COMPONENT_SWIZZLE_B),
          pick(3, VK_COMPONENT_SWIZZLE_A)};
}

// The byte ranges watched and hashed: one range for level 0 across all its layers, including the
// padding between face strides, then one range per mip.
std::vector<WatchRange> WatchRanges(const TextureShape& s) {
  std::vector<WatchRange> ranges;
  const LevelLayout& l0 = s.levels[0];
  ranges.push_back({uint32_t(l0.address), uint64_t(s.layers - 1) * s.layer_stride + l0.footprint});
  for (size_t i = 1; i < s.levels.size(); ++i) ranges.push_back({uint32_t(s.levels[i].address), s.levels[i].footprint});
  return ranges;
}

// Decides, at most once per frame for each entry, whether the guest bytes must be read. An entry
// that is not watched, or that the watch saw written, is read. An unwritten watched entry is
// skipped, except for one frame in 64 (offset by its phase), which reads it as a safety check.
Check Decide(ChangeState& state, uint64_t frame, bool watch_on, const std::vector<WatchRange>& ranges,
             WatchPort& watch, ChangeCounters& counters) {
  // A later fetch of the same entry in the same frame never reads the bytes again.
  if (state.checked_frame == frame) return Check::kCurrent;
  state.checked_frame = frame;
  Check check = Check::kRead;
  if (watch_on && state.watched) {
    bool written = false;
    for (const WatchRange& r : ranges) {
      if (watch.Written(r.address, r.length, state.epoch)) {
        written = true;
        break;
      }
    }
    if (written) {
      // A write 17 or more frames after the last write restarts the count. Writes at frames 100,
      // 105, 110 and 115 bring the count to 3 at frame 115, which hashes the entry every frame
      // until frame 715.
      if (frame - state.last_change_frame >= 17) {
        state.changes = 0;
      } else if (++state.changes >= 3) {
        // Written too often to be worth watching: hashed every frame for a while instead.
        state.hash_until_frame = frame + 600;
        state.changes = 0;
        ++counters.back_to_hashing;
      }
      state.last_change_frame = frame;
    } else if ((frame + state.phase) % 64 != 0) {
      ++counters.checks_without_reading;
      return Check::kCurrent;
    } else {
      check = Check::kSafety;
    }
  }
  // Every read clears the watch, so UploadTexture must arm the ranges again with ArmRanges for the
  // entry to be skipped later.
  state.watched = false;
  return check;
}

// Arms every range for the next frames and reports the epoch taken before arming. The result is
// not armed when the watch is off, while the entry is inside its hashing window, or when any range
// fails to arm; an unarmed entry is then read each frame.
ArmResult ArmRanges(const ChangeState& state, uint64_t frame, bool watch_on, const std::vector<WatchRange>& ranges,
                    WatchPort& watch) {
  ArmResult result;
  if (!watch_on || frame < state.hash_until_frame) return result;
  result.epoch = watch.Epoch();
  result.armed = true;
  for (const WatchRange& r : ranges) {
    if (!watch.Arm(r.address, r.length)) {
      result.armed = false;
      break;
    }
  }
  return result;
}

// ---- samplers ----

float LodBias() {
  // Read from the switch once, at the first call.
  static const float bias = [] {
    return float(zq6os::LeadingDecimal(zq6os::SwitchText("ZQ6_RENDER_LOD_BIAS")));
  }();
  return bias;
}

uint32_t EffectiveAnisotropy(const xenos::TextureFetch& fetch, uint32_t options_anisotropy) {
  // A point-sampled minification keeps only the fetch's own anisotropy; otherwise the options can
  // only raise it.
  if (fetch.min_filter == 0) return fetch.aniso_filter;
  return std::max(fetch.aniso_filter, OptionsAnisotropyLevel(options_anisotropy));
}

// Packs everything that shapes a sampler into one index: filters in bits 0 to 5, anisotropy level
// in 6 to 8, the three clamps in 9 to 17, the resolved flag in 19, the fixed LOD in 20 to 26 and
// the bias steps in 27 to 31.
uint32_t SamplerKey(const xenos::TextureFetch& fetch, uint32_t options_anisotropy, float fixed_lod, bool resolved_image,
                    float bias) {
  uint32_t key = (fetch.mag_filter & 3) | (fetch.min_filter & 3) << 2 | (fetch.mip_filter & 3) << 4 |
                 (EffectiveAnisotropy(fetch, options_anisotropy) & 7) << 6 | (fetch.clamp_x & 7) << 9 |
                 (fetch.clamp_y & 7) << 12 | (fetch.clamp_z & 7) << 15 | uint32_t(resolved_image) << 19;
  // The field stores the fixed LOD in sixteenths plus one, so a fixed LOD of 0 (field 1) differs
  // from none (field 0): a fixed LOD of 2.0 stores 33.
  if (fixed_lod >= 0.0f) key |= (uint32_t(std::lround(16.0f * fixed_lod)) << 20) + 0x100000u;
  // Eighths of a LOD clamped to 0 to 31: a bias of 1.0 stores 8, and a negative bias stores 0.
  key |= BiasSteps(bias) << 27;
  return key;
}

VkSamplerCreateInfo SamplerInfo(const xenos::TextureFetch& fetch, uint32_t options_anisotropy, float fixed_lod,
                                bool resolved_image, float bias, float env_bias, const VkPhysicalDeviceLimits& limits) {
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = fetch.mag_filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.minFilter = fetch.min_filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.mipmapMode = fetch.mip_filter ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = AddressMode(fetch.clamp_x);
  info.addressModeV = AddressMode(fetch.clamp_y);
  info.addressModeW = AddressMode(fetch.clamp_z);
  const uint32_t level = EffectiveAnisotropy(fetch, options_anisotropy);
  // Anisotropy needs linear minification and a level of 2 or more; level 5 asks for 16 samples,
  // capped at the device limit.
  if (level >= 2 && fetch.min_filter != 0) {
    info.anisotropyEnable = VK_TRUE;
    info.maxAnisotropy = std::min(float(1u << (level - 1)), limits.maxSamplerAnisotropy);
  }
  if (fixed_lod < 0.0f) {
    // Only without a fixed LOD: the larger of the fetch bias (rounded to eighths) and the switch's
    // bias, capped at the device limit.
    info.mipLodBias = std::min(limits.maxSamplerLodBias, std::max(float(BiasSteps(bias)) / 8.0f, env_bias));
  }
  info.minLod = 0.0f;
  // Resolved images and a mip filter of 2 sample level 0 only.
  info.maxLod = (resolved_image || fetch.mip_filter == 2) ? 0.0f : 1000.0f;
  // A fixed LOD pins minLod and maxLod to the same value, with linear mip mode, so a fractional
  // LOD blends the two levels around it.
  if (fixed_lod >= 0.0f) {
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.minLod = info.maxLod = fixed_lod;
  }
  return info;
}

}  // namespace zq6render::textures
