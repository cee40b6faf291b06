// The screenshot key in the running program: zq6's application, made and run as main does it, in a
// child process (this test binary again) on an X display of the test's own, with the demo's targets
// scene on the native GPU. A driver thread in the child waits until the window shows the scene, presses
// F9 through the stand-in window's key-press test aid and waits for the picture file; the picture is the
// game's, without the overlay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>
#include <rex/ui/testing.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "in_process_game.h"
#include "support/in_child.h"
#include "support/own_display.h"
#include "support/png_read.h"
#include "support/temp_dir.h"
#include "support/targets_picture.h"
// Xlib's macros last: they clash with names of the code above.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using Clock = std::chrono::steady_clock;

// The first picture file in the folder, or an empty path.
std::filesystem::path FirstShot(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".png") return entry.path();
  }
  return {};
}

// On the driver thread: waits until the window shows the scene, presses F9 once, waits for the picture
// file and checks it. The process's exit code: 0 when everything held.
int DriveAndCheck(const std::string& display_name, const rex::ui::Window& window, const std::filesystem::path& shots) {
  Display* x = XOpenDisplay(display_name.c_str());
  REQUIRE(x != nullptr);
  bool shown = false;
  std::filesystem::path shot;
  for (const auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until && shot.empty();) {
    if (!shown) {
      const ::Window game = zq6test::FindGameWindow(x);
      shown = game && ShowsQuadrants(zq6test::WindowPixels(x, game));
      if (shown) rex::ui::testing::PushKeyPress(window, rex::ui::VirtualKey::kF9);
    } else {
      shot = FirstShot(shots);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XCloseDisplay(x);
  REQUIRE(shown);
  REQUIRE(!shot.empty());
  // The one press: one picture, serial 0, named as every screenshot is.
  REQUIRE(std::regex_match(shot.filename().string(),
                           std::regex(R"(zq6_\d{8}_\d{6}_1280x720_msaa-on_vsync-mailbox_0\.png)")));
  // The writer writes the file under its final name: wait until it has been written whole.
  zq6test::Pixels picture;
  std::string error;
  for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    picture = zq6test::ReadPng(shot, &error);
    if (!picture.rgb.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (picture.rgb.empty()) std::fprintf(stderr, "%s: %s\n", shot.c_str(), error.c_str());
  REQUIRE(picture.width == 1280 && picture.height == 720);
  REQUIRE(ShowsQuadrants(picture));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(shots)) files += entry.is_regular_file();
  REQUIRE(files == 1);
  return 0;
}

// In the child: zq6 on the demo's pack, driven until F9 has saved the picture.
int RunTheGameAndPressF9() {
  return RunGameWithDriver({std::string("--game_data_root=") + DEMO_GAME_DIR,
                            std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"},
                           [](rex::ui::WindowedAppContext&, rex::ReXApp& game) {
                             return DriveAndCheck(std::getenv("DISPLAY"), *game.window(),
                                                  std::filesystem::path(std::getenv("HOME")) / "zq6_shots");
                           });
}

constexpr const char* kScreenshotKeyChild = "ZQ6_TEST_SCREENSHOT_KEY_CHILD";

// The parent starts the display and the home folder and runs this test again as a child (the game
// application is made once per process and ends it), then cleans up whatever the child left.
TEST(ScreenshotKey, F9InTheRunningGameSavesTheGamesPicture) {
  if (std::getenv(kScreenshotKeyChild)) {
    std::fflush(nullptr);
    std::_Exit(RunTheGameAndPressF9());
  }
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start());
  const zq6test::TempDir home("zq6-f9");
  const zq6test::ChildRun run =
      RunGameChild("ScreenshotKey.F9InTheRunningGameSavesTheGamesPicture", kScreenshotKeyChild, display, home.path(),
                   {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "targets"},
                    {"ZQ6_DEMO_FRAMES", "100000"}});  // the driver ends the run
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr("SCREENSHOT saved " + (home.path() / "zq6_shots").string()));
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("VULKAN ERROR")));
}

}  // namespace
}  // namespace game_test
