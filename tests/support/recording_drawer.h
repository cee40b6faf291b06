// An immediate drawer that draws nothing and counts what the ImGui drawer asks of it: for tests of
// dialogs and drawers without a GPU.
#pragma once

#include <cstdint>
#include <memory>

#include <rex/ui/immediate_drawer.h>

namespace zq6test {

class RecordingDrawer final : public rex::ui::ImmediateDrawer {
 public:
  class Texture final : public rex::ui::ImmediateTexture {
   public:
    Texture(uint32_t width, uint32_t height) : ImmediateTexture(width, height) {}
  };
  std::unique_ptr<rex::ui::ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                           rex::ui::ImmediateTextureFilter, bool,
                                                           const uint8_t*) override {
    ++textures;
    return std::make_unique<Texture>(width, height);
  }
  void Begin(rex::ui::UIDrawContext& context, float w, float h) override {
    ImmediateDrawer::Begin(context, w, h);
    ++frames;
  }
  void BeginDrawBatch(const rex::ui::ImmediateDrawBatch& batch) override { vertices += batch.vertex_count; }
  void Draw(const rex::ui::ImmediateDraw& draw) override {
    ++draws;
    if (draw.texture) ++textured_draws;
  }
  void EndDrawBatch() override {}
  int textures = 0, frames = 0, draws = 0, textured_draws = 0, vertices = 0;
};

}  // namespace zq6test
