// The renderer lets go of its window before the window's owner destroys it. Mesa's X11 swapchain puts
// presented images on the window from a thread of its own, after vkQueuePresentKHR has returned: an image
// that reaches the server after the window is gone is answered with BadDrawable, and Xlib's default
// handler ends the program.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <string>
#include <vector>

#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/renderer_fixture.h"

namespace {

// Counts the X errors of the test's display instead of ending the process; the first one is kept.
class XErrorCount {
 public:
  XErrorCount() {
    count_ = 0;
    first_.clear();
    previous_ = XSetErrorHandler(OnError);
  }
  ~XErrorCount() { XSetErrorHandler(previous_); }
  int count() const { return count_; }
  const std::string& first() const { return first_; }

 private:
  static int OnError(Display* display, XErrorEvent* error) {
    if (count_++ == 0) {
      char text[128] = {};
      XGetErrorText(display, error->error_code, text, sizeof text);
      first_ = std::string(text) + ", request " + std::to_string(int(error->request_code));
    }
    return 0;
  }
  static inline std::atomic<int> count_{0};
  static inline std::string first_;
  XErrorHandler previous_ = nullptr;
};

// Keeps the calling thread, and every thread and process it starts, on its first allowed CPU until
// destroyed.
class OneCpu {
 public:
  OneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
  }
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

TEST_F(RendererWindow, AWindowReleasedRightAfterItsPresentsIsDestroyedWithoutAnXError) {
  // On one CPU, shared with the X server (it starts there), the window system's present thread runs only
  // when the test lets it, so that a present still on its way comes after a window destroyed at once:
  // without the release, 8 runs in 8 failed here, 2 in 6 on a CPU loaded with other work (and about 1
  // close in 20 when the threads have many CPUs).
  OneCpu one_cpu;
  StartDisplay();
  XErrorCount errors;
  // The launcher's order: presents, the presenting thread stops, the window goes at once.
  constexpr int kCloses = 6;
  for (int close = 0; close < kCloses; ++close) {
    MakeWindow(1280, 720);
    auto renderer = MakeRenderer(std::filesystem::path());  // no pack: no shader builder thread
    for (int frame = 0; frame < 10; ++frame) ASSERT_TRUE(renderer->PresentOverlay());
    renderer->ReleaseWindow();
    EXPECT_EQ(renderer->impl()->ctx.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(renderer->impl()->ctx.surface, VK_NULL_HANDLE);
    window_.reset();  // destroys the window and waits for the server
    // Nothing reaches the gone window any more: no frame opens, a swap is counted as dropped.
    const uint64_t presented = renderer->stats()->presented.load();
    const uint64_t dropped = renderer->stats()->dropped.load();
    std::vector<uint32_t> registers(0x10000, 0);
    renderer->OnSwap(registers.data(), 0, 1280, 720);
    EXPECT_FALSE(renderer->PresentOverlay());
    renderer->ReleaseWindow();  // again: nothing
    EXPECT_EQ(renderer->stats()->presented.load(), presented);
    EXPECT_EQ(renderer->stats()->dropped.load(), dropped + 1);
    EXPECT_TRUE(presents_.empty());
    renderer.reset();
    XSync(x_, False);  // a late image would be answered by now
    ASSERT_EQ(errors.count(), 0) << "close " << close << ": " << errors.first();
  }
}

TEST_F(RendererWindow, AWindowReleasedBeforeTheFirstFrameNeverStartsVulkan) {
  StartDisplay();
  XErrorCount errors;
  MakeWindow(640, 360);
  ::testing::internal::CaptureStderr();
  auto renderer = MakeRenderer();
  renderer->ReleaseWindow();
  window_.reset();
  EXPECT_FALSE(renderer->PresentOverlay());
  std::vector<uint32_t> registers(0x10000, 0);
  renderer->OnSwap(registers.data(), 0, 1280, 720);
  const bool started = renderer->impl()->vulkan_started;
  const uint64_t dropped = renderer->stats()->dropped.load();
  renderer.reset();
  XSync(x_, False);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(out.find("VULKAN swapchain"), std::string::npos) << out;
  EXPECT_EQ(out.find("RENDER vulkan"), std::string::npos) << out;
  EXPECT_EQ(errors.count(), 0) << errors.first();
}

}  // namespace
