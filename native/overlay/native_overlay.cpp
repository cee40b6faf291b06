#include "overlay/native_overlay.h"

#include <atomic>

#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>

namespace {

class OverlayDrawer;
// The overlay drawer made last, while it lives.
std::atomic<OverlayDrawer*> g_active_drawer{nullptr};

// Takes the overlay's textures and draws. No renderer of this build presents them, so the frames end
// here; the dialogs on the drawer still run.
class OverlayDrawer final : public rex::ui::ImmediateDrawer {
 public:
  OverlayDrawer() { g_active_drawer.store(this); }
  ~OverlayDrawer() override {
    OverlayDrawer* self = this;
    g_active_drawer.compare_exchange_strong(self, nullptr);
  }
  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                           rex::ui::ImmediateTextureFilter, bool,
                                                           const uint8_t*) override {
    return std::make_unique<Texture>(width, height);
  }
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch&) override {}
  void Draw(const rex::ui::ImmediateDraw&) override {}
  void EndDrawBatch() override {}

 private:
  class Texture final : public rex::ui::ImmediateTexture {
   public:
    Texture(uint32_t width, uint32_t height) : ImmediateTexture(width, height) {}
  };
};

}  // namespace

// No renderer presents frames in this build, so there is no after-present callback to post ticks from.
void Zq6NativeOverlayStart(rex::ui::ImGuiDrawer*, rex::ui::WindowedAppContext&) {}

void Zq6NativeOverlayStop() {}

std::unique_ptr<rex::ui::ImmediateDrawer> Zq6CreateNativeOverlayDrawer() { return std::make_unique<OverlayDrawer>(); }

// The render options are not applied in this build; the frame is drawn (so every dialog runs) and its
// output ends in the drawer. A window without a size yet gets no frame.
void Zq6NativeOverlayTick(rex::ui::ImGuiDrawer* drawer, uint32_t width, uint32_t height) {
  if (!drawer || !g_active_drawer.load() || width == 0 || height == 0) return;
  rex::ui::UIDrawContext context(nullptr, width, height);
  drawer->Draw(context);
}

// The render options are not applied in this build, so a resize has nothing to re-apply.
void Zq6RenderOptionsWindowChanged() {}
