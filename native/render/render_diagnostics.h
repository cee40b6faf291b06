// The renderer's diagnostics: the debug and dump settings, the image dumps (dump.cpp), the GPU trace file,
// the per-segment GPU profile, and the swap bookkeeping (hitch lines, the present-time file, the window's
// histograms) (stats.cpp). The rules that need no device (formats of the statistics text, dump pixels,
// the hitch and slow-frame lines) are in stats.h.
//
// Threads: the renderer's, except the profile, which the statistics text takes under profile_mutex.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/command_processor.h"
#include "os/written_file.h"
#include "render/context.h"
#include "render/draw_state.h"
#include "render/renderer.h"
#include "render/stats.h"
#include "render/targets.h"

namespace zq6render {

struct FrameSlot;

// The frame slots the profile keeps marks for: one per frame slot of the renderer (kFrameSlots).
inline constexpr uint32_t kProfiledSlots = 3;

// What the diagnostics take from the renderer: the device; the counters the swap bookkeeping reads and
// fills (the record, the window since the last statistics text, the draw path's segment times); the frame
// counter; the open frame (its command buffer and slot, both null between frames, and the first of the
// slots); whether Vulkan runs; and one-off work outside the frames for the read-backs: a command buffer
// begun for one submission (null when none can be had), and its submission and wait (false when it
// failed, and the frames have been ended).
struct DiagnosticsLinks {
  zq6vk::Context& ctx;
  RenderStats& stats;
  WindowCounters& window;
  const DrawCounters& draws;
  const std::atomic<uint64_t>& frame;
  const VkCommandBuffer& cmd;
  FrameSlot* const& open_slot;
  const FrameSlot* slots;
  const bool& vulkan_started;
  const bool& vulkan_failed;
  std::function<VkCommandBuffer()> begin_once;
  std::function<bool(VkCommandBuffer)> submit_once;
};

class RenderDiagnostics {
 public:
  using ColourTargets = std::unordered_map<uint64_t, std::unique_ptr<TargetImage>>;
  using ResolvedImages = std::unordered_map<uint32_t, std::unique_ptr<TargetImage>>;

  explicit RenderDiagnostics(DiagnosticsLinks links) : links_(std::move(links)) {}
  RenderDiagnostics(const RenderDiagnostics&) = delete;
  RenderDiagnostics& operator=(const RenderDiagnostics&) = delete;

  // Create: opens the trace (`config`'s file and frames) and reads the switches of the debug modes, the
  // statistics and the dumps.
  void ReadSettings(const Config& config);

  // Trace. TraceWriting: the trace file is open and this frame is traced.
  bool TraceWriting() const { return trace.is_open() && trace_skip == 0 && trace_left > 0; }
  void Tracef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The "R" (copy-mode) or "D" line of a draw and its "t" lines, when the trace is writing.
  void TraceDraw(const uint32_t* registers, const zq6gpu::DrawParams& params, uint64_t vs_hash, uint64_t ps_hash);
  // At a swap, before the frame counter moves on: the "S" line, the frames left to skip or trace (the
  // file closes after the last), and the frame's counts start again.
  void TraceSwap(uint32_t front, uint32_t width, uint32_t height);

  // The end of every swap: `swap_ns` of CPU time, the interval, present-time file, hitch and histograms.
  void SwapBookkeeping(uint64_t swap_ns);

  // Profile (ZQ6_RENDER_PROFILE): its query pool, made at the start (4096 timestamps per slot) and
  // destroyed at the end. ProfMark (only with profiling on and a frame open): a timestamp after the work so
  // far, labelled. ProfCollect, at a slot's frame start (`slot_cmd` its command buffer, begun): accounts its
  // previous frame's marks, then clears them and resets its queries.
  void CreateProfilePool();
  void DestroyProfilePool();
  void ProfMark(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ProfCollect(uint32_t slot, VkCommandBuffer slot_cmd);
  // The statistics text's profile part: takes the profile gathered since the last text (when profiling).
  void TakeProfile(stats::StatsSnapshot* s);

  // Dumps (dump.cpp). DumpDue: this frame's dumps are on. DumpImage reads `image` (mip 0) back and
  // writes "<prefix>_<frame>_<name>.ppm", or hands the pixels to `capture`. DumpFrame: after the fence of
  // a dumped frame, the front image, the window and (with targets on) the targets and resolved images.
  bool DumpDue() const;
  void DumpImage(TargetImage* image, const char* name);
  void DumpFrame(TargetImage* front, const ColourTargets& colour_targets, const ResolvedImages& resolved,
                 const ResolvedImages& resolved_depth);
  // The window dump (ZQ6_RENDER_DUMP_FINAL; nothing without it): copies the swapchain image (in *layout,
  // left in TRANSFER_SRC_OPTIMAL) to its read-back buffer in the open frame; WriteFinalDump writes it after
  // the fence.
  void PrepareFinalDump(VkExtent2D extent, VkImage image, VkImageLayout* layout);
  void WriteFinalDump();
  void DestroyDumps();
  // After a screenshot: lets go of the read-back buffer, as large as the picture (33 MB at 2160 lines),
  // unless the frame dumps, which come again and again, use it too. Kept once the device hung or the
  // frames ended: a copy may still be writing into it.
  void ReleaseReadback();

  // Debug and dump settings, read by Create.
  bool profile = false;
  uint32_t profile_level = 0;
  bool render_log = false;
  bool load_stats = false;
  uint32_t render_debug = 0;
  std::string dump_prefix;
  uint32_t dump_every = 120;
  uint32_t dump_max = 20;
  bool dump_targets = false;
  bool dump_final = false;
  uint64_t dump_from = 0;
  uint32_t dumps_done = 0;
  bool dump_alpha_only = false;      // ZQ6_RENDER_DUMP_ALPHA
  zq6vk::Buffer dump_staging;        // host-visible read-back buffer, kept between dumps
  // When set, DumpImage moves the pixels (RGB) here instead of writing a file; left empty when the image
  // could not be read back.
  std::vector<uint8_t>* capture = nullptr;
  // The presented window's dump (ZQ6_RENDER_DUMP_FINAL): its read-back buffer, size and format.
  zq6vk::Buffer final_dump;
  uint32_t final_width = 0;
  uint32_t final_height = 0;
  uint32_t final_format = 0;
  bool final_pending = false;
  // Trace and the frame's counts.
  zq6os::TraceFile trace{"RENDER trace"};  // ZQ6_GPU_TRACE
  uint64_t trace_skip = 0;
  uint64_t trace_left = 0;
  uint64_t frame_draws = 0;
  uint64_t frame_resolves = 0;
  uint64_t frame_draws_issued = 0;
  uint64_t frame_draws_skipped = 0;
  VkQueryPool profile_pool = VK_NULL_HANDLE;  // 4096 per slot, with ZQ6_RENDER_PROFILE
  // The swap bookkeeping: the hitch snapshot and the present-time file.
  uint64_t frame_cpu_ns = 0;  // renderer CPU time of the frame being recorded
  uint64_t last_swap_ns = 0;  // 0 before the first swap
  std::array<uint64_t, kDrawSegments> last_segments{};
  uint64_t last_textures = 0;
  uint64_t last_pipelines = 0;
  uint32_t hitches_logged = 0;
  double hitch_ms = 20;           // ZQ6_RENDER_HITCH_MS
  std::string present_dump_path;  // ZQ6_PRESENT_DUMP
  zq6os::TraceFile present_dump{"ZQ6_PRESENT_DUMP"};  // opened at the first interval
  // Per-segment profiling (ZQ6_RENDER_PROFILE): the labels of each slot's marks, and the profile the
  // statistics text takes under profile_mutex.
  std::array<std::vector<std::string>, kProfiledSlots> marks;
  double slow_ms = 14;  // ZQ6_RENDER_PROFILE_SLOW
  uint32_t slow_logged = 0;
  std::mutex profile_mutex;
  std::map<std::string, ProfileEntry> profile_map;
  uint64_t profile_frames = 0;

 private:
  DiagnosticsLinks links_;
};

}  // namespace zq6render
