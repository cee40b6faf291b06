// The GPU plugins of the stand-in: test plugins only. "test-sdlrenderer" presents with SDL's software
// renderer so that the UI can be seen (and captured) without a GPU.
#include <rex/system/gpu_plugin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <SDL2/SDL.h>

#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>
#include <rex/ui/window.h>

namespace rex::system {

namespace {

// The one frame callback waiting for the next painted frame: CaptureNextPresentedFrame sets it,
// and the presenter's paint reads and clears it. It is a function-local static, so it exists
// before any caller first touches it.
testing::FrameCapture& PendingCapture() {
  static testing::FrameCapture capture;
  return capture;
}

// Guards g_guest_output, which SetGuestOutput replaces and CaptureGuestOutput copies; a width of 0
// there means no image has been set.
std::mutex g_guest_output_mutex;
ui::RawImage g_guest_output;

// The picture REX_TEST_GUEST_OUTPUT=<w>x<h> asks for, or false.
bool PatternOutput(ui::RawImage* image) {
  // Anything that does not parse as two nonzero sizes of at most 8192 gives false, including an
  // unset variable.
  const char* size = std::getenv("REX_TEST_GUEST_OUTPUT");
  unsigned width = 0, height = 0;
  if (!size || std::sscanf(size, "%ux%u", &width, &height) != 2 || width == 0 || height == 0 || width > 8192 ||
      height > 8192) {
    return false;
  }
  image->width = width;
  image->height = height;
  // Rows carry 16 bytes of padding past the pixels. For 320x240 the stride is 320*4+16 = 1296
  // bytes, and data holds 1296*240 = 311040 zeroed bytes.
  image->stride = size_t(width) * 4 + 16;
  image->data.assign(image->stride * height, 0);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      uint8_t* p = &image->data[y * image->stride + 4 * x];
      // Each pixel holds its x and y truncated to 8 bits and 128, and its fourth byte stays 0, so
      // pixel (300, 10) is 44, 10, 128, 0.
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 128;
    }
  }
  return true;
}

// The renderer's lifetime as textures see it: SDL frees a renderer's textures with the renderer.
struct RendererHandle {
  // The presenter owns this handle and textures hold it weakly. DestroyRenderer nulls this pointer
  // before letting go, so a drawer or texture that still holds the handle sees the renderer is
  // gone. It then neither draws with it nor destroys textures SDL has already freed.
  SDL_Renderer* renderer = nullptr;
};

// Paints with a software renderer that is made on the first paint after a window is set. The
// renderer is destroyed when the window changes or the presenter dies.
class SdlRendererPresenter final : public ui::Presenter {
 public:
  ~SdlRendererPresenter() override { DestroyRenderer(); }

  void SetWindowFromUIThread(ui::Window* window) override {
    // The renderer belongs to the previous window, so it is dropped here and the next paint makes
    // one for the new window.
    DestroyRenderer();
    window_ = window;
  }

  void PaintFromUIThread() override {
    // Nothing is painted until a window with an SDL window is set. A failed SDL_CreateRenderer
    // skips this paint and is retried on the next.
    if (!window_ || !window_->sdl_window()) return;
    if (!handle_) {
      SDL_Renderer* renderer = SDL_CreateRenderer(window_->sdl_window(), -1, SDL_RENDERER_SOFTWARE);
      if (!renderer) return;
      handle_ = std::make_shared<RendererHandle>(RendererHandle{renderer});
    }
    SDL_Renderer* renderer = handle_->renderer;
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(renderer, &width, &height);
    SDL_SetRenderDrawColor(renderer, 16, 24, 32, 255);
    SDL_RenderClear(renderer);
    // The UI drawers draw at the renderer's full output size and reach the renderer through this
    // context's presenter and handle().
    ui::UIDrawContext context(this, uint32_t(width), uint32_t(height));
    DrawUIDrawers(context);
    // Pixels are read after the UI is drawn and before presenting, so the capture holds exactly
    // the presented picture.
    if (PendingCapture()) Capture(renderer, width, height);
    SDL_RenderPresent(renderer);
  }

  std::shared_ptr<RendererHandle> handle() const { return handle_; }

  // A guest image set through SetGuestOutput wins and is copied under the lock. Otherwise the
  // image comes from REX_TEST_GUEST_OUTPUT.
  bool CaptureGuestOutput(ui::RawImage* image) override {
    {
      std::lock_guard lock(g_guest_output_mutex);
      if (g_guest_output.width != 0) {
        *image = g_guest_output;
        return true;
      }
    }
    return PatternOutput(image);
  }

 private:
  void DestroyRenderer() {
    if (!handle_) return;
    SDL_DestroyRenderer(handle_->renderer);
    handle_->renderer = nullptr;
    handle_.reset();
  }

  // A 640x480 output reads 640*480*4 = 1228800 bytes with a pitch of 2560. If the read fails, the
  // pending capture stays and the next paint tries again.
  static void Capture(SDL_Renderer* renderer, int width, int height) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    // ABGR8888 is R, G, B, A in memory order on little-endian machines.
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, rgba.data(), width * 4) != 0) return;
    // The callback is taken out and the slot cleared before calling it, so a capture requested
    // from inside the callback waits for a later frame instead of being wiped.
    testing::FrameCapture capture = std::move(PendingCapture());
    PendingCapture() = nullptr;
    capture(uint32_t(width), uint32_t(height), std::move(rgba));
  }

  ui::Window* window_ = nullptr;
  std::shared_ptr<RendererHandle> handle_;
};

// Keeps its own copy of the pixels, so the SDL texture can be rebuilt whenever it is used with a
// different renderer handle than the one it was made on.
class SdlTexture final : public ui::ImmediateTexture {
 public:
  SdlTexture(uint32_t width, uint32_t height, ui::ImmediateTextureFilter filter, const uint8_t* data)
      : ImmediateTexture(width, height), filter_(filter), rgba_(data, data + size_t(width) * height * 4) {}
  ~SdlTexture() override { Release(); }

  // The SDL texture on the current renderer, made on first use there.
  SDL_Texture* Get(const std::shared_ptr<RendererHandle>& handle) {
    // This is also true once the owning renderer is destroyed, since the expired weak pointer
    // locks to null. On a failed create, owner_ stays empty and the next call retries.
    if (owner_.lock() != handle) {
      Release();
      texture_ = SDL_CreateTexture(handle->renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, int(width()),
                                   int(height()));
      if (!texture_) return nullptr;
      SDL_UpdateTexture(texture_, nullptr, rgba_.data(), int(width()) * 4);
      SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND);
      SDL_SetTextureScaleMode(texture_,
                              filter_ == ui::ImmediateTextureFilter::kLinear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
      owner_ = handle;
    }
    return texture_;
  }

 private:
  void Release() {
    // The SDL texture is destroyed only while its renderer lives; otherwise SDL freed it with the
    // renderer and the pointer is just forgotten.
    if (auto owner = owner_.lock(); owner && owner->renderer && texture_) SDL_DestroyTexture(texture_);
    texture_ = nullptr;
    owner_.reset();
  }

  ui::ImmediateTextureFilter filter_;
  std::vector<uint8_t> rgba_;
  SDL_Texture* texture_ = nullptr;
  std::weak_ptr<RendererHandle> owner_;
};

// Turns immediate draw batches into SDL geometry, scaling the caller's coordinate space to target
// pixels. Calls come as Begin, then per batch BeginDrawBatch, Draws and EndDrawBatch, then End.
class SdlImmediateDrawer final : public ui::ImmediateDrawer {
 public:
  std::unique_ptr<ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, ui::ImmediateTextureFilter filter,
                                                      bool repeat, const uint8_t* data) override {
    return std::make_unique<SdlTexture>(width, height, filter, data);
  }

  void Begin(ui::UIDrawContext& context, float coordinate_space_width, float coordinate_space_height) override {
    ImmediateDrawer::Begin(context, coordinate_space_width, coordinate_space_height);
    // Only an SdlRendererPresenter has a renderer. With any other presenter, handle_ is null and
    // every Draw of this frame does nothing.
    auto* presenter = dynamic_cast<SdlRendererPresenter*>(context.presenter());
    handle_ = presenter ? presenter->handle() : nullptr;
    // A 1280-wide coordinate space on a 640-pixel target scales by 0.5, so x 100 is drawn at 50. A
    // non-positive size keeps a scale of 1.
    scale_x_ = coordinate_space_width > 0 ? float(context.render_target_width()) / coordinate_space_width : 1.0f;
    scale_y_ = coordinate_space_height > 0 ? float(context.render_target_height()) / coordinate_space_height : 1.0f;
  }

  void BeginDrawBatch(const ui::ImmediateDrawBatch& batch) override {
    batch_ = batch;
    vertices_.resize(size_t(batch.vertex_count));
    for (int i = 0; i < batch.vertex_count; ++i) {
      const ui::ImmediateVertex& v = batch.vertices[i];
      vertices_[i].position = {v.x * scale_x_, v.y * scale_y_};
      // The packed color's low byte is red, then green, blue and alpha, so 0xFF8040C0 gives r
      // 0xC0, g 0x40, b 0x80, a 0xFF.
      vertices_[i].color = {uint8_t(v.color), uint8_t(v.color >> 8), uint8_t(v.color >> 16), uint8_t(v.color >> 24)};
      vertices_[i].tex_coord = {v.u, v.v};
    }
  }

  void Draw(const ui::ImmediateDraw& draw) override {
    if (!handle_ || !handle_->renderer) return;
    SDL_Renderer* renderer = handle_->renderer;
    SetScissor(renderer, draw);
    indices_.resize(draw.count);
    for (uint32_t i = 0; i < draw.count; ++i) {
      uint32_t at = draw.index_offset + i;
      // With index_offset 6, count 3, base_vertex 100 and indices[6..8] = 0, 1, 2 the list is 100,
      // 101, 102. Without an index array, the positions themselves are used.
      indices_[i] = int(draw.base_vertex + (batch_.indices ? batch_.indices[at] : at));
    }
    if (draw.primitive_type == ui::ImmediatePrimitiveType::kLines) {
      DrawLines(renderer);
      return;
    }
    SDL_Texture* texture = draw.texture ? static_cast<SdlTexture*>(draw.texture)->Get(handle_) : nullptr;
    SDL_RenderGeometry(renderer, texture, vertices_.data(), int(vertices_.size()), indices_.data(), int(indices_.size()));
  }

  void EndDrawBatch() override {
    if (handle_ && handle_->renderer) SDL_RenderSetClipRect(handle_->renderer, nullptr);
  }

  void End() override {
    // The handle is not kept between frames, so a renderer destroyed between them is never used.
    handle_.reset();
    ImmediateDrawer::End();
  }

 private:
  void SetScissor(SDL_Renderer* renderer, const ui::ImmediateDraw& draw) {
    if (!draw.scissor) {
      SDL_RenderSetClipRect(renderer, nullptr);
      return;
    }
    // Scissor values are in the caller's coordinate space and are scaled like the vertices.
    SDL_Rect rect{int(float(draw.scissor_left) * scale_x_), int(float(draw.scissor_top) * scale_y_),
                  int(float(draw.scissor_width) * scale_x_), int(float(draw.scissor_height) * scale_y_)};
    SDL_RenderSetClipRect(renderer, &rect);
  }

  void DrawLines(SDL_Renderer* renderer) {
    // Indices are taken in pairs, each pair a segment in its first vertex's color; an odd last
    // index is ignored.
    for (size_t i = 0; i + 1 < indices_.size(); i += 2) {
      const SDL_Vertex& a = vertices_[size_t(indices_[i])];
      const SDL_Vertex& b = vertices_[size_t(indices_[i + 1])];
      SDL_SetRenderDrawColor(renderer, a.color.r, a.color.g, a.color.b, a.color.a);
      SDL_RenderDrawLineF(renderer, a.position.x, a.position.y, b.position.x, b.position.y);
    }
  }

  std::shared_ptr<RendererHandle> handle_;
  ui::ImmediateDrawBatch batch_;
  std::vector<SDL_Vertex> vertices_;
  std::vector<int> indices_;
  float scale_x_ = 1.0f;
  float scale_y_ = 1.0f;
};

class SdlGraphicsProvider final : public GraphicsProvider {
 public:
  std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() override {
    return std::make_unique<SdlImmediateDrawer>();
  }
};

// Set-up answers the given status; no provider, no presenter.
class StatusOnlyPlugin final : public GpuPlugin {
 public:
  explicit StatusOnlyPlugin(uint32_t status) : status_(status) {}
  uint32_t Setup(ui::WindowedAppContext&) override { return status_; }
  GraphicsProvider* graphics_provider() override { return nullptr; }
  ui::Presenter* presenter() override { return nullptr; }

 private:
  uint32_t status_;
};

class SdlRendererPlugin final : public GpuPlugin {
 public:
  uint32_t Setup(ui::WindowedAppContext&) override { return 0; }
  GraphicsProvider* graphics_provider() override { return &provider_; }
  ui::Presenter* presenter() override { return &presenter_; }

 private:
  SdlGraphicsProvider provider_;
  SdlRendererPresenter presenter_;
};

}  // namespace

// Each test name maps to one fixed plugin, and StatusOnlyPlugin returns its number unchanged from
// Setup. Other names are reported on stderr and give nullptr.
std::unique_ptr<GpuPlugin> LoadGpuPlugin(const std::string& name, const std::string& kind) {
  if (name == "test-null-presenter") return std::make_unique<StatusOnlyPlugin>(0);
  if (name == "test-setup-fail") return std::make_unique<StatusOnlyPlugin>(0x40000000u);
  if (name == "test-setup-warn") return std::make_unique<StatusOnlyPlugin>(0x3FFFFFFFu);
  if (name == "test-sdlrenderer") return std::make_unique<SdlRendererPlugin>();
  std::fprintf(stderr, "GPU plugin '%s' (kind %s) is not available\n", name.c_str(), kind.c_str());
  return nullptr;
}

namespace testing {
// Replaces any capture still waiting. The presenter calls it once with the size and RGBA bytes of
// the next frame it paints.
void CaptureNextPresentedFrame(FrameCapture capture) { PendingCapture() = std::move(capture); }
void SetGuestOutput(ui::RawImage image) {
  std::lock_guard lock(g_guest_output_mutex);
  // An image of width 0 makes CaptureGuestOutput fall back to the environment pattern again.
  g_guest_output = std::move(image);
}
}  // namespace testing

}  // namespace rex::system
