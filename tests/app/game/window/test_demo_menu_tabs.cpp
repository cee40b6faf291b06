// Whole runs of zq6 with the options menu's GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs: the GAME tab
// aid ZQ6_TEST_OPEN_SAVES (a fake xdg-open first on PATH records what it was given), and the tabs driven
// by a virtual gamepad and the keyboard over the demo's pads scene (the game reads the pads every frame,
// which is what feeds the menu pad): the players swapped and dealt again, keys captured (a tap, the
// overlay's own keys), saved and reset, a pack installed through the file chooser and loaded at the next
// start, the problem report on both GPUs, the FPS window switched on from the GAME tab; and the menu
// opened by a pad, read back from the display: at the top, a controller's notice beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "fps_window_dumps.h"
#include "menu_driver.h"
#include "support/make_packages.h"
#include "support/pixels.h"
#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DemoMenuTabs : public Zq6Run {};

TEST_F(DemoMenuTabs, TestOpenSavesOpensTheSavesFolderWithoutTheLibraryVariables) {
  const std::filesystem::path bin = home() / "bin", record = home() / "opener";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nenv > '" << record.string() << ".env'\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
           << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << ".args'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const zq6test::ChildRun run =
      RunZq6({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"ZQ6_TEST_OPEN_SAVES", "2"},
              {"ZQ6_TEST_OPEN_SAVES_LIBS", "/x"}, {"LD_PRELOAD", ""}, {"ZQ6_DEMO_RUN_SECONDS", "4"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const std::string saves = (home() / "data" / "zq6").string();
  EXPECT_THAT(run.output, HasSubstr("TEST_OPEN_SAVES asked to open " + saves + "\n"));
  // The opener runs on its own: wait for its record.
  const std::filesystem::path args = record.string() + ".args";
  for (int i = 0; i < 100 && !std::filesystem::exists(args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(zq6test::ReadWhole(args), "1\n" + saves + "\n");
  const std::string env = zq6test::ReadWhole(record.string() + ".env");
  EXPECT_THAT(env, HasSubstr(bin.string() + ":"));  // the opener is the fake, with the test's PATH
  EXPECT_THAT(env, Not(HasSubstr("LD_LIBRARY_PATH=")));
  EXPECT_THAT(env, Not(HasSubstr("LD_PRELOAD=")));
}

constexpr const char* kGamepad = "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n";

// What the game read for a user: a PAD line with these buttons.
std::string PadLine(int user, const char* buttons) {
  return "demo: PAD u=" + std::to_string(user) + " r=0 pkt=[0-9]+ btn=" + buttons + " ";
}

using zq6test::Occurrences;

// The open menu in a picture of the 1280 x 720 window: 720 wide in the middle (scale 1), from its title
// bar (the theme's red across the middle column) down to its bottom border.
struct MenuBox {
  bool found = false;
  uint32_t x0 = 280, x1 = 1000, y0 = 0, y1 = 0;
};
constexpr zq6test::Pixels::Rgb kThemeRed{204, 28, 25}, kThemeDark{102, 13, 13};

MenuBox FindMenu(const zq6test::Pixels& p) {
  MenuBox box;
  if (p.width != 1280 || p.height != 720) return box;
  const auto red = [&](uint32_t y) { return zq6test::Near(p.At(640, y), kThemeRed, 12); };
  for (uint32_t y = 0; y < p.height / 4 && !box.found; ++y) {
    if (red(y) && red(y + 8)) {
      box.y0 = y;
      box.found = true;
    }
  }
  if (!box.found) return box;
  for (uint32_t y = p.height; y-- > box.y0 + 100;) {
    if (red(y)) {
      box.y1 = y;
      return box;
    }
  }
  box.found = false;
  return box;
}

// Pixels of the tabs' dark red in the band below the title bar: the unselected tabs of the tab bar.
int TabBarPixels(const zq6test::Pixels& p, const MenuBox& box) {
  int n = 0;
  for (uint32_t y = box.y0 + 20; y < box.y0 + 60; ++y) {
    for (uint32_t x = box.x0; x < box.x1; ++x) n += zq6test::Near(p.At(x, y), kThemeDark, 12) ? 1 : 0;
  }
  return n;
}

// Whether a notice's gold text shows beside the menu, in the display's upper half. The text is drawn at
// 1.25 times the font's size: its glyphs blend into the panel, gold in hue rather than in value.
bool NoticeBeside(const zq6test::Pixels& p) {
  const MenuBox box = FindMenu(p);
  if (!box.found) return false;
  const auto gold = [](zq6test::Pixels::Rgb c) {
    return c.r >= 140 && c.g * 100 >= c.r * 70 && c.g * 100 <= c.r * 92 && c.b * 100 <= c.r * 35;
  };
  int n = 0;
  for (uint32_t y = 0; y < p.height / 2; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      if (x + 4 >= box.x0 && x <= box.x1 + 4) continue;
      n += gold(p.At(x, y)) ? 1 : 0;
    }
  }
  return n >= 100;
}

// The start hint's gold text in the bottom-left corner.
bool StartHintShown(const zq6test::Pixels& p) {
  for (uint32_t y = p.height - 30; y < p.height - 12; ++y) {
    for (uint32_t x = 10; x < 270; ++x) {
      if (zq6test::Near(p.At(x, y), {255, 210, 70}, 40)) return true;
    }
  }
  return false;
}

// Pixels inside the menu that differ between two pictures.
int ChangedPixels(const zq6test::Pixels& a, const zq6test::Pixels& b, const MenuBox& box) {
  int n = 0;
  for (uint32_t y = box.y0; y <= box.y1; ++y) {
    for (uint32_t x = box.x0; x < box.x1; ++x) n += zq6test::Near(a.At(x, y), b.At(x, y), 24) ? 0 : 1;
  }
  return n;
}

// Pixels of the menu's orange text colour (255, 158, 38) in the panel's columns: the buttons' hover colour
// (250, 128, 26) and the picture's red, green, blue and white are far from it.
int OrangePixels(const zq6test::Pixels& p) {
  int n = 0;
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = p.width / 2 - 360; x < p.width / 2 + 360; ++x) {
      const zq6test::Pixels::Rgb c = p.At(x, y);
      n += std::abs(c.r - 255) <= 12 && std::abs(c.g - 158) <= 12 && std::abs(c.b - 38) <= 20 ? 1 : 0;
    }
  }
  return n;
}

constexpr int kDumpEvery = 5;

// The window's picture read back from the display (at most every 0.2 s) until `wanted` holds for it;
// kept in *out when given. A step of a MenuDriver.
std::function<bool(const std::string&)> WindowPicture(std::string display, zq6test::Pixels* out,
                                                      std::function<bool(const zq6test::Pixels&)> wanted) {
  return [display = std::move(display), out, wanted = std::move(wanted),
          next = std::chrono::steady_clock::time_point()](const std::string&) mutable {
    if (std::chrono::steady_clock::now() < next) return false;
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    zq6test::Pixels p = ReadGameWindow(display);
    if (p.width == 0 || !wanted(p)) return false;
    if (out) *out = std::move(p);
    return true;
  };
}

// The top-left corner of the pads scene (its red quadrant), where the SDK's statistics overlay would be:
// whether it shows the scene, read once the window shows the menu.
std::function<bool(const std::string&)> TopLeftShowsTheScene(std::string display, bool* scene) {
  return WindowPicture(std::move(display), nullptr, [scene](const zq6test::Pixels& p) {
    if (!FindMenu(p).found) return false;
    int red = 0;
    for (uint32_t y = 8; y < 40; ++y) {
      for (uint32_t x = 8; x < 120; ++x) red += zq6test::Near(p.At(x, y), {255, 0, 0}, 12) ? 1 : 0;
    }
    *scene = red == 32 * 112;
    return true;
  });
}

// Runs of the pads scene with the menu's diagnostic lines, driven by a MenuDriver over the pad script.
class DemoMenuTabsDriven : public Zq6Run {
 protected:
  // A driven run takes dozens of steps, each waiting for the frames that show the last one: under
  // ThreadSanitizer on a loaded machine forty-three steps outlasted the usual bound on a run.
  DemoMenuTabsDriven() { deadline_ = std::chrono::seconds(240); }

  // The window dumps of a run ("d_<frame>_final.ppm" in the home folder), by frame.
  std::map<int, std::filesystem::path> FinalDumps() const {
    std::map<int, std::filesystem::path> dumps;
    static const std::regex kName(R"(d_(\d+)_final\.ppm)");
    for (const auto& entry : std::filesystem::directory_iterator(home())) {
      std::smatch m;
      const std::string file = entry.path().filename().string();
      if (std::regex_match(file, m, kName)) dumps[std::stoi(m[1])] = entry.path();
    }
    return dumps;
  }
  int NewestDump() const {
    const auto dumps = FinalDumps();
    return dumps.empty() ? 0 : dumps.rbegin()->first;
  }

  zq6test::ChildRun RunDriven(MenuDriver& menu, Env env, std::vector<std::string> args) {
    if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "ZQ6_DEMO_SCENE"; })) {
      env.emplace_back("ZQ6_DEMO_SCENE", "pad-play");
    }
    env.insert(env.end(), {{"ZQ6_DEMO_FRAMES", "1000000"}, {"REX_TEST_VIRTUAL_PADS", pads_.path()},
                           {"ZQ6_MENU_DEBUG", "1"}});
    working_dir_ = home();  // the problem report and the session logs go to the working folder's "logs"
    args.insert(args.begin(), DemoRoot());
    if (std::find(args.begin(), args.end(), "--gpu=sdk") == args.end()) args.push_back(PackArg());
    zq6test::ChildRun run = RunZq6(env, args, [&menu](const std::string& out) { return menu(out); });
    EXPECT_EQ(menu.reached(), menu.steps()) << "the run stopped at this step";
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("demo check failed")));
    return run;
  }
  MenuDriver Driver() { return MenuDriver(pads_, display_.name()); }

  zq6test::PadScript pads_{(home() / "pads.fifo").string()};
};

// Positions of the CONTROLLERS tab's controls, down from its first (the players table's header, then
// the checkbox, the swap, the two combos, the key table's header, the ten keys' buttons, the reset and
// the footer's Save).
constexpr size_t kGuitarsFirst = 1, kSwap = 2, kGreenKey = 6, kResetKeys = 16, kFooterSave = 17;

TEST_F(DemoMenuTabsDriven, TheSwapAndTheGuitarsFirstSwitchChangeWhoThePadsPlayFor) {
  // Window dumps show the orange "players 1 and 2 are swapped" while the swap is on: the newest dump
  // before each swap press, and the menu held open for a few dumps after it.
  int before_swap = 0, swapped = 0, shown_swapped = 0, before_undo = 0, undone = 0, shown_undone = 0;
  const auto mark = [this](int* frame) {
    return [this, frame](const std::string&) {
      *frame = NewestDump();
      return true;
    };
  };
  const auto dumps_after = [this](const int* frame, int* shown) {
    return [this, frame, shown](const std::string&) {
      *shown = NewestDump();
      return *shown >= *frame + 3 * kDumpEvery;
    };
  };
  MenuDriver menu = Driver();
  menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Pads("attach 1 guitar 1234:0002 10 4 1 Test SDL Guitar\n")
      .WaitFor("CONTROLLER CONNECTED: Guitar - Test SDL Guitar  [player 1]\n")
      // Guitars first, the keyboard as player 2: the guitar plays as user 0, the gamepad as user 2.
      .Pads("press 1 0\npress 0 1\n")
      .WaitForRegex({PadLine(0, "1000"), PadLine(2, "2000")})
      .Pads("release 1 0\nrelease 0 1\n")
      .WaitForRegex({PadLine(0, "0000"), PadLine(2, "0000")})
      .Xdotool({"key", "F2"})
      .FocusLands()
      .NavTo(kSwap)
      .Then(mark(&before_swap), false)
      .Tap("A")
      .Then(mark(&swapped), false)
      .Then(dumps_after(&swapped, &shown_swapped), false)
      .CloseWithF2()
      // Players 1 and 2 swapped: the guitar's green is user 1's now.
      .Pads("press 1 0\n")
      .WaitForRegex({PadLine(1, "1000")})
      .Pads("release 1 0\n")
      .WaitForRegex({PadLine(1, "0000")})
      .Xdotool({"key", "F2"})  // a new menu opens on GRAPHICS
      .NextTab(1)
      .NextTab(2)
      .FocusLandsAgain()
      .NavTo(kGuitarsFirst)
      .Tap("A")  // guitars first off: dealt again in connection order
      .NavTo(kSwap)
      .Then(mark(&before_undo), false)
      .Tap("A")  // and the swap undone
      .Then(mark(&undone), false)
      .Then(dumps_after(&undone, &shown_undone), false)
      .CloseWithF2()
      // The gamepad came first: user 0; the keyboard stays player 2; the guitar is user 2.
      .Pads("press 1 0\npress 0 1\n")
      .WaitForRegex({PadLine(0, "2000"), PadLine(2, "1000")})
      .Pads("release 1 0\nrelease 0 1\npress 0 8\n");
  const zq6test::ChildRun run =
      RunDriven(menu,
                {{"ZQ6_OPEN_TAB", "controllers"}, {"ZQ6_RENDER_DUMP", (home() / "d").string()},
                 {"ZQ6_RENDER_DUMP_EVERY", std::to_string(kDumpEvery)}, {"ZQ6_RENDER_DUMP_MAX", "400"},
                 {"ZQ6_RENDER_DUMP_FINAL", "1"}},
                {"--keyboard_player=2"});
  ExpectDemoPassed(run.output);
  // The gamepad's moves in the menu never reached the game (its pads are blank while the menu is open).
  EXPECT_THAT(run.output, Not(testing::ContainsRegex(R"(demo: PAD u=[0-9] r=0 pkt=[0-9]+ btn=0002)")));

  // The note: in no dump before the swap, in the dumps after it while the menu was open, and gone again
  // once the swap was undone.
  int noted = 0, after_undo = 0;
  for (const auto& [frame, path] : FinalDumps()) {
    const int orange = OrangePixels(zq6test::ReadPpm(path));
    if (frame <= before_swap) {
      EXPECT_EQ(orange, 0) << frame;
    }
    if (frame > swapped && frame <= shown_swapped && orange > 20) ++noted;
    if (frame > undone && frame <= shown_undone) {
      EXPECT_EQ(orange, 0) << frame;
      ++after_undo;
    }
  }
  EXPECT_GT(noted, 0) << before_swap << " " << swapped << " " << shown_swapped;
  EXPECT_GT(after_undo, 0) << before_undo << " " << undone << " " << shown_undone;
}

// Key capture on the green fret: H, then S (the red fret's key: the two swap), then Backslash, saved by
// the footer's Save and read by the next start; "Reset keys to defaults" during a capture.
TEST_F(DemoMenuTabsDriven, CapturedKeysPlaySwapAreSavedAndReset) {
  const std::filesystem::path settings = UseACopyOfZq6() / "zq6.toml";
  MenuDriver menu = Driver();
  // After the menu closed the game reads the pads again: the gamepad's A as player 1's.
  const auto closed = [&menu] {
    menu.CloseWithF2().Pads("press 0 0\n").WaitForRegex({PadLine(0, "1000")}).Pads("release 0 0\n");
  };
  const auto key_plays_green = [&menu](const std::string& key) {
    menu.Xdotool({"keydown", key}).WaitForRegex({PadLine(1, "1000")}).Xdotool({"keyup", key});
  };
  menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Xdotool({"key", "F2"})
      .FocusLands()
      .NavTo(kGreenKey)
      .Tap("A")
      .Xdotool({"keydown", "h"})
      .WaitFor("MENU key capture: kb_green=H (ended)\n")
      .Xdotool({"keyup", "h"});
  closed();
  key_plays_green("h");
  // Each new menu opens on GRAPHICS: the right shoulder steps to CONTROLLERS.
  menu.Xdotool({"key", "F2"})
      .NextTab(1)
      .NextTab(2)
      .FocusLandsAgain()
      .NavTo(kGreenKey)
      .Tap("A")
      .Xdotool({"keydown", "s"});
  menu.WaitFor("MENU key capture: kb_red=H kb_green=S (ended) S was used for \"Red fret\", which now uses H.\n")
      .Xdotool({"keyup", "s"});
  // S is the keyboard player's red fret, the menu's "back": the navigation left the controls. Afresh:
  closed();
  menu.Xdotool({"key", "F2"})
      .NextTab(1)
      .NextTab(2)
      .FocusLandsAgain()
      .NavTo(kGreenKey)
      .Tap("A")
      .Xdotool({"keydown", "backslash"})
      .WaitFor("MENU key capture: kb_green=\\ (ended)\n")
      .Xdotool({"keyup", "backslash"})
      .NavTo(kFooterSave)
      .Tap("A")
      .NavTo(kGreenKey)
      .Tap("A")  // a capture runs
      .NavTo(kResetKeys)
      .Tap("A")
      .WaitFor("MENU keys reset to defaults\n")
      // The capture ended: a key now is nobody's.
      .Xdotool({"keydown", "j"})
      .NavTo(kResetKeys - 1)
      .Xdotool({"keyup", "j"});
  closed();
  key_plays_green("a");
  menu.Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(menu, {{"ZQ6_OPEN_TAB", "controllers"}}, {"--keyboard_player=2"});
  ExpectDemoPassed(run.output);
  EXPECT_EQ(Occurrences(run.output, "MENU key capture:"), 3u) << run.output;
  const std::string saved = zq6test::ReadWhole(settings);
  EXPECT_THAT(saved, HasSubstr("kb_green = \"\\\\\"\n"));
  EXPECT_THAT(saved, HasSubstr("kb_red = \"H\"\n"));

  // The next start reads the saved keys.
  const zq6test::ChildRun next = RunZq6({{"ZQ6_DEMO_FRAMES", "30"}, {"ZQ6_DUMP_CVARS", "1"}}, {DemoRoot()});
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_THAT(next.output, HasSubstr("CVAR [ZQ6] kb_green = \\ (default A) -- "));
  EXPECT_THAT(next.output, HasSubstr("CVAR [ZQ6] kb_red = H (default S) -- "));
}

// The gamepad plugged in, F2 (the menu opens on CONTROLLERS) and "Change key" on the green fret: a
// capture waits.
MenuDriver& CaptureGreen(MenuDriver& menu) {
  return menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Xdotool({"key", "F2"})
      .FocusLands()
      .NavTo(kGreenKey)
      .Tap("A");
}

// A key capture on the green fret takes every key before the window's binds: F2 (the menu's own key)
// and F3 (the SDK's statistics overlay) are pressed and released, each gets the reserved message and the
// capture waits on, the menu stays open and no overlay shows at the top left; then a free key takes.
TEST_F(DemoMenuTabsDriven, ACaptureKeepsTheOverlaysKeysAndWaitsOn) {
  bool overlay_absent = false;
  MenuDriver menu = Driver();
  CaptureGreen(menu);
  for (const char* key : {"F2", "F3"}) {
    menu.Xdotool({"keydown", key})
        .WaitFor(std::string("MENU key capture: (goes on) ") + key +
                 " is reserved for the game's own menus; pick another key.\n")
        .Xdotool({"keyup", key});
  }
  menu.Xdotool({"keydown", "j"})
      .WaitFor("MENU key capture: kb_green=J (ended)\n")
      .Xdotool({"keyup", "j"})
      // The window as the player sees it once the capture ended: F3 opened nothing at the top left.
      .Then(TopLeftShowsTheScene(display_.name(), &overlay_absent), false)
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(menu, {{"ZQ6_OPEN_TAB", "controllers"}}, {});
  ExpectDemoPassed(run.output);
  EXPECT_EQ(Occurrences(run.output, "MENU closed\n"), 1u) << "closed only by the last F2";
  EXPECT_TRUE(overlay_absent);
}

// F9, the screenshot key while the native GPU runs, pressed during a capture on the green fret: the
// reserved message, the capture waits on (Escape then ends it), nothing is bound and no picture is saved;
// the footer's Save writes the green fret's key as it was.
TEST_F(DemoMenuTabsDriven, ACaptureKeepsTheScreenshotKey) {
  const std::filesystem::path settings = UseACopyOfZq6() / "zq6.toml";
  size_t pressed = 0;
  const std::regex ended(R"(MENU key capture:[^\n]*\(ended\)\n)");
  MenuDriver menu = Driver();
  CaptureGreen(menu)
      .Then(
          [&pressed](const std::string& out) {
            pressed = out.size();
            return true;
          },
          false)
      .Xdotool({"keydown", "F9"})
      .WaitFor("MENU key capture: ")
      .Xdotool({"keyup", "F9"})
      .Xdotool({"key", "Escape"})
      // The capture's end: Escape's, or F9's own when F9 was taken.
      .Then([&](const std::string& out) { return std::regex_search(out.begin() + long(pressed), out.end(), ended); },
            false)
      .NavTo(kFooterSave)
      .Tap("A")
      .Then([&settings](const std::string&) {
        return zq6test::ReadWhole(settings).find("kb_green = ") != std::string::npos;
      }, false)
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(menu, {{"ZQ6_OPEN_TAB", "controllers"}}, {});
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("MENU key capture: (goes on) F9 is reserved for the game's own menus; pick "
                                    "another key.\n"));
  EXPECT_THAT(run.output, HasSubstr("MENU key capture: (ended)\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("kb_green=F9")));
  EXPECT_THAT(zq6test::ReadWhole(settings), HasSubstr("kb_green = \"A\"\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("SCREENSHOT")));
  EXPECT_FALSE(std::filesystem::exists(home() / "zq6_shots"));
}

// A short tap during a capture (xdotool's key: down and up a few milliseconds apart, within one frame)
// is the key the player chose.
TEST_F(DemoMenuTabsDriven, ACaptureTakesAShortTap) {
  MenuDriver menu = Driver();
  CaptureGreen(menu)
      .Xdotool({"key", "q"})
      .WaitFor("MENU key capture: kb_green=Q (ended)\n")
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(menu, {{"ZQ6_OPEN_TAB", "controllers"}}, {});
  ExpectDemoPassed(run.output);
}

// START + SELECT held on a pad open the menu at the top, its tab bar in view as with F2 (1280 x 720: the
// menu is taller than the display allows and scrolls); a second pad plugged in meanwhile gets its notice
// beside the menu, which the notice leaves as it is once it went away.
TEST_F(DemoMenuTabsDriven, APadOpensTheMenuAtTheTopAndNoticesKeepOffIt) {
  zq6test::Pixels with_notice, after_notice;
  MenuDriver menu = Driver();
  menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Pads("press 0 6\npress 0 4\n")
      .WaitForRegex({R"(MENU pad nav=[0-9a-f]{3} x=-?\d y=-?\d tab=0 frame=1 )"})
      .Pads("release 0 6\nrelease 0 4\n")
      .WaitFor("MENU nav landed ")
      // The start hint at the bottom has gone before the second pad comes.
      .Then(WindowPicture(display_.name(), nullptr, [](const zq6test::Pixels& p) { return !StartHintShown(p); }),
            false)
      .Pads("attach 1 gamepad 1234:5679 15 6 0 Second Gamepad\n")
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Second Gamepad  [player 2]\n")
      .Then(WindowPicture(display_.name(), &with_notice, [](const zq6test::Pixels& p) { return NoticeBeside(p); }),
            false)
      .Then(WindowPicture(display_.name(), &after_notice, [](const zq6test::Pixels& p) { return !NoticeBeside(p); }),
            false)
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(menu, {}, {});
  ExpectDemoPassed(run.output);
  ASSERT_EQ(with_notice.width, 1280u);
  ASSERT_EQ(after_notice.width, 1280u);
  const MenuBox box = FindMenu(with_notice);
  ASSERT_TRUE(box.found) << "no menu in the picture";
  EXPECT_GE(TabBarPixels(with_notice, box), 400) << "the tab bar is not in view below the title bar";
  // The menu as it was with the notice on screen and after: the notice drew nothing over it.
  EXPECT_LE(ChangedPixels(with_notice, after_notice, box), 200);
}

// A pack installed through "Install package(s)..." (the chooser answered by REX_TEST_FILE_DIALOG), then a
// "cancel" and a "fail" answer that install nothing; the next start loads the pack and the tab says so.
TEST_F(DemoMenuTabsDriven, APackInstalledFromTheTabLoadsAtTheNextStart) {
  const std::filesystem::path list = home() / "list.txt", pack = home() / "input" / "barpack.con";
  std::filesystem::create_directories(pack.parent_path());
  std::ofstream(list) << "song one\nsong two\n";
  ASSERT_TRUE(zq6test::MakePackages(ZQ6_MAKE_PACKAGE, {{pack.string(), "--title", "5A513600", "--type", "2",
                                                        "--name", "Bar Pack", "--file",
                                                        "songs/list.txt=" + list.string()}}));
  const std::filesystem::path answers = home() / "answers.txt";
  std::ofstream(answers) << pack.string() << "\ncancel\nfail\n";
  MenuDriver menu = Driver();
  menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .FocusLands()
      .Tap("A")
      .WaitFor("DLC: Installed 1, already installed 0. Restart the game to load new packs.\n")
      .WaitFor("MENU INSTALLED PACKS  (1 installed, 0 loaded now) 'Bar Pack' INSTALLED\n")
      .Nav("right")  // "Install a whole folder..."
      .Tap("A")      // "cancel"
      .Nav("left")
      .Tap("A")  // "fail"
      .Nav("right")
      .Tap("A")  // no answer left
      .WaitFor("SDL dialog: no chooser answer is queued: the request fails\n")
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun run = RunDriven(
      menu, {{"ZQ6_OPEN_GFX_MENU", "1"}, {"ZQ6_OPEN_TAB", "content"}, {"REX_TEST_FILE_DIALOG", answers.string()}},
      {});
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("DLC install " + pack.string() + ": ok\n"));
  EXPECT_EQ(Occurrences(run.output, "DLC install "), 1u);
  EXPECT_EQ(Occurrences(run.output, "DLC: "), 1u);
  EXPECT_EQ(Occurrences(run.output, "SDL dialog: no chooser answer"), 1u);
  EXPECT_THAT(run.output, HasSubstr("demo: content packs 0"));

  MenuDriver again = Driver();
  again.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("MENU INSTALLED PACKS  (1 installed, 1 loaded now) 'Bar Pack' LOADED\n")
      .CloseWithF2()
      .Pads("press 0 8\n");
  const zq6test::ChildRun next = RunDriven(again, {{"ZQ6_OPEN_GFX_MENU", "1"}, {"ZQ6_OPEN_TAB", "content"}}, {});
  ExpectDemoPassed(next.output);
  EXPECT_THAT(next.output, HasSubstr("demo: content 'Bar Pack' (barpack.con): songs\\list.txt "));
}

// "Save problem report" on the GAME tab, with its screenshot, on the native GPU (the renderer's picture)
// and on the SDK's (the presenter's); and "Open saves folder" with a fake opener first on PATH.
TEST_F(DemoMenuTabsDriven, TheGameTabSavesAProblemReportOnBothGpus) {
  const std::filesystem::path bin = home() / "bin", record = home() / "opener.args";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
                                 << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  constexpr size_t kOpenSaves = 2, kSaveReport = 3;
  // The SDK's presenter draws the menu over its test picture whatever the game swaps: the pads scene
  // (whose BACK ends it) is enough there; the native GPU draws the menu over the game's frames.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    const char* end;
  } const cases[] = {
      {"native", {}, {}, "press 0 8\n"},
      {"sdk",
       {"--gpu=sdk", "--gpu_plugin=test-sdlrenderer"},
       {{"REX_TEST_GUEST_OUTPUT", "2560x1440"}, {"ZQ6_DEMO_SCENE", "pads"}},
       "press 0 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(record);
    MenuDriver menu = Driver();
    menu.WaitFor(kNativeReaderRunning)
        .Pads(kGamepad)
        .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
        .FocusLands()
        .NavTo(kSaveReport)
        .Tap("A")
        .WaitForRegex({R"(MENU report: Saved: \S+\.zip  \(and a screenshot next to it\)\n)"})
        .NavTo(kOpenSaves)
        .Tap("A")
        .Then([&](const std::string&) { return std::filesystem::exists(record); }, false)
        .CloseWithF2()
        .Pads(c.end);
    Env env = c.env;
    env.insert(env.end(), {{"ZQ6_OPEN_GFX_MENU", "1"},
                           {"ZQ6_TEST_TAB_GAME", "1"},
                           {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    const zq6test::ChildRun run = RunDriven(menu, env, c.args);
    ExpectDemoPassed(run.output);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m, std::regex(R"(MENU report: Saved: (\S+\.zip)  )"))) << run.output;
    const std::string archive = m[1];
    EXPECT_EQ(std::system(("python3 -m zipfile -t '" + archive + "' >/dev/null").c_str()), 0) << archive;
    const std::string stem = std::filesystem::path(archive).stem();
    const std::string names = (home() / "names.txt").string();
    ASSERT_EQ(std::system(("python3 -m zipfile -l '" + archive + "' > '" + names + "'").c_str()), 0);
    EXPECT_THAT(zq6test::ReadWhole(names), HasSubstr(stem + ".png "));
    EXPECT_EQ(zq6test::ReadWhole(record), "1\n" + (home() / "data" / "zq6").string() + "\n");
  }
}

// "Show FPS counter (with graph)" ticked with the pad's A: the FPS window shows over the game in the
// window dumps that follow (none before), and the footer's Save writes show_fps = true. The menu opens on
// GRAPHICS with F2 and the right shoulder steps to GAME.
TEST_F(DemoMenuTabsDriven, TheGameTabsFpsCheckboxShowsTheFpsWindow) {
  const std::filesystem::path settings = UseACopyOfZq6() / "zq6.toml";
  constexpr size_t kShowFps = 1, kGameFooterSave = 4;
  size_t opened_at = 0, toggled_at = 0, closed_at = 0;
  const auto at_end = [](size_t* at) {
    return [at](const std::string& out) {
      *at = out.size();
      return true;
    };
  };
  // Waits for three window dumps after the position *from.
  const auto three_dumps_after = [](const size_t* from) {
    return [from](const std::string& out) {
      static constexpr std::string_view kDumped = "RENDER dumped the presented window";
      size_t n = 0;
      for (size_t at = out.find(kDumped, *from); at != std::string::npos && n < 3; at = out.find(kDumped, at + 1)) {
        ++n;
      }
      return n == 3;
    };
  };
  const auto saved = [&settings](const std::string&) {
    return zq6test::ReadWhole(settings).find("show_fps = true\n") != std::string::npos;
  };
  MenuDriver menu = Driver();
  menu.WaitFor(kNativeReaderRunning)
      .Pads(kGamepad)
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Xdotool({"key", "F2"})
      .WaitForRegex({R"(MENU pad nav=[0-9a-f]{3} x=-?\d y=-?\d tab=0 frame=1 )"})
      .NextTab(1)
      .FocusLands()
      .NavTo(kShowFps)
      // A few dumps of the game with the menu open and the box still off.
      .Then(at_end(&opened_at), false)
      .Then(three_dumps_after(&opened_at), false)
      .Then(at_end(&toggled_at), false)
      .Tap("A")
      .NavTo(kGameFooterSave)
      .Tap("A")
      .Then(saved, false)
      .CloseWithF2()
      .Then(at_end(&closed_at), false)
      // The game goes on for a few dumps with the menu closed.
      .Then(three_dumps_after(&closed_at), false)
      .Pads("press 0 8\n");
  const zq6test::ChildRun run =
      RunDriven(menu,
                {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_RENDER_DUMP", (home() / "d").string()},
                 {"ZQ6_RENDER_DUMP_EVERY", "10"}, {"ZQ6_RENDER_DUMP_MAX", "300"}, {"ZQ6_RENDER_DUMP_FINAL", "1"}},
                {});
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_THAT(zq6test::ReadWhole(settings), HasSubstr("show_fps = true\n"));

  // Before the press no dump shows the window; after the menu closed the last one does (frames under
  // load lag behind the flag, so the latest dump is the one that surely follows it).
  std::vector<Dump> before, after;
  for (const Dump& dump : Dumps(run.output)) {
    if (dump.at < toggled_at) before.push_back(dump);
    if (dump.at > closed_at) after.push_back(dump);
  }
  ASSERT_GE(before.size(), 3u) << run.output;
  for (const Dump& dump : before) EXPECT_FALSE(ShowsFpsBox(zq6test::ReadPpm(dump.path))) << dump.path;
  ASSERT_GE(after.size(), 3u) << run.output;
  const zq6test::Pixels last = zq6test::ReadPpm(after.back().path);
  ASSERT_EQ(last.width, 1280u) << after.back().path;
  EXPECT_TRUE(ShowsFpsBox(last)) << after.back().path;
}

}  // namespace
}  // namespace game_test

