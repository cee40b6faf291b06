// The game's window lies wholly on the display it opens on, whatever asks for a size larger than the
// display: the render height, the size flags, or the largest row of the menu's "Window size". The window's
// place and size are what the X server reports (a 1280 x 720 display of the test's own, with no window
// manager, which leaves a window wherever the program puts it), and the menu's Save and Close are clicked
// where the menu draws them, as a player reaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "menu_pad_driver.h"
#include "support/pad_script.h"
#include "support/wait_for.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

using namespace std::chrono_literals;

constexpr int kFitDisplayWidth = 1280, kFitDisplayHeight = 720;

// xdotool on the display; false when it failed.
bool XdotoolOn(const std::string& display, const std::vector<std::string>& args) {
  zq6os::SpawnOptions options;
  options.argv = {"xdotool"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"DISPLAY", display}};
  return zq6test::RunChild(options, std::chrono::seconds(10)).status == 0;
}

class DemoWindowFit : public Zq6Run {
 protected:
  DemoWindowFit() { deadline_ = 240s; }
};

// 16:9 sizes of 1920 x 1080 and 3840 x 2160, from the render height or from the flags, open a 16:9 window
// that lies wholly on the display (the whole of it, with nothing to take room around it).
TEST_F(DemoWindowFit, AWindowLargerThanTheDisplayOpensFittedOntoIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } const cases[] = {
      {"the render height 1080 (the launcher's 1080p)", {"--render_resolution=1080p"}},
      {"the render height 2160 (the launcher's 4K)", {"--render_resolution=2160p"}},
      {"the size flags", {"--window_width=3840", "--window_height=2160"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {DemoRoot(), PackArg()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LiveOutput live;
    WindowPlace place;
    std::thread watch([&] {
      // The window is open and sized once the renderer is handed its handles; the X server may take a moment
      // more to show where it went.
      if (live.WaitText("NATIVE WINDOW: X11 surface", 0, 90s)) {
        zq6test::WaitFor(
            [&] {
              place = GameWindowPlace(display_.name());
              return place.Within(kFitDisplayWidth, kFitDisplayHeight);
            },
            30s);
      }
      EndTheRun();
    });
    const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_SCENE", "bare"}, {"ZQ6_DEMO_FRAMES", "1000000"}}, args,
                                         [&](const std::string& out) { return live.Update(out); });
    live.Over();
    watch.join();
    EXPECT_TRUE(place.Within(kFitDisplayWidth, kFitDisplayHeight))
        << "the window is " << place.Text() << " on a 1280x720 display\n"
        << run.output;
    if (place.found) {
      EXPECT_NEAR(double(place.width) * 9 / place.height, 16.0, 0.05) << place.Text();
    }
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
  }
}

// Where the menu last told its Save and Close are (window pixels), and whether both were in view.
struct FooterPlace {
  int save_x = 0, save_y = 0, close_x = 0, close_y = 0;
  bool in_view = false;
  size_t end = 0;
};

std::optional<FooterPlace> LastFooterLine(const std::string& out, size_t from) {
  static const std::regex line(R"(MENU footer Save at (-?\d+),(-?\d+) Close at (-?\d+),(-?\d+) (in view|out of view)\n)");
  std::optional<FooterPlace> last;
  for (auto it = std::sregex_iterator(out.begin() + long(from), out.end(), line); it != std::sregex_iterator(); ++it) {
    last = FooterPlace{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]),
                       (*it)[5] == "in view", from + size_t(it->position() + it->length())};
  }
  return last;
}

// The menu's "2160p (3840x2160)" row on a 1280 x 720 display: the window stays on the display, and with the
// mouse wheel over the menu its foot comes into view with Save and Close on the display, where a click on
// Close closes the menu.
TEST_F(DemoWindowFit, TheLargestRowOfTheMenuLeavesSaveAndCloseOnTheDisplay) {
  zq6test::PadScript script((home() / "pads.fifo").string());
  LiveOutput live;
  MenuPadDriver pad(live, script, [this] { XdotoolOn(display_.name(), {"key", "F2"}); });
  WindowPlace place;
  std::optional<FooterPlace> footer;
  bool closed_by_click = false;
  std::thread drive([&] {
    // "Window size" is two below the tab's first control; the window starts at 1280 x 720, its second entry,
    // four above "2160p (3840x2160)".
    if (pad.Connect() && pad.Open() && pad.SetCombo(0, 2, 4, "MENU window size row 5 chosen", "Window size")) {
      // Two of the menu's 60-frame lines: the window has taken the row.
      size_t from = live.Size();
      for (int beat = 0; beat < 2 && from; ++beat) from = live.WaitText("MENU display=", from, 120s).value_or(0);
      place = GameWindowPlace(display_.name());
      // The wheel over the menu (centred in the window), a notch at a time, until the foot is in view.
      const int x = std::clamp(place.x + place.width / 2, 0, kFitDisplayWidth - 1);
      const int y = std::clamp(place.y + place.height / 2, 0, kFitDisplayHeight - 1);
      footer = live.Wait<FooterPlace>([](const std::string& out) { return LastFooterLine(out, 0); });
      if (footer && XdotoolOn(display_.name(), {"mousemove", std::to_string(x), std::to_string(y)})) {
        for (int notch = 0; notch < 60 && footer && !footer->in_view; ++notch) {
          const size_t before = live.Size();
          if (!XdotoolOn(display_.name(), {"click", "5"})) break;
          footer = live.Wait<FooterPlace>(
              [&](const std::string& out) { return LastFooterLine(out, before); }, std::chrono::seconds(60));
        }
      }
      if (footer && footer->in_view &&
          WindowPlace{true, place.x + footer->close_x, place.y + footer->close_y, 1, 1}.Within(kFitDisplayWidth,
                                                                                                  kFitDisplayHeight)) {
        const size_t before = live.Size();
        closed_by_click = XdotoolOn(display_.name(), {"mousemove", std::to_string(place.x + footer->close_x),
                                                      std::to_string(place.y + footer->close_y), "click", "1"}) &&
                          live.WaitText("MENU closed\n", before, 60s).has_value();
      }
    }
    if (!closed_by_click) pad.EndRun();
    pad.Write("press 0 8\n");
    EndTheRun();
    script.Close();
  });
  const zq6test::ChildRun run = RunZq6(PadPlayEnv(script),
                                       {DemoRoot(), PackArg()}, [&](const std::string& out) { return live.Update(out); });
  live.Over();
  drive.join();
  ASSERT_TRUE(pad.failure.empty()) << pad.failure << "\n" << run.output;
  EXPECT_TRUE(place.Within(kFitDisplayWidth, kFitDisplayHeight))
      << "the window is " << place.Text() << " on a 1280x720 display";
  ASSERT_TRUE(footer && footer->in_view) << "the menu's foot never came into view\n" << run.output;
  const WindowPlace save{true, place.x + footer->save_x, place.y + footer->save_y, 1, 1};
  const WindowPlace close{true, place.x + footer->close_x, place.y + footer->close_y, 1, 1};
  EXPECT_TRUE(save.Within(kFitDisplayWidth, kFitDisplayHeight)) << "Save is drawn at " << save.x << "," << save.y;
  EXPECT_TRUE(close.Within(kFitDisplayWidth, kFitDisplayHeight)) << "Close is drawn at " << close.x << "," << close.y;
  EXPECT_TRUE(closed_by_click) << "a click on Close did not close the menu";
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
}

}  // namespace
}  // namespace game_test
