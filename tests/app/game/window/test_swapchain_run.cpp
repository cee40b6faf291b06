// The swapchain of the running game while its window changes on an X display without a window manager (a
// PC that starts the game straight from X): zq6's application made and run as main does it, in a child
// process (this test binary again) on a display of the test's own, which has no window manager, with the
// demo's draws scene on the native GPU. A driver thread in the child changes the window's size, then
// switches fullscreen on and off, each time waiting for frames drawn after the change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <rex/cvar.h>
#include <rex/ui/windowed_app_context.h>

#include "in_process_game.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "render/stats.h"
#include "support/own_display.h"
#include "support/temp_dir.h"
#include "support/text_search.h"
#include "support/wait_for.h"
// Xlib's macros last: they clash with names of the code above.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

// Frames presented by the game's renderer so far; 0 before it exists.
uint64_t FramesPresented() {
  const zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  return renderer ? renderer->stats()->presented.load() : 0;
}

// Waits until `frames` more frames than now have been presented.
bool PresentFramesMore(uint64_t frames) {
  const uint64_t until = FramesPresented() + frames;
  return zq6test::WaitFor([&] { return FramesPresented() >= until; }, std::chrono::seconds(60));
}

// The game window's size on the display, "WxH" ("none" without a window).
std::string GameWindowOnDisplay(Display* x) {
  const ::Window game = zq6test::FindGameWindow(x);
  XWindowAttributes attributes{};
  if (!game || !XGetWindowAttributes(x, game, &attributes)) return "none";
  return std::to_string(attributes.width) + "x" + std::to_string(attributes.height);
}

// On the driver thread: a size change, then fullscreen on and off, each followed by 30 frames. Prints the
// window's size on the display at the end ("DRIVER window on the display WxH").
int ChangeTheWindowWhileTheSceneDraws() {
  Display* x = XOpenDisplay(std::getenv("DISPLAY"));
  REQUIRE(x != nullptr);
  REQUIRE(PresentFramesMore(10));
  rex::cvar::SetFlagByName("window_width", "1000");
  rex::cvar::SetFlagByName("window_height", "560");
  REQUIRE(zq6test::WaitFor([&] { return GameWindowOnDisplay(x) == "1000x560"; }, std::chrono::seconds(30)));
  REQUIRE(PresentFramesMore(30));
  rex::cvar::SetFlagByName("fullscreen", "true");
  REQUIRE(PresentFramesMore(30));
  rex::cvar::SetFlagByName("fullscreen", "false");
  REQUIRE(PresentFramesMore(30));
  std::fprintf(stderr, "DRIVER window on the display %s\n", GameWindowOnDisplay(x).c_str());
  XCloseDisplay(x);
  return 0;
}

constexpr const char* kSwapchainRunChild = "ZQ6_TEST_SWAPCHAIN_RUN_CHILD";

// Each change builds the swapchain at most a few times, however long the size the window's owner reports
// and the surface's own extent disagree (without a window manager nothing makes the window fullscreen, so
// the two differ from the switch on); and the last swapchain has the window's size on the display, so
// the picture fills the window.
TEST(SwapchainRun, WindowChangesWithoutAWindowManagerBuildTheSwapchainOnlyAFewTimes) {
  if (std::getenv(kSwapchainRunChild)) {
    std::fflush(nullptr);
    std::_Exit(RunDemoWithDriver(
        {}, [](rex::ui::WindowedAppContext&, rex::ReXApp&) { return ChangeTheWindowWhileTheSceneDraws(); }));
  }
  zq6test::OwnDisplay display;  // a bare X server: no window manager
  ASSERT_TRUE(display.Start());
  const zq6test::TempDir home("zq6-swapchain");
  const zq6test::ChildRun run =
      RunGameChild("SwapchainRun.WindowChangesWithoutAWindowManagerBuildTheSwapchainOnlyAFewTimes", kSwapchainRunChild,
                   display, home.path(),
                   {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "draws"},
                    {"ZQ6_DEMO_FRAMES", "100000"}});  // the driver ends the run
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("VULKAN ERROR")));
  const size_t builds = zq6test::Occurrences(run.output, "VULKAN swapchain ");
  EXPECT_GE(builds, 2u) << run.output;  // the first, and the one of the new size
  EXPECT_LE(builds, 12u) << run.output;
  std::smatch shown, last;
  ASSERT_TRUE(std::regex_search(run.output, shown, std::regex("DRIVER window on the display (\\d+x\\d+)\n")))
      << run.output;
  const std::regex line("VULKAN swapchain (\\d+x\\d+), ");
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), line); it != std::sregex_iterator(); ++it) {
    last = *it;
  }
  ASSERT_FALSE(last.empty()) << run.output;
  EXPECT_EQ(last[1].str(), shown[1].str()) << run.output;
}

}  // namespace
}  // namespace game_test
