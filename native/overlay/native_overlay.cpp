#include "overlay/native_overlay.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/render_options.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"

namespace {

class OverlayDrawer;

// The overlay loop. The after-present callback reads these on the renderer's thread while Stop clears
// them on the UI thread, hence atomics; the objects themselves live as long as the application.
std::atomic<OverlayDrawer*> g_overlay{nullptr};
std::atomic<rex::ui::ImGuiDrawer*> g_imgui{nullptr};
std::atomic<rex::ui::WindowedAppContext*> g_context{nullptr};
std::atomic<bool> g_tick_pending{false};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A texture of the active renderer's overlay. ImGui makes its font texture when the drawer is set up,
// which can be before the game's renderer exists: the texture keeps its pixels and is made in the renderer
// that draws it, at its first draw there (id 0, the white texture, while there is no renderer). UI thread.
class OverlayTexture final : public rex::ui::ImmediateTexture {
 public:
  OverlayTexture(uint32_t width, uint32_t height, bool linear, const uint8_t* pixels)
      : ImmediateTexture(width, height), linear_(linear) {
    if (pixels) pixels_.assign(pixels, pixels + size_t(width) * height * 4);
  }
  ~OverlayTexture() override {
    if (id_ != 0 && zq6rt::gpu::ActiveRenderer() == renderer_) renderer_->OverlayDestroyTexture(id_);
  }
  // The id in the active renderer, made there first when needed.
  uint32_t id() {
    zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
    if (!renderer) return 0;
    if (renderer != renderer_) {
      // A renderer that is no longer active took its textures with it.
      renderer_ = renderer;
      id_ = pixels_.empty() ? 0 : renderer->OverlayCreateTexture(width(), height(), linear_, pixels_.data());
    }
    return id_;
  }

 private:
  bool linear_;
  std::vector<uint8_t> pixels_;  // RGBA8, rows from the top
  zq6render::Renderer* renderer_ = nullptr;
  uint32_t id_ = 0;
};

// Turns one ImGui frame (Begin, batches of draws, End) into one overlay frame for the active renderer.
// Without a renderer frames are built and dropped. UI thread.
class OverlayDrawer final : public rex::ui::ImmediateDrawer {
 public:
  OverlayDrawer() { g_overlay.store(this); }
  ~OverlayDrawer() override {
    OverlayDrawer* self = this;
    g_overlay.compare_exchange_strong(self, nullptr);
  }

  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                           rex::ui::ImmediateTextureFilter filter, bool /*repeat*/,
                                                           const uint8_t* data) override {
    return std::make_unique<OverlayTexture>(width, height, filter == rex::ui::ImmediateTextureFilter::kLinear, data);
  }

  void Begin(rex::ui::UIDrawContext& context, float width, float height) override {
    ImmediateDrawer::Begin(context, width, height);
    // A frame no renderer took is used again; a new one gets room for as much as the last frame held (an
    // open menu's 10,000 vertices would otherwise be copied over and over while the vectors grow).
    if (spare_) {
      frame_ = std::move(spare_);
      frame_->vertices.clear();
      frame_->indices.clear();
      frame_->draws.clear();
    } else {
      frame_ = std::make_shared<zq6render::OverlayFrame>();
      frame_->vertices.reserve(last_vertices_);
      frame_->indices.reserve(last_indices_);
      frame_->draws.reserve(last_draws_);
    }
    frame_->width = width;
    frame_->height = height;
  }

  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch& batch) override {
    if (!frame_) return;
    vertex_base_ = uint32_t(frame_->vertices.size());
    index_base_ = uint32_t(frame_->indices.size());
    if (batch.vertices && batch.vertex_count > 0) {
      const size_t start = frame_->vertices.size();
      frame_->vertices.resize(start + size_t(batch.vertex_count));
      for (size_t i = 0; i < size_t(batch.vertex_count); ++i) {
        const rex::ui::ImmediateVertex& in = batch.vertices[i];
        zq6render::OverlayVertex& out = frame_->vertices[start + i];
        out.x = in.x;
        out.y = in.y;
        out.u = in.u;
        out.v = in.v;
        // The packed colour's bytes as they lie in memory: red, green, blue, alpha.
        static_assert(sizeof in.color == sizeof out.color);
        std::memcpy(out.color, &in.color, sizeof out.color);
      }
    }
    if (batch.indices && batch.index_count > 0) {
      frame_->indices.insert(frame_->indices.end(), batch.indices, batch.indices + batch.index_count);
    }
  }

  void Draw(const rex::ui::ImmediateDraw& draw) override {
    if (!frame_ || draw.primitive_type != rex::ui::ImmediatePrimitiveType::kTriangles || draw.count == 0) return;
    zq6render::OverlayDraw d;
    auto* texture = dynamic_cast<OverlayTexture*>(draw.texture);
    d.texture = texture ? texture->id() : 0;
    d.first_index = draw.index_offset + index_base_;
    d.index_count = draw.count;
    d.vertex_offset = int32_t(draw.base_vertex + vertex_base_);
    if (draw.scissor) {
      if (draw.scissor_width <= 0 || draw.scissor_height <= 0) return;
      d.clip[0] = float(draw.scissor_left);
      d.clip[1] = float(draw.scissor_top);
      d.clip[2] = float(int64_t(draw.scissor_left) + draw.scissor_width);
      d.clip[3] = float(int64_t(draw.scissor_top) + draw.scissor_height);
    } else {
      d.clip[2] = frame_->width;
      d.clip[3] = frame_->height;
    }
    frame_->draws.push_back(d);
  }

  void EndDrawBatch() override {}

  void End() override {
    ImmediateDrawer::End();
    if (frame_) {
      last_vertices_ = frame_->vertices.size();
      last_indices_ = frame_->indices.size();
      last_draws_ = frame_->draws.size();
    }
    if (zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer(); renderer && frame_) {
      renderer->OverlaySubmit(std::move(frame_));
    }
    spare_ = std::move(frame_);  // null when the renderer took it
    submitted_ = true;
    shown_ = true;
  }

  void Tick(rex::ui::ImGuiDrawer* imgui, uint32_t width, uint32_t height) {
    bool apply = !options_applied_;
    if (Zq6RenderOptionsTakeDue(SteadyNs())) apply = true;
    options_applied_ = true;
    if (apply) Zq6ApplyRenderOptions();
    if (width == 0 || height == 0) return;
    submitted_ = false;
    rex::ui::AppUIDrawContext context(width, height);
    imgui->Draw(context);
    // ImGui drew nothing (no dialog left): the last overlay must not stay on the screen.
    if (!submitted_ && shown_) {
      if (zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer()) renderer->OverlaySubmit(nullptr);
      shown_ = false;
    }
  }

 private:
  std::shared_ptr<zq6render::OverlayFrame> frame_;  // null outside Begin...End
  std::shared_ptr<zq6render::OverlayFrame> spare_;  // the last frame, when no renderer took it
  size_t last_vertices_ = 0, last_indices_ = 0, last_draws_ = 0;  // the sizes of the last frame
  uint32_t vertex_base_ = 0;
  uint32_t index_base_ = 0;
  bool submitted_ = false;
  bool shown_ = false;
  bool options_applied_ = false;
};

}  // namespace

void Zq6NativeOverlayStart(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext& context) {
  g_imgui.store(drawer);
  g_context.store(&context);
  zq6rt::gpu::SetPresentCallback(Zq6NativeOverlayPresented);
}

void Zq6NativeOverlayStop() {
  zq6rt::gpu::SetPresentCallback({});
  g_imgui.store(nullptr);
  g_context.store(nullptr);
}

void Zq6NativeOverlayPresented(uint32_t width, uint32_t height) {
  rex::ui::WindowedAppContext* context = g_context.load();
  if (!g_overlay.load() || !g_imgui.load() || !context) return;
  if (g_tick_pending.exchange(true)) return;  // a tick is still queued
  context->CallInUIThread([width, height] {
    OverlayDrawer* overlay = g_overlay.load();
    if (rex::ui::ImGuiDrawer* imgui = g_imgui.load(); overlay && imgui) overlay->Tick(imgui, width, height);
    g_tick_pending.store(false);
  });
}

std::unique_ptr<rex::ui::ImmediateDrawer> Zq6CreateNativeOverlayDrawer() { return std::make_unique<OverlayDrawer>(); }

void Zq6NativeOverlayTick(rex::ui::ImGuiDrawer* drawer, uint32_t width, uint32_t height) {
  OverlayDrawer* overlay = g_overlay.load();
  if (!drawer || !overlay) return;
  overlay->Tick(drawer, width, height);
}
