// The renderer's statistics: the record and the counters the GPU report prints, the window counters the
// report reads and resets, and the pure rules of the statistics text, the swap bookkeeping, the profile
// and the image dumps.
//
// Threads: every counter here is written on the renderer's thread (the pipeline counters also on the
// pipeline threads) and read by the report thread; all are relaxed 64-bit atomics. The window counters are
// exchanged with 0 by each statistics text, so one text covers the swaps since the previous one.
//
// Each part of the renderer adds to its own group of counters (the draw path's and the targets' are
// declared with them); a counter whose part does not count yet stays 0 and is printed as 0.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render/draw_state.h"
#include "render/targets.h"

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

using Counter = std::atomic<uint64_t>;

// The draw path's counters (with its skip reasons and draw-cost segments) are in draw_state.h; those of
// targets and clears, and the depth-snapshot counts, in targets.h.
inline constexpr uint32_t kSkipReasons = uint32_t(SkipReason::kCount);
inline constexpr uint32_t kDrawSegments = uint32_t(DrawSegment::kCount);

// The texture cache's counters.
struct TextureCounters {
  // Why a fetch got the fallback texel, printed in this order.
  enum Fallback : uint32_t {
    kFallbackType,
    kFallback3dFormat,
    kFallbackRange,
    kFallbackImage,
    kFallbackStaging,
    kFallbackUpload,
    kFallbackHeap,
    kFallbackView,
    kFallbackResolved,
    kFallbackReasons
  };
  Counter hash_ns{0};                  // re-hashing what the draws use
  Counter decode_ns{0};                // decoding changed textures
  Counter decoded_bytes{0};
  Counter checks_without_reading{0};   // write watch: unchanged without reading a byte
  Counter back_to_hashing{0};          // textures written too often to be watched
  Counter safety_hash_changes{0};      // changes only the periodic safety hash saw
  std::array<Counter, kFallbackReasons> fallbacks{};
};

inline constexpr uint32_t kHistogramBuckets = 8;

// Counters of the swaps since the statistics text last read them (which exchanges them with 0).
struct WindowCounters {
  std::array<Counter, kHistogramBuckets> interval_buckets{};  // swap to swap
  std::array<Counter, kHistogramBuckets> cpu_buckets{};       // renderer CPU time per frame
  Counter interval_sum_ns{0};
  Counter interval_max_ns{0};
  Counter intervals{0};
  Counter cpu_sum_ns{0};
  Counter cpu_max_ns{0};
  Counter gpu_sum_ns{0};  // GPU frame time from the timing queries
  Counter gpu_max_ns{0};
  Counter gpu_frames{0};
  // The draw path's segment totals (DrawCounters::segment_ns) are window counters too: the statistics
  // text exchanges them with 0 as well.
};

// Raises an atomic maximum.
inline void RaiseMax(Counter& max, uint64_t value) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// One label of the GPU profile: its time and number of segments.
struct ProfileEntry {
  uint64_t total_ns = 0;
  uint64_t count = 0;
};

namespace stats {

// The histogram bucket of a duration: below 12, 15, 18, 21, 26, 34, 50 ms, and 50 ms or more.
uint32_t BucketIndex(uint64_t ns);

// A segment's share of the frame: current - previous, or current when the report reset the total since.
inline uint64_t SegmentShare(uint64_t current, uint64_t previous) {
  return current < previous ? current : current - previous;
}

// IEEE half to float; exponent 31 gives 65504 (no infinities or NaNs).
float HalfToFloat(uint16_t half);
// f * 255 + 0.5, clamped to 0..255, truncated.
uint8_t FloatToByte(float f);

// Converts the read-back of a colour image (tightly packed rows of `vk_format`) to RGB bytes.
// R16G16B16A16_SFLOAT and R32G32_SFLOAT have 8 bytes per pixel, every other format 4; B8G8R8A8_UNORM is
// read B G R, formats without a rule of their own as 4 bytes R G B (or, for both, the alpha byte three
// times with `alpha_only`).
std::vector<uint8_t> ColourToRgb(uint32_t vk_format, const uint8_t* pixels, uint32_t width, uint32_t height,
                                 bool alpha_only);
// Bytes per pixel of a read-back of `vk_format` (depth images: 4, the depth floats).
uint32_t ReadbackBytesPerPixel(uint32_t vk_format);

// A depth read-back (32-bit floats): the range, the share near the far plane in each half, the values
// along the middle row, and the image as grey (min black, max white; 0 when max <= min).
struct DepthSummary {
  float min = 0;
  float max = 0;
  double left_far_percent = 0;   // values above 0.99 with x < width / 2, x 200 / pixel count
  double right_far_percent = 0;
  uint32_t row = 0;              // height / 2
  float samples[8] = {};         // at x = width * k / 16, k = 1, 3, ..., 15
  std::vector<uint8_t> rgb;
};
DepthSummary SummarizeDepth(const float* depth, uint32_t width, uint32_t height);

// Whether frame `frame` is dumped: dumps on, every > 0, fewer than `max` made, frame >= from, and a
// multiple of every. Frame 0 (before the first swap) never is.
bool DumpDue(bool on, uint32_t every, uint32_t max, uint32_t done, uint64_t from, uint64_t frame);

// The profile's labels for the statistics text: by total time, largest first, equal totals by label
// (larger first); at most `limit`.
std::vector<std::pair<std::string, ProfileEntry>> OrderProfile(const std::map<std::string, ProfileEntry>& profile,
                                                               size_t limit);

// Everything the statistics text prints, as plain values.
struct StatsSnapshot {
  // 1. the record and the skips
  uint64_t presented = 0, dropped = 0, draws_seen = 0, draws_issued = 0, draws_skipped = 0, resolves = 0,
           pipelines_created = 0, textures_uploaded = 0, shader_misses = 0, ring_overflows = 0, ring_peak = 0,
           vulkan_memory = 0, cpu_ns = 0;
  std::array<uint64_t, kSkipReasons> skips{};
  // 2., 3. shader loads
  uint64_t immediate_loads = 0, unidentified_immediate = 0, vertex_loads = 0, changed_microcode = 0;
  // 4.-6. the draw path
  uint64_t microcode_changed = 0, shader_checks = 0, memexport_draws = 0;
  uint64_t vertex_upload_bytes = 0, index_upload_bytes = 0, constant_upload_bytes = 0, constant_blocks_unchanged = 0,
           constant_blocks = 0;
  uint64_t dependent_streams = 0, dependent_stream_bytes = 0;
  // 7. clears
  uint64_t clears_replayed = 0, clears_skipped = 0, passes_reopened = 0, snapshot_mips = 0, alpha_to_mask_draws = 0;
  uint64_t resolved_bytes = 0, freed_for_room = 0, target_bytes = 0, targets_freed = 0, targets_made_again = 0;
  std::array<uint64_t, TargetCounters::kResolveFallbackReasons> resolve_fallbacks{};
  // 8. pipelines
  uint64_t listed_at_start = 0, ahead_built = 0, ahead_build_ns = 0, ahead_used = 0, waited_ns = 0, demand_built = 0,
           demand_build_ns = 0, demand_build_max_ns = 0;
  bool compile_pool = false;
  uint64_t pool_used = 0, went_without = 0, longest_queue = 0;
  // 9. textures
  uint64_t hash_ns = 0, decode_ns = 0, decoded_bytes = 0;
  // 10. write watch
  bool watch_on = false;
  uint64_t checks_without_reading = 0, watch_faults = 0, watch_touches = 0, watch_armed = 0, watch_refused = 0,
           back_to_hashing = 0, safety_hash_changes = 0;
  // 11. heaps and fallbacks
  uint32_t heap_2d = 0, heap_cube = 0, heap_samplers = 0, heap_size = 0;
  std::array<uint64_t, TextureCounters::kFallbackReasons> fallbacks{};
  // 12. the profile (only with profiling on)
  bool profiling = false;
  std::map<uint32_t, DepthSnapshotCount> depth_snapshots;
  std::map<std::string, ProfileEntry> profile;
  uint64_t profile_frames = 0;
  size_t profile_lines = 10;
  // 13. the window since the last text
  std::array<uint64_t, kHistogramBuckets> interval_buckets{}, cpu_buckets{};
  uint64_t interval_sum_ns = 0, interval_max_ns = 0, intervals = 0, cpu_sum_ns = 0, cpu_max_ns = 0, gpu_sum_ns = 0,
           gpu_max_ns = 0, gpu_frames = 0;
  std::array<uint64_t, kDrawSegments> segment_ns{};
};

// The statistics text of a snapshot (thirteen groups of lines; the profile only while profiling, the
// window and draw-cost lines only when there were swaps).
std::string FormatStats(const StatsSnapshot& s);

// The hitch line of a swap, or "" when the swap is no hitch (an interval above 42 ms or a CPU time above
// `hitch_ms`). `shares_ns` are the frame's shares of the first seven draw segments.
std::string HitchLine(uint64_t frame, uint64_t interval_ns, uint64_t cpu_ns, double hitch_ms,
                      const uint64_t shares_ns[kDrawSegments], uint64_t textures, uint64_t pipelines);

// The slow-frame line of a profiled frame: "RENDER slow GPU frame: %.1f ms" and, per label in label
// order, " | %s %.2f ms x%u".
std::string SlowFrameLine(double frame_ms, const std::map<std::string, ProfileEntry>& labels);

}  // namespace stats

}  // namespace zq6render
