// A custom window size typed into the options menu as a player does it: a virtual gamepad opens the menu
// and picks "Custom..." from GRAPHICS' "Window size" (menu_pad_driver.h), then the mouse and the keyboard
// (xdotool) type the width, move to the height (Tab, or a click on it), type it and press Enter. The game's
// window on the display must then be exactly that size. Each step waits for the menu's frames to have
// taken the last one: its "MENU display=" line, printed every 60 menu frames (ZQ6_MENU_DEBUG).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "menu_pad_driver.h"
#include "support/pad_script.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

using namespace std::chrono_literals;

// The game window's size on the display, (0, 0) while there is none.
std::pair<int, int> GameWindowSize(const std::string& display_name, ::Window* id = nullptr) {
  std::pair<int, int> size{0, 0};
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return size;
  if (const ::Window window = zq6test::FindGameWindow(display)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes)) size = {attributes.width, attributes.height};
    if (id) *id = window;
  }
  XCloseDisplay(display);
  return size;
}

enum class ToHeight { kTab, kClick };

// The steps after the pad is in, on the driver's thread.
class SizeRun {
 public:
  SizeRun(MenuPadDriver& pad, std::string display, ToHeight to_height)
      : pad_(pad), display_(std::move(display)), to_height_(to_height) {}

  bool Drive(int width, int height) {
    if (!pad_.Connect() || !pad_.Open()) return false;
    // "Window size" is two below the tab's first control; the window starts at 1280 x 720, its second
    // entry, five above "Custom...". Choosing it shows the pair, and the menu tells where it is.
    if (!pad_.SetCombo(0, 2, 5, "MENU window size pair at ", "Window size")) return false;
    const std::optional<std::pair<Point, Point>> fields = Fields();
    if (!fields) return pad_.Fail("the pair's place was never told");
    ::Window window = 0;
    GameWindowSize(display_, &window);
    if (window == 0) return pad_.Fail("no game window");
    window_ = std::to_string(window);
    const auto [width_field, height_field] = *fields;
    if (!Xdotool({"mousemove", "--window", window_, width_field.x, width_field.y, "click", "1"}) ||
        !Xdotool({"type", std::to_string(width)})) {
      return false;
    }
    if (to_height_ == ToHeight::kTab ? !Xdotool({"key", "Tab"})
                                     : !Xdotool({"mousemove", "--window", window_, height_field.x, height_field.y,
                                                 "click", "1"})) {
      return false;
    }
    if (!Xdotool({"type", std::to_string(height)})) return false;
    // Typed, not yet entered: the window keeps its size.
    before_enter = GameWindowSize(display_);
    const size_t from = pad_.out().Size();
    if (!Xdotool({"key", "Return"})) return false;
    // The menu's frames see the window's new height.
    const std::string display_line = "MENU display=[0-9]+x" + std::to_string(height) + " ";
    if (!pad_.out().Wait<bool>([&](const std::string& out) -> std::optional<bool> {
          if (std::regex_search(out.begin() + long(from), out.end(), std::regex(display_line))) return true;
          return std::nullopt;
        })) {
      return pad_.Fail("the window never became " + std::to_string(height) + " tall");
    }
    shown = GameWindowSize(display_);
    const std::optional<size_t> closed = pad_.Close();
    return closed && pad_.Write("release 0 6\nrelease 0 4\npress 0 8\n");
  }

  std::pair<int, int> before_enter;  // the window's size on the display with both typed, before Enter
  std::pair<int, int> shown;         // and after Enter

 private:
  struct Point {
    std::string x, y;
  };

  // Where the two fields are: the menu's last line about them.
  std::optional<std::pair<Point, Point>> Fields() {
    return pad_.out().Wait<std::pair<Point, Point>>(
        [](const std::string& out) -> std::optional<std::pair<Point, Point>> {
          static const std::regex line(R"(MENU window size pair at (\d+),(\d+) and (\d+),(\d+)\n)");
          std::optional<std::pair<Point, Point>> last;
          for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
            last = {{(*it)[1], (*it)[2]}, {(*it)[3], (*it)[4]}};
          }
          return last;
        });
  }
  // xdotool on the run's display, then two of the menu's 60-frame lines: the frames after the second
  // began once the events had reached the game.
  bool Xdotool(const std::vector<std::string>& args) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display_}};
    if (zq6test::RunChild(options, std::chrono::seconds(10)).status != 0) return pad_.Fail("xdotool failed");
    size_t from = pad_.out().Size();
    for (int beat = 0; beat < 2; ++beat) {
      const std::optional<size_t> at = pad_.out().WaitText("MENU display=", from);
      if (!at) return pad_.Fail("the menu drew no frames");
      from = *at;
    }
    return true;
  }

  MenuPadDriver& pad_;
  std::string display_;
  ToHeight to_height_;
  std::string window_;
};

class DemoMenuWindowSize : public Zq6Run {
 protected:
  DemoMenuWindowSize() { deadline_ = 240s; }
  void Key(const char* key) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool", "key", key};
    options.env = {{"DISPLAY", display_.name()}};
    EXPECT_EQ(zq6test::RunChild(options, std::chrono::seconds(10)).status, 0);
  }
};

// The width typed, then the height reached with Tab or with a click, typed, and Enter: the window is
// exactly width x height (the width was not lost when its field lost the focus).
TEST_F(DemoMenuWindowSize, TheCustomSizeTakesTheWidthAndTheHeight) {
  struct Case {
    const char* what;
    ToHeight to_height;
    int width, height;
  } const cases[] = {
      {"Tab to the height", ToHeight::kTab, 700, 410},
      {"a click on the height", ToHeight::kClick, 900, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zq6test::PadScript script((home() / ("pads-" + std::to_string(&c - cases) + ".fifo")).string());
    LiveOutput live;
    MenuPadDriver pad(live, script, [this] { Key("F2"); });
    SizeRun steps(pad, display_.name(), c.to_height);
    bool driven = false;
    std::thread drive([&] {
      driven = steps.Drive(c.width, c.height);
      if (!driven) pad.EndRun();
      script.Close();
    });
    const zq6test::ChildRun run =
        RunZq6({{"ZQ6_DEMO_SCENE", "pad-play"},
                {"ZQ6_DEMO_FRAMES", "1000000"},
                {"REX_TEST_VIRTUAL_PADS", script.path()},
                {"ZQ6_MENU_DEBUG", "1"}},
               {DemoRoot(), PackArg()}, [&](const std::string& out) { return live.Update(out); });
    live.Over();
    drive.join();
    EXPECT_TRUE(driven) << pad.failure << "\n" << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_EQ(steps.before_enter, std::make_pair(1280, 720));
    EXPECT_EQ(steps.shown, std::make_pair(c.width, c.height));
  }
}

}  // namespace
}  // namespace game_test
