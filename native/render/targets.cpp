// Render targets, clears and resolves: the EDRAM surfaces as Vulkan images of the render size, the
// resolved images keyed by guest address, lazy clears and the open dynamic-rendering pass.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "gpu/fetch_constants.h"
#include "gpu/registers.h"
#include "os/switches.h"
#include "render/formats.h"
#include "render/renderer.h"
#include "render/target_cache.h"

namespace zq6render {

TargetSettings TargetSettings::FromEnvironment() {
  TargetSettings s;
  s.eager_clear = zq6os::SwitchSet("ZQ6_RENDER_EAGER_CLEAR");
  s.no_clear = zq6os::SwitchSet("ZQ6_RENDER_NOCLEAR");
  // An unsigned decimal; unset, or anything else, never matches a frame.
  const std::optional<int64_t> resolves = zq6os::SwitchInteger("ZQ6_RENDER_LOG_RESOLVES");
  s.log_resolves_frame = resolves && *resolves >= 0 ? uint64_t(*resolves) : UINT64_MAX;
  return s;
}

namespace targets {

uint32_t NormalizeColorFormat(uint32_t format) {
  if (format == 10) return 2;
  if (format == 12) return 3;
  return format;
}

uint64_t ColorKey(uint32_t requested_samples, uint32_t format, uint32_t edram_base) {
  return (uint64_t{requested_samples} << 56) | (uint64_t{NormalizeColorFormat(format)} << 32) | edram_base;
}

uint64_t DepthKey(uint32_t requested_samples, uint32_t depth_format, uint32_t edram_base) {
  return (uint64_t{requested_samples} << 56) | (uint64_t{depth_format} << 32) | edram_base;
}

// The Vulkan format of each guest colour format code (bits 16-19 of the colour information).
constexpr VkFormat kColorTargetFormats[16] = {
    VK_FORMAT_B8G8R8A8_UNORM,            // 0
    VK_FORMAT_B8G8R8A8_UNORM,            // 1
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,  // 2 (and 10)
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 3 (and 12)
    VK_FORMAT_R16G16_SFLOAT,             // 4
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 5
    VK_FORMAT_R16G16_SFLOAT,             // 6
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 7
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 8
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 9
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,  // 10: never looked up, it shares the targets of 2
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 11
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 12: never looked up, it shares the targets of 3
    VK_FORMAT_R16G16B16A16_SFLOAT,       // 13
    VK_FORMAT_R32_SFLOAT,                // 14
    VK_FORMAT_R32G32_SFLOAT,             // 15
};
constexpr VkFormat kUnknownColorTargetFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

uint32_t ColorVkFormat(uint32_t format) {
  const uint32_t f = NormalizeColorFormat(format);
  return f < std::size(kColorTargetFormats) ? kColorTargetFormats[f] : kUnknownColorTargetFormat;
}

uint32_t RequestedSamples(uint32_t surface_info) {
  switch ((surface_info >> 16) & 3) {
    case 1: return 2;
    case 2: return 4;
    default: return 1;
  }
}

// Vulkan guarantees 1 and 4 samples for colour and depth attachments, not 2 (lavapipe has no 2): a
// count the device does not offer becomes the next one it does.
uint32_t EffectiveSamples(uint32_t requested, bool multisampling, uint32_t offered) {
  if (!multisampling || requested < 2) return 1;
  const uint32_t want = requested >= 4 ? 4 : 2;
  if (offered & want) return want;
  if (want == 2 && (offered & 4)) return 4;
  return 1;
}

uint32_t SampleBits(uint32_t samples) { return samples >= 4 ? 4 : samples == 2 ? 2 : 1; }

uint32_t ScaleX(uint64_t x, uint32_t render_width) { return uint32_t((x * render_width + 640) / 1280); }
uint32_t ScaleY(uint64_t y, uint32_t render_height) { return uint32_t((y * render_height + 360) / 720); }

ResolveRect ResolveRectangle(uint32_t scissor_tl, uint32_t scissor_br, uint32_t pitch_word, uint32_t render_width,
                             uint32_t render_height) {
  const uint32_t pitch = pitch_word & 0x3FFF, height = (pitch_word >> 16) & 0x3FFF;
  const uint32_t tl_x = scissor_tl & 0x3FFF, tl_y = (scissor_tl >> 16) & 0x3FFF;
  const uint32_t br_x = scissor_br & 0x3FFF, br_y = (scissor_br >> 16) & 0x3FFF;
  ResolveRect r;
  r.x0 = std::min(tl_x, 1280u);
  r.y0 = std::min(tl_y, 720u);
  r.x1 = std::min({br_x, pitch, 1280u});
  r.y1 = std::min({br_y, height, 720u});
  r.sx0 = ScaleX(r.x0, render_width);
  r.sy0 = ScaleY(r.y0, render_height);
  r.sx1 = ScaleX(r.x1, render_width);
  r.sy1 = ScaleY(r.y1, render_height);
  r.copies = tl_x < r.x1 && height != 0 && tl_y < r.y1 && pitch != 0;
  return r;
}

uint32_t ResolvedKey(uint32_t base, uint32_t pitch, uint32_t x0, uint32_t y0, uint32_t bytes_per_block) {
  const uint32_t bpp = bytes_per_block ? bytes_per_block : 4;
  const uint32_t offset = bpp * 1024 * (((pitch + 31) >> 5) * (y0 >> 5) + (x0 >> 5));
  return base >= offset ? base - offset : base;
}

uint32_t ResolvedMipLevels(uint32_t render_width, uint32_t width, uint32_t height) {
  const double q = double(render_width) / 1280.0;
  if (q <= 1.001) return 1;
  const uint32_t for_scale = uint32_t(std::ceil(std::log2(q))) + 1;
  // An image has no level below 1 x 1: floor(log2(larger side)) + 1 at most.
  const uint32_t for_size = uint32_t(std::bit_width(std::max({width, height, 1u})));
  return std::min(for_scale, for_size);
}

void DecodeColorClear(uint32_t format, uint32_t v, float out[4]) {
  if (format == 0 || format == 1) {
    for (int i = 0; i < 4; ++i) out[i] = float((v >> (8 * i)) & 0xFF) / 255.0f;
  } else if ((format & 7) == 2 && format < 16) {
    out[0] = float(v & 0x3FF) / 1023.0f;
    out[1] = float((v >> 10) & 0x3FF) / 1023.0f;
    out[2] = float((v >> 20) & 0x3FF) / 1023.0f;
    out[3] = float(v >> 30) / 3.0f;
  } else {
    std::fill(out, out + 4, 0.0f);
  }
}

float DecodeDepthClear(bool float_format, uint32_t v) {
  float depth = 0.0f;
  if (!float_format) {
    depth = float(double((v >> 8) + (v >> 31)) / 16777216.0);
  } else if (v >= 256) {
    uint32_t exponent = v >> 28;
    uint32_t mantissa = (v >> 8) & 0xFFFFF;
    if (exponent == 0) {
      // A denormal: normalised the standard way, so 0x00000100 gives 2^-34.
      exponent = 1;
      while (!(mantissa & 0x100000)) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0xFFFFF;
    }
    depth = std::bit_cast<float>((exponent << 23) + (mantissa << 3) + 0x38000000u);
  }
  return std::clamp(depth, 0.0f, 1.0f);
}

bool ClearIsRedundant(const TargetImage& t, const float value[4], uint32_t stencil, bool eager) {
  if (eager || t.clear_state == 0) return false;
  if (t.is_depth) return std::memcmp(t.clear_value, value, 4) == 0 && t.clear_stencil == stencil;
  return std::memcmp(t.clear_value, value, 16) == 0;
}

PassStep DecidePass(bool rendering, const TargetImage* open_colour, const TargetImage* open_depth,
                    const TargetImage* colour, const TargetImage* depth) {
  const bool pending = (colour && colour->clear_state == 2) || (depth && depth->clear_state == 2);
  const bool same = rendering && open_colour == colour && open_depth == depth;
  if (same) return pending ? PassStep::kReopenForClear : PassStep::kKeep;
  return PassStep::kOpen;
}

uint32_t SourceColorInfoRegister(uint32_t copy_source) {
  // Sources 5-7 are no surface of their own: their low two bits choose, as they do for 0-3.
  const uint32_t s = copy_source & 3;
  return s == 0 ? zq6gpu::reg::kColorInfo : zq6gpu::reg::kColorInfo1 + (s - 1);
}

ResolveRegisters ReadResolveRegisters(const uint32_t* r) {
  namespace reg = zq6gpu::reg;
  ResolveRegisters s;
  s.surface_info = r[reg::kSurfaceInfo];
  for (uint32_t i = 0; i < 4; ++i) s.colour_info[i] = r[SourceColorInfoRegister(i)];
  s.depth_info = r[reg::kDepthInfo];
  s.scissor_tl = r[reg::kWindowScissorTl];
  s.scissor_br = r[reg::kWindowScissorBr];
  s.copy_control = r[reg::kCopyControl];
  s.dest_base = r[reg::kCopyDestBase];
  s.dest_pitch = r[reg::kCopyDestPitch];
  s.dest_info = r[reg::kCopyDestInfo];
  s.depth_clear = r[reg::kDepthClear];
  s.colour_clear = r[reg::kColorClear];
  return s;
}

bool ResolvedSizeFits(uint32_t width, uint32_t height, uint32_t max_dimension) {
  return width != 0 && height != 0 && width <= max_dimension && height <= max_dimension;
}

bool DestinationFetchable(uint32_t pitch, uint32_t height) {
  return pitch <= zq6gpu::kTextureFetchMaxSize && height <= zq6gpu::kTextureFetchMaxSize;
}

namespace {

// Bytes per texel of the formats targets and resolved images are made in.
uint32_t TexelBytes(uint32_t vk_format) {
  switch (vk_format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_SFLOAT:
      return 4;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:  // the stencil padded to a word beside the depth
      return 8;
    default:
      return 16;
  }
}

constexpr uint64_t kImageGranularity = 64 * 1024;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

uint64_t ImageBytes(uint32_t vk_format, uint32_t width, uint32_t height, uint32_t mip_levels, uint32_t samples) {
  const uint64_t texel = TexelBytes(vk_format) * std::max(samples, 1u);
  uint64_t bytes = 0;
  for (uint32_t level = 0; level < std::max(mip_levels, 1u) && level < 32; ++level) {
    bytes += uint64_t(std::max(1u, width >> level)) * std::max(1u, height >> level) * texel;
  }
  return (bytes + kImageGranularity - 1) / kImageGranularity * kImageGranularity;
}

namespace {

// A budget of `at_720` bytes at 1280 x 720 (never less), grown with the render area, and at most
// `heap_share` of the device's largest local heap when that is known.
uint64_t AreaBudget(uint64_t at_720, uint32_t render_width, uint32_t render_height, uint64_t device_heap,
                    uint64_t heap_share) {
  constexpr uint64_t kGuestPixels = 1280 * 720;
  const uint64_t area = uint64_t(render_width) * render_height;
  uint64_t budget = area > kGuestPixels ? at_720 * area / kGuestPixels : at_720;
  if (device_heap != 0) budget = std::min(budget, device_heap / heap_share);
  return budget;
}

}  // namespace

// The console has 512 MiB of memory for everything, so the destinations a game resolves into are a part
// of that. Twice it holds all of them even at the host's formats, which take up to twice the guest's
// bytes (depth with its stencil), and at 1280 x 720 that is far beyond what any frame's resolves use
// (a full-screen image is 3.5 to 7 MiB). Images are made at the render size, so the budget grows with its
// area; it never takes more than half of the device's largest local heap, the rest staying for targets,
// textures and the window. What guest registers can ask for beyond it (a 16383 x 16383 destination is
// 1 GiB, and every further address adds one) is not made.
uint64_t ResolvedBudget(uint32_t render_width, uint32_t render_height, uint64_t device_heap) {
  return AreaBudget(kGiB, render_width, render_height, device_heap, 2);
}

// The console's surface memory is 10 MiB: a game draws into a handful of surfaces at a time, and at
// 1280 x 720 even the largest target (four samples of 8 bytes) is 28 MiB, a plain one 3.5 MiB. Half a GiB
// holds 18 of the largest and 143 plain ones, far more than a frame draws into; what resolves name beyond
// that (every EDRAM base, format and sample count is a target of its own) takes the room of targets no
// frame in flight uses. Targets have the render size, so the budget grows with its area, within a quarter
// of the device's largest local heap (beside the resolved images' half). It bounds what is kept across
// frames, not what one frame needs: at 2160 lines with multisampling a frame's own surfaces can pass it,
// and are made while the device has room.
uint64_t TargetBudget(uint32_t render_width, uint32_t render_height, uint64_t device_heap) {
  return AreaBudget(kGiB / 2, render_width, render_height, device_heap, 4);
}

std::vector<ImageUse> FreeingOrder(std::vector<ImageUse> images, bool by_edram) {
  // The newest use at each EDRAM base, in flight or not.
  std::unordered_map<uint32_t, uint64_t> newest;
  if (by_edram) {
    for (const ImageUse& i : images) {
      uint64_t& n = newest[i.edram_base];
      n = std::max(n, i.used);
    }
  }
  const auto replaced = [&](const ImageUse& i) { return by_edram && newest[i.edram_base] > i.used; };
  std::erase_if(images, [](const ImageUse& i) { return i.in_flight; });
  std::vector<std::pair<bool, ImageUse>> ranked;
  ranked.reserve(images.size());
  for (const ImageUse& i : images) ranked.push_back({replaced(i), i});
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    if (a.second.used != b.second.used) return a.second.used < b.second.used;
    if (a.second.table != b.second.table) return a.second.table < b.second.table;
    return a.second.key < b.second.key;
  });
  std::vector<ImageUse> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

}  // namespace targets


// ---- Vulkan side ----

namespace {

namespace reg = zq6gpu::reg;

constexpr uint32_t kColorTargetUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr uint32_t kColorTargetUsageMsaa =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr uint32_t kDepthTargetUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr uint32_t kDepthTargetUsageMsaa = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr uint32_t kResolvedColorUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr uint32_t kResolvedDepthUsage = kDepthTargetUsage;

// Replaced resolved images kept beyond those frames in flight may still use.
constexpr size_t kRetiredKept = 64;

}  // namespace

void TargetCache::Mark(const char* format, ...) {
  if (!host_.profile || !host_.mark) return;
  char label[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(label, sizeof label, format, args);
  va_end(args);
  host_.mark(label);
}

void TargetCache::CountSnapshotSampled(uint32_t address) {
  if (!host_.profile) return;
  std::lock_guard lock(depth_snapshot_mutex_);
  ++depth_snapshots_[address].sampled;
}

std::map<uint32_t, DepthSnapshotCount> TargetCache::DepthSnapshots() {
  std::lock_guard lock(depth_snapshot_mutex_);
  return depth_snapshots_;
}

TargetImage* TargetCache::FindColorTarget(uint32_t edram_base, uint32_t format, uint32_t samples) {
  const auto it = colour_targets.find(targets::ColorKey(samples, format, edram_base));
  if (it == colour_targets.end()) return nullptr;
  Use(it->second.get());
  return it->second.get();
}

TargetImage* TargetCache::FindDepthTarget(uint32_t edram_base, uint32_t depth_format, uint32_t samples) {
  const auto it = depth_targets.find(targets::DepthKey(samples, depth_format, edram_base));
  if (it == depth_targets.end()) return nullptr;
  Use(it->second.get());
  return it->second.get();
}

namespace {

// The sample counts the device offers for an image of this format and usage.
uint32_t OfferedSamples(VkPhysicalDevice device, uint32_t format, uint32_t usage) {
  VkImageFormatProperties properties{};
  if (vkGetPhysicalDeviceImageFormatProperties(device, VkFormat(format), VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                                               usage, 0, &properties) != VK_SUCCESS) {
    return VK_SAMPLE_COUNT_1_BIT;
  }
  return properties.sampleCounts;
}

}  // namespace

std::unique_ptr<TargetImage> TargetCache::MakeTarget(uint32_t vk_format, uint32_t s, uint32_t usage,
                                                     uint32_t aspect) {
  const uint64_t bytes = targets::ImageBytes(vk_format, host_.render_width, host_.render_height, 1, s);
  // Past the budget the targets no frame in flight uses give way; the frame being recorded needs this one,
  // so it is made even when that is not enough, as long as the device has room for it.
  MakeRoom(Pool::kTargets, bytes);
  auto t = std::make_unique<TargetImage>();
  if (!host_.ctx.DeviceHasRoom(bytes) ||
      !host_.ctx.CreateImage(vk_format, host_.render_width, host_.render_height, 1, 1, usage, 0,
                             VK_IMAGE_VIEW_TYPE_2D, aspect, &t->image, targets::SampleBits(s))) {
    counters.targets_refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  counters.target_bytes.fetch_add(bytes, std::memory_order_relaxed);
  t->aspect = aspect;
  t->is_depth = aspect != VK_IMAGE_ASPECT_COLOR_BIT;
  t->width = host_.render_width;
  t->height = host_.render_height;
  t->samples = s;
  Use(t.get());
  return t;
}

TargetImage* TargetCache::GetColorTarget(uint32_t edram_base, uint32_t format, uint32_t samples) {
  const uint64_t key = targets::ColorKey(samples, format, edram_base);
  if (const auto it = colour_targets.find(key); it != colour_targets.end()) {
    Use(it->second.get());
    return it->second.get();
  }
  SlowTimer timer("color target creation", edram_base);

  const uint32_t vk_format = targets::ColorVkFormat(format);
  const uint32_t s = targets::EffectiveSamples(
      samples, MsaaFlag().load(std::memory_order_relaxed),
      samples > 1 ? OfferedSamples(host_.ctx.physical_device, vk_format, kColorTargetUsageMsaa)
                  : uint32_t{VK_SAMPLE_COUNT_1_BIT});
  std::unique_ptr<TargetImage> t =
      MakeTarget(vk_format, s, s < 2 ? kColorTargetUsage : kColorTargetUsageMsaa, VK_IMAGE_ASPECT_COLOR_BIT);
  if (!t) return nullptr;
  t->edram_base = edram_base;
  t->format = targets::NormalizeColorFormat(format);
  if (s > 1) {
    std::fprintf(stderr, "RENDER multisampled colour target: EDRAM base %X format %u, %u samples\n", edram_base,
                 t->format, s);
  }

  EndRendering();
  Transition(t.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue zero{};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  t->clear_state = 1;

  host_.ctx.SetName(VK_OBJECT_TYPE_IMAGE, uint64_t(t->image.image), "color target");
  if (freed_colour_keys_.erase(key) != 0) counters.targets_made_again.fetch_add(1, std::memory_order_relaxed);
  auto& slot = colour_targets[key];
  if (slot) ReleaseTarget(*slot);
  slot = std::move(t);
  return slot.get();
}

TargetImage* TargetCache::GetDepthTarget(uint32_t edram_base, uint32_t depth_format, uint32_t samples) {
  const uint64_t key = targets::DepthKey(samples, depth_format, edram_base);
  if (const auto it = depth_targets.find(key); it != depth_targets.end()) {
    Use(it->second.get());
    return it->second.get();
  }

  const uint32_t s = targets::EffectiveSamples(
      samples, MsaaFlag().load(std::memory_order_relaxed),
      samples > 1 ? OfferedSamples(host_.ctx.physical_device, targets::kDepthVkFormat, kDepthTargetUsageMsaa)
                  : uint32_t{VK_SAMPLE_COUNT_1_BIT});
  constexpr uint32_t kDepthStencil = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  std::unique_ptr<TargetImage> t =
      MakeTarget(targets::kDepthVkFormat, s, s < 2 ? kDepthTargetUsage : kDepthTargetUsageMsaa, kDepthStencil);
  if (!t) return nullptr;
  t->edram_base = edram_base;
  t->format = depth_format;

  EndRendering();
  Transition(t.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearDepthStencilValue one{1.0f, 0};
  const VkImageSubresourceRange range{kDepthStencil, 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &one, 1, &range);
  t->clear_state = 1;
  t->clear_value[0] = 1.0f;
  t->clear_stencil = 0;

  host_.ctx.SetName(VK_OBJECT_TYPE_IMAGE, uint64_t(t->image.image), "depth target");
  if (freed_depth_keys_.erase(key) != 0) counters.targets_made_again.fetch_add(1, std::memory_order_relaxed);
  auto& slot = depth_targets[key];
  if (slot) ReleaseTarget(*slot);
  slot = std::move(t);
  return slot.get();
}

void TargetCache::EndRendering() {
  if (!rendering) return;
  vkCmdEndRendering(host_.cmd);
  pass_colour = pass_depth = nullptr;
  rendering = false;
}

void TargetCache::BeginRendering(TargetImage* c, TargetImage* d) {
  switch (targets::DecidePass(rendering, pass_colour, pass_depth, c, d)) {
    case targets::PassStep::kKeep: return;
    case targets::PassStep::kReopenForClear:
      counters.passes_reopened.fetch_add(1, std::memory_order_relaxed);
      break;
    case targets::PassStep::kOpen: break;
  }
  EndRendering();
  // Targets all have the render size they were made with; a pass never reaches past its attachments.
  uint32_t width = host_.render_width, height = host_.render_height;
  for (const TargetImage* t : {c, d}) {
    if (!t) continue;
    width = std::min(width, t->width);
    height = std::min(height, t->height);
  }
  // A pending clear of an attachment the pass covers whole is the pass's load op: the same values, but
  // a software device clears each tile on the thread that then draws it, where a transfer clear is one
  // thread filling the whole image. Any other pending clear runs first.
  const auto cleared_by_pass = [&](const TargetImage* t) {
    return t && t->clear_state == 2 && t->width == width && t->height == height;
  };
  const bool clear_colour = cleared_by_pass(c), clear_depth = cleared_by_pass(d);
  for (TargetImage* t : {c, d}) {
    if (!t) continue;
    Use(t);
    if (!cleared_by_pass(t)) MaterializeClear(t);
    t->clear_state = 0;  // drawing changes the contents
  }
  if (c) Transition(c, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  if (d) Transition(d, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {width, height}};
  info.layerCount = 1;
  if (c) {
    colour.imageView = c->image.view;
    colour.imageLayout = VkImageLayout(c->layout);
    colour.loadOp = clear_colour ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    std::memcpy(colour.clearValue.color.float32, c->clear_value, sizeof colour.clearValue.color.float32);
    info.colorAttachmentCount = 1;
    info.pColorAttachments = &colour;
  }
  if (d) {
    depth.imageView = d->image.view;
    depth.imageLayout = VkImageLayout(d->layout);
    depth.loadOp = clear_depth ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {d->clear_value[0], d->clear_stencil};
    info.pDepthAttachment = &depth;
    info.pStencilAttachment = &depth;
  }
  vkCmdBeginRendering(host_.cmd, &info);
  Mark("pass s%u color %X/f%u depth %X", c ? c->samples : d ? d->samples : 1, c ? c->edram_base : 0,
           c ? c->format : 0, d ? d->edram_base : 0);
  pass_colour = c;
  pass_depth = d;
  rendering = true;
  last_pipeline = VK_NULL_HANDLE;
}

void TargetCache::SetClear(TargetImage* t, const float colour[4], float depth, uint32_t stencil) {
  float value[4] = {0, 0, 0, 0};
  if (t->is_depth) {
    value[0] = depth;
  } else {
    std::memcpy(value, colour, sizeof value);
  }
  if (targets::ClearIsRedundant(*t, value, stencil, settings.eager_clear)) {
    counters.clears_skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(t->clear_value, value, sizeof value);
  t->clear_stencil = stencil;
  t->clear_state = 2;  // executed by the next pass on the target, or before anything else reads it
}

void TargetCache::MaterializePendingClears() {
  for (auto* table : {&colour_targets, &depth_targets}) {
    for (auto& [key, t] : *table) MaterializeClear(t.get());
  }
}

void TargetCache::MaterializeClear(TargetImage* t) {
  if (t->clear_state != 2) return;
  Use(t);
  EndRendering();
  Transition(t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkImageSubresourceRange range{t->aspect, 0, 1, 0, 1};
  if (t->is_depth) {
    const VkClearDepthStencilValue value{t->clear_value[0], t->clear_stencil};
    vkCmdClearDepthStencilImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  } else {
    VkClearColorValue value;
    std::memcpy(value.float32, t->clear_value, sizeof value.float32);
    vkCmdClearColorImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  }
  t->clear_state = 1;
}

TargetImage* TargetCache::FindResolved(uint32_t address) {
  const auto it = resolved.find(address);
  if (it == resolved.end() || !it->second) return nullptr;
  it->second->used_frame = host_.frame;
  return it->second.get();
}

TargetImage* TargetCache::FindResolvedAny(uint32_t address) {
  if (TargetImage* colour = FindResolved(address)) return colour;
  const auto it = resolved_depth.find(address);
  if (it == resolved_depth.end() || !it->second) return nullptr;
  it->second->used_frame = host_.frame;
  return it->second.get();
}

TargetImage* TargetCache::GetResolved(uint32_t address, bool depth, uint32_t format, uint32_t width,
                                         uint32_t height) {
  auto& table = depth ? resolved_depth : resolved;
  if (const auto it = table.find(address); it != table.end()) {
    TargetImage* found = it->second.get();
    if (found->image.format == format && found->width == width && found->height == height) {
      found->used_frame = host_.frame;
      return found;
    }
    retired.push_back({std::move(it->second), host_.frame});
    table.erase(it);
    TrimRetired();
  }
  // The size comes from guest registers: beyond the device's 2D limit there is no image to make.
  if (!targets::ResolvedSizeFits(width, height, host_.ctx.properties.limits.maxImageDimension2D)) {
    CountResolveFallback(TargetCounters::kResolveFallbackSize);
    return nullptr;
  }
  const uint32_t mips = depth ? 1 : targets::ResolvedMipLevels(host_.render_width, width, height);
  const uint64_t bytes = targets::ImageBytes(format, width, height, mips);
  if (!MakeRoom(Pool::kResolved, bytes)) {
    CountResolveFallback(TargetCounters::kResolveFallbackMemory);
    return nullptr;
  }
  SlowTimer timer("resolved image creation", address);

  auto t = std::make_unique<TargetImage>();
  t->is_depth = depth;
  t->aspect = depth ? (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) : VK_IMAGE_ASPECT_COLOR_BIT;
  if (!host_.ctx.CreateImage(format, width, height, mips, 1, depth ? kResolvedDepthUsage : kResolvedColorUsage, 0,
                             VK_IMAGE_VIEW_TYPE_2D, t->aspect, &t->image)) {
    return nullptr;
  }
  t->width = width;
  t->height = height;
  t->used_frame = host_.frame;
  counters.resolved_bytes.fetch_add(bytes, std::memory_order_relaxed);
  host_.ctx.SetName(VK_OBJECT_TYPE_IMAGE, uint64_t(t->image.image), depth ? "resolved depth" : "resolved color");
  if (depth) {
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = t->image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VkFormat(format);
    view.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(host_.ctx.device, &view, nullptr, &t->depth_view) != VK_SUCCESS) {
      t->depth_view = VK_NULL_HANDLE;
      ReleaseResolved(*t);
      return nullptr;
    }
  }

  EndRendering();
  Transition(t.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  if (depth) {
    const VkClearDepthStencilValue zero{0.0f, 0};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  } else {
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(host_.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
  }

  if (!free_resolved_slots.empty()) {
    t->heap_index = free_resolved_slots.back();
    free_resolved_slots.pop_back();
  } else {
    t->heap_index = host_.new_slot();
  }
  if (t->heap_index != 0) host_.write_slot(t->heap_index, depth ? t->depth_view : t->image.view);

  auto& slot = table[address];
  if (slot) ReleaseResolved(*slot);
  slot = std::move(t);
  return slot.get();
}

void TargetCache::ReleaseResolved(TargetImage& t) {
  if (t.image.image) {
    const uint64_t bytes = targets::ImageBytes(t.image.format, t.width, t.height, t.image.mip_levels);
    counters.resolved_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  DestroyTargetImage(t);
}

void TargetCache::ReleaseTarget(TargetImage& t) {
  // The open pass renders into its attachments until it ends.
  if (rendering && (&t == pass_colour || &t == pass_depth)) EndRendering();
  if (t.image.image) {
    const uint64_t bytes = targets::ImageBytes(t.image.format, t.width, t.height, 1, t.samples);
    counters.target_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  DestroyTargetImage(t);
}

void TargetCache::DestroyTargetImage(TargetImage& t) {
  if (t.heap_index != 0) {
    // The slot must not name a destroyed view; it serves a later resolved image.
    host_.write_slot(t.heap_index, VK_NULL_HANDLE);
    free_resolved_slots.push_back(t.heap_index);
    t.heap_index = 0;
  }
  if (t.depth_view) vkDestroyImageView(host_.ctx.device, t.depth_view, nullptr);
  t.depth_view = VK_NULL_HANDLE;
  host_.ctx.DestroyImage(&t.image);
}

bool TargetCache::FrameDone(uint64_t frame) const {
  // A frame recorded while the counter was n is waited for before the counter passes n + the slot count;
  // one more frame of margin for what the draws of that frame left behind.
  return frame + host_.frames_in_flight + 1 <= host_.frame;
}

void TargetCache::TrimRetired() {
  size_t freed = 0;
  while (retired.size() - freed > kRetiredKept && FrameDone(retired[freed].frame)) ++freed;
  if (freed == 0) return;
  for (size_t i = 0; i < freed; ++i) ReleaseResolved(*retired[i].image);
  retired.erase(retired.begin(), retired.begin() + ptrdiff_t(freed));
  counters.retired_freed.fetch_add(freed, std::memory_order_relaxed);
}

uint64_t TargetCache::Budget(Pool pool) const {
  uint64_t heap = 0;
  const VkPhysicalDeviceMemoryProperties& memory = host_.ctx.memory_properties;
  for (uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
    if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) heap = std::max(heap, memory.memoryHeaps[i].size);
  }
  return pool == Pool::kTargets ? targets::TargetBudget(host_.render_width, host_.render_height, heap)
                                : targets::ResolvedBudget(host_.render_width, host_.render_height, heap);
}

bool TargetCache::MakeRoom(Pool pool, uint64_t bytes) {
  const bool for_targets = pool == Pool::kTargets;
  const uint64_t budget = Budget(pool);
  if (bytes > budget) return false;
  const std::atomic<uint64_t>& alive = for_targets ? counters.target_bytes : counters.resolved_bytes;
  const auto fits = [&] { return alive.load(std::memory_order_relaxed) + bytes <= budget; };
  if (fits()) return true;

  std::atomic<uint64_t>& freed_for_room = for_targets ? counters.targets_freed : counters.freed_for_room;
  if (!for_targets) {
    // Replaced images first: nothing finds them any more. They were retired in frame order.
    size_t done = 0;
    while (done < retired.size() && !fits() && FrameDone(retired[done].frame)) {
      ReleaseResolved(*retired[done].image);
      ++done;
    }
    retired.erase(retired.begin(), retired.begin() + ptrdiff_t(done));
    counters.retired_freed.fetch_add(done, std::memory_order_relaxed);
    freed_for_room.fetch_add(done, std::memory_order_relaxed);
    if (fits()) return true;
  }

  // Then the live images no frame in flight uses.
  std::vector<targets::ImageUse> images;
  const auto add = [&](const auto& table, uint32_t which) {
    for (const auto& [key, t] : table) {
      if (t) images.push_back({t->used_frame, t->edram_base, !FrameDone(t->used_frame), which, uint64_t(key)});
    }
  };
  if (for_targets) {
    add(colour_targets, kTableColourTargets);
    add(depth_targets, kTableDepthTargets);
  } else {
    add(resolved, kTableResolved);
    add(resolved_depth, kTableResolvedDepth);
  }
  for (const targets::ImageUse& image : targets::FreeingOrder(std::move(images), for_targets)) {
    if (fits()) break;
    FreeKept(image.table, image.key);
    freed_for_room.fetch_add(1, std::memory_order_relaxed);
  }
  return fits();
}

void TargetCache::FreeKept(uint32_t table, uint64_t key) {
  const auto free_in = [&](auto& map, auto&& release) {
    const auto it = map.find(static_cast<typename std::decay_t<decltype(map)>::key_type>(key));
    if (it == map.end()) return;
    if (it->second) release(*it->second);
    map.erase(it);
  };
  const auto resolved_image = [&](TargetImage& t) { ReleaseResolved(t); };
  const auto target = [&](TargetImage& t) { ReleaseTarget(t); };
  switch (table) {
    case kTableResolved: free_in(resolved, resolved_image); break;
    case kTableResolvedDepth: free_in(resolved_depth, resolved_image); break;
    case kTableColourTargets:
      free_in(colour_targets, target);
      freed_colour_keys_.insert(key);
      break;
    case kTableDepthTargets:
      free_in(depth_targets, target);
      freed_depth_keys_.insert(key);
      break;
    default: break;
  }
}

void TargetCache::GenerateSnapshotMips(TargetImage* t) {
  const uint32_t n = t->image.mip_levels;
  if (n < 2) return;
  EndRendering();
  Transition(t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

  const auto barrier = [&](uint32_t first, uint32_t count, VkImageLayout from, VkImageLayout to) {
    LevelBarrier(host_.cmd, t->image.image, first, count, 1, from, to, t->aspect);
  };
  constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  constexpr VkImageLayout kSrc = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  constexpr VkImageLayout kDst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier(0, 1, kRead, kSrc);
  barrier(1, n - 1, kRead, kDst);
  for (uint32_t b = 1; b < n; ++b) {
    const uint32_t from_width = std::max(1u, t->width >> (b - 1)), from_height = std::max(1u, t->height >> (b - 1));
    const uint32_t to_width = std::max(1u, t->width >> b), to_height = std::max(1u, t->height >> b);
    // A linear blit is the average of what each pixel covers only for a halving; otherwise (3 pixels made
    // 1 at 1800 and 2160 lines) it would sample the middle one alone. A level too large for the ring is
    // within a pixel of a halving, where the blit's error is a fraction of one pixel's weight.
    if (mip_box::BlitIsExact(from_width, from_height, to_width, to_height) || !BoxFilterLevel(*t, b)) {
      VkImageBlit blit{};
      blit.srcSubresource = {t->aspect, b - 1, 0, 1};
      blit.srcOffsets[1] = {int32_t(from_width), int32_t(from_height), 1};
      blit.dstSubresource = {t->aspect, b, 0, 1};
      blit.dstOffsets[1] = {int32_t(to_width), int32_t(to_height), 1};
      vkCmdBlitImage(host_.cmd, t->image.image, kSrc, t->image.image, kDst, 1, &blit, VK_FILTER_LINEAR);
    }
    if (b + 1 < n) barrier(b, 1, kDst, kSrc);
  }
  barrier(0, n - 1, kSrc, kRead);
  barrier(n - 1, 1, kDst, kRead);
  t->layout = kRead;
  t->mips_valid = true;
  counters.snapshot_mip_chains.fetch_add(1, std::memory_order_relaxed);
}

bool TargetCache::BoxFilterLevel(TargetImage& t, uint32_t level) {
  mip_box::TexelLayout layout;
  if (t.aspect != VK_IMAGE_ASPECT_COLOR_BIT || !mip_box::LayoutOf(t.image.format, &layout) || !host_.scratch) {
    return false;
  }
  const uint32_t from_width = std::max(1u, t.width >> (level - 1)), from_height = std::max(1u, t.height >> (level - 1));
  const uint32_t to_width = std::max(1u, t.width >> level), to_height = std::max(1u, t.height >> level);
  const uint64_t texel = 4 * layout.words;
  const uint64_t from_bytes = (uint64_t(from_width) * from_height * texel + 15) & ~uint64_t(15);
  const uint64_t to_bytes = uint64_t(to_width) * to_height * texel;
  if (!mip_box_.Ready(host_.ctx.device)) return false;
  const TargetHost::Scratch scratch = host_.scratch(from_bytes + to_bytes);
  if (!scratch.buffer) return false;
  VkBufferImageCopy from{scratch.offset, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1}, {0, 0, 0},
                         {from_width, from_height, 1}};
  vkCmdCopyImageToBuffer(host_.cmd, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, scratch.buffer, 1, &from);
  mip_box_.Record(host_.cmd, scratch.address, scratch.address + from_bytes, from_width, from_height, to_width,
                  to_height, layout);
  VkBufferImageCopy to{scratch.offset + from_bytes, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1}, {0, 0, 0},
                       {to_width, to_height, 1}};
  vkCmdCopyBufferToImage(host_.cmd, scratch.buffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &to);
  return true;
}

void TargetCache::Resolve(const targets::ResolveRegisters& r) {
  const uint32_t control = r.copy_control;
  const uint32_t source_index = control & 7;
  const bool depth_source = source_index == 4;
  const targets::ResolveRect rect = targets::ResolveRectangle(r.scissor_tl, r.scissor_br, r.dest_pitch,
                                                              host_.render_width, host_.render_height);
  const uint32_t samples = targets::RequestedSamples(r.surface_info);
  Mark("resolve %s s%u", depth_source ? "depth" : "color", samples);
  // A target the resolve copies from or clears that had no room in its budget: counted once.
  const uint64_t refused_before = counters.targets_refused.load(std::memory_order_relaxed);

  TargetImage* source = nullptr;
  uint32_t colour_info = 0, source_format = 0;
  if (depth_source) {
    source_format = (r.depth_info >> 16) & 1;
    source = GetDepthTarget(r.depth_info & 0xFFF, source_format, samples);
  } else {
    colour_info = r.SourceColorInfo(source_index);
    source_format = (colour_info >> 16) & 0xF;
    source = GetColorTarget(colour_info & 0xFFF, source_format, samples);
  }

  if (host_.frame == settings.log_resolves_frame) {
    std::fprintf(stderr,
                 "RESOLVE f%llu surface %08X (%u samples) src=%s%u fmt %u rect %u,%u-%u,%u -> dst %08X pitch %u height "
                 "%u dest format %u clear c%d d%d depth_info %08X color_info %08X\n",
                 (unsigned long long)host_.frame, r.surface_info, samples, depth_source ? "depth" : "color",
                 source_index, source_format, rect.x0, rect.y0, rect.x1, rect.y1, r.dest_base, r.DestPitch(),
                 r.DestHeight(), r.DestFormat(), int((control >> 8) & 1), int((control >> 9) & 1), r.depth_info,
                 colour_info);
  }

  if (source) {
    MaterializeClear(source);
    if (rect.copies && rect.sx1 > rect.sx0 && rect.sy1 > rect.sy0) CopyToResolved(*source, depth_source, rect, r);
  }

  if (!settings.no_clear) ResolveClears(r, samples);
  if (counters.targets_refused.load(std::memory_order_relaxed) != refused_before) {
    CountResolveFallback(TargetCounters::kResolveFallbackTarget);
  }
}

void TargetCache::ResolveClears(const targets::ResolveRegisters& r, uint32_t samples) {
  const uint32_t control = r.copy_control;
  if (control & 0x300) Mark("resolve clears c%d d%d s%u", int((control >> 8) & 1), int((control >> 9) & 1), samples);
  if (control & 0x100) {
    const uint32_t info = r.colour_info[0];
    const uint32_t format = (info >> 16) & 0xF;
    if (TargetImage* t = GetColorTarget(info & 0xFFF, format, samples)) {
      float colour[4];
      targets::DecodeColorClear(format, r.colour_clear, colour);
      SetClear(t, colour, 0.0f, 0);
    }
  }
  if (control & 0x200) {
    const uint32_t info = r.depth_info;
    const bool float_format = (info >> 16) & 1;
    if (TargetImage* t = GetDepthTarget(info & 0xFFF, float_format, samples)) {
      const uint32_t v = r.depth_clear;
      const float zeros[4] = {0, 0, 0, 0};
      SetClear(t, zeros, targets::DecodeDepthClear(float_format, v), v & 0xFF);
    }
  }
}

void TargetCache::CopyToResolved(TargetImage& source, bool depth_source, const targets::ResolveRect& rect,
                                    const targets::ResolveRegisters& r) {
  const uint32_t pitch = r.DestPitch();
  if (!targets::DestinationFetchable(pitch, r.DestHeight())) {
    CountResolveFallback(TargetCounters::kResolveFallbackSize);
    return;
  }
  const uint32_t key = targets::ResolvedKey(r.dest_base, pitch, rect.x0, rect.y0,
                                            xenos::GetTextureFormat(r.DestFormat()).bytes_per_block);
  if (host_.profile && depth_source) {
    std::lock_guard lock(depth_snapshot_mutex_);
    ++depth_snapshots_[key].resolved;
  }
  TargetImage* dest = GetResolved(key, depth_source, source.image.format, targets::ScaleX(pitch, host_.render_width),
                                  targets::ScaleY(r.DestHeight(), host_.render_height));
  if (!dest) return;

  EndRendering();
  const VkOffset3D offset{int32_t(rect.sx0), int32_t(rect.sy0), 0};
  const VkExtent3D extent{rect.sx1 - rect.sx0, rect.sy1 - rect.sy0, 1};
  if (source.samples < 2 || !depth_source) {
    Transition(&source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Transition(dest, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const uint32_t aspect = depth_source ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageSubresourceLayers layers{aspect, 0, 0, 1};
    if (source.samples < 2) {
      const VkImageCopy region{layers, offset, layers, offset, extent};
      vkCmdCopyImage(host_.cmd, source.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dest->image.image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    } else {
      const VkImageResolve region{layers, offset, layers, offset, extent};
      vkCmdResolveImage(host_.cmd, source.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dest->image.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
  } else {
    // A multisampled depth surface: an empty pass whose depth attachment resolves sample 0 into the
    // destination over the rectangle.
    Transition(&source, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    Transition(dest, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = source.image.view;
    depth.imageLayout = VkImageLayout(source.layout);
    depth.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    depth.resolveImageView = dest->image.view;
    depth.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{offset.x, offset.y}, {extent.width, extent.height}};
    info.layerCount = 1;
    info.pDepthAttachment = &depth;
    vkCmdBeginRendering(host_.cmd, &info);
    vkCmdEndRendering(host_.cmd);
  }
  Transition(dest, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  dest->resolve_frame = host_.frame;
  dest->mips_valid = false;
}

void TargetCache::DestroyTargets() {
  if (host_.ctx.device && !host_.ctx.WaitIdle() && host_.ctx.hung) return;  // a hung device may still use them
  if (host_.ctx.device) mip_box_.Destroy(host_.ctx.device);
  EndRendering();
  pass_colour = pass_depth = nullptr;
  for (auto* table : {&colour_targets, &depth_targets}) {
    for (auto& [key, t] : *table) ReleaseTarget(*t);
    table->clear();
  }
  for (auto* table : {&resolved, &resolved_depth}) {
    for (auto& [key, t] : *table) ReleaseResolved(*t);
    table->clear();
  }
  for (auto& t : retired) ReleaseResolved(*t.image);
  retired.clear();
  // Targets made from now on are new surfaces of the new render size or multisampling.
  freed_colour_keys_.clear();
  freed_depth_keys_.clear();
}

}  // namespace zq6render
