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

#include "gpu/command_processor.h"
#include "render/context.h"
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

class Renderer final : public zq6gpu::Sink {
 public:
  struct Impl;

  // Prints "RENDER internal resolution WxH (scale S)". Never fails; `error` is left untouched.
  static std::unique_ptr<Renderer> Create(const Config& config, std::string* error);
  ~Renderer() override;

  void OnDraw(const uint32_t* registers, const zq6gpu::DrawParams& params) override;
  void OnSwap(const uint32_t* registers, uint32_t front, uint32_t width, uint32_t height) override;
  void OnIdle() override;

  // Presents a frame holding only the clear colour and the overlay; false when no frame could be opened
  // (Vulkan could not start). Calls no after-present callback.
  bool PresentOverlay();
  void NoteCpuWrite(uint32_t, uint32_t) {}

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
