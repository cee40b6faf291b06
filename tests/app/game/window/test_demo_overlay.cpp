// Whole runs of zq6 on the demo with its shader pack and the overlay: render options changed in the menu
// while the game runs reach the renderer at its next frames, and the options file and the screenshots
// follow them; screenshots (F9, once the window shows the scene) hold the game's picture without the
// overlay, which the presented window shows over it (the achievement toast of ZQ6_TEST_TOAST).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "menu_pad_driver.h"
#include "support/pad_script.h"
#include "support/png_read.h"
#include "support/read_file.h"
#include "support/text_search.h"
#include "support/time_scale.h"
#include "support/targets_picture.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DemoOverlay : public Zq6Run {
 protected:
  // xdotool with these arguments on the test's display (keys reach the game's window, the only one).
  void Xdotool(std::vector<std::string> args) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display_.name()}};
    EXPECT_EQ(zq6test::RunChild(options, std::chrono::seconds(30)).status, 0);
  }
  std::filesystem::path Runtime() {
    const std::filesystem::path folder = home() / "runtime";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
  }

  // The screenshots saved in the home folder's shots folder, by serial, with the name's size and tag
  // ("1280x720_msaa-on_vsync-mailbox"); each name is checked against the pattern, each file with
  // pngcheck when it is installed.
  struct Shot {
    std::filesystem::path path;
    std::string size_and_tag;
    zq6test::Pixels picture;
  };
  std::map<int, Shot> Shots(const std::string& output) {
    std::map<int, Shot> shots;
    const std::filesystem::path folder = home() / "zq6_shots";
    if (!std::filesystem::is_directory(folder)) return shots;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      std::smatch m;
      const bool named = std::regex_match(
          name, m, std::regex(R"(zq6_\d{8}_\d{6}_(\d+x\d+_msaa-(?:on|off)_vsync-(?:mailbox|fifo|off))_(\d+)\.png)"));
      EXPECT_TRUE(named) << name;
      if (!named) continue;
      EXPECT_THAT(output, HasSubstr("SCREENSHOT saved " + entry.path().string() + "\n"));
      if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("pngcheck -q '" + entry.path().string() + "' >/dev/null").c_str()), 0) << name;
      }
      std::string error;
      Shot shot{entry.path(), m[1].str(), zq6test::ReadPng(entry.path(), &error)};
      EXPECT_FALSE(shot.picture.rgb.empty()) << name << ": " << error;
      shots[std::stoi(m[2].str())] = std::move(shot);
    }
    return shots;
  }
};

// The pad-play scene (the targets picture, with the pads read) and the options menu driven by a virtual
// gamepad (menu_pad_driver.h): a screenshot once the window shows the scene, then one after each change
// (multisampling off, 1080p, vertical sync on), each once the renderer took it.
class RenderOptionsRun {
 public:
  RenderOptionsRun(MenuPadDriver& pad, std::function<void()> press_f9) : pad_(pad), press_f9_(std::move(press_f9)) {}

  bool Drive(const std::function<bool()>& scene_shown) {
    if (!pad_.Connect()) return false;
    // The window is read back every 0.2 s (scene_shown paces itself).
    bool shown = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
         !shown && std::chrono::steady_clock::now() < until;) {
      shown = scene_shown();
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!shown) return pad_.Fail("the window never showed the scene");
    // "Multisampling (MSAA)" from "Auto" two entries down to "Off"; "Render resolution" from 720p two entries
    // down to 1080p; "Vertical sync" from "Smooth" (mailbox) up to "On" (fifo). Below the first control:
    // "Vertical sync", "Window size" (the window is windowed), "Render resolution", then MSAA.
    return Shot() && pad_.Open() && pad_.SetCombo(0, 4, 2, "RENDER option: multisampling off\n", "Multisampling") &&
           Shot() &&
           pad_.SetCombo(0, 3, 2, "RENDER option: internal resolution 1920x1080 (scale 1.500)\n", "Render resolution") &&
           Shot() && pad_.SetCombo(0, 1, -1, "present fifo\n", "Vertical sync") && Shot() && Close();
  }

 private:
  // F9, then its picture saved.
  bool Shot() {
    const size_t from = pad_.out().Size();
    press_f9_();
    if (!pad_.out().WaitText("SCREENSHOT saved ", from, std::chrono::seconds(90))) return pad_.Fail("no screenshot");
    return true;
  }
  // START + BACK close the menu; the right stick ends the scene.
  bool Close() {
    if (!pad_.Close()) return false;
    return pad_.Write("release 0 6\nrelease 0 4\npress 0 8\n");
  }

  MenuPadDriver& pad_;
  std::function<void()> press_f9_;
};

TEST_F(DemoOverlay, RenderOptionsChangedWhileTheGameRunsReachTheRenderer) {
  const std::filesystem::path runtime = Runtime();
  deadline_ = std::chrono::seconds(300);  // four pictures and three combos on a loaded machine's software GPU
  zq6test::PadScript script((home() / "pads.fifo").string());
  LiveOutput live;
  MenuPadDriver pad(live, script, [this] { Xdotool({"key", "F2"}); });
  RenderOptionsRun steps(pad, [this] { Xdotool({"key", "F9"}); });
  bool driven = false;
  std::thread drive([&, shown = QuadrantsShown(display_.name())]() mutable {
    driven = steps.Drive(shown);
    if (!driven) pad.EndRun();
    script.Close();
  });
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"XDG_RUNTIME_DIR", runtime.string()}, {"ZQ6_DEMO_SCENE", "pad-play"},
              {"ZQ6_DEMO_FRAMES", "1000000"}, {"REX_TEST_VIRTUAL_PADS", script.path()}, {"ZQ6_MENU_DEBUG", "1"}},
             {DemoRoot(), PackArg()}, [&](const std::string& out) { return live.Update(out); });
  live.Over();
  drive.join();
  ASSERT_TRUE(driven) << pad.failure << "\n" << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  // Each change is printed when it is set and reaches the renderer at a later frame start.
  const std::string gfx = "GFX render options: ";
  const std::string tail = " anisotropy 0x (0 = as the game sets), present ";
  ExpectInOrder(run.output, {gfx + "720p, msaa off," + tail + "mailbox\n", "RENDER option: multisampling off\n",
                             gfx + "1080p, msaa off," + tail + "mailbox\n",
                             "RENDER option: internal resolution 1920x1080 (scale 1.500)\n",
                             gfx + "1080p, msaa off," + tail + "fifo\n"});
  // The renderer's own line may come before the menu's: another thread.
  ExpectInOrder(run.output, {"present mode 1 on llvmpipe", "present mode 2 on llvmpipe"});
  EXPECT_EQ(zq6test::ReadWhole(runtime / "zq6_render.txt"), "1920x1080 MSAA off\n");
  // A screenshot before the changes and one after each: the name's tag follows the options at the
  // request, the picture's size those at the present that served it, and the quadrants keep their colours.
  const char* const tags[4] = {"1280x720_msaa-on_vsync-mailbox", "1280x720_msaa-off_vsync-mailbox",
                               "1920x1080_msaa-off_vsync-mailbox", "1920x1080_msaa-off_vsync-fifo"};
  const std::map<int, Shot> shots = Shots(run.output);
  ASSERT_EQ(shots.size(), 4u) << run.output;
  for (int serial = 0; serial < 4; ++serial) {
    ASSERT_TRUE(shots.count(serial)) << serial;
    const Shot& shot = shots.at(serial);
    const std::string size = std::to_string(shot.picture.width) + "x" + std::to_string(shot.picture.height);
    EXPECT_EQ(shot.size_and_tag, tags[serial]) << serial;
    EXPECT_EQ(shot.size_and_tag.substr(0, size.size() + 1), size + "_") << serial;
    EXPECT_TRUE(ShowsQuadrants(shot.picture)) << shot.path;
  }
}

// Three presses of F9 in a row, once the window shows the scene (a press before the renderer exists is
// dropped, as the key is without a renderer); the frames end once the three are saved.
TEST_F(DemoOverlay, ThreeScreenshotsInARowSaveTheGamesPictureAsPngFilesWithSerialsZeroToTwo) {
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  bool pressed = false;
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_VK_VALIDATION", "1"}, {"XDG_RUNTIME_DIR", Runtime().string()}, {"ZQ6_DEMO_SCENE", "targets"},
       {"ZQ6_DEMO_FRAMES", "1000000"}},
      {DemoRoot(), PackArg()}, [&, shown = QuadrantsShown(display_.name())](const std::string& output) mutable {
        if (!pressed && shown()) {
          Xdotool({"key", "F9", "F9", "F9"});
          pressed = true;
        }
        if (!pressed || zq6test::Occurrences(output, "SCREENSHOT saved ") < 3) return false;
        EndTheRun();
        return true;
      });
  ASSERT_TRUE(pressed) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  EXPECT_THAT(run.output, Not(HasSubstr("SCREENSHOT FAILED")));
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(SCREENSHOT captured at \d+\.\d{3} s \(steady clock\)\n)")));
  const std::map<int, Shot> shots = Shots(run.output);
  ASSERT_EQ(shots.size(), 3u) << run.output;
  for (int serial = 0; serial < 3; ++serial) {
    ASSERT_TRUE(shots.count(serial)) << serial;
    const Shot& shot = shots.at(serial);
    EXPECT_EQ(shot.size_and_tag, "1280x720_msaa-on_vsync-mailbox");
    // The game's picture at its internal resolution.
    EXPECT_EQ(shot.picture.width, 1280u);
    EXPECT_EQ(shot.picture.height, 720u);
    EXPECT_TRUE(ShowsQuadrants(shot.picture)) << shot.path;
  }
}

// The pixels where two pictures of one size differ: their bounding box and count.
struct Difference {
  uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;  // right and bottom inclusive
  size_t count = 0;
};
Difference Differ(const zq6test::Pixels& a, const zq6test::Pixels& b) {
  Difference d;
  for (uint32_t y = 0; y < a.height; ++y) {
    for (uint32_t x = 0; x < a.width; ++x) {
      if (a.At(x, y) == b.At(x, y)) continue;
      ++d.count;
      d.left = std::min(d.left, x), d.right = std::max(d.right, x);
      d.top = std::min(d.top, y), d.bottom = std::max(d.bottom, y);
    }
  }
  return d;
}

// With the toast showing, the game's window differs from a screenshot of the scene (the same picture in
// every frame) only inside the toast's rectangle at the bottom centre: one line of ImGui's default font in
// an auto-sized window, centred, its bottom edge 64 pixels above the window's. F9 is pressed once the
// window shows the scene; once the picture is saved, the window is read while each later toast shows,
// until one read differs from the picture. The toast is shown twelve times from 2 s on, 10 s apart (each
// stays 5 s; the spacing stretches on a slower build), so that toasts still come after the scene however
// late a loaded machine starts it.
TEST_F(DemoOverlay, TheToastIsDrawnOverTheGameAndNeverIntoTheScreenshot) {
  deadline_ = std::chrono::seconds(240);
  const std::string every = std::to_string(10 * zq6test::TimeScale());
  bool pressed = false;
  std::optional<zq6test::Pixels> shot, with_toast;
  std::string shot_error;
  size_t toasts_from = 0;  // the output position after which a toast line counts
  std::chrono::steady_clock::time_point toast_seen{};
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_VK_VALIDATION", "1"}, {"XDG_RUNTIME_DIR", Runtime().string()}, {"ZQ6_DEMO_SCENE", "targets"},
       {"ZQ6_DEMO_FRAMES", "1000000"}, {"ZQ6_TEST_TOAST", "2"}, {"ZQ6_TEST_TOAST_EVERY", every}},
      {DemoRoot(), PackArg()}, [&, shown = QuadrantsShown(display_.name())](const std::string& output) mutable {
        if (!pressed) {
          if (shown()) {
            Xdotool({"key", "F9"});
            pressed = true;
          }
          return false;
        }
        if (!shot) {
          const size_t at = output.find("SCREENSHOT saved ");
          const size_t end = at == std::string::npos ? at : output.find('\n', at);
          if (end == std::string::npos) return false;
          shot = zq6test::ReadPng(output.substr(at + 17, end - at - 17), &shot_error);
          toasts_from = output.size();
          return false;
        }
        const size_t toast = output.find("TOAST test: shown #", toasts_from);
        if (toast == std::string::npos) {
          if (output.find("TOAST test: shown #12\n") == std::string::npos) return false;
          EndTheRun();  // the last toast came before the picture was saved
          return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (toast_seen == std::chrono::steady_clock::time_point{}) toast_seen = now;
        Display* display = XOpenDisplay(display_.name().c_str());
        zq6test::Pixels window = display ? zq6test::WindowPixels(display) : zq6test::Pixels{};
        if (display) XCloseDisplay(display);
        if (window.width == shot->width && window.height == shot->height) {
          // The options menu's start hint shows along the bottom edge for the first 8 s, below the toast:
          // that band is left out of the comparison.
          const size_t band = size_t(shot->height - 32) * shot->width * 3;
          std::copy(shot->rgb.begin() + band, shot->rgb.end(), window.rgb.begin() + band);
          if (window.rgb != shot->rgb) {
            with_toast = std::move(window);
            EndTheRun();
            return true;
          }
        }
        if (now > toast_seen + std::chrono::seconds(5)) {  // this toast is gone: the next one
          toasts_from = toast + 1;
          toast_seen = {};
        }
        return false;
      });
  ASSERT_TRUE(pressed) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_THAT(run.output, HasSubstr("TOAST test: shown #1\n"));
  ASSERT_TRUE(shot.has_value()) << run.output;
  EXPECT_EQ(shot_error, "");
  ASSERT_TRUE(ShowsQuadrants(*shot));
  ASSERT_TRUE(with_toast.has_value()) << "no toast shown over the scene after the screenshot\n" << run.output;
  const Difference d = Differ(*with_toast, *shot);
  EXPECT_GE(d.left, shot->width / 2 - 160);
  EXPECT_LE(d.right, shot->width / 2 + 160);
  EXPECT_GE(d.top, shot->height - 64 - 60);
  EXPECT_LE(d.bottom, shot->height - 64);
  // Centred.
  EXPECT_LE(std::abs(int(d.left + d.right) - int(shot->width)), 2) << d.left << ".." << d.right;
}

}  // namespace
}  // namespace game_test
