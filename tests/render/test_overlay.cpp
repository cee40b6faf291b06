// The renderer's overlay, options, screenshot and reload rules that need no device: option clamps, the
// overlay texture ids, the scissor and the bounds of a draw, screenshot scheduling over a frame counter,
// options applied at frame start, and the shader-pack reload.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pack_writer.h"
#include "render/overlay.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/temp_dir.h"

namespace {

using zq6render::OverlayDraw;
using zq6render::OverlayFrame;
using zq6render::RenderOptions;
using zq6render::Renderer;

// The renderer is made from a default Config with no error string, and whatever Create prints is
// captured and discarded.
std::unique_ptr<Renderer> QuietRenderer() {
  ::testing::internal::CaptureStderr();
  auto renderer = Renderer::Create(zq6render::Config{}, nullptr);
  ::testing::internal::GetCapturedStderr();
  return renderer;
}

TEST(RenderOptions, SetOptionsClampsHeightAndPresentMode) {
  // The options are height, msaa, anisotropy and present mode, in that order. Height is clamped to
  // 360..4320 and any present mode above 2 becomes 2, e.g. 100 gives 360, 10000 gives 4320, 7 and
  // 0xFFFFFFFF give 2. msaa and anisotropy pass through unchanged.
  const struct {
    RenderOptions in;
    uint32_t height, present_mode;
  } cases[] = {
      {{100, true, 8, 7}, 360, 2},     {{10000, false, 0, 0}, 4320, 0}, {{1080, true, 16, 1}, 1080, 1},
      {{360, true, 0, 2}, 360, 2},     {{4320, true, 0, 3}, 4320, 2},   {{0, true, 0, 0xFFFFFFFF}, 360, 2},
  };
  auto renderer = QuietRenderer();
  for (const auto& c : cases) {
    renderer->SetOptions(c.in);
    const RenderOptions out = renderer->GetOptions();
    EXPECT_EQ(out.height, c.height) << c.in.height;
    EXPECT_EQ(out.present_mode, c.present_mode) << c.in.present_mode;
    EXPECT_EQ(out.msaa, c.in.msaa);
    EXPECT_EQ(out.anisotropy, c.in.anisotropy);
  }
}

TEST(OverlayTextures, IdsStartAtOneAreNeverReusedAndZeroIsNeverDestroyed) {
  auto renderer = QuietRenderer();
  const uint8_t pixel[4] = {1, 2, 3, 4};
  EXPECT_EQ(renderer->OverlayCreateTexture(1, 1, true, pixel), 1u);
  EXPECT_EQ(renderer->OverlayCreateTexture(1, 1, false, pixel), 2u);
  // Destroying id 0 is ignored. Destroying 1 only queues it in `destroy`, so the entry is still in
  // `textures` below.
  renderer->OverlayDestroyTexture(0);
  renderer->OverlayDestroyTexture(1);
  // Ids keep counting up after a destroy, so the third texture gets 3, not the freed 1.
  EXPECT_EQ(renderer->OverlayCreateTexture(1, 1, false, nullptr), 3u);
  zq6render::OverlayState& o = renderer->impl()->overlay;
  // The overlay state is shared under its mutex, so it is read only while holding it.
  std::lock_guard lock(o.mutex);
  EXPECT_EQ(o.destroy, std::vector<uint32_t>{1});
  // The pixels are copied; a texture without pixels or size waits for nothing (it draws white).
  EXPECT_EQ(o.textures.at(1).pixels, std::vector<uint8_t>(pixel, pixel + 4));
  EXPECT_TRUE(o.textures.at(1).linear);
  EXPECT_TRUE(o.textures.at(3).pixels.empty());
}

TEST(OverlayTextures, SubmitKeepsOnlyTheNewestFrame) {
  auto renderer = QuietRenderer();
  auto first = std::make_shared<const OverlayFrame>();
  auto second = std::make_shared<const OverlayFrame>();
  renderer->OverlaySubmit(first);
  renderer->OverlaySubmit(second);
  // After the second submit the test's `first` is the only owner left, so the renderer kept no
  // reference to the frame it replaced.
  EXPECT_EQ(first.use_count(), 1) << "the replaced frame is released";
  EXPECT_EQ(renderer->impl()->overlay.pending, second);
  // Submitting null clears the pending frame.
  renderer->OverlaySubmit(nullptr);
  EXPECT_EQ(renderer->impl()->overlay.pending, nullptr);
}

TEST(OverlayDraw, ScissorIsTheScaledClipClampedToTheExtent) {
  // The clip is scaled by sx and sy. x and y are floored, the right and bottom edges are ceiled,
  // and the result is clamped to 1280x720. For example 10.2, 20.7, 30.1, 40.5 give x 10, y 20,
  // width 31-10=21, height 41-20=21. A zero scale, NaN, an empty or inverted rectangle, or one
  // fully outside gives nothing.
  const struct {
    float clip[4];
    float sx, sy;
    bool drawn;
    zq6render::PixelRect rect;
  } cases[] = {
      {{0, 0, 640, 360}, 1.5f, 1.5f, true, {0, 0, 960, 540}},
      {{10.2f, 20.7f, 30.1f, 40.5f}, 1.0f, 1.0f, true, {10, 20, 21, 21}},  // floor / ceil
      {{-50, -50, 5000, 5000}, 1.0f, 1.0f, true, {0, 0, 1280, 720}},
      {{100, 100, 100, 200}, 1.0f, 1.0f, false, {}},                      // zero width
      {{100, 200, 300, 150}, 1.0f, 1.0f, false, {}},                      // upside down
      {{1300, 0, 1400, 100}, 1.0f, 1.0f, false, {}},                      // right of the extent
      {{0, 0, 100, 100}, 0.0f, 1.0f, false, {}},
      {{NAN, 0, 100, 100}, 1.0f, 1.0f, false, {}},
  };
  for (const auto& c : cases) {
    const auto rect = zq6render::OverlayScissor(c.clip, c.sx, c.sy, 1280, 720);
    ASSERT_EQ(rect.has_value(), c.drawn) << c.clip[0] << "," << c.clip[1] << "," << c.clip[2] << "," << c.clip[3];
    if (!rect) continue;
    EXPECT_EQ(std::tie(rect->x, rect->y, rect->width, rect->height),
              std::tie(c.rect.x, c.rect.y, c.rect.width, c.rect.height));
  }
}

TEST(OverlayDraw, ADrawOutsideItsFrameIsNeverDrawn) {
  OverlayFrame frame;
  frame.vertices.resize(4);
  frame.indices = {0, 1, 2, 2, 3, 0};
  // The frame has 6 indices and 4 vertices. Every index used, plus the offset, must land in 0..3:
  // offset 1 over 0,1,2,2,3,0 reaches 4 and is refused, and indices 2,3,0 with offset -2 reach -2.
  // Indices 0,1,2 with offset 1 become 1,2,3, which is allowed.
  const struct {
    uint32_t first, count;
    int32_t offset;
    bool in;
  } cases[] = {
      {0, 6, 0, true},         {3, 3, 0, true},  {0, 0, 0, false},  // nothing to draw
      {4, 3, 0, false},        {0, 7, 0, false},                    // past the index list
      {0xFFFFFFFF, 2, 0, false},                                   // the range wraps
      {0, 6, 1, false},        {3, 3, -2, false},                   // vertices outside the list
      {0, 3, 1, true},
  };
  for (const auto& c : cases) {
    OverlayDraw d;
    d.first_index = c.first;
    d.index_count = c.count;
    d.vertex_offset = c.offset;
    EXPECT_EQ(zq6render::OverlayDrawInBounds(frame, d), c.in) << c.first << "+" << c.count << " @" << c.offset;
  }
}

// Screenshot scheduling over a frame counter of the test's own.
class Screenshots : public ::testing::Test {
 protected:
  zq6render::ScreenshotQueue::Callback Recorder(int tag) {
    // Only the tag, the size and the byte count are recorded, so the tests can check order and
    // delivery without keeping the pixels.
    return [this, tag](uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
      calls_.push_back({tag, w, h, rgb.size()});
    };
  }
  // One present of `frame`: a picture of 2 x 1 pixels when one is due (empty pixels when `empty`).
  bool Present(uint64_t frame, bool empty = false) {
    if (!queue_.Due(frame)) return false;
    // 2 x 1 pixels at 3 bytes each is 6 bytes. `empty` delivers no bytes, standing for a failed
    // read-back.
    queue_.Deliver(2, 1, empty ? std::vector<uint8_t>{} : std::vector<uint8_t>(6, 7));
    return true;
  }
  struct Call {
    int tag;
    uint32_t w, h;
    size_t bytes;
  };
  zq6render::ScreenshotQueue queue_;
  std::vector<Call> calls_;
};

TEST_F(Screenshots, ServedFromTheSecondFrameAfterTheRequest) {
  // UINT64_MAX means no shot is pending. A request at frame 10 logs frame 11 and is first due at
  // 12.
  EXPECT_EQ(queue_.shot_log_frame(), UINT64_MAX);
  queue_.Request(Recorder(1), 10);
  EXPECT_EQ(queue_.shot_log_frame(), 11u);
  EXPECT_FALSE(Present(10));
  EXPECT_FALSE(Present(11));
  EXPECT_TRUE(Present(12));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].tag, 1);
  EXPECT_EQ(calls_[0].bytes, 6u);
  EXPECT_FALSE(Present(13)) << "one request, one picture";
}

// Both requests are due from frame 7. Present(9) shows that Due holds for any later frame, and
// each present serves one request, in order.
TEST_F(Screenshots, TwoRequestsOfOneFrameAreServedAtTwoPresentsInOrder) {
  queue_.Request(Recorder(1), 5);
  queue_.Request(Recorder(2), 5);
  EXPECT_TRUE(Present(9));
  EXPECT_TRUE(Present(10));
  EXPECT_FALSE(Present(11));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].tag, 1);
  EXPECT_EQ(calls_[1].tag, 2);
}

TEST_F(Screenshots, AnEmptyReadBackDropsTheRequestWithoutACall) {
  queue_.Request(Recorder(1), 0);
  queue_.Request(Recorder(2), 0);
  // The empty read-back uses up request 1 without calling it, and request 2 is served at the next
  // present.
  EXPECT_TRUE(Present(2, /*empty=*/true));
  EXPECT_TRUE(Present(3));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].tag, 2);
}

TEST_F(Screenshots, ARendererTakesTheRequestFrameFromItsCounter) {
  auto renderer = QuietRenderer();
  // From counter 41, the request logs frame 42 and becomes due only at 43, the same two-frame rule
  // as the queue alone.
  renderer->impl()->frame = 41;
  renderer->RequestScreenshot([](uint32_t, uint32_t, std::vector<uint8_t>) {});
  EXPECT_EQ(renderer->impl()->screenshots.shot_log_frame(), 42u);
  EXPECT_FALSE(renderer->impl()->screenshots.Due(42));
  EXPECT_TRUE(renderer->impl()->screenshots.Due(43));
}

// Options applied at frame start by a renderer whose Vulkan objects are taken to exist (no device: the
// target teardown only forgets the images).
class AppliedOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = QuietRenderer();
    impl().vulkan_started = true;
    // MsaaFlag is process-wide. Each setup and teardown sets it back to true so that a case
    // turning it off cannot leak into other tests.
    zq6render::MsaaFlag().store(true);
  }
  void TearDown() override { zq6render::MsaaFlag().store(true); }
  Renderer::Impl& impl() { return *renderer_->impl(); }
  void AddTarget() {
    // Keys are the current size plus one, so targets added one after another never collide.
    impl().targets.colour_targets.emplace(impl().targets.colour_targets.size() + 1,
                                          std::make_unique<zq6render::TargetImage>());
  }
  std::string Apply() {
    ::testing::internal::CaptureStderr();
    impl().ApplyOptions();
    return ::testing::internal::GetCapturedStderr();
  }
  std::unique_ptr<Renderer> renderer_;
};

TEST_F(AppliedOptions, AnisotropyOrPresentModeAloneKeepTheTargets) {
  AddTarget();
  // Anisotropy 16 on its own prints nothing and keeps the target. A change of present mode is only
  // stored into requested_present_mode.
  renderer_->SetOptions({720, true, 16, 0});
  EXPECT_EQ(Apply(), "");
  EXPECT_EQ(impl().targets.colour_targets.size(), 1u);
  EXPECT_EQ(impl().ctx.requested_present_mode.load(), 0);
  renderer_->SetOptions({720, true, 0, 2});
  Apply();
  EXPECT_EQ(impl().ctx.requested_present_mode.load(), 2);
  EXPECT_EQ(impl().targets.colour_targets.size(), 1u);
}

TEST_F(AppliedOptions, MultisamplingOrHeightDestroyTheTargetsOnceAtTheNextFrameStart) {
  const struct {
    RenderOptions options;
    const char* lines;
    uint32_t width, height;
    bool msaa;
  } cases[] = {
      {{720, false, 0, 1}, "RENDER option: multisampling off\n", 1280, 720, false},
      {{1080, true, 0, 1}, "RENDER option: internal resolution 1920x1080 (scale 1.500)\n", 1920, 1080, true},
      {{2160, false, 0, 1},
       "RENDER option: multisampling off\nRENDER option: internal resolution 3840x2160 (scale 3.000)\n", 3840, 2160,
       false},
  };
  for (const auto& c : cases) {
    // Calling SetUp again gives each case a fresh renderer and resets the flag, so every case
    // starts from 720 with multisampling on.
    SetUp();
    AddTarget();
    renderer_->SetOptions(c.options);
    EXPECT_EQ(impl().targets.colour_targets.size(), 1u) << "nothing before the frame start";
    EXPECT_EQ(Apply(), c.lines);
    EXPECT_TRUE(impl().targets.colour_targets.empty());
    EXPECT_EQ(impl().internal_width, c.width);
    EXPECT_EQ(impl().internal_height, c.height);
    EXPECT_EQ(zq6render::MsaaFlag().load(), c.msaa);
    AddTarget();
    // A second frame start with no new options prints nothing and leaves the newly added target in
    // place.
    EXPECT_EQ(Apply(), "") << "applied once";
    EXPECT_EQ(impl().targets.colour_targets.size(), 1u);
  }
}

TEST_F(AppliedOptions, NothingBeforeVulkanStarted) {
  // Before Vulkan has started, ApplyOptions changes nothing: the target stays and the height stays
  // at the default 720.
  impl().vulkan_started = false;
  AddTarget();
  renderer_->SetOptions({1080, false, 0, 0});
  EXPECT_EQ(Apply(), "");
  EXPECT_EQ(impl().targets.colour_targets.size(), 1u);
  EXPECT_EQ(impl().internal_height, 720u);
}

// A pack with one entry: a SPIR-V header alone.
void WritePack(const std::filesystem::path& folder) {
  const std::vector<uint8_t> blob = {3, 2, 35, 7, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // MakePack builds the pack bytes from the one-row table and the blob. They are written as
  // shaders.pak, the file name ShaderCache::Open is given a folder for.
  const std::vector<uint8_t> bytes = zq6test::MakePack({{0x1234, 0, uint32_t(blob.size()), 0, 0, 0}}, blob);
  std::ofstream(folder / "shaders.pak", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(ShaderReload, AFolderWithoutAValidPackKeepsTheOldOne) {
  zq6test::TempDir dir;
  WritePack(dir.path());
  auto renderer = QuietRenderer();
  Renderer::Impl& r = *renderer->impl();
  r.shader_cache = zq6gfx::ShaderCache::Open(dir.path().string());
  ASSERT_NE(r.shader_cache, nullptr);
  const zq6gfx::ShaderCache* old = r.shader_cache.get();
  std::filesystem::create_directory(dir.path() / "empty");
  std::ofstream(dir.path() / "empty" / "shaders.pak") << "not a pack";
  // ReloadShaderCache only records the request. The new folder is read when ApplyShaderReload
  // runs.
  renderer->ReloadShaderCache(dir.path() / "empty");
  ::testing::internal::CaptureStderr();
  r.ApplyShaderReload();
  const std::string out = ::testing::internal::GetCapturedStderr();
  // A failed reload prints a line starting with this prefix and keeps the old cache object.
  EXPECT_EQ(out.rfind("RENDER shader cache reload: ", 0), 0u) << out;
  EXPECT_EQ(r.shader_cache.get(), old);
  ::testing::internal::CaptureStderr();
  r.ApplyShaderReload();
  // The request was used up by the first attempt, so a second apply does nothing and prints
  // nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "one request, one attempt";
}

TEST(ShaderReload, AValidPackReplacesTheOldOneAndStartsTheAheadOfTimeBuilderAgain) {
  zq6test::TempDir dir;
  WritePack(dir.path());
  auto renderer = QuietRenderer();
  Renderer::Impl& r = *renderer->impl();
  // A table whose saves tell when its ahead-of-time thread stopped.
  int saves = 0;
  zq6render::PipelineSettings settings;
  settings.async = false;
  zq6render::PipelineTable::Hooks hooks;
  // Each save bumps the counter. The test reads it to tell whether the ahead-of-time thread was
  // running when it was stopped.
  hooks.save = [&saves] { ++saves; };
  r.pipes.pipelines = std::make_unique<zq6render::PipelineTable>(settings, std::move(hooks));
  r.pipes.dependent_masks[7] = 1;
  r.pipes.reported_missing.insert(9);

  renderer->ReloadShaderCache(dir.path());
  ::testing::internal::CaptureStderr();
  r.ApplyShaderReload();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("RENDER shader cache reloaded: 1 shaders\n"), std::string::npos) << out;
  ASSERT_NE(r.shader_cache, nullptr);
  // A successful reload clears the dependent masks and the list of shaders already reported
  // missing.
  EXPECT_TRUE(r.pipes.dependent_masks.empty());
  EXPECT_TRUE(r.pipes.reported_missing.empty());
  // No save has happened by now, so the table's thread was not stopped during the reload.
  EXPECT_EQ(saves, 0);
  ::testing::internal::CaptureStderr();
  // The save only after this stop shows the builder was running after the reload.
  r.pipes.pipelines->StopAheadThread();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(saves, 1) << "the builder was running";
}

}  // namespace
