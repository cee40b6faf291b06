// The overlay on a real device: overlay frames drawn over the presented picture at their scaled clip
// rectangles, textures uploaded at the next present, and frames that draw nothing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/renderer_fixture.h"

namespace {

using zq6render::OverlayDraw;
using zq6render::OverlayFrame;
using zq6render::OverlayVertex;
using zq6test::Pixels;
using Rgb = zq6test::Pixels::Rgb;

using zq6test::kBlack;

// Two triangles over the rectangle (x0, y0)-(x1, y1) in display units, one colour, texture corners 0..1.
void AddQuad(OverlayFrame& f, float x0, float y0, float x1, float y1, Rgb colour, uint8_t alpha, uint32_t texture,
             const float clip[4]) {
  const int32_t base = int32_t(f.vertices.size());
  const auto vertex = [&](float x, float y, float u, float v) {
    OverlayVertex out;
    out.x = x;
    out.y = y;
    out.u = u;
    out.v = v;
    out.color[0] = colour.r;
    out.color[1] = colour.g;
    out.color[2] = colour.b;
    out.color[3] = alpha;
    f.vertices.push_back(out);
  };
  vertex(x0, y0, 0, 0);
  vertex(x1, y0, 1, 0);
  vertex(x1, y1, 1, 1);
  vertex(x0, y1, 0, 1);
  OverlayDraw d;
  d.texture = texture;
  d.first_index = uint32_t(f.indices.size());
  d.index_count = 6;
  d.vertex_offset = base;
  std::copy(clip, clip + 4, d.clip);
  for (uint16_t i : {0, 1, 2, 2, 3, 0}) f.indices.push_back(i);
  f.draws.push_back(d);
}

std::string Describe(const Pixels& p, std::initializer_list<std::pair<uint32_t, uint32_t>> points) {
  std::ostringstream out;
  for (auto [x, y] : points) {
    const Rgb c = p.At(x, y);
    out << "(" << x << "," << y << ")=" << int(c.r) << "," << int(c.g) << "," << int(c.b) << " ";
  }
  return out.str();
}

class OverlayWindow : public RendererWindow {
 protected:
  // Presents overlay-only frames until the window shows `ok`.
  Pixels PresentUntil(zq6render::Renderer& renderer, const std::function<bool(const Pixels&)>& ok) {
    Pixels p;
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(renderer.PresentOverlay());
      p = zq6test::WindowPixels(x_, window_->id());
      if (!p.rgb.empty() && ok(p)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p;
  }
};

TEST_F(OverlayWindow, QuadsAreDrawnAtTheirScaledClipRectanglesWithTheirTextures) {
  StartDisplay();
  MakeWindow(1280, 720);
  ::testing::internal::CaptureStderr();
  auto renderer = MakeRenderer();
  const uint8_t green[16] = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  const uint32_t texture = renderer->OverlayCreateTexture(2, 2, false, green);
  ASSERT_EQ(texture, 1u);

  // A frame of 640 x 360 display units on a 1280 x 720 window: every unit is two pixels.
  auto frame = std::make_shared<OverlayFrame>();
  frame->width = 640;
  frame->height = 360;
  const float whole[4] = {0, 0, 640, 360};
  const float left_half[4] = {200, 100, 250, 200};
  AddQuad(*frame, 10, 10, 110, 60, {255, 0, 0}, 255, 0, whole);              // red on the white texture
  AddQuad(*frame, 200, 100, 300, 200, {255, 255, 255}, 255, texture, left_half);  // green, clipped
  AddQuad(*frame, 400, 250, 500, 300, {0, 0, 255}, 128, 0, whole);           // half-transparent blue
  renderer->OverlaySubmit(frame);

  const auto drawn = [](const Pixels& p) { return p.At(100, 50) == Rgb{255, 0, 0} && p.At(450, 300) == Rgb{0, 255, 0}; };
  Pixels p = PresentUntil(*renderer, drawn);
  EXPECT_TRUE(drawn(p)) << Describe(p, {{100, 50}, {450, 300}});
  EXPECT_EQ(p.At(21, 21), (Rgb{255, 0, 0}));
  EXPECT_EQ(p.At(19, 19), kBlack);
  EXPECT_EQ(p.At(219, 119), (Rgb{255, 0, 0}));
  EXPECT_EQ(p.At(221, 121), kBlack);
  EXPECT_EQ(p.At(401, 201), (Rgb{0, 255, 0}));
  EXPECT_EQ(p.At(499, 399), (Rgb{0, 255, 0}));
  EXPECT_EQ(p.At(501, 300), kBlack) << "right of the clip";
  const Rgb blue = p.At(900, 550);
  EXPECT_EQ(blue.r, 0);
  EXPECT_NEAR(blue.b, 128, 2) << "blended over black by its alpha";
  EXPECT_EQ(p.At(1279, 719), kBlack);

  // A destroyed texture draws white.
  renderer->OverlayDestroyTexture(texture);
  const auto white = [](const Pixels& p) { return p.At(450, 300) == Rgb{255, 255, 255}; };
  p = PresentUntil(*renderer, white);
  EXPECT_TRUE(white(p)) << Describe(p, {{450, 300}});

  // A frame without a size draws nothing.
  auto empty = std::make_shared<OverlayFrame>(*frame);
  empty->width = 0;
  renderer->OverlaySubmit(empty);
  const auto black = [](const Pixels& p) { return p.At(100, 50) == kBlack && p.At(450, 300) == kBlack; };
  p = PresentUntil(*renderer, black);
  EXPECT_TRUE(black(p)) << Describe(p, {{100, 50}, {450, 300}});
  renderer.reset();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("RENDER overlay"), std::string::npos) << out;
}

}  // namespace
