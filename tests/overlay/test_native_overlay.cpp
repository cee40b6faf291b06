// The overlay drawer and the overlay loop against an adopted renderer that never starts Vulkan: the frames
// the drawer builds from ImGui's batches, the empty overlay after content, and the tick coalescing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <rex/ui/imgui_dialog.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/native_overlay.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using rex::ui::ImmediateDraw;
using rex::ui::ImmediateDrawBatch;
using rex::ui::ImmediateVertex;

// The process-wide renderer for one test: made without Vulkan, released at the end.
class AdoptedRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(zq6render::Config{}, nullptr));
    ::testing::internal::GetCapturedStderr();
    renderer_ = zq6rt::gpu::ActiveRenderer();
    ASSERT_NE(renderer_, nullptr);
  }
  void TearDown() override { zq6rt::gpu::AdoptOverlayRenderer(nullptr); }

  std::shared_ptr<const zq6render::OverlayFrame> Pending() {
    std::lock_guard lock(renderer_->impl()->overlay.mutex);
    return renderer_->impl()->overlay.pending;
  }

  zq6render::Renderer* renderer_ = nullptr;
};

ImmediateDraw Triangles(uint32_t count, uint32_t offset, uint32_t base, int32_t left = 0, int32_t width = 100) {
  ImmediateDraw d;
  d.count = count;
  d.index_offset = offset;
  d.base_vertex = base;
  d.scissor = true;
  d.scissor_left = left;
  d.scissor_top = 5;
  d.scissor_width = width;
  d.scissor_height = 50;
  return d;
}

TEST_F(AdoptedRenderer, TheDrawerShiftsEachBatchByTheOnesBeforeItAndDropsEmptyDraws) {
  auto drawer = Zq6CreateNativeOverlayDrawer();
  const uint8_t white[4] = {255, 255, 255, 255};
  auto texture = drawer->CreateTexture(1, 1, rex::ui::ImmediateTextureFilter::kLinear, false, white);
  const ImmediateVertex vertices[4] = {{1, 2, 0.5f, 0.25f, 0x80FF0102}, {3, 4, 0, 0, 0}, {5, 6, 0, 0, 0}, {7, 8, 0, 0, 0}};
  const uint16_t indices[6] = {0, 1, 2, 2, 3, 0};

  rex::ui::AppUIDrawContext context(1280, 720);
  drawer->Begin(context, 640, 360);
  drawer->BeginDrawBatch({vertices, 4, indices, 6});
  drawer->Draw(Triangles(6, 0, 0));
  drawer->EndDrawBatch();
  drawer->BeginDrawBatch({vertices, 3, indices, 3});
  ImmediateDraw textured = Triangles(3, 0, 1, 20);
  textured.texture = texture.get();
  drawer->Draw(textured);
  drawer->Draw(Triangles(0, 0, 0));          // no indices
  drawer->Draw(Triangles(3, 0, 0, 10, 0));   // a scissor of zero width
  ImmediateDraw lines = Triangles(3, 0, 0);
  lines.primitive_type = rex::ui::ImmediatePrimitiveType::kLines;
  drawer->Draw(lines);
  ImmediateDraw unclipped = Triangles(3, 1, 0);
  unclipped.scissor = false;
  drawer->Draw(unclipped);
  drawer->EndDrawBatch();
  drawer->End();

  const auto frame = Pending();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 640.0f);
  EXPECT_EQ(frame->height, 360.0f);
  ASSERT_EQ(frame->vertices.size(), 7u);
  EXPECT_EQ(frame->vertices[0].x, 1.0f);
  EXPECT_EQ(frame->vertices[0].v, 0.25f);
  EXPECT_EQ(frame->vertices[0].color[0], 0x02);  // red is the colour's lowest byte
  EXPECT_EQ(frame->vertices[0].color[3], 0x80);
  EXPECT_EQ(frame->indices.size(), 9u);
  ASSERT_EQ(frame->draws.size(), 3u);
  EXPECT_EQ(frame->draws[0].texture, 0u);
  EXPECT_EQ(frame->draws[0].first_index, 0u);
  EXPECT_EQ(frame->draws[0].vertex_offset, 0);
  EXPECT_EQ(frame->draws[1].texture, 1u);
  EXPECT_EQ(frame->draws[1].first_index, 6u);
  EXPECT_EQ(frame->draws[1].index_count, 3u);
  EXPECT_EQ(frame->draws[1].vertex_offset, 5);
  const float clip[4] = {20, 5, 120, 55};
  EXPECT_TRUE(std::equal(clip, clip + 4, frame->draws[1].clip));
  const float whole[4] = {0, 0, 640, 360};
  EXPECT_EQ(frame->draws[2].first_index, 7u);
  EXPECT_TRUE(std::equal(whole, whole + 4, frame->draws[2].clip));

  // The texture's end tells the renderer.
  texture.reset();
  std::lock_guard lock(renderer_->impl()->overlay.mutex);
  EXPECT_EQ(renderer_->impl()->overlay.destroy, std::vector<uint32_t>{1});
}

TEST(OverlayWithoutRenderer, FramesAreDroppedAndTexturesGetIdZero) {
  ASSERT_EQ(zq6rt::gpu::ActiveRenderer(), nullptr);
  auto drawer = Zq6CreateNativeOverlayDrawer();
  const uint8_t white[4] = {255, 255, 255, 255};
  auto texture = drawer->CreateTexture(1, 1, rex::ui::ImmediateTextureFilter::kNearest, false, white);
  rex::ui::AppUIDrawContext context(100, 100);
  drawer->Begin(context, 100, 100);
  drawer->End();
  texture.reset();
}

// ImGui makes its font texture when the drawer is set up, before the game's renderer exists: the texture
// is made in the renderer at its first draw there, with the pixels it was given, and only once.
TEST(OverlayWithoutRenderer, ATextureMadeBeforeTheRendererIsMadeThereAtItsFirstDraw) {
  ASSERT_EQ(zq6rt::gpu::ActiveRenderer(), nullptr);
  auto drawer = Zq6CreateNativeOverlayDrawer();
  const uint8_t pixels[2 * 1 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto texture = drawer->CreateTexture(2, 1, rex::ui::ImmediateTextureFilter::kNearest, false, pixels);

  ::testing::internal::CaptureStderr();
  zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(zq6render::Config{}, nullptr));
  ::testing::internal::GetCapturedStderr();
  zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  ASSERT_NE(renderer, nullptr);
  const ImmediateVertex vertices[3] = {};
  const uint16_t indices[3] = {0, 1, 2};
  rex::ui::AppUIDrawContext context(100, 100);
  for (int frame = 0; frame < 2; ++frame) {
    drawer->Begin(context, 100, 100);
    drawer->BeginDrawBatch({vertices, 3, indices, 3});
    ImmediateDraw draw = Triangles(3, 0, 0);
    draw.texture = texture.get();
    drawer->Draw(draw);
    drawer->EndDrawBatch();
    drawer->End();
    std::lock_guard lock(renderer->impl()->overlay.mutex);
    ASSERT_NE(renderer->impl()->overlay.pending, nullptr);
    ASSERT_EQ(renderer->impl()->overlay.pending->draws.size(), 1u);
    EXPECT_EQ(renderer->impl()->overlay.pending->draws[0].texture, 1u) << frame;
  }
  {
    std::lock_guard lock(renderer->impl()->overlay.mutex);
    ASSERT_EQ(renderer->impl()->overlay.textures.size(), 1u);
    EXPECT_EQ(renderer->impl()->overlay.textures.at(1).pixels, std::vector<uint8_t>(pixels, pixels + 8));
  }
  texture.reset();
  {
    std::lock_guard lock(renderer->impl()->overlay.mutex);
    EXPECT_EQ(renderer->impl()->overlay.destroy, std::vector<uint32_t>{1});
  }
  zq6rt::gpu::AdoptOverlayRenderer(nullptr);
}

// A dialog whose frames count and which draws a small window while `show` holds.
class CountingDialog : public rex::ui::ImGuiDialog {
 public:
  explicit CountingDialog(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnDraw(ImGuiIO&) override {
    ++frames;
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::Begin("counting");
    ImGui::TextUnformatted("overlay");
    ImGui::End();
  }
  int frames = 0;
};

// A UI thread that runs its jobs only when the test pumps them.
class ManualContext final : public rex::ui::WindowedAppContext {
 public:
  int RunMainMessageLoop() override { return 0; }

 protected:
  void NotifyUILoopOfPendingFunctions() override {}
};

class OverlayLoop : public AdoptedRenderer {
 protected:
  void SetUp() override {
    AdoptedRenderer::SetUp();
    overlay_ = Zq6CreateNativeOverlayDrawer();
    imgui_ = std::make_unique<rex::ui::ImGuiDrawer>(nullptr, 0);
    imgui_->SetImmediateDrawer(overlay_.get());
  }
  void TearDown() override {
    Zq6NativeOverlayStop();
    imgui_.reset();
    overlay_.reset();
    AdoptedRenderer::TearDown();
  }
  // The first tick applies the render options, which write zq6_render.txt into the runtime folder.
  zq6test::TempDir runtime_;
  zq6test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::unique_ptr<rex::ui::ImmediateDrawer> overlay_;
  std::unique_ptr<rex::ui::ImGuiDrawer> imgui_;
};

TEST_F(OverlayLoop, AFrameWithoutContentAfterOneWithContentSubmitsOneEmptyOverlay) {
  auto* dialog = new CountingDialog(imgui_.get());
  // ImGui shows a window that fits its contents from its second frame on.
  Zq6NativeOverlayTick(imgui_.get(), 1280, 720);
  Zq6NativeOverlayTick(imgui_.get(), 1280, 720);
  ASSERT_NE(Pending(), nullptr);
  EXPECT_FALSE(Pending()->draws.empty());

  dialog->Close();
  Zq6NativeOverlayTick(imgui_.get(), 1280, 720);  // its last frame; the drawer deletes it after
  Zq6NativeOverlayTick(imgui_.get(), 1280, 720);  // no dialog: nothing drawn
  EXPECT_EQ(Pending(), nullptr);

  // Further empty frames submit nothing: a frame placed by hand stays.
  auto marker = std::make_shared<const zq6render::OverlayFrame>();
  renderer_->OverlaySubmit(marker);
  Zq6NativeOverlayTick(imgui_.get(), 1280, 720);
  EXPECT_EQ(Pending(), marker);
}

TEST_F(OverlayLoop, TwoPresentsBeforeTheUiThreadRunsPostOneTick) {
  auto* dialog = new CountingDialog(imgui_.get());
  ManualContext context;
  Zq6NativeOverlayStart(imgui_.get(), context);
  Zq6NativeOverlayPresented(1280, 720);
  Zq6NativeOverlayPresented(1280, 720);
  context.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(dialog->frames, 1);
  Zq6NativeOverlayPresented(1280, 720);
  context.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(dialog->frames, 2);

  // Stopped: presents post nothing.
  Zq6NativeOverlayStop();
  Zq6NativeOverlayPresented(1280, 720);
  context.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(dialog->frames, 2);
}

}  // namespace
