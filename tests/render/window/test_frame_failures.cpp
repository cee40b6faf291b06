// A device that stops answering: a submission refused or lost, a fence that never signals, a command
// buffer that cannot be begun or ended. The renderer says so in one line, as a failed start does, and
// drops every later frame at once: the thread that drives it (the game's GPU thread, the launcher's render
// loop) goes on and is never blocked.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would rename gtest's internal::None.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "render/vk_calls.h"
#include "support/renderer_fixture.h"
#include "support/text_search.h"

namespace {

// The device's stand-in: the `nth` call named `call` answers `result`, and so does every later one (a lost
// device stays lost).
struct Failing {
  static inline std::atomic<const char*> call{nullptr};
  static inline std::atomic<int> nth{0};
  static inline std::atomic<int> seen{0};
  static inline std::atomic<VkResult> result{VK_SUCCESS};

  static VkResult Answer(const char* name) {
    if (std::string(name) != call.load()) return VK_SUCCESS;
    return seen.fetch_add(1) + 1 >= nth.load() ? result.load() : VK_SUCCESS;
  }
};

class FailingDevice {
 public:
  FailingDevice(const char* call, int nth, VkResult result) {
    Failing::call = call;
    Failing::nth = nth;
    Failing::seen = 0;
    Failing::result = result;
    zq6render::detail::SetVulkanFaultForTest(&Failing::Answer);
  }
  ~FailingDevice() { zq6render::detail::SetVulkanFaultForTest(nullptr); }
  FailingDevice(const FailingDevice&) = delete;
  FailingDevice& operator=(const FailingDevice&) = delete;
};

struct FailureCase {
  const char* what;
  const char* call;
  int nth;  // the start clears its placeholders with the first submission; frame k uses the (k + 1)-th
  VkResult result;
  int frames_begun;  // overlay presents that begin a frame before the failure ends them
  int presented;     // ... and those of them shown
  const char* line;  // the one line
};

const FailureCase kFailureCases[] = {
    {"a lost device refuses a frame's submission", "vkQueueSubmit2", 4, VK_ERROR_DEVICE_LOST, 3, 2,
     "RENDER vulkan: vkQueueSubmit2: VkResult -4\n"},
    {"a submission refused for want of memory", "vkQueueSubmit2", 3, VK_ERROR_OUT_OF_DEVICE_MEMORY, 2, 1,
     "RENDER vulkan: vkQueueSubmit2: VkResult -2\n"},
    {"a frame slot's fence still unsignalled after the bound", "vkWaitForFences", 4, VK_TIMEOUT, 2, 2,
     "RENDER vulkan: vkWaitForFences: VkResult 2\n"},
    {"a lost device answers the fence", "vkWaitForFences", 3, VK_ERROR_DEVICE_LOST, 1, 1,
     "RENDER vulkan: vkWaitForFences: VkResult -4\n"},
    {"a frame's command buffer cannot be begun", "vkBeginCommandBuffer", 3, VK_ERROR_OUT_OF_HOST_MEMORY, 1, 1,
     "RENDER vulkan: vkBeginCommandBuffer: VkResult -1\n"},
    {"a frame's command buffer cannot be ended", "vkEndCommandBuffer", 3, VK_ERROR_OUT_OF_DEVICE_MEMORY, 2, 1,
     "RENDER vulkan: vkEndCommandBuffer: VkResult -2\n"},
    {"the start's own submission is lost: a failed start", "vkQueueSubmit2", 1, VK_ERROR_DEVICE_LOST, 0, 0,
     "RENDER vulkan: cannot create the descriptor heap and device objects\n"},
};

// What the driving thread saw.
struct FailureRun {
  std::vector<bool> begun;  // PresentOverlay's answers
  uint64_t presented = 0, dropped_before_swaps = 0, dropped_after_swaps = 0;
  size_t presents_before_swaps = 0, presents_after_swaps = 0;
};

TEST_F(RendererWindow, AFailingDeviceEndsTheFramesWithOneLineAndNeverBlocksTheirThread) {
  StartDisplay();
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.what);
    MakeWindow(640, 360);
    presents_.clear();
    FailingDevice device(c.call, c.nth, c.result);
    std::shared_ptr<zq6render::Renderer> renderer = MakeRenderer(std::filesystem::path());  // no pack needed
    ::testing::internal::CaptureStderr();
    // On a thread of its own, as the renderer runs, so that a wait that never ends fails the case instead
    // of hanging the binary (the thread is then left behind, blocked).
    auto done = std::make_shared<std::promise<FailureRun>>();
    std::future<FailureRun> finished = done->get_future();
    std::thread([renderer, done, this]() mutable {
      FailureRun run;
      for (int frame = 0; frame < 8; ++frame) run.begun.push_back(renderer->PresentOverlay());
      run.presented = renderer->stats()->presented.load();
      run.dropped_before_swaps = renderer->stats()->dropped.load();
      run.presents_before_swaps = presents_.size();
      // The game's swaps after the end: each dropped and counted, no after-present call.
      std::vector<uint32_t> registers(0x10000, 0);
      for (int swap = 0; swap < 3; ++swap) renderer->OnSwap(registers.data(), 0, 1280, 720);
      run.dropped_after_swaps = renderer->stats()->dropped.load();
      run.presents_after_swaps = presents_.size();
      renderer.reset();
      done->set_value(std::move(run));
    }).detach();
    renderer.reset();
    const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the renderer's thread is still blocked after 60 s:\n" << said;
    const FailureRun run = finished.get();

    EXPECT_EQ(zq6test::Occurrences(said, c.line), 1u) << said;
    EXPECT_EQ(zq6test::Occurrences(said, "RENDER vulkan:"), 1u) << said;
    std::vector<bool> expected(8, false);
    for (int frame = 0; frame < c.frames_begun; ++frame) expected[size_t(frame)] = true;
    EXPECT_EQ(run.begun, expected);
    // Frames before the failure were shown; the failing one and every later one were not.
    EXPECT_EQ(run.presented, uint64_t(c.presented)) << said;
    EXPECT_EQ(run.dropped_after_swaps, run.dropped_before_swaps + 3);
    EXPECT_EQ(run.presents_after_swaps, run.presents_before_swaps);
    window_.reset();
  }
}

int IgnoreBadDrawable(Display*, XErrorEvent* error) {
  if (error->error_code == BadDrawable) return 0;
  ADD_FAILURE() << "X error " << int(error->error_code) << " of request " << int(error->request_code);
  return 0;
}

// A device still busy when the renderer lets go of the window or ends: the idle wait has a bound too, after
// which the renderer says so in one line and leaves the device's objects as they are (it may still use
// them) instead of blocking its thread for ever.
TEST_F(RendererWindow, ADeviceThatNeverGoesIdleEndsTheRendererWithOneLine) {
  StartDisplay();
  for (const bool release_first : {false, true}) {
    SCOPED_TRACE(release_first ? "the window released, then the renderer destroyed" : "the renderer destroyed");
    MakeWindow(640, 360);
    FailingDevice device("vkDeviceWaitIdle", 1, VK_TIMEOUT);
    std::shared_ptr<zq6render::Renderer> renderer = MakeRenderer(std::filesystem::path());  // no pack needed
    ::testing::internal::CaptureStderr();
    auto done = std::make_shared<std::promise<std::vector<bool>>>();
    std::future<std::vector<bool>> finished = done->get_future();
    std::thread([renderer, done, release_first]() mutable {
      std::vector<bool> begun;
      for (int frame = 0; frame < 3; ++frame) begun.push_back(renderer->PresentOverlay());
      if (release_first) renderer->ReleaseWindow();
      renderer.reset();
      done->set_value(std::move(begun));
    }).detach();
    renderer.reset();
    const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the renderer's thread is still blocked after 60 s:\n" << said;
    EXPECT_EQ(finished.get(), std::vector<bool>(3, true)) << said;
    EXPECT_EQ(zq6test::Occurrences(said, "RENDER vulkan: vkDeviceWaitIdle: VkResult 2\n"), 1u) << said;
    EXPECT_EQ(zq6test::Occurrences(said, "RENDER vulkan:"), 1u) << said;
    // The renderer kept its swapchain, as it must for a device that may still use it: the presentation
    // engine may still put a frame on the window after the window is gone. That late "BadDrawable" is this
    // test's own doing (the hang is only the seam's); Xlib would end the process for it.
    const XErrorHandler before = XSetErrorHandler(&IgnoreBadDrawable);
    window_.reset();
    XSync(x_, False);
    XSetErrorHandler(before);
  }
  // The same for what reaches the display after the last window; the display closes here, not after.
  const XErrorHandler before = XSetErrorHandler(&IgnoreBadDrawable);
  XCloseDisplay(x_);
  x_ = nullptr;
  XSetErrorHandler(before);
}

// The waits for the device while frames go on (a swapchain rebuilt for a new window size, the menu's
// pipeline remade, a read-back buffer replaced) have the same bound: a device still busy after it ends the
// frames with the same one line, and the renderer is destroyed without waiting again.
TEST_F(RendererWindow, ADeviceThatNeverGoesIdleAtASwapchainRebuildEndsTheFramesWithOneLine) {
  StartDisplay();
  zq6test::XWindow& window = MakeWindow(640, 360);
  std::shared_ptr<zq6render::Renderer> renderer = MakeRenderer(std::filesystem::path());  // no pack needed
  ::testing::internal::CaptureStderr();
  std::vector<bool> begun;
  for (int frame = 0; frame < 3; ++frame) begun.push_back(renderer->PresentOverlay());
  FailingDevice device("vkDeviceWaitIdle", 1, VK_TIMEOUT);
  window.Resize(800, 450);
  for (int frame = 0; frame < 3; ++frame) begun.push_back(renderer->PresentOverlay());
  const uint64_t presented = renderer->stats()->presented.load();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The hang was only the seam's: the device answers again, so that the renderer lets go of everything
  // (the swapchain too) before this test's display goes, and nothing of it outlives the test.
  zq6render::detail::SetVulkanFaultForTest(nullptr);
  renderer->impl()->ctx.hung = false;
  renderer.reset();
  // The frame that asked for the rebuild was begun, and not shown; none began after it.
  EXPECT_EQ(begun, (std::vector<bool>{true, true, true, true, false, false})) << said;
  EXPECT_EQ(presented, 3u) << said;
  EXPECT_EQ(zq6test::Occurrences(said, "RENDER vulkan: vkDeviceWaitIdle: VkResult 2\n"), 1u) << said;
  EXPECT_EQ(zq6test::Occurrences(said, "RENDER vulkan:"), 1u) << said;
  window_.reset();
}

}  // namespace
