// The options menu over the SDK's GPU: zq6's application, made and run as main does it, in a child process
// (this test binary again) on an X display of the test's own, with `--gpu=sdk --gpu_plugin=test-sdlrenderer`
// and the menu opened at start. A driver thread in the child takes the frames the plugin presents (its
// in-process frame capture) until one shows the menu's panel: 720 pixels wide at the SDK's scale 1,
// centred, with the theme's title bar along its top.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>
#include <rex/system/gpu_plugin.h>
#include <rex/ui/windowed_app_context.h>

#include "in_process_game.h"
#include "support/in_child.h"
#include "support/own_display.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace game_test {
namespace {

using namespace std::chrono_literals;

struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;

  const uint8_t* At(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
  bool Near(uint32_t x, uint32_t y, int r, int g, int b, int tolerance) const {
    const uint8_t* p = At(x, y);
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
  }
};

// The next frame the plugin presents, taken on the UI thread; empty when none came.
Frame Capture(rex::ui::WindowedAppContext& context) {
  auto promise = std::make_shared<std::promise<Frame>>();
  std::future<Frame> frame = promise->get_future();
  context.CallInUIThread([promise] {
    rex::system::testing::CaptureNextPresentedFrame([promise](uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
      promise->set_value(Frame{w, h, std::move(rgba)});
    });
  });
  if (frame.wait_for(zq6test::Scaled(20s)) != std::future_status::ready) return {};
  return frame.get();
}

// The menu's panel on row y: the first and last pixels that differ from the frame's left edge there (the
// presenter's background); (-1, -1) when none does.
std::pair<int, int> PanelEdges(const Frame& f, uint32_t y) {
  const uint8_t* edge = f.At(0, y);
  const auto differs = [&](uint32_t x) {
    const uint8_t* p = f.At(x, y);
    return std::abs(p[0] - edge[0]) > 8 || std::abs(p[1] - edge[1]) > 8 || std::abs(p[2] - edge[2]) > 8;
  };
  int left = -1, right = -1;
  for (uint32_t x = 0; x < f.width && left < 0; ++x) {
    if (differs(x)) left = int(x);
  }
  for (uint32_t x = f.width; x-- > 0 && right < 0;) {
    if (differs(x)) right = int(x);
  }
  return {left, right};
}

// The first row from the top where the theme's red title bar (0.8, 0.11, 0.1) runs down column x for at
// least 12 rows; -1 when none.
int TitleBarTop(const Frame& f, uint32_t x) {
  int run = 0;
  for (uint32_t y = 0; y < f.height; ++y) {
    run = f.Near(x, y, 204, 28, 26, 16) ? run + 1 : 0;
    if (run == 12) return int(y) - 11;
  }
  return -1;
}

// On the driver thread: frames until one shows the panel (at most 60 s, stretched on a slower build), then
// its checks. The process's exit code: 0 when everything held.
int DriveAndCheck(rex::ui::WindowedAppContext& context) {
  Frame frame;
  int title = -1;
  const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(60s);
  while (std::chrono::steady_clock::now() < until) {
    frame = Capture(context);
    REQUIRE(frame.width > 0);
    title = TitleBarTop(frame, frame.width / 2);
    if (title >= 0) break;
  }
  std::fprintf(stderr, "SDK frame %ux%u, title bar from row %d\n", frame.width, frame.height, title);
  REQUIRE(title >= 0);
  // Below the title bar: 720 wide (scale 1), centred; the background is the theme's near-black.
  const uint32_t row = uint32_t(title) + 60;
  REQUIRE(row < frame.height);
  const auto [left, right] = PanelEdges(frame, row);
  std::fprintf(stderr, "SDK panel row %u from %d to %d\n", row, left, right);
  REQUIRE(std::abs(right - left + 1 - 720) <= 2);
  REQUIRE(std::abs((left + right) - int(frame.width - 1)) <= 4);
  REQUIRE(frame.Near(uint32_t(left) + 8, row, 10, 5, 5, 8));
  // The title bar runs the panel's width.
  REQUIRE(frame.Near(uint32_t(left) + 20, uint32_t(title) + 4, 204, 28, 26, 16));
  REQUIRE(frame.Near(uint32_t(right) - 20, uint32_t(title) + 4, 204, 28, 26, 16));
  return 0;
}

// In the child: zq6 on the SDK's GPU with a plugin that captures its frames, driven until the panel is seen.
int RunTheGameOnTheSdkGpu() {
  return RunGameWithDriver({std::string("--game_data_root=") + DEMO_GAME_DIR, "--gpu=sdk", "--gpu_plugin=test-sdlrenderer"},
                           [](rex::ui::WindowedAppContext& context, rex::ReXApp&) { return DriveAndCheck(context); });
}

constexpr const char* kSdkFrameChild = "ZQ6_TEST_MENU_SDK_FRAME_CHILD";

TEST(DemoMenuSdkFrame, ThePresentedFrameShowsTheSdkVariantsPanel) {
  if (std::getenv(kSdkFrameChild)) {
    std::fflush(nullptr);
    std::_Exit(RunTheGameOnTheSdkGpu());
  }
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start());
  const zq6test::TempDir home("zq6-sdk-menu");
  const zq6test::ChildRun run =
      RunGameChild("DemoMenuSdkFrame.ThePresentedFrameShowsTheSdkVariantsPanel", kSdkFrameChild, display, home.path(),
                   {{"ZQ6_OPEN_GFX_MENU", "1"}, {"ZQ6_MENU_DEBUG", "1"},
                    {"ZQ6_DEMO_FRAMES", "100000"}});  // the driver ends the run
  EXPECT_EQ(run.status, 0) << run.output;
  // The SDK variant at the SDK's scale.
  EXPECT_THAT(run.output, ::testing::HasSubstr("scale=1.00"));
  EXPECT_THAT(run.output, ::testing::HasSubstr("GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n"));
  EXPECT_THAT(run.output, ::testing::HasSubstr("SDK panel row "));
}

}  // namespace
}  // namespace game_test
