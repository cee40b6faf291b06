// Render targets and resolved images: the Vulkan images that stand for the console's EDRAM surfaces and
// for the guest textures the game resolves them into. The present path shows the resolved image whose
// guest address is the swap's front buffer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "render/context.h"

namespace zq6render {

struct TargetImage {
  zq6vk::Image image;
  uint32_t layout = 0;     // VkImageLayout, kept current by RecordTransition
  uint32_t aspect = 1;     // 1 colour, 6 depth and stencil
  bool is_depth = false;
  VkImageView depth_view = VK_NULL_HANDLE;  // resolved depth images: a depth-only view
  uint32_t heap_index = 0;                  // resolved images: slot in descriptor set 0
  uint32_t width = 0;                       // in render pixels
  uint32_t height = 0;
  uint32_t samples = 1;                     // effective sample count 1, 2 or 4
  uint64_t resolve_frame = 0;
  uint64_t used_frame = 0;  // the frame that last used it: drew into, cleared or resolved from a target;
                            // resolved into, sampled or showed a resolved image
  bool mips_valid = false;
  uint32_t edram_base = 0;
  uint32_t format = 0;
  uint8_t clear_state = 0;  // 0 drawn contents, 1 holds the clear value, 2 clear recorded, not executed
  float clear_value[4] = {0, 0, 0, 0};
  uint32_t clear_stencil = 0;
};

// Counters of targets and clears that the statistics text prints (the report thread reads them).
struct TargetCounters {
  // Why a resolve copied nothing for want of its resolved image, printed in this order: a destination
  // larger than a texture fetch can name or the device can make, no room left in the budget of
  // resolved-image memory, or no room on the device for a render target the resolve copies from or
  // clears.
  enum ResolveFallback : uint32_t {
    kResolveFallbackSize,
    kResolveFallbackMemory,
    kResolveFallbackTarget,
    kResolveFallbackReasons
  };
  std::atomic<uint64_t> clears_skipped{0};       // SetClear found the image already holding that value
  std::atomic<uint64_t> passes_reopened{0};      // BeginRendering on the open pair with a clear pending
  std::atomic<uint64_t> snapshot_mip_chains{0};  // GenerateSnapshotMips chains made
  std::atomic<uint64_t> retired_freed{0};        // replaced resolved images freed within the run
  std::atomic<uint64_t> resolved_bytes{0};       // the resolved images alive (in the maps and retired)
  std::atomic<uint64_t> freed_for_room{0};       // resolved images freed to make room for a new one
  std::atomic<uint64_t> target_bytes{0};         // the render targets alive
  std::atomic<uint64_t> targets_freed{0};        // render targets freed to make room for a new one
  std::atomic<uint64_t> targets_refused{0};      // render targets not made: the device had no room
  // Render targets made again after being freed to make room: they start blank where the console's
  // surface memory may still hold the picture.
  std::atomic<uint64_t> targets_made_again{0};
  std::array<std::atomic<uint64_t>, kResolveFallbackReasons> resolve_fallbacks{};
};

// With profiling on: per depth-resolve destination, how often it was resolved and sampled by draws.
struct DepthSnapshotCount {
  uint64_t resolved = 0;
  uint64_t sampled = 0;
};

// The switches of targets and resolves, read once when the renderer is made.
struct TargetSettings {
  bool eager_clear = false;                   // ZQ6_RENDER_EAGER_CLEAR set: no clear is redundant
  bool no_clear = false;                      // ZQ6_RENDER_NOCLEAR set: resolves do not clear
  uint64_t log_resolves_frame = UINT64_MAX;   // ZQ6_RENDER_LOG_RESOLVES: the frame whose resolves are logged
  static TargetSettings FromEnvironment();
};

// The pure decisions of targets and resolves: keys, formats, sample counts, the resolve rectangle and
// destination, mip counts and the decoding of the clear registers.
namespace targets {

// Colour formats 10 and 12 share the targets of 2 and 3.
uint32_t NormalizeColorFormat(uint32_t format);
// Table keys: (requested samples << 56) | (normalised colour format or depth format bit << 32) | EDRAM base.
uint64_t ColorKey(uint32_t requested_samples, uint32_t format, uint32_t edram_base);
uint64_t DepthKey(uint32_t requested_samples, uint32_t depth_format, uint32_t edram_base);
// The VkFormat of a colour target (10 and 12 as 2 and 3; above 15: R16G16B16A16_SFLOAT).
// The 8-bit formats keep blue first, the order of the window's swapchain, so that a resolved front image
// reaches the window by a plain copy; shaders, blending and sampling see the same channels either way.
uint32_t ColorVkFormat(uint32_t format);
inline constexpr uint32_t kDepthVkFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;  // for both depth formats

// The registers a resolve reads, each read once from the register file (guest threads may store to it at
// any time): the copy's own, its source surfaces and the clear values.
struct ResolveRegisters {
  uint32_t surface_info;
  uint32_t colour_info[4];  // render targets 0-3
  uint32_t depth_info;
  uint32_t scissor_tl, scissor_br;
  uint32_t copy_control, dest_base, dest_pitch, dest_info;
  uint32_t depth_clear, colour_clear;

  uint32_t DestFormat() const { return (dest_info >> 7) & 0x3F; }
  uint32_t DestPitch() const { return dest_pitch & 0x3FFF; }
  uint32_t DestHeight() const { return (dest_pitch >> 16) & 0x3FFF; }
  // The colour target a copy source names (sources 5-7 are no surface of their own: their low two bits
  // choose, as they do for 0-3).
  uint32_t SourceColorInfo(uint32_t copy_source) const { return colour_info[copy_source & 3]; }
};
ResolveRegisters ReadResolveRegisters(const uint32_t* registers);

// The requested sample count of the surface-information register (bits 16-17: 1, 2, 4; 3 counts as 1).
uint32_t RequestedSamples(uint32_t surface_info);
// The sample count an image is made with: 1 while multisampling is off; otherwise the requested count
// when the device offers it (`offered`: VkSampleCountFlags), 2 -> 4 when only 4 is offered, else 1.
uint32_t EffectiveSamples(uint32_t requested, bool multisampling, uint32_t offered);
// The sample-count bit of a count: 4 and more give 4, 2 gives 2, anything else 1.
uint32_t SampleBits(uint32_t samples);

// The rectangle of a resolve, in guest pixels (clamped to 1280 x 720, the pitch and the destination
// height) and in render pixels (scaled to W x H).
struct ResolveRect {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;      // guest
  uint32_t sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;  // render
  bool copies = false;  // the unclamped top-left lies inside, and pitch and height are not zero
};
ResolveRect ResolveRectangle(uint32_t scissor_tl, uint32_t scissor_br, uint32_t pitch_word, uint32_t render_width,
                             uint32_t render_height);
// Scales a guest length along x (1280 wide) or y (720 high) to render pixels.
uint32_t ScaleX(uint64_t x, uint32_t render_width);
uint32_t ScaleY(uint64_t y, uint32_t render_height);
// The guest address the resolved image is keyed by: the destination texture's origin, i.e. the base less
// the offset of the 32 x 32 tile of the rectangle's corner (the base itself when it lies below).
uint32_t ResolvedKey(uint32_t base, uint32_t pitch, uint32_t x0, uint32_t y0, uint32_t bytes_per_block);
// Mip levels of a resolved colour image of width x height at a render width: 1 up to 1280 (and a hair
// above), then ceil(log2(render width / 1280)) + 1, but never more than the image's full chain
// (floor(log2(max(width, height))) + 1).
uint32_t ResolvedMipLevels(uint32_t render_width, uint32_t width, uint32_t height);

// The colour clear register decoded for a colour target format (red, green, blue, alpha): formats 0 and
// 1 as four bytes, 2 and 10 as 10:10:10:2, any other (16-bit, float) as zero.
void DecodeColorClear(uint32_t format, uint32_t value, float out[4]);
// The depth clear register (bits 8-31 depth, 0-7 stencil): fixed point as a 24-bit fraction (0xFFFFFF00
// gives exactly 1.0), floating point as the 24-bit float (4-bit exponent, 20-bit mantissa; denormals
// normalised), clamped to [0, 1].
float DecodeDepthClear(bool float_format, uint32_t value);

// Whether SetClear may drop a clear: the image holds a clear value (state 1 or 2) equal to `value` (16
// bytes for colour; the depth float and the stencil for depth), and eager clearing is off.
bool ClearIsRedundant(const TargetImage& target, const float value[4], uint32_t stencil, bool eager);

// What BeginRendering does for the pair (c, d) given the open pass: keep it open, open the pair anew,
// or open it anew because a clear of the open pair is pending (counted).
enum class PassStep { kKeep, kOpen, kReopenForClear };
PassStep DecidePass(bool rendering, const TargetImage* open_colour, const TargetImage* open_depth,
                    const TargetImage* colour, const TargetImage* depth);

// The colour information register a resolve copies from: render target 0 for source 0 (and 4's colour
// bits), else render targets 1-3 (0x2003-0x2005).
uint32_t SourceColorInfoRegister(uint32_t copy_source);

// Whether a resolved image of w x h can be made on a device whose 2D images reach `max_dimension`.
bool ResolvedSizeFits(uint32_t width, uint32_t height, uint32_t max_dimension);

// Whether a resolve destination of pitch x height guest texels is a texture some fetch can name: one
// larger than a fetch constant's size fields reach is never sampled, so it gets no image.
bool DestinationFetchable(uint32_t pitch, uint32_t height);

// The memory a render target or resolved image is charged with: every mip level at the format's texel
// size (depth and stencil as 8 bytes) times its samples, rounded up to 64 KiB, the granularity devices
// place images at.
uint64_t ImageBytes(uint32_t vk_format, uint32_t width, uint32_t height, uint32_t mip_levels, uint32_t samples = 1);

// The budget of resolved-image memory at a render size, on a device whose largest device-local heap has
// `device_heap` bytes (0: unknown).
uint64_t ResolvedBudget(uint32_t render_width, uint32_t render_height, uint64_t device_heap);
// The budget of render-target memory, the same way.
uint64_t TargetBudget(uint32_t render_width, uint32_t render_height, uint64_t device_heap);

// An image a budget may free to make room: the frame that last used it, its EDRAM base (render targets),
// whether a frame in flight may still use it, and where it is kept (its table and key there).
struct ImageUse {
  uint64_t used = 0;
  uint32_t edram_base = 0;
  bool in_flight = false;
  uint32_t table = 0;
  uint64_t key = 0;
};
// The images to free, in order, to make room: never one a frame in flight uses; with `by_edram` (render
// targets) first those that a more recently used target at the same EDRAM base has taken the place of
// (the console's surface memory holds the newer one there), then the least recently used; ties by table
// and key.
std::vector<ImageUse> FreeingOrder(std::vector<ImageUse> images, bool by_edram);

}  // namespace targets

}  // namespace zq6render
