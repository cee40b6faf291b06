// Immediate-mode drawing of textured triangles and lines (the UI's drawing back end).
#pragma once

#include <cstdint>
#include <memory>

namespace rex::ui {

class Presenter;
class UIDrawContext;

enum class ImmediateTextureFilter { kNearest, kLinear };

class ImmediateTexture {
 public:
  virtual ~ImmediateTexture() = default;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  ImmediateTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {}

 private:
  uint32_t width_;
  uint32_t height_;
};

// Colour: R in the lowest byte, then G, B and A (ImGui's packed colour).
struct ImmediateVertex {
  float x, y;
  float u, v;
  uint32_t color;
};
static_assert(sizeof(ImmediateVertex) == 20);

enum class ImmediatePrimitiveType { kLines, kTriangles };

struct ImmediateDrawBatch {
  const ImmediateVertex* vertices = nullptr;
  int vertex_count = 0;
  const uint16_t* indices = nullptr;  // null: the vertices are drawn in order
  int index_count = 0;
};

struct ImmediateDraw {
  ImmediatePrimitiveType primitive_type = ImmediatePrimitiveType::kTriangles;
  uint32_t count = 0;         // vertices or indices
  uint32_t index_offset = 0;  // first index (or vertex without indices)
  uint32_t base_vertex = 0;
  ImmediateTexture* texture = nullptr;  // null: white
  bool scissor = false;
  int32_t scissor_left = 0;
  int32_t scissor_top = 0;
  int32_t scissor_width = 0;
  int32_t scissor_height = 0;
};

class ImmediateDrawer {
 public:
  virtual ~ImmediateDrawer() = default;

  // RGBA bytes, four per texel, rows top to bottom.
  virtual std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                          ImmediateTextureFilter filter, bool repeat,
                                                          const uint8_t* data) = 0;

  // One frame: Begin, then batches of draws, then End. Coordinates run from (0, 0) to
  // (coordinate_space_width, coordinate_space_height) over the whole target.
  virtual void Begin(UIDrawContext& context, float coordinate_space_width, float coordinate_space_height);
  virtual void BeginDrawBatch(const ImmediateDrawBatch& batch) = 0;
  virtual void Draw(const ImmediateDraw& draw) = 0;
  virtual void EndDrawBatch() = 0;
  virtual void End();

  // The presenter whose frames this drawer draws into (null: none). Switching calls OnLeavePresenter
  // for the old one and OnEnterPresenter for the new one.
  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }

 protected:
  virtual void OnLeavePresenter() {}
  virtual void OnEnterPresenter() {}
  UIDrawContext* draw_context() const { return draw_context_; }
  float coordinate_space_width() const { return coordinate_space_width_; }
  float coordinate_space_height() const { return coordinate_space_height_; }

 private:
  Presenter* presenter_ = nullptr;
  UIDrawContext* draw_context_ = nullptr;
  float coordinate_space_width_ = 0;
  float coordinate_space_height_ = 0;
};

}  // namespace rex::ui
