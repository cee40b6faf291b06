// What the UI side hands the renderer: overlay frames (ImGui's triangles, drawn over the game at every
// present), the render options, and screenshot requests; with the pure rules the renderer applies to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zq6render {

// One overlay vertex: ImGui's own 20-byte layout.
struct OverlayVertex {
  float x = 0, y = 0;  // display units, origin top left
  float u = 0, v = 0;
  uint8_t color[4] = {0, 0, 0, 0};  // red, green, blue, alpha
};
static_assert(sizeof(OverlayVertex) == 20);

struct OverlayDraw {
  uint32_t texture = 0;  // overlay texture id; 0 the white texture
  uint32_t first_index = 0;
  uint32_t index_count = 0;
  int32_t vertex_offset = 0;  // added to every index
  float clip[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 in display units
};
static_assert(sizeof(OverlayDraw) == 32);

// One whole overlay picture. Handed over as a shared pointer to a constant frame: nobody changes it then.
struct OverlayFrame {
  std::vector<OverlayVertex> vertices;
  std::vector<uint16_t> indices;
  std::vector<OverlayDraw> draws;
  float width = 0;  // the display size in the units of the vertices
  float height = 0;
};

struct RenderOptions {
  uint32_t height = 720;     // internal render height in pixels
  bool msaa = true;          // multisampled render targets
  uint32_t anisotropy = 0;   // 0 and 1: as the game sets it; 2..16 raise filtered fetches
  uint32_t present_mode = 1; // 0 fifo, 1 mailbox, 2 immediate
};

// The options as the renderer stores them: height 360..4320, present mode at most 2.
RenderOptions ClampOptions(const RenderOptions& options);

// The options inside the renderer, each field an atomic of its own: any thread stores a whole record
// field by field, the renderer's thread reads them at a frame start (so a frame may see a new height with
// an old multisampling value and pick up the rest at the next one).
struct OptionSlots {
  std::atomic<uint32_t> height{720};
  std::atomic<bool> msaa{true};
  std::atomic<uint32_t> anisotropy{0};
  std::atomic<uint32_t> present_mode{1};

  RenderOptions Load() const { return {height.load(), msaa.load(), anisotropy.load(), present_mode.load()}; }
  void Store(const RenderOptions& o) {
    height.exchange(o.height);
    msaa.exchange(o.msaa);
    anisotropy.exchange(o.anisotropy);
    present_mode.exchange(o.present_mode);
  }
};

// A scissor in swapchain pixels.
struct PixelRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
// The clip rectangle of a draw scaled by (sx, sy) to an extent of width x height: floor of the top left,
// ceil of the bottom right, both clamped to the extent; nothing when it is empty.
std::optional<PixelRect> OverlayScissor(const float clip[4], float sx, float sy, uint32_t width, uint32_t height);

// Whether a draw stays inside its frame: its indices lie in the frame's index list and every vertex they
// reach (index + vertex_offset) in its vertex list. A draw that does not is never drawn.
bool OverlayDrawInBounds(const OverlayFrame& frame, const OverlayDraw& draw);

// Screenshot requests: any thread asks, the renderer's thread serves one request per present from the
// second frame after the request on (the picture then holds what the game drew after the request).
class ScreenshotQueue {
 public:
  // Width, height and RGB bytes (three per pixel, rows from the top).
  using Callback = std::function<void(uint32_t width, uint32_t height, std::vector<uint8_t> rgb)>;

  // Queues `callback`; `current_frame` is the renderer's frame counter now.
  void Request(Callback callback, uint64_t current_frame);
  // The renderer's thread, at the present of frame `frame` while a front image exists: true when a
  // picture must be taken for the oldest request now.
  bool Due(uint64_t frame);
  // Hands the picture to the oldest request; empty pixels drop the request without a call.
  void Deliver(uint32_t width, uint32_t height, std::vector<uint8_t> rgb);
  // The frame whose texture bindings the draw path logs for the last request (UINT64_MAX: none).
  uint64_t shot_log_frame() const { return shot_log_frame_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::deque<Callback> callbacks_;
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> request_frame_{0};
  std::atomic<uint64_t> shot_log_frame_{UINT64_MAX};
};

}  // namespace zq6render
