// Textures: the descriptor heap index of the texture a fetch constant names. Resolved render targets are
// served from their snapshots; other textures are decoded from guest physical memory, uploaded through the
// frame's ring and cached, and read again only when the write watch (or, for textures it does not watch,
// a hash of their bytes) says they changed. A fetch that cannot be served gets the fallback texel (heap
// index 0) and its reason is counted.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "os/written_file.h"
#include "os/zq6os.h"
#include "os/switches.h"
#include "render/renderer.h"
#include "render/texture_cache.h"
#include "render/tex_hash.h"
#include "render/textures.h"
#include "render/write_watch.h"

namespace zq6render {
namespace {

using Fallback = TextureCounters::Fallback;

// The switches, read once.
struct TextureSwitches {
  // On unless the switch's leading integer is 0: effect draws get the render-width bias.
  bool effect_lod = true;
  bool no_tap_lod = false;
  bool log_near = false;
  bool no_mips = false;
  // The prefix of every dump file name.
  std::optional<std::string> dump_prefix;  // set, even empty: the dumps are on
  // -1 dumps every format; otherwise only the fetch format of this number is dumped.
  int32_t dump_format = -1;
};

// Each switch is read once, at the first call, and shared by every cache afterwards.
const TextureSwitches& Switches() {
  static const TextureSwitches s = [] {
    TextureSwitches t;
    t.effect_lod = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_EFFECT_LOD"), 1) != 0;
    t.no_tap_lod = zq6os::SwitchSet("ZQ6_RENDER_NO_TAP_LOD");
    t.log_near = zq6os::SwitchSet("ZQ6_RENDER_LOG_NEAR");
    t.no_mips = zq6os::SwitchSet("ZQ6_TEX_NOMIPS");
    if (const char* v = zq6os::SwitchText("ZQ6_RENDER_DUMP_TEX")) t.dump_prefix = v;
    t.dump_format = int32_t(zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_DUMP_TEX_FMT"), t.dump_format));
    return t;
  }();
  return s;
}

// The most textures one cache dumps.
constexpr uint32_t kMaxTextureDumps = 600;
// Sampled by shaders, a copy destination for uploads, and both a blit source and a blit
// destination for the generated mips; FormatSupport asks the device about exactly this usage.
constexpr uint32_t kTextureUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// The real write watch behind the policy's port.
class RealWatch final : public textures::WatchPort {
 public:
  // Passes the policy's port calls straight to the static WriteWatch functions, so Decide and
  // ArmRanges see the real watch.
  uint32_t Epoch() override { return WriteWatch::Epoch(); }
  bool Arm(uint32_t physical, uint64_t length) override { return WriteWatch::Arm(physical, length); }
  bool Written(uint32_t physical, uint64_t length, uint32_t since) override {
    return WriteWatch::Written(physical, length, since);
  }
};

// Steady-clock nanoseconds, for the hash and decode time counters.
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

// Moves levels first to first + count - 1 of layers 0 to layers - 1 from one layout to another. It
// waits for all earlier writes of any stage before any later access, which is broad rather than
// minimal.
void LevelBarrier(VkCommandBuffer cmd, VkImage image, uint32_t first, uint32_t count, uint32_t layers,
                  VkImageLayout from, VkImageLayout to, VkImageAspectFlags aspect) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect, first, count, 0, layers};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &b;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

// Counts the reason and returns heap index 0, the fallback texel.
uint32_t TextureCache::TextureFallback(uint32_t reason) {
  host_.counters.fallbacks[reason].fetch_add(1, std::memory_order_relaxed);
  return 0;
}

uint32_t TextureCache::TextureFallbackReported(uint32_t reason, const char* text, const xenos::TextureFetch& fetch,
                                               uint32_t dimension) {
  // Dimension above bit 40, format from bit 32, and the byte base address in the low 32 bits, so
  // each distinct texture is printed once per reason and counted every time.
  const uint64_t combination = (uint64_t(dimension) << 40) | (uint64_t(fetch.format) << 32) | (fetch.base << 12);
  if (reported.insert({reason, combination}).second) {
    std::fprintf(stderr, "RENDER texture fallback (%s): base %08X %ux%u dimension %u format %u (%s) tiled %u\n", text,
                 fetch.base << 12, fetch.width, dimension == 0 ? 1 : fetch.height, dimension, fetch.format,
                 xenos::GetTextureFormat(fetch.format).name, fetch.tiled);
  }
  return TextureFallback(reason);
}

const TextureFormatSupport& TextureCache::FormatSupport(uint32_t vk_format, bool cube) {
  // The format shifted left by one, with the cube flag in the low bit: format 37 as a cube is key
  // 75.
  const uint64_t key = (uint64_t(vk_format) << 1) | (cube ? 1 : 0);
  // Only the first request of a format and kind asks the device; later ones reuse the stored
  // answer.
  auto [it, fresh] = support.try_emplace(key);
  if (fresh) {
    TextureFormatSupport& s = it->second;
    VkImageFormatProperties properties{};
    // On a failed query the limits stay 0, but PrepareTexture stops at `usable` first.
    s.usable = vkGetPhysicalDeviceImageFormatProperties(
                   host_.ctx.physical_device, VkFormat(vk_format), VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                   kTextureUsage, cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0, &properties) == VK_SUCCESS;
    s.max_width = properties.maxExtent.width;
    s.max_height = properties.maxExtent.height;
    s.max_levels = properties.maxMipLevels;
    s.max_layers = properties.maxArrayLayers;
    VkFormatProperties features{};
    vkGetPhysicalDeviceFormatProperties(host_.ctx.physical_device, VkFormat(vk_format), &features);
    constexpr VkFormatFeatureFlags kBlits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                            VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    // All three features are needed; without them ImageLevels keeps only the guest's own levels.
    s.blits = (features.optimalTilingFeatures & kBlits) == kBlits;
  }
  return it->second;
}

// Prints each resolved colour or depth snapshot within 0x2FFF bytes of the fetch's base, but not
// at it, which hints that a fetch just misses a snapshot.
void TextureCache::LogNearMisses(const xenos::TextureFetch& fetch, uint32_t height) {
  const uint32_t base = fetch.base << 12;
  for (const auto* table : {&host_.targets.resolved, &host_.targets.resolved_depth}) {
    for (const auto& [address, image] : *table) {
      const int64_t delta = int64_t(address) - int64_t(base);
      if (delta == 0 || delta < -0x2FFF || delta > 0x2FFF) continue;
      // Each pair of base and snapshot address is printed once per cache.
      if (!near_reported.insert((uint64_t(base) << 32) | address).second) continue;
      std::fprintf(stderr, "RENDER near miss: fetch base %08X (%ux%u fmt %u) vs resolved %08X (%ux%u) delta %lld\n",
                   base, fetch.width, height, fetch.format, address, image->width, image->height, (long long)delta);
    }
  }
}

// Follows the numbered steps: the sampler, then a resolved snapshot, then refusals that need no
// image, then the cache entry, the change check, the upload and the view. Each refusal returns 0
// and counts its reason.
uint32_t TextureCache::PrepareTexture(const uint32_t* words, uint32_t* sampler, uint32_t* kind, bool multi_tap,
                                      bool effect) {
  const TextureSwitches& sw = Switches();
  // 1.-2. the fetch, its sampler, the effect bias
  const xenos::TextureFetch fetch = xenos::DecodeTextureFetch(words);
  const uint32_t dimension = textures::Dimension(words);
  // The render width over 1280: a width of 2560 gives a scale of 2.
  const double scale = double(host_.render_width) / 1280.0;
  // Only effect draws at more than 1280 wide get a bias of log2(scale): 2560 gives 1.0 (8 steps),
  // and 1920 gives about 0.585 (5 steps).
  const float bias = effect && sw.effect_lod && scale > 1.001 ? float(std::log2(scale)) : 0.0f;
  *sampler = host_.sampler(fetch, -1.0f, false, bias);
  *kind = 0;
  // 3.
  if (fetch.type != 2) return TextureFallback(Fallback::kFallbackType);
  // The fetch's base in bytes, the address snapshots and cache entries are found by.
  const uint32_t base = fetch.base << 12;
  // 4. a resolved render target
  if (TargetImage* snapshot = host_.targets.FindResolvedAny(base)) {
    // Sampling of depth snapshots is counted on the target cache.
    if (snapshot->is_depth) host_.targets.CountSnapshotSampled(base);
    // Colour snapshots with mips get a resolved-image sampler; other snapshots keep the sampler
    // chosen above.
    if (snapshot->image.mip_levels >= 2 && !snapshot->is_depth) {
      float fixed = -1.0f;
      if (multi_tap && !sw.no_tap_lod) {
        if (!snapshot->mips_valid) host_.targets.GenerateSnapshotMips(snapshot);
        // Multi-tap fetches read a fixed level log2(scale), clamped to the snapshot's levels: a
        // 2560-wide render reads level 1, generating the mips first if they are stale.
        fixed = std::max(0.0f, std::min(float(snapshot->image.mip_levels - 1), float(std::log2(scale))));
      }
      *sampler = host_.sampler(fetch, fixed, true, 0.0f);
    }
    // A snapshot without a heap slot falls back, counted apart from textures.
    if (snapshot->heap_index == 0) return TextureFallback(Fallback::kFallbackResolved);
    return snapshot->heap_index;
  }
  // 5.
  if (sw.log_near) LogNearMisses(fetch, dimension == 0 ? 1 : fetch.height);
  // 6.-7.
  if (dimension == 2) return TextureFallbackReported(Fallback::kFallback3dFormat, "3D texture", fetch, dimension);
  const bool cube = dimension == 3;
  if (cube) *kind = 2;
  const xenos::TextureFormatInfo& format = xenos::GetTextureFormat(fetch.format);
  // Formats with no Vulkan format in the table, and depth formats, are refused here.
  if (format.vk_format == 0 || format.depth) {
    return TextureFallbackReported(Fallback::kFallback3dFormat, "format not supported", fetch, dimension);
  }
  // Not every Vulkan format of the table is one a device must offer (4_4_4_4 has none on some).
  const TextureFormatSupport& support = FormatSupport(format.vk_format, cube);
  if (!support.usable) {
    return TextureFallbackReported(Fallback::kFallback3dFormat, "format not supported", fetch, dimension);
  }
  // 8.-11. the levels in guest memory
  const TextureShape shape = textures::Shape(fetch, words, format, sw.no_mips);
  // Any level or layer past the end of physical memory, or no mapped physical memory, refuses the
  // fetch before anything is read.
  if (!textures::InPhysicalMemory(shape) || !host_.memory.physical) return TextureFallback(Fallback::kFallbackRange);
  // A texture whose decoded levels cannot fit the upload ring could never be shown: refused before any
  // image is made or byte hashed.
  if (textures::StagingLayout(shape).total > host_.ring_bytes) return TextureFallback(Fallback::kFallbackStaging);
  // 12.
  const uint32_t image_levels = textures::ImageLevels(shape, fetch, format, support.blits, sw.no_mips);
  // 13.
  const std::string key = textures::KeyBytes(textures::Key(fetch, shape, image_levels));
  // Constructed only for a new entry, and held until PrepareTexture returns.
  std::optional<SlowTimer> slow;
  auto found = cache.find(key);
  const bool fresh = found == cache.end();
  if (fresh) {
    slow.emplace("texture", base);
    // A size the device does not offer would be invalid usage, and so would a cube whose faces are not
    // square: refused like a failed creation.
    if (shape.width > support.max_width || shape.height > support.max_height || image_levels > support.max_levels ||
        shape.layers > support.max_layers || (cube && shape.width != shape.height)) {
      // Nothing is cached after a refusal, so every later fetch of the same texture is refused and
      // counted again.
      return TextureFallback(Fallback::kFallbackImage);
    }
    auto entry = std::make_unique<TextureEntry>();
    if (!host_.ctx.CreateImage(format.vk_format, shape.width, shape.height, image_levels, shape.layers,
                               kTextureUsage, cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0,
                               cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT,
                               &entry->image)) {
      return TextureFallback(Fallback::kFallbackImage);
    }
    // UNDEFINED lets the first upload's barrier discard the image's contents; TextureView refuses
    // an entry still in this layout.
    entry->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    entry->levels = image_levels;
    entry->cube = cube;
    // The entry enters the cache only once its image exists.
    found = cache.emplace(key, std::move(entry)).first;
  }
  TextureEntry& e = *found->second;
  // Refreshed on every call; RecordUpload and TextureView read the shape from the entry.
  e.shape = shape;
  // 14.
  e.used_frame = host_.frame;
  // The watch is started once per cache, at the first texture; its answer turns watching on or off
  // for every entry.
  if (!watch_started) {
    watch_started = true;
    watch = WriteWatch::Start(host_.memory.virtual_base);
  }
  // 15. whether the guest bytes are read
  const std::vector<textures::WatchRange> ranges = textures::WatchRanges(shape);
  RealWatch port;
  textures::Check check = textures::Check::kRead;
  // A new entry counts as checked in this frame, so a second fetch of it in the same frame skips
  // Decide's read.
  if (fresh) {
    e.change.checked_frame = host_.frame;
    e.change.watched = false;
    // The phase, derived from the base address, shifts this entry's one-in-64 safety read.
    e.change.phase = textures::Phase(base);
  } else {
    textures::ChangeCounters counted;
    // Counts are gathered locally and added to the shared atomics only when non-zero.
    check = textures::Decide(e.change, host_.frame, watch, ranges, port, counted);
    if (counted.checks_without_reading) {
      host_.counters.checks_without_reading.fetch_add(counted.checks_without_reading, std::memory_order_relaxed);
    }
    if (counted.back_to_hashing) {
      host_.counters.back_to_hashing.fetch_add(counted.back_to_hashing, std::memory_order_relaxed);
    }
  }
  // kCurrent skips the read; a failed upload returns 0 and makes no view.
  if (check != textures::Check::kCurrent && !UploadTexture(e, fetch, format, fresh, check, ranges, port)) return 0;
  // 20. the view of the fetch's swizzle
  return TextureView(e, fetch, format);
}

// Reads and hashes the entry's ranges, and decodes and records an upload when the entry is new or
// its hash changed. It returns false only when no ring space was available.
bool TextureCache::UploadTexture(TextureEntry& e, const xenos::TextureFetch& fetch,
                                 const xenos::TextureFormatInfo& format, bool fresh, textures::Check check,
                                 const std::vector<textures::WatchRange>& ranges, textures::WatchPort& port) {
  const TextureShape& shape = e.shape;
  const uint32_t base = fetch.base << 12;
  // 16. armed before the bytes are read, so that a write while they are read is seen next time
  const textures::ArmResult armed = textures::ArmRanges(e.change, host_.frame, watch, ranges, port);
  // 17. the hash chain, read through the host-only view the watch never protects
  const uint64_t hash_start = NowNs();
  uint64_t h = kTextureHashSeed;
  // The chain runs over the same ranges that were watched: h = (XXH3(range) ^ h) * prime, starting
  // from the seed.
  for (const textures::WatchRange& r : ranges) h = ChainTextureHash(h, host_.memory.physical + r.address, r.length);
  const uint64_t hashed = NowNs();
  host_.counters.hash_ns.fetch_add(hashed - hash_start, std::memory_order_relaxed);
  // A safety read that finds different bytes means the watch missed a write; it is counted, and
  // the upload below follows.
  if (check == textures::Check::kSafety && h != e.change.hash) {
    host_.counters.safety_hash_changes.fetch_add(1, std::memory_order_relaxed);
  }
  // 18. the upload
  if (fresh || h != e.change.hash) {
    std::optional<SlowTimer> slow;
    // A new entry is already timed by PrepareTexture.
    if (!fresh) slow.emplace("texture", base);
    const textures::Staging staging = textures::StagingLayout(shape);
    // The staging size was already checked against the ring, so an empty RingSpace here means this
    // frame's ring is full, no frame is open, or the size exceeds 32 bits.
    const RingSpace ring = staging.total <= UINT32_MAX ? host_.ring(uint32_t(staging.total), 16) : RingSpace{};
    if (!ring.data) {
      TextureFallback(Fallback::kFallbackStaging);
      // The stored hash and the cleared watch stay as they were, so the next frame's Decide reads
      // the bytes again.
      return false;
    }
    // Decoded straight into ring memory at StagingLayout's offsets, the same offsets RecordUpload
    // copies from.
    textures::DecodeLevels(host_.memory.physical, shape, staging, fetch.tiled != 0, fetch.endian, format, ring.data);
    host_.counters.decode_ns.fetch_add(NowNs() - hashed, std::memory_order_relaxed);
    host_.counters.decoded_bytes.fetch_add(staging.total, std::memory_order_relaxed);
    // Stored only after a successful decode, so a later read compares against what the image
    // holds.
    e.change.hash = h;
    host_.stats.textures_uploaded.fetch_add(1, std::memory_order_relaxed);
    // The dump reads level 0's layers from the ring before the copy is recorded.
    DumpTexture(fetch, format, shape, ring.data);
    RecordUpload(e, ring, staging);
  }
  // 19.
  e.change.watched = armed.armed;
  // Set after the read, with the epoch ArmRanges took before it; a write during the read is
  // therefore reported next time.
  e.change.epoch = armed.epoch;
  return true;
}

// Records the copy from the ring into the image and the blits of any levels the guest does not
// supply, leaving every level shader-readable.
void TextureCache::RecordUpload(TextureEntry& e, const RingSpace& ring, const textures::Staging& staging) {
  const TextureShape& shape = e.shape;
  // Copies and blits cannot be recorded inside a render pass, so the open one is ended.
  host_.targets.EndRendering();
  const VkCommandBuffer cmd = host_.cmd;
  const VkImage image = e.image.image;
  // Every level and layer is moved, whether from UNDEFINED (first upload) or from shader-readable
  // (a later one).
  LevelBarrier(cmd, image, 0, e.levels, shape.layers, VkImageLayout(e.layout), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  std::vector<VkBufferImageCopy> regions;
  for (uint32_t layer = 0; layer < shape.layers; ++layer) {
    const LevelLayout& l0 = shape.levels[0];
    VkBufferImageCopy region{};
    // Each face sits layer * packed bytes into the ring's span, as DecodeLevels wrote it.
    region.bufferOffset = ring.offset + layer * l0.packed;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
    region.imageExtent = {l0.width, l0.height, 1};
    regions.push_back(region);
  }
  // Only layer 0 gets mips: Shape loads no mips for cubes.
  for (uint32_t k = 1; k < shape.levels.size(); ++k) {
    const LevelLayout& l = shape.levels[k];
    VkBufferImageCopy region{};
    region.bufferOffset = ring.offset + staging.offsets[k];
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k, 0, 1};
    region.imageExtent = {l.width, l.height, 1};
    regions.push_back(region);
  }
  vkCmdCopyBufferToImage(cmd, ring.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         uint32_t(regions.size()), regions.data());
  const uint32_t loaded = shape.loaded;
  if (e.levels > loaded) {
    // The levels the guest does not provide, each blitted from the one above it.
    if (loaded >= 2) {
      // The loaded levels before the last are final now; the last loaded level stays a transfer
      // destination until it is used as the first blit source.
      LevelBarrier(cmd, image, 0, loaded - 1, shape.layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    // With 4 loaded and 9 levels, level 3 is blitted into 4, 4 into 5, and so on until 7 into 8;
    // each source level becomes shader-readable once it has been read.
    for (uint32_t k = loaded; k < e.levels; ++k) {
      LevelBarrier(cmd, image, k - 1, 1, shape.layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      // The source is level k - 1's full size: a 256-wide texture blits 16 wide into 8 at k = 5.
      const int32_t w = int32_t(std::max(1u, shape.width >> (k - 1))), h = int32_t(std::max(1u, shape.height >> (k - 1)));
      VkImageBlit blit{};
      blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k - 1, 0, shape.layers};
      blit.srcOffsets[1] = {w, h, 1};
      blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, k, 0, shape.layers};
      // Halved, but never below 1.
      blit.dstOffsets[1] = {std::max(1, w / 2), std::max(1, h / 2), 1};
      vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                     &blit, VK_FILTER_LINEAR);
      LevelBarrier(cmd, image, k - 1, 1, shape.layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    // The last level was only ever a blit destination.
    LevelBarrier(cmd, image, e.levels - 1, 1, shape.layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  } else {
    // No blits: every level goes to shader-readable in one barrier.
    LevelBarrier(cmd, image, 0, e.levels, shape.layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  // TextureView serves views only from entries in this layout.
  e.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

void TextureCache::DumpTexture(const xenos::TextureFetch& fetch, const xenos::TextureFormatInfo& format,
                               const TextureShape& shape, const uint8_t* decoded) {
  const TextureSwitches& sw = Switches();
  // Dumps need the prefix switch and stop after 600 per cache.
  if (!sw.dump_prefix || dumps >= kMaxTextureDumps) return;
  if (sw.dump_format >= 0 && uint32_t(sw.dump_format) != fetch.format) return;
  // This switch is read on every dump rather than once; it skips the four format numbers listed.
  if (zq6os::SwitchSet("ZQ6_RENDER_DUMP_TEX_NODXT") &&
      (fetch.format == 18 || fetch.format == 19 || fetch.format == 20 || fetch.format == 49)) {
    return;
  }
  char name[512];
  // The name carries the dump count, base, size, format, tiling, endian, format name and loaded
  // levels; snprintf cuts it at 511 characters.
  std::snprintf(name, sizeof name, "%s_%03d_%08X_%ux%u_fmt%u_t%u_e%u_%s_mips%u.bin", sw.dump_prefix->c_str(),
                int(dumps), fetch.base << 12, shape.width, shape.height, fetch.format, fetch.tiled, fetch.endian,
                format.name, shape.loaded);
  ++dumps;
  // One writer, created at the first dump and shared by every cache.
  static zq6os::FileWriter writer("RENDER texture dump", {zq6os::Durability::kCached});
  // Only level 0's layers are written, not the mips.
  writer.Replace(name, std::string_view(reinterpret_cast<const char*>(decoded), shape.levels[0].packed * shape.layers));
}

uint32_t TextureCache::TextureView(TextureEntry& e, const xenos::TextureFetch& fetch,
                                   const xenos::TextureFormatInfo& format) {
  // Covers an entry whose first upload failed being fetched again in the same frame, when Decide
  // returns kCurrent.
  if (e.layout != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL) return TextureFallback(Fallback::kFallbackUpload);
  // One view per swizzle, each with its own heap slot; a swizzle seen before reuses its slot.
  for (const TextureEntry::View& v : e.views) {
    if (v.swizzle == fetch.swizzle) return v.heap_index;
  }
  // new_slot answers 0 once the 2D or cube set is full.
  const uint32_t heap_index = host_.new_slot(e.cube);
  if (heap_index == 0) return TextureFallback(Fallback::kFallbackHeap);
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = e.image.image;
  info.viewType = e.cube ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
  info.format = VkFormat(format.vk_format);
  info.components = textures::Components(fetch.swizzle);
  // The view covers every level and layer of the image, generated mips included.
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, e.levels, 0, e.shape.layers};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(host_.ctx.device, &info, nullptr, &view) != VK_SUCCESS) {
    // The slot stays unused: slots are handed out in turn and never returned.
    return TextureFallback(Fallback::kFallbackView);
  }
  // The slot is written only once the view exists.
  host_.write_slot(e.cube, heap_index, view);
  e.views.push_back({fetch.swizzle, view, heap_index});
  return heap_index;
}

void TextureCache::LogShotTexture(const uint32_t* words, uint32_t slot, uint32_t heap) {
  const xenos::TextureFetch fetch = xenos::DecodeTextureFetch(words);
  // The snapshot is looked up only to label the line; the texture cache itself is not consulted.
  const TargetImage* snapshot = host_.targets.FindResolvedAny(fetch.base << 12);
  std::fprintf(stderr, "SHOTLOG texture for draw #%llu slot %u: base %08X %ux%u format %u type %u -> heap %u%s%s%s\n",
               (unsigned long long)host_.stats.draws_seen.load(std::memory_order_relaxed), slot, fetch.base << 12,
               fetch.width, fetch.height, fetch.format, fetch.type, heap,
               snapshot ? " (render target snapshot " : "", snapshot ? (snapshot->is_depth ? "depth)" : "colour)") : "",
               heap == 0 ? " FALLBACK TEXEL" : "");
}

// Destroys every entry's views and then its image, and empties the cache; the heap slots are not
// written.
void TextureCache::DestroyTextures() {
  for (auto& [key, entry] : cache) {
    for (const TextureEntry::View& v : entry->views) vkDestroyImageView(host_.ctx.device, v.view, nullptr);
    host_.ctx.DestroyImage(&entry->image);
  }
  cache.clear();
}

}  // namespace zq6render
