// The Vulkan renderer: the command processor's real sink, and what the overlay, the options menu and the
// launcher talk to.
//
// Threads: the sink operations and PresentOverlay run on one thread at a time ("zq6-gpu" for the game,
// the launcher's render thread for the launcher); no lock guards the frame state. `stats` may be read
// from any thread.
//
// Life: Create never fails and starts no Vulkan. The first frame (first draw, resolve, swap or
// PresentOverlay) starts Vulkan; a failed start prints "RENDER vulkan: <reason>" once and is final:
// every later swap is counted as dropped and the after-present callback is not called.
//
// A swap presents the resolved image whose guest address is the front buffer, letterboxed onto black in
// the window (black alone when there is none), then calls `on_present` with the swapchain size.
//
// Environment, read once by Create: ZQ6_GPU_TRACE_SKIP (swaps to skip before tracing), ZQ6_RENDER_PROFILE,
// ZQ6_RENDER_LOG, ZQ6_RENDER_LOAD_STATS, ZQ6_RENDER_DEBUG (decimal bit mask), ZQ6_RENDER_DUMP,
// ZQ6_RENDER_DUMP_EVERY, ZQ6_RENDER_DUMP_MAX, ZQ6_RENDER_DUMP_TARGETS, ZQ6_RENDER_DUMP_FINAL,
// ZQ6_RENDER_DUMP_FROM. ZQ6_MSAA "off" or "0" turns multisampling off (MsaaFlag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/command_processor.h"
#include "render/context.h"
#include "render/overlay.h"
#include "render/stats.h"

namespace zq6render {

struct Config {
  zq6gpu::GuestMemory memory;             // the launcher passes both null
  zq6vk::WindowInfo window;
  std::filesystem::path shader_dir;       // folder of shaders.pak
  std::filesystem::path pipeline_cache_dir;
  std::string trace_path;                 // GPU trace file; empty: none
  uint32_t trace_frames = 0;              // swaps to trace; 0: none
  std::function<void(uint32_t width, uint32_t height)> on_present;  // after every swap; may be empty
  bool skip_shader_cache = false;         // the launcher: no pack, only the overlay is drawn
  uint32_t internal_height = 0;           // 0: 720; else clamped to 360..4320
};

// One vertex input a shader fetches. The first three fields come from the shader container's element
// list, the last two from the vertex fetch at `fetch_index` (the draw path reads them).
struct VertexElementInfo {
  uint16_t fetch_index = 0;  // the fetch's instruction index (96-bit instructions)
  uint8_t usage = 0;         // D3D declaration usage: 0 position, 10 colour, ...
  uint8_t usage_index = 0;
  uint8_t dst_register = 0;
  uint8_t pad = 0;
  uint16_t dst_swizzle = 0;  // four 3-bit selects
};
static_assert(sizeof(VertexElementInfo) == 8);

// A shader the game created: shared and never changed once registered.
struct ShaderInfo {
  uint64_t hash = 0;  // XXH3-64 of its container: the shader pack's key
  bool is_vertex = false;
  std::vector<VertexElementInfo> elements;
};

// The shape key of microcode: a hash that stays the same when only the vertex-fetch instructions differ
// (0x14650FB0739D0383 for no words). Immediate loads find their shader by it.
uint64_t MicrocodeShapeHash(const uint32_t* words, size_t count);
// The plain hash of microcode: the same hash over every word, without the count.
uint64_t MicrocodePlainHash(const uint32_t* words, size_t count);

// The three shaders the game loads immediately without ever creating them: their plain hash and type
// give a built-in info (a fresh one each time), else null.
std::shared_ptr<const ShaderInfo> RecognizeBuiltinShader(uint32_t type, uint64_t plain_hash);

class Renderer final : public zq6gpu::Sink {
 public:
  struct Impl;

  // Prints "RENDER internal resolution WxH (scale S)". Never fails; `error` is left untouched.
  static std::unique_ptr<Renderer> Create(const Config& config, std::string* error);
  ~Renderer() override;

  // Teaches the renderer a shader the game created: later loads of the microcode at physical `address`,
  // or immediate loads whose microcode has `shape` (0: none), draw with this info. A later registration
  // at the same address or shape replaces the earlier one for later loads. Any thread.
  void RegisterShader(uint32_t address, uint64_t hash, bool is_vertex, std::vector<VertexElementInfo> elements,
                      uint64_t shape);

  // The active vertex (type 0) or pixel (other types) shader becomes the one registered at `address`
  // (none when unregistered); its microcode is copied from guest memory when 1 <= dwords <= 4096 and it
  // ends at or below 0x20000000. Trace line "L type= addr= size= hash=".
  void OnShaderLoad(uint32_t type, uint32_t address, uint32_t dwords) override;
  // The active shader becomes the one registered with the words' shape, else a built-in one, else none
  // (counted, the first 12 printed as "RENDER unidentified IM_LOAD_IMMEDIATE: ...", dumped once per plain
  // hash to "<ZQ6_RENDER_DUMP_BUILTIN>_t<type>_<hash>.bin" when set). Trace line "LI type= size= hash=".
  void OnShaderLoadImmediate(uint32_t type, const uint32_t* words, uint32_t count) override;
  void OnDraw(const uint32_t* registers, const zq6gpu::DrawParams& params) override;
  void OnSwap(const uint32_t* registers, uint32_t front, uint32_t width, uint32_t height) override;
  void OnIdle() override;

  // Presents a frame holding only the clear colour and the overlay; false when no frame could be opened
  // (Vulkan could not start, or the window was released). Calls no after-present callback.
  bool PresentOverlay();

  // To be called before the window is destroyed, once no thread drives the renderer any more: a frame
  // still open is submitted unpresented, every present is finished and the swapchain and surface are
  // destroyed, so that nothing reaches the gone window (an X server answers a late image with an error
  // that ends the process). From then on no frame opens: swaps are counted as dropped and Vulkan does not
  // start any more. Calling it again does nothing.
  void ReleaseWindow();

  // The overlay, the render options, screenshots and the shader-pack reload; any thread. The work on
  // Vulkan objects happens on the renderer's thread at the next frame start or present.
  //
  // A new overlay texture of width x height RGBA8 `pixels` (copied: the caller may free them at once),
  // filtered linearly or nearest; ids count from 1 and are never reused (0 is the white texture).
  uint32_t OverlayCreateTexture(uint32_t width, uint32_t height, bool linear, const uint8_t* pixels);
  // Id 0 is ignored; others are destroyed at the next overlay draw.
  void OverlayDestroyTexture(uint32_t id);
  // The frame drawn over the game at every present until the next submit; null or empty: nothing.
  void OverlaySubmit(std::shared_ptr<const OverlayFrame> frame);
  // `callback` gets the game's picture (internal resolution, without the overlay) at a present from the
  // second frame on, on the renderer's thread; never when no picture could be read.
  void RequestScreenshot(ScreenshotQueue::Callback callback);
  // Opens folder/shaders.pak at the next frame start and, when it is valid, draws with it from then on.
  void ReloadShaderCache(const std::filesystem::path& folder);
  // Stores the options (height clamped to 360..4320, present mode to at most 2); applied at the next
  // frame start.
  void SetOptions(const RenderOptions& options);
  RenderOptions GetOptions() const;

  // The statistics text of the GPU report.
  std::string StatsLine();
  const RenderStats* stats() const;

  // The renderer's state, for the renderer's own parts and their tests.
  Impl* impl() { return impl_.get(); }

 private:
  explicit Renderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Times a step; when it took more than 4 ms prints "RENDER slow: <label> <ms> ms (<value in hex>)".
class SlowTimer {
 public:
  SlowTimer(const char* label, uint64_t value)
      : label_(label), value_(value), start_(std::chrono::steady_clock::now()) {}
  ~SlowTimer();
  SlowTimer(const SlowTimer&) = delete;
  SlowTimer& operator=(const SlowTimer&) = delete;

 private:
  const char* label_;
  uint64_t value_;
  std::chrono::steady_clock::time_point start_;
};

// Multisampled render targets: true unless ZQ6_MSAA is exactly "off" or "0" (read on first use); the
// render options switch it.
std::atomic<bool>& MsaaFlag();

// (16 * height + 4) / 9 for the height clamped to 360..4320 (0 gives 720): the internal resolution.
struct InternalSize {
  uint32_t width;
  uint32_t height;
};
InternalSize InternalResolution(uint32_t requested_height);

// Where a w x h image lands, letterboxed, in a W x H window.
struct Letterbox {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};
Letterbox LetterboxRect(uint32_t window_width, uint32_t window_height, uint32_t image_width, uint32_t image_height);

}  // namespace zq6render
