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

// Sizes typed into "Width x height" with the mouse and the keyboard, once the pair shows.
class TypedSizes {
 public:
  TypedSizes(LiveOutput& out, std::string display) : out_(out), display_(std::move(display)) {}

  std::string failure;  // the first thing that did not come about
  bool Fail(const std::string& what) {
    if (failure.empty()) failure = what;
    return false;
  }

  // Clicks the width field where the menu shows it now, types `width`, Tab, `height` and Enter, and waits
  // until the menu's frames are `expected` in size; the game window's size on the display is then `shown`
  // (also when they never were).
  bool Type(int width, int height, std::pair<int, int> expected) {
    // Two of the menu's 60-frame lines: the place last told is where the pair is drawn now.
    if (!Beats(out_.Size())) return false;
    const std::optional<std::pair<std::string, std::string>> field = WidthField();
    if (!field) return Fail("the pair's place was never told");
    ::Window window = 0;
    GameWindowSize(display_, &window);
    if (window == 0) return Fail("no game window");
    const std::string id = std::to_string(window);
    if (!Xdotool({"mousemove", "--window", id, field->first, field->second, "click", "1"}) ||
        !Xdotool({"type", std::to_string(width)}) || !Xdotool({"key", "Tab"}) ||
        !Xdotool({"type", std::to_string(height)})) {
      return false;
    }
    const size_t from = out_.Size();
    if (!Xdotool({"key", "Return"})) return false;
    const std::string size = std::to_string(expected.first) + "x" + std::to_string(expected.second);
    const bool drawn = out_.WaitText("MENU display=" + size + " ", from).has_value();
    shown = GameWindowSize(display_);
    return drawn || Fail("the menu never drew at " + size);
  }

  std::pair<int, int> shown;

 private:
  // The width field's centre as the menu last told it.
  std::optional<std::pair<std::string, std::string>> WidthField() {
    return out_.Wait<std::pair<std::string, std::string>>(
        [](const std::string& out) -> std::optional<std::pair<std::string, std::string>> {
          static const std::regex line(R"(MENU window size pair at (\d+),(\d+) and \d+,\d+\n)");
          std::optional<std::pair<std::string, std::string>> last;
          for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
            last = {(*it)[1], (*it)[2]};
          }
          return last;
        });
  }
  // Two "MENU display=" lines after `from`.
  bool Beats(size_t from) {
    for (int beat = 0; beat < 2; ++beat) {
      const std::optional<size_t> at = out_.WaitText("MENU display=", from);
      if (!at) return Fail("the menu drew no frames");
      from = *at;
    }
    return true;
  }
  // xdotool on the run's display, then two beats: the frames after the second began once the events had
  // reached the game.
  bool Xdotool(const std::vector<std::string>& args) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display_}};
    if (zq6test::RunChild(options, std::chrono::seconds(10)).status != 0) return Fail("xdotool failed");
    return Beats(out_.Size());
  }

  LiveOutput& out_;
  std::string display_;
};

// A slip of the hand in "Custom..." (99999 x 99999) on a display of 1920 x 1080, typed into a window of
// 1000 x 600 in the middle of it, leaves a window wholly on the display (not only as large as the display,
// but placed so that no edge crosses the display's: the menu stays on it), and the pair can be reached
// again: 1000 x 600 typed there is exact, and on the display too.
TEST_F(DemoMenuWindowSize, ACustomSizeTypedInTheMenuStaysWithinTheDisplay) {
  display_.Stop();
  ASSERT_TRUE(display_.Start("1920x1080x24"));
  zq6test::PadScript script((home() / "pads.fifo").string());
  LiveOutput live;
  MenuPadDriver pad(live, script, [this] { Key("F2"); });
  TypedSizes sizes(live, display_.name());
  WindowPlace first, fitted, again;
  bool typed = false;
  std::thread drive([&] {
    if (pad.Connect() && pad.Open()) {
      first = GameWindowPlace(display_.name());
      // 1000 x 600 is none of the rows: "Window size" shows "Custom...", chosen again so that the pair stays
      // when the size becomes a row's. "Window size" is two below the tab's first control.
      typed = pad.SetCombo(0, 2, 0, "MENU window size row 6 chosen", "Window size") &&
              sizes.Type(99999, 99999, {1920, 1080});
      fitted = GameWindowPlace(display_.name());
      typed = typed && sizes.Type(1000, 600, {1000, 600});
      again = GameWindowPlace(display_.name());
    }
    EndTheRun();
    script.Close();
  });
  const zq6test::ChildRun run = RunZq6(PadPlayEnv(script),
                                       {DemoRoot(), PackArg(), "--window_width=1000", "--window_height=600"},
                                       [&](const std::string& out) { return live.Update(out); });
  live.Over();
  drive.join();
  EXPECT_EQ(first.Text(), "1000x600 at 460,240") << pad.failure << "\n" << run.output;
  EXPECT_TRUE(typed) << pad.failure << sizes.failure << "\n" << run.output;
  EXPECT_TRUE(fitted.Within(1920, 1080)) << "99999 x 99999 gave a window of " << fitted.Text()
                                         << " on a 1920x1080 display";
  EXPECT_EQ(std::make_pair(fitted.width, fitted.height), std::make_pair(1920, 1080));
  EXPECT_EQ(sizes.shown, std::make_pair(1000, 600));
  EXPECT_TRUE(again.Within(1920, 1080)) << again.Text();
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
}

}  // namespace
}  // namespace game_test
