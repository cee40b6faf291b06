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
#include "os/zq6os.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "render/stats.h"
#include "support/in_child.h"
#include "support/own_display.h"
#include "support/png_read.h"
#include "support/temp_dir.h"
#include "support/targets_picture.h"
#include "support/wait_for.h"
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
  return RunDemoWithDriver({},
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

// The process's resident memory in MiB; 0 when it cannot be read.
double ResidentMb() {
  zq6os::ProcessStats stats;
  return zq6os::QueryProcessStats(&stats) ? stats.resident_mib : 0;
}

size_t PngFiles(const std::filesystem::path& folder) {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) n += entry.path().extension() == ".png";
  return n;
}

// On the driver thread: once the window shows the scene and its memory holds steady, three presses of
// F9, each once the picture before it is saved; then the resident memory must come back within 60 MB of
// what it was before the first press. Prints "DRIVER resident <before> MB before the screenshots, <after>
// MB after them".
int TakeThreeScreenshotsAndWatchTheMemory(const rex::ui::Window& window, const std::filesystem::path& shots) {
  Display* x = XOpenDisplay(std::getenv("DISPLAY"));
  REQUIRE(x != nullptr);
  const bool shown = zq6test::WaitFor(
      [&] {
        const ::Window game = zq6test::FindGameWindow(x);
        return game && ShowsQuadrants(zq6test::WindowPixels(x, game));
      },
      std::chrono::seconds(120));
  XCloseDisplay(x);
  REQUIRE(shown);
  const auto presented = [] {
    const zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
    return renderer ? renderer->stats()->presented.load() : 0;
  };
  // The scene's first frames still take memory (the driver fills its targets' pages as they are first
  // drawn): the measure starts once 10 frames in a row change it by less than 8 MB.
  double before = ResidentMb();
  uint64_t next = presented() + 10;
  const bool steady = zq6test::WaitFor(
      [&] {
        if (presented() < next) return false;
        const double now = ResidentMb();
        const bool held = now < before + 8 && now > before - 8;
        before = now;
        next = presented() + 10;
        return held;
      },
      std::chrono::seconds(120));
  REQUIRE(steady && before > 0);
  for (size_t n = 1; n <= 3; ++n) {
    rex::ui::testing::PushKeyPress(window, rex::ui::VirtualKey::kF9);
    REQUIRE(zq6test::WaitFor([&] { return PngFiles(shots) == n; }, std::chrono::seconds(120)));
  }
  double after = ResidentMb();
  // The last writer lets go of its buffers just after its file is in place.
  const bool given_back =
      zq6test::WaitFor([&] { return (after = ResidentMb()) <= before + 60; }, std::chrono::seconds(15));
  std::fprintf(stderr, "DRIVER resident %.0f MB before the screenshots, %.0f MB after them\n", before, after);
  REQUIRE(given_back);
  return 0;
}

constexpr const char* kScreenshotMemoryChild = "ZQ6_TEST_SCREENSHOT_MEMORY_CHILD";

// Three screenshots of the targets scene at 2160 lines (3840 x 2160 pictures, about 25 MB of pixels each)
// leave the process at most 60 MB larger than before them: a picture's memory (its read-back, its pixels,
// the file built in memory) is given back once it is saved. The pictures are whole and show the scene.
TEST(ScreenshotKey, ThreePicturesAt2160LinesGiveTheirMemoryBack) {
  if (std::getenv(kScreenshotMemoryChild)) {
    std::fflush(nullptr);
    std::_Exit(RunDemoWithDriver({"--render_resolution=2160", "--window_width=1280", "--window_height=720"},
                                 [](rex::ui::WindowedAppContext&, rex::ReXApp& game) {
                                   return TakeThreeScreenshotsAndWatchTheMemory(
                                       *game.window(), std::filesystem::path(std::getenv("HOME")) / "zq6_shots");
                                 }));
  }
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start());
  const zq6test::TempDir home("zq6-f9-memory");
  const zq6test::ChildRun run =
      RunGameChild("ScreenshotKey.ThreePicturesAt2160LinesGiveTheirMemoryBack", kScreenshotMemoryChild, display,
                   home.path(),
                   {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "targets"},
                    {"ZQ6_DEMO_FRAMES", "100000"}});  // the driver ends the run
  EXPECT_EQ(run.status, 0) << run.output;
  std::smatch measured;
  EXPECT_TRUE(std::regex_search(run.output, measured, std::regex("DRIVER resident [^\n]*"))) << run.output;
  ::testing::Test::RecordProperty("resident", measured.str());
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("VULKAN ERROR")));
  size_t pictures = 0;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / "zq6_shots", missing)) {
    ++pictures;
    std::string error;
    const zq6test::Pixels picture = zq6test::ReadPng(entry.path(), &error);
    EXPECT_EQ(picture.width, 3840u) << entry.path() << " " << error;
    EXPECT_EQ(picture.height, 2160u) << entry.path();
    EXPECT_TRUE(ShowsQuadrants(picture)) << entry.path();
    if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("pngcheck -q '" + entry.path().string() + "' >/dev/null").c_str()), 0) << entry.path();
    }
  }
  EXPECT_EQ(pictures, 3u) << run.output;
}

}  // namespace
}  // namespace game_test
