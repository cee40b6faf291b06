// The renderer's whole state, shared by its parts: the frame life cycle (renderer.cpp), the device objects
// (device.cpp), the statistics text (stats.cpp), the draw path (draw.cpp) and the overlay and options
// (overlay.cpp); the target and texture caches (target_cache.h, texture_cache.h), shader modules and
// pipelines (pipeline_cache.h) and dumps, trace and profile (render_diagnostics.h) are classes of their own.
//
// Everything here runs on the renderer's thread, except the pipeline cache's modules and builds (also its
// compile pool's and ahead-of-time builder's threads) and the statistics (atomics).
//
// Recording: BeginFrame opens a frame (and starts Vulkan the first time); between it and SubmitFrame
// every part records into `cmd`, with the four descriptor sets of the heap bound to `pipeline_layout`
// (graphics), and takes upload space from the open slot's ring through RingAlloc.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/fetch_scan.h"
#include "gpu/shader_cache.h"
#include "os/written_file.h"
#include "render/context.h"
#include "render/draw_state.h"
#include "render/draw_steps.h"
#include "render/formats.h"
#include "render/overlay.h"
#include "render/overlay_state.h"
#include "render/pipeline_cache.h"
#include "render/pipeline_table.h"
#include "render/present.h"
#include "render/render_diagnostics.h"
#include "render/renderer.h"
#include "render/stats.h"
#include "render/target_cache.h"
#include "render/texture_cache.h"
#include "render/textures.h"
#include "render/vk_calls.h"

namespace zq6render {

struct DrawJob;

// The translated shaders' per-draw block, reached through the third push-constant value (448 bytes).
struct DrawBlock {
  uint32_t texture_2d[16];      // 0: heap index (set 0) of the 2D texture of each fetch slot; 0 none
  uint32_t reserved0[16];       // 64
  uint32_t texture_cube[16];    // 128: heap index (set 2) of the cube texture of each slot
  float slot_value[16];         // 192: per-slot float of the texture preparation
  uint32_t booleans;            // 256: (pixel booleans << 16) | vertex booleans
  uint32_t reserved1;           // 260
  float position_offset[2];     // 264
  float alpha_reference;        // 272
  uint32_t reserved2;           // 276
  float position_scale[2];      // 280
  float index_base;             // 288
  uint32_t reserved3[7];        // 292
  struct Stream {
    uint64_t address;
    uint32_t stride;
    uint32_t flags;
  } streams[8];                 // 320: dependent vertex streams
};
static_assert(sizeof(DrawBlock) == 448);
static_assert(offsetof(DrawBlock, booleans) == 256 && offsetof(DrawBlock, position_offset) == 264);
static_assert(offsetof(DrawBlock, alpha_reference) == 272 && offsetof(DrawBlock, position_scale) == 280);
static_assert(offsetof(DrawBlock, index_base) == 288 && offsetof(DrawBlock, streams) == 320);

// The push constants of every translated-shader pipeline: three device addresses (24 bytes).
struct DrawPushConstants {
  uint64_t vs_constants;  // 256 vec4 of vertex shader float constants
  uint64_t ps_constants;  // 256 vec4 of pixel shader float constants
  uint64_t draw_block;    // the DrawBlock
};
static_assert(sizeof(DrawPushConstants) == 24);

// The descriptor heap: four sets of 8192 descriptors at binding 0.
inline constexpr uint32_t kHeapSize = 8192;
inline constexpr uint32_t kSet2d = 0, kSetUnused = 1, kSetCube = 2, kSetSamplers = 3;

inline constexpr uint32_t kFrameSlots = 3;
static_assert(kProfiledSlots == kFrameSlots, "the profile keeps the marks of every frame slot");
inline constexpr uint64_t kRingBytes = 0x3000000;  // 48 MiB upload ring per frame slot
// Vertices, indices, the draw blocks and the shaders' own streams (by device address), the copies'
// source, and the present's pixels on their way through the red-blue swap (present.h).
inline constexpr uint32_t kRingUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                       VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                       VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

struct FrameSlot {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;           // created signalled
  VkSemaphore acquired = VK_NULL_HANDLE;    // the swapchain image is ready
  zq6vk::Buffer ring;                       // host-visible, device-addressed
  uint32_t ring_used = 0;                   // bytes handed out since the slot was opened
  bool timestamps_written = false;
};

// The shader the next draws use, one for each stage.
struct ActiveShader {
  std::shared_ptr<const ShaderInfo> info;  // null: unidentified
  uint32_t address = 0;                    // guest physical; 0 for immediate loads
  uint32_t dwords = 0;
  bool immediate = false;
  std::vector<uint32_t> loaded_words;  // the microcode as it was at load time, host order
  std::vector<uint32_t> words;         // the words of an immediate load
  bool scanned = false;                // cleared at every load: the draw path scans again
  std::vector<uint32_t> scanned_words;  // the microcode the draw path scanned last
  zq6gfx::d3d::FetchUsage usage;        // its scan
};

// Counters of the shader loads (renderer thread; atomics so that the report may read them).
struct LoadCounters {
  std::atomic<uint64_t> vertex_loads{0};       // with ZQ6_RENDER_LOAD_STATS: address loads of vertex shaders
  std::atomic<uint64_t> changed_microcode{0};  // ... whose address held other microcode before
  std::atomic<uint64_t> immediate_loads{0};
  std::atomic<uint64_t> unidentified_immediate{0};
};

struct Renderer::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // 1. settings
  Config config;
  // 2. statistics: the record, each part's counters and the window since the last statistics text
  RenderStats stats;
  TextureCounters texture_counters;
  WindowCounters window;
  std::atomic<bool> report_ready{false};  // Vulkan started: the report may read the pipeline counters
  // 3. Vulkan context
  zq6vk::Context ctx;
  // 4. life cycle
  bool vulkan_started = false;
  bool vulkan_failed = false;    // the start failed, or a later failure ended the frames (EndFrames)
  bool window_released = false;  // ReleaseWindow was called: no frame opens any more
  // 5. shader pack
  std::unique_ptr<zq6gfx::ShaderCache> shader_cache;
  // 6. internal resolution
  uint32_t internal_width = 1280;
  uint32_t internal_height = 720;
  // 7. frame slots
  std::array<FrameSlot, kFrameSlots> slots;
  uint32_t next_slot = 0;
  FrameSlot* open_slot = nullptr;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  std::atomic<uint64_t> frame{0};  // swaps; other threads read it when they ask for a screenshot
  VkQueryPool timing_pool = VK_NULL_HANDLE;  // 2 per slot: frame start and end
  PresentSwapPass present_swap;  // made at the first present that swaps red and blue
  // 8. descriptor heap and device objects
  std::array<VkDescriptorSetLayout, 4> set_layouts{};
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, 4> sets{};
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  std::array<std::atomic<uint32_t>, 4> heap_next{1, 1, 1, 1};  // the report reads them
  VkSampler default_sampler = VK_NULL_HANDLE;
  zq6vk::Image placeholder_2d;
  zq6vk::Image placeholder_cube;
  struct CachedSampler {
    VkSampler sampler;
    uint32_t slot;
  };
  std::unordered_map<uint32_t, CachedSampler> samplers;
  // 9. shader modules and pipelines (pipeline_cache.h; pipelines.cpp)
  PipelineCache pipes{{ctx, shader_cache, stats, frame}};
  // 10. shader registry: the maps are written by game threads, under registry_mutex; the rest belongs
  // to the renderer thread.
  std::mutex registry_mutex;
  std::unordered_map<uint32_t, std::shared_ptr<const ShaderInfo>> by_address;
  std::unordered_map<uint64_t, std::shared_ptr<const ShaderInfo>> by_shape;
  ActiveShader active_vs;
  ActiveShader active_ps;
  LoadCounters loads;
  std::unordered_map<uint32_t, uint64_t> last_hash;  // address -> plain hash of its last vertex load
  std::unordered_set<uint64_t> dumped;               // plain hashes of unidentified loads already dumped
  uint32_t unidentified_shown = 0;
  std::optional<std::string> dump_builtin_prefix;  // ZQ6_RENDER_DUMP_BUILTIN: set, even empty
  // 11. render targets and the open pass (target_cache.h): the cache reaches the frame, the device and the
  // heap through what TargetHostOf (device.cpp) hands it.
  TargetHost TargetHostOf();
  TargetCache targets{TargetHostOf()};
  // 12. texture cache (texture_cache.h; its device work in textures.cpp), reaching the frame, the device,
  // the heap and the targets through what TextureHostOf (device.cpp) hands it.
  TextureHost TextureHostOf();
  TextureCache tex{TextureHostOf()};
  // 12a. the draw path's counters, per-frame caches, filters and once-only reports
  DrawPathState draw;
  // 13-14. debug and dump settings, dumps, trace, profile and the swap bookkeeping (render_diagnostics.h;
  // stats.cpp and dump.cpp)
  RenderDiagnostics diag{{ctx, stats, window, draw.counters, frame, cmd, open_slot, slots.data(), vulkan_started,
                          vulkan_failed, [this] { return BeginOnce(); },
                          [this](VkCommandBuffer once) {
                            const CallResult submitted = SubmitOnce(once);
                            if (!submitted) EndFrames(submitted.call, submitted.result);
                            return bool(submitted);
                          }}};
  // 15. overlay, screenshots and the shader-pack reload (overlay.cpp)
  OverlayState overlay;
  ScreenshotQueue screenshots;
  ShaderReloadRequest reload;
  // 16. render options, stored by any thread, applied at frame start
  OptionSlots options;

  // Frame life cycle (renderer.cpp).
  bool InitVulkan();
  bool BeginFrame();
  // Submits the open frame; with `present`, shows `front` (may be null) letterboxed on black.
  void SubmitFrame(bool present, TargetImage* front);
  void DestroyFrameSlots();
  // After `call` failed with `result` (a lost device, a submission refused, a fence never signalled): the
  // one "RENDER vulkan" line a failed start gives, and no frame opens any more (each later swap is
  // dropped). Closes the open frame without submitting it.
  void EndFrames(const char* call, VkResult result);
  // VK_SUCCESS: true; otherwise EndFrames and false.
  bool Succeeded(const char* call, VkResult result);
  // A command buffer for work outside the frames, begun for one submission; null when it cannot be had.
  // SubmitOnce ends, submits and waits for it, and frees it (unless the device still holds it after the
  // bound); it says which call failed, if one did.
  VkCommandBuffer BeginOnce();
  CallResult SubmitOnce(VkCommandBuffer once);

  // Device objects (device.cpp).
  bool InitDeviceObjects();
  void DestroyDeviceObjects();
  // Slots 1..8191 of a set in turn; 0 (the placeholder, or the default sampler) once the set is full.
  uint32_t AllocHeapIndex(uint32_t set);
  void WriteImageDescriptor(uint32_t set, uint32_t slot, VkImageView view, VkImageLayout layout);
  uint32_t GetSamplerIndex(const xenos::TextureFetch& fetch, float fixed_lod, bool resolved_image, float bias);
  // `length` bytes at `alignment` (a power of two) from the open slot's ring; null (an overflow counted,
  // the ring unchanged) when they do not fit or no frame is open.
  void* RingAlloc(uint32_t length, uint32_t alignment, uint32_t* offset);
  void ImageBarrier(VkImage image, uint32_t aspect, VkImageLayout from, VkImageLayout to, uint32_t mip_levels);
  void Transition(TargetImage* target, VkImageLayout layout);

  // The statistics text (stats.cpp): every part's counters, the profile and the window since the last text.
  std::string StatsLine();

  // Draw path (draw.cpp, the uploads in vertex_upload.cpp). ResetDrawBindings starts a frame's draws (no
  // pipeline bound, no constants kept). Draw reads the registers once, into a DrawJob (draw_job.h), and
  // runs the steps below in this order; a step that returns false has counted the draw's skip.
  void Draw(const DrawRegisters& registers, const zq6gpu::DrawParams& params);
  void ResetDrawBindings();
  void SkipDraw(SkipReason reason);
  // Brings the shader's fetch scan up to date with its microcode in guest memory; its success flag.
  bool RefreshShader(ActiveShader& shader);
  // The decisions: a bound vertex shader that scans, whether the pixel shader is usable, something
  // written; then the primitive, the indices, the base vertex and the index list.
  bool DecideShaders(DrawJob& job);
  bool DecideIndices(DrawJob& job);
  // The inputs: vertex input (with its once-only reports), modules, specialization and targets; the
  // textures and the block's scalars.
  bool AssembleInputs(DrawJob& job);
  bool FindModulesAndTargets(DrawJob& job);
  bool PrepareDrawTextures(DrawJob& job);
  // The uploads: the vertex and dependent streams; the constant inputs, the index list, the shader
  // constants (a stage's block equal to its last one in the frame is not uploaded again) and the block.
  bool UploadStreams(DrawJob& job);
  bool UploadVertexStream(DrawJob& job, size_t binding, bool log_frames);
  bool UploadDependentStream(DrawJob& job, size_t stream);
  bool UploadBlocks(DrawJob& job);
  uint64_t UploadConstantBlock(ConstantCache& cache, const uint32_t* registers);  // 0: no room
  // The pipeline: the debug modes (ZQ6_RENDER_DEBUG) on the description, then the lookup; the debug
  // filters (true: left out).
  void ApplyDebugModes(DrawJob& job);
  bool FindDrawPipeline(DrawJob& job);
  bool FilteredOut(DrawJob& job);
  // The recording, the draw's log lines and the built-in clear replayed at the other sample counts.
  void RecordDraw(DrawJob& job);
  void LogDraw(const DrawJob& job);
  void ReplayClear(const DrawJob& job);
  // The first "idx" (0) or "ring" (1) skip for guest data out of range, printed once each.
  void ReportRange(const DrawJob& job, int which, uint32_t vertex_address);


  // Overlay and options (overlay.cpp). DrawOverlay gets the swapchain image in TRANSFER_DST_OPTIMAL and
  // returns the layout it leaves it in.
  void ApplyShaderReload();
  void ApplyOptions();
  bool InitOverlay(VkFormat format);
  VkImageLayout DrawOverlay(const zq6vk::Context::Frame& frame);
  void DestroyOverlay();
  // After the frame's fence: reads `front` back as RGB and hands it to the oldest screenshot request.
  void ServeScreenshot(TargetImage* front);
};

}  // namespace zq6render
