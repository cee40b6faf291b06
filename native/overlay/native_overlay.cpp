#include "overlay/native_overlay.h"

#include <atomic>

#include <rex/ui/immediate_drawer.h>

namespace {

// Takes the overlay's textures and draws. No renderer of this build presents them, so the frames end
// here; the dialogs on the drawer still run.
class OverlayDrawer final : public rex::ui::ImmediateDrawer {
 public:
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

std::atomic<rex::ui::ImmediateDrawer*> g_overlay_drawer{nullptr};
std::atomic<rex::ui::ImGuiDrawer*> g_tick_drawer{nullptr};
std::atomic<rex::ui::WindowedAppContext*> g_tick_context{nullptr};

}  // namespace

void Zq6NativeOverlayStart(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext& context) {
  g_tick_drawer.store(drawer, std::memory_order_release);
  g_tick_context.store(&context, std::memory_order_release);
}

void Zq6NativeOverlayStop() {
  g_tick_drawer.store(nullptr, std::memory_order_release);
  g_tick_context.store(nullptr, std::memory_order_release);
}

std::unique_ptr<rex::ui::ImmediateDrawer> Zq6CreateNativeOverlayDrawer() {
  auto drawer = std::make_unique<OverlayDrawer>();
  g_overlay_drawer.store(drawer.get(), std::memory_order_release);
  return drawer;
}

rex::ui::ImmediateDrawer* Zq6NativeOverlayDrawer() { return g_overlay_drawer.load(std::memory_order_acquire); }
