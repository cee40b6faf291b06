// A model of the hosted game's D3D devices and resources, fed by the calls the D3D hooks report.
//
// GraphicsState learns from two sources only: the Call records handed to the D3D observer after each
// hooked game function returned, and the game's own resource headers in guest memory. It counts what
// the game creates, binds, draws, resolves, clears, swaps and locks; for each draw it works out whether
// everything the bound shaders fetch is known (a complete draw) and what is missing. Built with verify
// on, it also checks every draw and resolve against the guest device, the device's shadow of the GPU
// fetch constants and the PM4 packets the call wrote (21 named checks). It reports as one summary line
// and as a JSON object. The model is graphics_state.cpp, the checks graphics_verify.cpp and the reports
// graphics_report.cpp. It only reads guest memory, and never outside guest addresses [0, 2^32).
//
// Every operation takes the model's one mutex for its whole run; callers that hold the observer's mutex
// take it second. Draws, CompleteDraws and VerifyMismatches read one counter without the mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "diagnostics/d3d_hooks.h"
#include "gpu/fetch_scan.h"
#include "kernel/mem/arena.h"

namespace zq6gfx::d3d {

// Kinds of resource the model tracks.
enum class Kind : uint8_t { kVertexBuffer = 0, kIndexBuffer = 1, kTexture = 2, kSurface = 3, kDeclaration = 4 };
inline constexpr int kKindCount = 5;

// "vertex_buffers", "index_buffers", "textures", "surfaces", "declarations"; "?" for any other value.
const char* KindName(uint8_t kind);
inline const char* KindName(Kind kind) { return KindName(static_cast<uint8_t>(kind)); }
// The name of a Xenos texture format code ("8_8_8_8", "DXT1", ...), "other" for codes without one.
const char* TextureFormatName(uint32_t code);
// Bits per texel of a texture format code, 0 for "other".
uint32_t BitsPerPixel(uint32_t code);

// A resource address the model reads: inside the guest's usable space and word-aligned.
constexpr bool IsGuestAddress(uint32_t a) { return a >= 0x10000 && a < 0xFFFF0000u && a % 4 == 0; }
// The GPU's physical address of a guest address: the low 29 bits, plus a page from 0xE0000000 up.
using zq6k::mem::PhysicalAddress;

// One registered resource, keyed by the guest address of the game's resource object.
struct Entry {
  Kind kind = Kind::kVertexBuffer;
  uint32_t address = 0;
  uint32_t common = 0;  // the common word as last read; bits 0-3 the resource type
  uint32_t header[6] = {};
  uint32_t elements = 0;        // declarations: vertex elements
  uint64_t uses = 0;            // draws that needed it, resolves that wrote into it
  uint64_t locks = 0;           // lock and level-address calls on it
  uint64_t header_changes = 0;  // textures: fetch words changed between draws
  // Textures, derived from header.
  uint32_t width = 0, height = 0, format = 0, pitch = 0;
  uint8_t tiled = 0;
};

// Reads the common word and the header words of an entry whose kind and address are set: 0 valid,
// 1 a type the kind does not accept, 2 a header that fails its kind's rule (its words still stored).
int ReadHeaderImpl(const uint8_t* base, Entry& entry);

// What the shader observer knows of a device's bound shaders at a draw-state commit.
struct PipelineInfo {
  bool valid = false;  // at least one usage is present
  uint64_t vs_hash = 0, ps_hash = 0;
  std::shared_ptr<const FetchUsage> vs_usage, ps_usage;
};

// The verification's checks, in report order; kCheckNames gives each its report name.
enum class Check : int {
  kDeviceVertexDeclaration,
  kDeviceIndexBuffer,
  kDeviceRenderTarget,
  kDeviceDepthStencil,
  kDeviceStreamVertexBuffer,
  kDeviceStreamStride,
  kDeviceTexture,
  kShadowTextureFetch0,
  kShadowTextureFetch1BaseFormat,
  kShadowTextureFetch2Size,
  kShadowTextureFetch5MipAddress,
  kShadowVertexFetchAddress,
  kShadowVertexFetchSize,
  kPm4DrawPrimitive,
  kPm4DrawCount,
  kPm4DrawSource,
  kPm4DrawDmaBase,
  kPm4DrawDmaSize,
  kPm4DrawPacketPresent,
  kPm4FetchRegisterEqualsShadow,
  kPm4ResolveDestinationEqualsTexture,
  kCount
};
inline constexpr int kCheckCount = static_cast<int>(Check::kCount);
extern const std::array<const char*, kCheckCount> kCheckNames;

namespace detail {
class ReportJson;
}  // namespace detail

class GraphicsState {
 public:
  explicit GraphicsState(bool verify);
  GraphicsState(const GraphicsState&) = delete;
  GraphicsState& operator=(const GraphicsState&) = delete;

  // Applies one hooked call; base is the host address of guest address 0.
  void OnCall(uint8_t* base, const Call& call);
  // The latest pipeline information of a device.
  void OnPipeline(uint32_t device, const PipelineInfo& info);

  // "D3DGFX T+..." without a line end, at most 639 characters.
  std::string SummaryLine(double seconds);
  // The report object and a line end.
  void WriteJson(FILE* file, double seconds);

  uint64_t Draws() const { return draws_total_.load(std::memory_order_relaxed); }
  uint64_t CompleteDraws() const { return draws_complete_.load(std::memory_order_relaxed); }
  uint64_t VerifyMismatches() const { return verify_mismatches_.load(std::memory_order_relaxed); }

  static bool ReadHeader(const uint8_t* base, Entry& entry) { return ReadHeaderImpl(base, entry) == 0; }

 private:
  // The report object's parts, written under mutex_.
  void WriteDrawsJson(detail::ReportJson& j) const;
  void WriteResourcesJson(detail::ReportJson& j) const;
  void WriteBindingsJson(detail::ReportJson& j) const;
  void WriteVerifyJson(detail::ReportJson& j) const;

  struct Stream {
    uint32_t buffer = 0, offset = 0, stride = 0;
    Entry* entry = nullptr;
  };
  struct Sampler {
    uint32_t texture = 0;
    Entry* entry = nullptr;
  };
  struct Device {
    uint32_t declaration = 0, index_buffer = 0, depth_stencil = 0;
    Entry* declaration_entry = nullptr;
    Entry* index_buffer_entry = nullptr;
    Entry* depth_stencil_entry = nullptr;
    uint32_t render_targets[4] = {};
    Entry* render_target_entries[4] = {};
    Stream streams[16];
    Sampler samplers[26];
    PipelineInfo pipeline;
  };
  struct KindCounters {
    uint64_t created_through_hooks = 0, adopted_when_first_bound = 0, wrong_type_when_bound = 0,
             invalid_header = 0, address_reused = 0;
  };
  struct Counters {
    uint64_t calls[kApiCount] = {};
    uint64_t frames = 0;
    uint64_t draws_by_function[4] = {};  // DrawVertices, DrawIndexedVertices, DrawIndexedVerticesUP, BeginVertices
    uint64_t missing_pipeline = 0, missing_vertex_declaration = 0, missing_index_buffer = 0,
             missing_vertex_stream = 0, missing_texture = 0, missing_render_target = 0;
    uint64_t without_color_target_depth_only = 0, missing_texture_where_gpu_constant_is_also_invalid = 0,
             sampler_pointer_null_but_gpu_constant_still_the_previous_texture = 0;
    uint64_t vertex_fetch_slots_read = 0, vertex_fetch_slots_not_a_stream = 0, texture_fetch_slots_read = 0,
             texture_fetch_slots_beyond_samplers = 0;
    uint64_t draws_per_frame_max = 0, frames_without_draws = 0, inline_vertex_draws = 0, inline_vertex_bytes = 0;
    KindCounters kinds[kKindCount];
    uint64_t vertex_stream_binds = 0, vertex_stream_null_binds = 0, index_buffer_binds = 0,
             index_buffer_null_binds = 0, texture_binds = 0, texture_null_binds = 0, render_target_binds = 0,
             depth_stencil_binds = 0, texture_header_changes_seen_at_draw = 0;
    uint64_t resolves_total = 0, resolves_to_registered_texture = 0, resolves_with_render_target_bound = 0,
             resolves_per_frame_max = 0;
    uint64_t clears_total = 0, swaps_front_buffer_registered = 0;
    uint64_t vertex_buffer_locks = 0, index_buffer_locks = 0, texture_level_address_queries = 0;
  };
  struct VerifyCounters {
    uint64_t draws_checked = 0, checks = 0, pm4_draws_parsed = 0,
             pm4_draws_skipped_inline_or_empty = 0, pm4_draw_packets = 0, pm4_fetch_registers_compared = 0,
             resolves_checked = 0, pm4_draws_skipped_segment_switch = 0,
             resolve_destination_exactly_the_texture_base = 0, resolves_to_a_mip_level_above_0 = 0;
  };

  Device& Dev(uint32_t device);
  Entry* Create(const uint8_t* base, uint32_t address, Kind kind);
  Entry* Bind(const uint8_t* base, uint32_t address, Kind kind);
  void IndexTexture(Entry& entry);
  void RefreshTexture(const uint8_t* base, Entry& entry);
  void OnDraw(const uint8_t* base, Device& d, const Call& call);
  void OnResolve(const uint8_t* base, Device& d, const Call& call);
  void OnSwap(const uint8_t* base, Device& d, const Call& call);
  void Verify(const uint8_t* base, Device& d, const Call& call);
  void VerifyResolve(const uint8_t* base, const Call& call, const Entry* e);
  void Expect(Check check, uint64_t value, uint64_t expected, uint32_t detail);
  void DumpDraw(const uint8_t* base, const Call& call, uint64_t packets, uint64_t indices, uint32_t primitive);

  const bool verify_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> resources_;
  std::unordered_map<uint32_t, Device> devices_;
  uint32_t cached_device_key_ = 0;
  Device* cached_device_ = nullptr;
  std::unordered_map<uint32_t, Entry*> textures_by_base_;
  std::map<uint32_t, uint64_t> thread_calls_;
  uint32_t draw_thread_mask_ = 0;
  uint64_t draws_this_frame_ = 0, resolves_this_frame_ = 0;
  std::vector<std::string> missing_texture_examples_;
  Counters c_;
  std::atomic<uint64_t> draws_total_{0}, draws_complete_{0}, verify_mismatches_{0};
  std::set<uint32_t> render_target_set_, depth_stencil_set_, resolve_destination_set_, front_buffer_set_,
      vertex_buffers_locked_, index_buffers_locked_, textures_queried_;
  std::map<uint32_t, uint64_t> sampler_state_calls_, resolve_flags_, clear_flags_;
  VerifyCounters v_;
  std::vector<std::string> first_mismatches_;
};

}  // namespace zq6gfx::d3d
