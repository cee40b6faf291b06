// The renderer's target cache: the Vulkan images standing for the EDRAM surfaces (by base, format and
// sample count), the resolved images keyed by guest address, lazy clears, resolves and the open
// dynamic-rendering pass. It belongs to the renderer's thread, but for its counters and depth snapshots,
// which the report reads. The decisions that need no device are in targets.h.
//
// It reaches the renderer around it only through a TargetHost: the device, the open frame's command
// buffer, the render size, the frame counter, the descriptor heap's 2D set and the profile marks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/command_processor.h"
#include "render/context.h"
#include "render/mip_box.h"
#include "render/targets.h"

namespace zq6render {

// What the target cache takes from the renderer. The references stay valid for the cache's life; the
// command buffer is the open frame's (null between frames), the render size the one new targets are made
// at (a change of it destroys the targets first).
struct TargetHost {
  zq6vk::Context& ctx;
  const VkCommandBuffer& cmd;
  const uint32_t& render_width;
  const uint32_t& render_height;
  const std::atomic<uint64_t>& frame;  // swaps so far
  uint32_t frames_in_flight = 0;       // a frame recorded at swap n is waited for before swap n + this
  const bool& profile;                 // ZQ6_RENDER_PROFILE: depth snapshots counted, passes and resolves marked
  // The descriptor heap's 2D set: a fresh slot (0 once the set is full), and a view written into a slot,
  // shaders reading it as SHADER_READ_ONLY_OPTIMAL (VK_NULL_HANDLE: the placeholder, if the heap has one).
  std::function<uint32_t()> new_slot;
  std::function<void(uint32_t slot, VkImageView view)> write_slot;
  // A profile mark (a timestamp after the work recorded so far) with this label.
  std::function<void(const char* label)> mark;
  // `length` bytes of the open frame's upload ring for the device's own use, 16-byte aligned: the buffer,
  // the offset in it and its device address; a null buffer when they do not fit (nothing is counted).
  struct Scratch {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t address = 0;
  };
  std::function<Scratch(uint64_t length)> scratch;
};

// Records the barrier that takes every level of `target` from its layout to `layout` (nothing when it is
// already there), and keeps the new layout.
void RecordTransition(VkCommandBuffer cmd, TargetImage* target, VkImageLayout layout);

// One image barrier over levels [first, first + count) and layers [0, layers) of an image (a colour
// image unless `aspect` says otherwise), every earlier write before every later access.
void LevelBarrier(VkCommandBuffer cmd, VkImage image, uint32_t first, uint32_t count, uint32_t layers,
                  VkImageLayout from, VkImageLayout to, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT);

class TargetCache {
 public:
  explicit TargetCache(TargetHost host) : host_(std::move(host)) {}
  TargetCache(const TargetCache&) = delete;
  TargetCache& operator=(const TargetCache&) = delete;

  // Colour formats are the guest's (10 and 12 share 2 and 3), sample counts the requested ones (1, 2,
  // 4); the Get operations create what is missing. Past the budget of render targets, the targets no
  // frame in flight uses are freed first (those a newer target at the same EDRAM base replaced first,
  // then the least recently used); the frame being recorded needs the new one, so it is made even when
  // that leaves the budget passed, and null (counted as refused) only when the device's memory budget or
  // the allocation says no. A target freed that way and made again later starts blank: counted. Every
  // lookup notes the target as used by the frame being recorded.
  TargetImage* FindColorTarget(uint32_t edram_base, uint32_t format, uint32_t samples);
  TargetImage* FindDepthTarget(uint32_t edram_base, uint32_t depth_format, uint32_t samples);
  TargetImage* GetColorTarget(uint32_t edram_base, uint32_t format, uint32_t samples);
  TargetImage* GetDepthTarget(uint32_t edram_base, uint32_t depth_format, uint32_t samples);
  // Makes (colour, depth) the open dynamic-rendering pass (either may be null); a pass already open on
  // the pair stays open unless a clear of it is pending.
  void BeginRendering(TargetImage* colour, TargetImage* depth);
  void EndRendering();
  // Records a clear (colour: four floats; depth: the depth and stencil), unless the image already holds
  // that value. It stays pending until the next pass on the target clears it as its load op, or until
  // MaterializeClear executes it (a resolve reading the target, a pass that does not cover it whole, the
  // frame's end).
  void SetClear(TargetImage* target, const float colour[4], float depth, uint32_t stencil);
  void MaterializeClear(TargetImage* target);
  // Every pending clear executed (at the frame's end: each frame's command buffer does its own clears).
  void MaterializePendingClears();
  // The resolved image at the address, made (cleared) when missing or of another format or size; null,
  // counted, when its size cannot be made or the budget of resolved-image memory has no room for it even
  // after freeing what no frame in flight uses, least recently used first.
  TargetImage* GetResolved(uint32_t address, bool depth, uint32_t format, uint32_t width, uint32_t height);
  // The lookups note the image as used by the frame being recorded.
  TargetImage* FindResolved(uint32_t address);
  // The resolved colour image at the address, else the resolved depth image there, else null.
  TargetImage* FindResolvedAny(uint32_t address);
  void GenerateSnapshotMips(TargetImage* image);
  // One copy-mode draw: copies (or resolves) the scissor rectangle of the source target into the
  // resolved image of the destination, then performs the requested clears.
  void Resolve(const targets::ResolveRegisters& registers);
  // With profiling on: a draw sampled the depth snapshot at `address`.
  void CountSnapshotSampled(uint32_t address);
  // Every image freed (after the device went idle; a hung device keeps them), the pass closed.
  void DestroyTargets();
  // A copy of the depth snapshot counts, for the report (any thread).
  std::map<uint32_t, DepthSnapshotCount> DepthSnapshots();

  std::unordered_map<uint64_t, std::unique_ptr<TargetImage>> colour_targets;
  std::unordered_map<uint64_t, std::unique_ptr<TargetImage>> depth_targets;
  std::unordered_map<uint32_t, std::unique_ptr<TargetImage>> resolved;
  std::unordered_map<uint32_t, std::unique_ptr<TargetImage>> resolved_depth;
  // Resolved images replaced in their map, with the frame counter at the replacement: earlier frames
  // may still sample them. Beyond kRetiredKept, those no frame in flight can use are freed.
  struct RetiredImage {
    std::unique_ptr<TargetImage> image;
    uint64_t frame = 0;
  };
  std::vector<RetiredImage> retired;
  std::vector<uint32_t> free_resolved_slots;  // set-0 slots of freed resolved images, for new ones
  TargetImage* pass_colour = nullptr;
  TargetImage* pass_depth = nullptr;
  bool rendering = false;
  VkPipeline last_pipeline = VK_NULL_HANDLE;  // the draw path's last bound pipeline; null when a pass opens
  TargetSettings settings = TargetSettings::FromEnvironment();
  TargetCounters counters;

 private:
  void CopyToResolved(TargetImage& source, bool depth_source, const targets::ResolveRect& rect,
                      const targets::ResolveRegisters& registers);
  // The colour and depth clears a resolve asks for.
  void ResolveClears(const targets::ResolveRegisters& registers, uint32_t samples);
  // Frees an image of the tables (its set-0 slot, pointed at the placeholder, serves a later one).
  void DestroyTargetImage(TargetImage& target);
  // Frees a resolved image, live or retired, and takes its bytes off the budget.
  void ReleaseResolved(TargetImage& image);
  // Frees a render target (ending the open pass first when it names it) and takes its bytes off the
  // budget.
  void ReleaseTarget(TargetImage& target);
  // Notes a target as used by the frame being recorded.
  void Use(TargetImage* target) { target->used_frame = host_.frame; }
  // A new render target of the render size in this format and sample count, charged to its budget;
  // null when its budget has no room (counted) or the device refuses it.
  std::unique_ptr<TargetImage> MakeTarget(uint32_t vk_format, uint32_t samples, uint32_t usage, uint32_t aspect);
  // Whether the device is done with everything recorded while the frame counter was `frame`.
  bool FrameDone(uint64_t frame) const;
  // Frees the oldest retired images beyond kRetiredKept that no frame in flight can still use.
  void TrimRetired();
  // The two kinds of images a budget bounds, each its own.
  enum class Pool { kResolved, kTargets };
  // Whether `bytes` more fit in the pool's budget, after freeing, while they do not, the retired images
  // (resolved images) and then the live ones that no frame in flight uses, in targets::FreeingOrder.
  bool MakeRoom(Pool pool, uint64_t bytes);
  uint64_t Budget(Pool pool) const;
  // Frees the image of a table (targets::ImageUse's `table`: kTable*) under its key.
  void FreeKept(uint32_t table, uint64_t key);
  enum : uint32_t { kTableResolved, kTableResolvedDepth, kTableColourTargets, kTableDepthTargets };
  void CountResolveFallback(uint32_t reason) {
    counters.resolve_fallbacks[reason].fetch_add(1, std::memory_order_relaxed);
  }
  void Transition(TargetImage* target, VkImageLayout layout) { RecordTransition(host_.cmd, target, layout); }
  // Makes `level` of a resolved colour image the box filter of the level above it (in the transfer-source
  // layout; `level` in transfer-destination), through the frame's ring; false when the format is not one
  // the filter knows, the ring has no room or the pass cannot be made.
  bool BoxFilterLevel(TargetImage& image, uint32_t level);
  void Mark(const char* format, ...) __attribute__((format(printf, 2, 3)));

  TargetHost host_;
  MipBoxPass mip_box_;  // made at the first level that is not a halving
  // Keys of the targets freed to make room and not made since, for counting those made again.
  std::unordered_set<uint64_t> freed_colour_keys_;
  std::unordered_set<uint64_t> freed_depth_keys_;
  std::mutex depth_snapshot_mutex_;  // guards depth_snapshots_ (profiling; the report reads it)
  std::map<uint32_t, DepthSnapshotCount> depth_snapshots_;
};

}  // namespace zq6render
