// The renderer's frames on a window of the test's own display: what it starts, what a swap shows (read
// back from the X server), the frame slots, the trace and a failed start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "demo_shaders.h"
#include "gpu/shader_cache.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/in_child.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/window_pixels.h"
#include "support/renderer_fixture.h"

namespace {

using zq6render::Renderer;
using zq6test::Pixels;
using Rgb = zq6test::Pixels::Rgb;

using zq6test::kBlack;
constexpr Rgb kDrawingBackground{0, 0, 255};
constexpr Rgb kRectangle{255, 0, 0};

// A 1280 x 720 image the test draws into with a pipeline of its own over the renderer's shared layout:
// a background colour, and a rectangle of two triangles whose vertices and DrawBlock come from the open
// frame slot's ring. Input xy in [0, 1] is placed by the block's scale (0.5) and offset (-0.25): the
// rectangle covers x 480..800 and y 270..450 of the image.
class FrontImage {
 public:
  explicit FrontImage(Renderer::Impl& r) : r_(r) {
    front_.width = 1280;
    front_.height = 720;
    EXPECT_TRUE(r.ctx.CreateImage(VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, 1, 1,
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT,
                                  0, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, &front_.image));
    front_.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  ~FrontImage() {
    vkDeviceWaitIdle(r_.ctx.device);
    if (pipeline_) vkDestroyPipeline(r_.ctx.device, pipeline_, nullptr);
    r_.ctx.DestroyImage(&front_.image);
  }

  bool MakePipeline(VkShaderModule vs, VkShaderModule fs) {
    const VkVertexInputAttributeDescription attributes[] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                            {8, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    zq6render::ColourPipelineDesc desc;
    desc.vertex = vs;
    desc.fragment = fs;
    desc.binding = {0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    desc.attributes = attributes;
    desc.blend.colorWriteMask = 0xF;
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.layout = r_.pipeline_layout;
    pipeline_ = zq6render::CreateColourPipeline(r_.ctx.device, desc);
    return pipeline_ != VK_NULL_HANDLE;
  }

  // Records the drawing into the open frame; leaves the image readable by shaders, as a resolve would.
  bool Record(const float background[4], const float colour[4]) {
    uint32_t vertex_offset = 0, block_offset = 0;
    auto* vertices = static_cast<float*>(r_.RingAlloc(6 * 32, 16, &vertex_offset));
    auto* block = static_cast<zq6render::DrawBlock*>(r_.RingAlloc(sizeof(zq6render::DrawBlock), 256, &block_offset));
    if (!vertices || !block) return false;
    const float corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}};
    for (int v = 0; v < 6; ++v) {
      float* p = vertices + 8 * v;
      p[0] = corners[v][0];
      p[1] = corners[v][1];
      p[2] = 0.0f;
      p[3] = 1.0f;
      std::memcpy(p + 4, colour, 16);
    }
    *block = {};
    block->position_scale[0] = block->position_scale[1] = 0.5f;
    block->position_offset[0] = block->position_offset[1] = -0.25f;

    r_.Transition(&front_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = front_.image.view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    std::memcpy(attachment.clearValue.color.float32, background, 16);
    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {1280, 720}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(r_.cmd, &rendering);
    vkCmdBindPipeline(r_.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const VkViewport viewport{0, 0, 1280, 720, 0, 1};
    const VkRect2D scissor{{0, 0}, {1280, 720}};
    vkCmdSetViewport(r_.cmd, 0, 1, &viewport);
    vkCmdSetScissor(r_.cmd, 0, 1, &scissor);
    const VkDeviceSize offset = vertex_offset;
    vkCmdBindVertexBuffers(r_.cmd, 0, 1, &r_.open_slot->ring.buffer, &offset);
    const zq6render::DrawPushConstants push{0, 0, r_.open_slot->ring.device_address + block_offset};
    vkCmdPushConstants(r_.cmd, r_.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof push, &push);
    vkCmdDraw(r_.cmd, 6, 1, 0, 0);
    vkCmdEndRendering(r_.cmd);
    r_.Transition(&front_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return true;
  }

  zq6render::TargetImage* target() { return &front_; }

 private:
  Renderer::Impl& r_;
  zq6render::TargetImage front_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

// The window as a 1280 x 720 image letterboxed on 1920 x 1200 (scale 1.5, offset (0, 60)) shows: black
// bands, the background, and the rectangle at x 720..1200, y 465..735.
bool ShowsTheDrawing(const Pixels& p) {
  if (p.width != 1920 || p.height != 1200) return false;
  for (uint32_t y : {0u, 30u, 59u, 1140u, 1170u, 1199u}) {
    for (uint32_t x : {0u, 960u, 1919u}) {
      if (!(p.At(x, y) == kBlack)) return false;
    }
  }
  for (auto [x, y] : {std::pair{2u, 62u}, {100u, 600u}, {1917u, 1137u}, {715u, 600u}, {1205u, 600u}, {960u, 460u},
                      {960u, 740u}}) {
    if (!(p.At(x, y) == kDrawingBackground)) return false;
  }
  for (auto [x, y] : {std::pair{960u, 600u}, {725u, 470u}, {1195u, 730u}, {725u, 730u}, {1195u, 470u}}) {
    if (!(p.At(x, y) == kRectangle)) return false;
  }
  return true;
}

std::string DescribePicture(const Pixels& p) {
  if (p.rgb.empty()) return "no pixels";
  std::string s = std::to_string(p.width) + "x" + std::to_string(p.height);
  for (auto [x, y] : {std::pair{0u, 0u}, {100u, 600u}, {960u, 600u}, {960u, 1199u}}) {
    const Rgb c = p.At(x, y);
    s += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(c.r) + "/" + std::to_string(c.g) +
         "/" + std::to_string(c.b);
  }
  return s;
}

// Draws the test's picture with the built-in shaders into a front image, presents it, and calls `look`
// while the image is still alive.
// `front` with the built-in shaders' pipeline (clear-colour vertices, passthrough fragments).
bool MakeBuiltInPipeline(Renderer::Impl& r, FrontImage& front) {
  return front.MakePipeline(r.pipes.GetShaderModule(zq6render::kClearColorVertKey, zq6gfx::ShaderStage::kVertex, nullptr),
                            r.pipes.GetShaderModule(zq6render::kPassthroughFragKey, zq6gfx::ShaderStage::kPixel, nullptr));
}

// One frame that draws the picture (blue, a red rectangle) into `front` and presents it.
void PresentTheDrawing(Renderer::Impl& r, FrontImage& front) {
  ASSERT_TRUE(r.BeginFrame());
  const float background[4] = {0, 0, 1, 1}, colour[4] = {1, 0, 0, 1};
  ASSERT_TRUE(front.Record(background, colour));
  r.SubmitFrame(true, front.target());
}

void PresentTheBuiltInDrawing(Renderer::Impl& r, const std::function<void()>& look) {
  ASSERT_TRUE(r.BeginFrame());
  {
    FrontImage front(r);
    ASSERT_TRUE(MakeBuiltInPipeline(r, front));
    PresentTheDrawing(r, front);
    look();
  }
}

TEST_F(RendererWindow, AFrontImageIsLetterboxedIntoTheWindowWithTheBuiltInShaders) {
  StartDisplay("1920x1200x24");
  MakeWindow(1920, 1200);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  PresentTheBuiltInDrawing(r, [&] {
    const Pixels p = WaitForWindow(ShowsTheDrawing);
    EXPECT_TRUE(ShowsTheDrawing(p)) << DescribePicture(p);
    EXPECT_EQ(renderer->stats()->presented.load(), 1u);
  });
}

// The image unscaled in a window of `width` x `height`, its corner at (`left`, `top`): every pixel is the
// drawing's, the rectangle exactly where it was drawn, black around the image. The first pixel that
// differs, or "" when none does.
std::string FirstDifferenceFromTheDrawing(const Pixels& p, uint32_t width, uint32_t height, uint32_t left,
                                          uint32_t top) {
  if (p.width != width || p.height != height) return std::to_string(p.width) + "x" + std::to_string(p.height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool image = x >= left && x < left + 1280 && y >= top && y < top + 720;
      const bool inside = x >= left + 480 && x < left + 800 && y >= top + 270 && y < top + 450;
      const Rgb c = p.At(x, y);
      if (!(c == (!image ? kBlack : inside ? kRectangle : kDrawingBackground))) {
        return "(" + std::to_string(x) + "," + std::to_string(y) + ")=" + std::to_string(c.r) + "/" +
               std::to_string(c.g) + "/" + std::to_string(c.b);
      }
    }
  }
  return "";
}

// The image at the window's own size fills it pixel for texel, no black band.
TEST_F(RendererWindow, AFrontImageOfTheWindowsSizeFillsItPixelForTexel) {
  StartDisplay();
  MakeWindow(1280, 720);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  const auto shown = [](const Pixels& p) { return FirstDifferenceFromTheDrawing(p, 1280, 720, 0, 0).empty(); };
  PresentTheBuiltInDrawing(r, [&] { EXPECT_EQ(FirstDifferenceFromTheDrawing(WaitForWindow(shown), 1280, 720, 0, 0), ""); });
}

// An image that fits a taller window at scale 1 is shown pixel for texel between two black bands of 40 rows,
// also in swapchain images that showed a picture over the whole window before.
TEST_F(RendererWindow, AFrontImageUnscaledInATallerWindowLiesBetweenBlackBands) {
  StartDisplay("1920x1200x24");
  MakeWindow(1280, 800);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  FrontImage front(r);
  ASSERT_TRUE(MakeBuiltInPipeline(r, front));
  // First the image's upper-left 1024 x 640 scaled by 1.25 over the whole window, into every swapchain image.
  front.target()->width = 1024;
  front.target()->height = 640;
  for (int i = 0; i < 8; ++i) PresentTheDrawing(r, front);
  front.target()->width = 1280;
  front.target()->height = 720;
  PresentTheDrawing(r, front);
  const auto shown = [](const Pixels& p) { return FirstDifferenceFromTheDrawing(p, 1280, 800, 0, 40).empty(); };
  EXPECT_EQ(FirstDifferenceFromTheDrawing(WaitForWindow(shown), 1280, 800, 0, 40), "");
}

TEST_F(RendererWindow, TheDemoPacksTranslatedShadersDrawTheSamePicture) {
  StartDisplay("1920x1200x24");
  MakeWindow(1920, 1200);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  VkShaderModule vs = VK_NULL_HANDLE, ps = VK_NULL_HANDLE;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    const uint64_t key = zq6gfx::ShaderCache::HashContainer(c.bytes, c.size);
    if (std::strcmp(c.name, "demo_vs") == 0) vs = r.pipes.GetShaderModule(key, zq6gfx::ShaderStage::kVertex, nullptr);
    if (std::strcmp(c.name, "demo_ps") == 0) ps = r.pipes.GetShaderModule(key, zq6gfx::ShaderStage::kPixel, nullptr);
  }
  ASSERT_NE(vs, VK_NULL_HANDLE);
  ASSERT_NE(ps, VK_NULL_HANDLE);
  {
    FrontImage front(r);
    ASSERT_TRUE(front.MakePipeline(vs, ps));
    const float background[4] = {0, 0, 1, 1}, colour[4] = {1, 0, 0, 1};
    ASSERT_TRUE(front.Record(background, colour));
    r.SubmitFrame(true, front.target());
    const Pixels p = WaitForWindow(ShowsTheDrawing);
    EXPECT_TRUE(ShowsTheDrawing(p)) << DescribePicture(p);
  }
}

TEST_F(RendererWindow, TheFirstSwapStartsVulkanAndASwapWithoutAFrontImageShowsBlack) {
  StartDisplay();
  MakeWindow(1280, 720);
  ::testing::internal::CaptureStderr();
  auto renderer = MakeRenderer();
  std::vector<uint32_t> registers(0x10000, 0);
  renderer->OnSwap(registers.data(), 0x1F000000, 1280, 720);
  const Pixels p = WaitForWindow([](const Pixels& p) {
    for (auto [x, y] : {std::pair{0u, 0u}, {640u, 360u}, {1279u, 719u}}) {
      if (!(p.At(x, y) == kBlack)) return false;
    }
    return true;
  });
  // The whole screen, read from the root window, shows the same: the window covers it.
  const Pixels screen = zq6test::WindowPixels(x_);
  renderer.reset();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.At(640, 360), kBlack);
  ASSERT_EQ(screen.width, 1280u);
  EXPECT_EQ(screen.At(640, 360), kBlack);
  EXPECT_EQ(screen.At(1279, 719), kBlack);
  EXPECT_NE(out.find("RENDER internal resolution 1280x720 (scale 1.000)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("RENDER vulkan ready on llvmpipe (LLVM 15.0.6, 256 bits) (" +
                     std::to_string(std::size(demo::shaders::kContainers)) + " shaders in the cache)\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(presents_.size(), 1u);
  EXPECT_EQ(presents_[0], (std::pair<uint32_t, uint32_t>{1280, 720}));
}

TEST_F(RendererWindow, AFolderWithoutAPackIsToldAndFramesAreStillPresented) {
  StartDisplay();
  MakeWindow(1280, 720);
  zq6test::TempDir empty;
  ::testing::internal::CaptureStderr();
  auto renderer = MakeRenderer(empty.path());
  std::vector<uint32_t> registers(0x10000, 0);
  for (int i = 0; i < 3; ++i) renderer->OnSwap(registers.data(), 0, 1280, 720);
  const uint64_t presented = renderer->stats()->presented.load();
  renderer.reset();
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("RENDER shader cache: cannot open " + (empty.path() / "shaders.pak").string() +
                     " (nothing can be drawn)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(0 shaders in the cache)"), std::string::npos) << out;
  EXPECT_EQ(presented, 3u);
}

TEST_F(RendererWindow, HundredsOfSwapsRotateTheThreeSlots) {
  StartDisplay();
  MakeWindow(1280, 720);
  auto renderer = MakeRenderer();
  std::vector<uint32_t> registers(0x10000, 0);
  constexpr int kSwaps = 300;
  std::array<int, 3> slot_uses{};
  for (int i = 0; i < kSwaps; ++i) {
    ++slot_uses[renderer->impl()->next_slot];
    renderer->OnSwap(registers.data(), 0, 1280, 720);
  }
  EXPECT_EQ(slot_uses, (std::array<int, 3>{100, 100, 100}));
  ASSERT_EQ(presents_.size(), size_t(kSwaps));
  for (const auto& size : presents_) EXPECT_EQ(size, (std::pair<uint32_t, uint32_t>{1280, 720}));
  EXPECT_EQ(renderer->stats()->presented.load() + renderer->stats()->dropped.load(), uint64_t(kSwaps));
  EXPECT_EQ(renderer->stats()->presented.load(), uint64_t(kSwaps));
  EXPECT_GT(renderer->stats()->vulkan_memory.load(), 3 * zq6render::kRingBytes);
}

TEST_F(RendererWindow, AWindowResizeRebuildsTheSwapchainAndTheCallbackSeesTheNewSize) {
  StartDisplay();
  auto& window = MakeWindow(1280, 720);
  auto renderer = MakeRenderer();
  std::vector<uint32_t> registers(0x10000, 0);
  renderer->OnSwap(registers.data(), 0, 1280, 720);
  window.Resize(640, 480);
  renderer->OnSwap(registers.data(), 0, 1280, 720);
  ASSERT_EQ(presents_.size(), 2u);
  EXPECT_EQ(presents_[1], (std::pair<uint32_t, uint32_t>{640, 480}));
  EXPECT_EQ(renderer->stats()->presented.load(), 2u);
}

// ZQ6_VK_PRESENT is read once, at the first swapchain, and holds for the process: "immediate" gives
// present mode 0 (immediate) where the renderer asks for mailbox, a changed request rebuilds nothing, and
// neither a later value of the variable nor its removal reaches the swapchains built afterwards (at new
// window sizes). The swapchain lines are the present modes Vulkan was given. In a child process: the
// variable's first read is the process's.
TEST_F(RendererWindow, ThePresentModeFromTheEnvironmentIsReadOnceAndHolds) {
  StartDisplay();
  auto& window = MakeWindow(1280, 720);
  zq6test::InChild([&] {
    const int code = [&] {
      setenv("ZQ6_VK_PRESENT", "immediate", 1);
      ::testing::internal::CaptureStderr();
      int32_t achieved = -1;
      {
        auto renderer = MakeRenderer();
        std::vector<uint32_t> registers(0x10000, 0);
        renderer->OnSwap(registers.data(), 0, 1280, 720);
        renderer->impl()->options.present_mode = 0;  // the renderer now asks for fifo
        renderer->OnSwap(registers.data(), 0, 1280, 720);
        setenv("ZQ6_VK_PRESENT", "fifo", 1);
        window.Resize(640, 480);
        renderer->OnSwap(registers.data(), 0, 1280, 720);
        unsetenv("ZQ6_VK_PRESENT");
        window.Resize(800, 600);
        renderer->OnSwap(registers.data(), 0, 1280, 720);
        achieved = renderer->impl()->ctx.present_mode;
      }
      const std::string out = ::testing::internal::GetCapturedStderr();
      std::fputs(out.c_str(), stderr);
      std::vector<std::string> built;
      for (size_t at = out.find("VULKAN swapchain "); at != std::string::npos; at = out.find("VULKAN swapchain ", at + 1)) {
        built.push_back(out.substr(at, out.find(" on ", at) - at));
      }
      REQUIRE(built == (std::vector<std::string>{
                           "VULKAN swapchain 1280x720, 4 images, format 44, present mode 0",
                           "VULKAN swapchain 640x480, 4 images, format 44, present mode 0",
                           "VULKAN swapchain 800x600, 4 images, format 44, present mode 0",
                       }));
      REQUIRE(achieved == 2);
      REQUIRE(zq6vk::ValidationErrorCount() == 0);
      return 0;
    }();
    // The child's own display server goes before the child: it would hold the test's pipe to the child
    // open, and the test would wait for it.
    window_.reset();
    XCloseDisplay(x_);
    x_ = nullptr;
    display_.Stop();
    return code;
  });
}

}  // namespace
