// What the draw path keeps between draws: its counters (read by the statistics text from another thread),
// the per-frame caches (the last constant block of each stage, the draw numbers the debug filters count) and the debug filters and logs, parsed once from the environment.
//
// Everything but the counters belongs to the renderer's thread.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zq6render {

// Why a draw was left out, in the order the statistics text prints them.
enum class SkipReason : uint32_t { kNoop, kVs, kScan, kPrim, kIdx, kMod, kTgt, kRing, kPipe, kNoInput, kCount };
inline constexpr const char* kSkipReasonNames[] = {"noop", "vs",   "scan", "prim", "idx",
                                                   "mod",  "tgt",  "ring", "pipe", "noinput"};

// The draw-cost segments (every 16th draw timed, times 16), in the order the statistics text prints them.
enum class DrawSegment : uint32_t {
  kShaders,
  kIndices,
  kModulesTargets,  // modules, targets and vertex input
  kTextures,
  kUploads,         // constant inputs, indices, constants and the block
  kPipelineLookup,
  kRecord,
  kVertexStreams,   // vertex and dependent streams (apart from the other uploads)
  kCount
};

struct DrawCounters {
  std::array<std::atomic<uint64_t>, size_t(SkipReason::kCount)> skips{};
  std::array<std::atomic<uint64_t>, size_t(DrawSegment::kCount)> segment_ns{};
  std::atomic<uint64_t> shader_checks{0};        // microcode read again at a draw and compared with the load's
  std::atomic<uint64_t> microcode_changed{0};    // ... and found different
  std::atomic<uint64_t> memory_export_draws{0};  // draws of vertex shaders that export to memory
  std::atomic<uint64_t> vertex_bytes{0};         // uploads to the ring
  std::atomic<uint64_t> index_bytes{0};
  std::atomic<uint64_t> constant_bytes{0};
  std::atomic<uint64_t> constant_blocks{0};
  std::atomic<uint64_t> constant_blocks_unchanged{0};
  std::atomic<uint64_t> dependent_streams{0};
  std::atomic<uint64_t> dependent_bytes{0};
  std::atomic<uint64_t> clears_replayed{0};      // a clear applied again at another sample count
  std::atomic<uint64_t> alpha_to_mask_draws{0};
  std::atomic<uint64_t> verify_checked{0};       // ZQ6_RENDER_VERIFY_UPLOAD
  std::atomic<uint64_t> verify_different{0};
};

// ---- debug filters (pure, so that their parsers can be tested) ----

// ZQ6_RENDER_ONLY: "frame:first-last,..." (parsing stops at the first malformed entry).
struct OnlyRange {
  uint64_t frame, first, last;
};
std::vector<OnlyRange> ParseOnlyRanges(const char* text);

// ZQ6_RENDER_SKIP: "vs:HEX,ps:HEX,blend:HEX"; values upper-cased; unknown kinds are kept and match nothing.
struct SkipEntry {
  std::string kind;
  std::string value;
};
std::vector<SkipEntry> ParseSkipList(const char* text);

// ZQ6_RENDER_ONLY_VS: "frame:hash[@first-last]+hash...,frame:...".
struct OnlyVsHash {
  std::string suffix;  // upper-case hex digits the hash must end with
  bool ranged = false;
  uint32_t first = 0, last = 0;
};
struct OnlyVsEntry {
  uint64_t frame;
  std::vector<OnlyVsHash> hashes;
};
std::vector<OnlyVsEntry> ParseOnlyVs(const char* text);

// What a filter needs to know of a draw.
struct FilterDraw {
  uint64_t frame;
  uint64_t number;        // of the draws of the frame that reached the filters, from 0
  uint32_t scissor_tl, scissor_br;
  uint64_t vs_hash, ps_hash;
  uint32_t blend;
  bool clear_shader;      // the built-in clear: never filtered
};

class DrawFilters {
 public:
  DrawFilters() = default;
  DrawFilters(std::vector<OnlyRange> only, bool strict, std::vector<SkipEntry> skip, std::vector<OnlyVsEntry> only_vs)
      : only_(std::move(only)), strict_(strict), skip_(std::move(skip)), only_vs_(std::move(only_vs)) {}
  // From the environment; prints "RENDER ZQ6_RENDER_ONLY: ..." when that filter is set.
  static DrawFilters FromEnvironment();

  bool Any() const { return !only_.empty() || !skip_.empty() || !only_vs_.empty(); }
  // True: the draw is left out. Counts ZQ6_RENDER_ONLY_VS matches of the frame (reset by NewFrame).
  bool LeavesOut(const FilterDraw& d);
  void NewFrame() { vs_matches_.clear(); }

 private:
  std::vector<OnlyRange> only_;
  bool strict_ = false;
  std::vector<SkipEntry> skip_;
  std::vector<OnlyVsEntry> only_vs_;
  std::unordered_map<const OnlyVsHash*, uint32_t> vs_matches_;
};

// Once-only reports: true the first time a key is seen.
template <typename Key>
class SeenOnce {
 public:
  bool First(const Key& key) { return seen_.insert(key).second; }

 private:
  std::set<Key> seen_;
};

// The constant block last uploaded for a stage in this frame.
struct ConstantCache {
  bool valid = false;  // cleared at every frame start
  uint64_t address = 0;
  std::array<uint32_t, 1024> words{};
};

struct DrawPathState {
  DrawCounters counters;
  ConstantCache vs_constants, ps_constants;
  uint64_t frame_filter_draws = 0;  // draws of the frame that reached the debug filters
  bool filters_read = false;
  DrawFilters filters;
  SeenOnce<std::tuple<uint32_t, uint32_t, bool, uint32_t>> unidentified_reported;
  SeenOnce<uint64_t> export_reported;
  SeenOnce<std::pair<uint64_t, uint32_t>> drop_reported;  // (shader, instruction)
  SeenOnce<std::tuple<uint64_t, uint32_t, uint32_t>> swizzle_reported;  // (shader, usage, live swizzle)
  SeenOnce<uint64_t> no_input_reported;
  SeenOnce<uint64_t> layout_reported;
  bool range_skip_reported[2] = {false, false};  // the first "idx" and "ring" skip for a guest range
  uint32_t vs_log_left = 6;
  uint32_t additive_log_left = 6000;
  uint32_t verbose_log_left = 30;
};

}  // namespace zq6render
