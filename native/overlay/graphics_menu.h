// The in-game options menu: its installation into the running app (key binds, flag change callbacks,
// the pad toggle, the start hint, the FPS window, the problem report's screenshot, test aids). The menu
// itself is in graphics_dialog.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rex {
class Runtime;
namespace ui {
class ImGuiDrawer;
class Presenter;
class Window;
class WindowedAppContext;
}  // namespace ui
}  // namespace rex

// The screenshot bind's name: registered only with the native GPU.
inline constexpr const char* kZq6ScreenshotBind = "bind_zq6_screenshot";

// Once, on the UI thread, from the app's dialog hook. Keeps the four pointers for the menu, makes the
// problem report's screenshot the game's picture (the native renderer's with the native GPU, else the
// presenter's) and applies the output filter (the paint flags' changes do so again on the UI thread).
// With the native GPU: the screenshot bind bind_zq6_screenshot (F9) and the render-option
// change callbacks (render_resolution, msaa, render_anisotropy and present_mode apply the options on the
// changing thread; fullscreen counts as a window change). The FPS window follows show_fps (now, and on
// the UI thread at every change). Then the menu's bind bind_zq6_graphics (F2), the key capture's listener
// on the window (a capture takes every key before the binds) and the pad's toggle, the
// menu itself when ZQ6_OPEN_GFX_MENU exists, the test aids the environment names (ZQ6_GFX_TEST_SWITCH,
// ZQ6_TEST_SET, ZQ6_TEST_SHOT, ZQ6_TEST_OPEN_SAVES, ZQ6_TEST_REPORT with ZQ6_TEST_REPORT_SHOT), each on a
// thread of its own until Zq6StopGraphicsMenuAids, and the start hint. runtime, presenter, window and drawer may be null; `context` must outlive the
// process's flag changes.
void Zq6InstallGraphicsMenu(rex::Runtime* runtime, rex::ui::Presenter* presenter, rex::ui::Window* window,
                            rex::ui::WindowedAppContext& context, rex::ui::ImGuiDrawer* drawer,
                            const std::filesystem::path& config_path);

// On the UI thread when the session ends, before the runtime goes: ends the test aids' waits and joins
// their threads. A report an aid has posted to the UI thread and that has not run yet never runs after
// the teardown.
void Zq6StopGraphicsMenuAids();

// One item of ZQ6_TEST_SET ("name=value@seconds", items separated by ";"): the flag is set to the value
// `wait_ms` after the previous item was applied (the first: after the start).
struct Zq6TestSetItem {
  std::string item;  // the whole item, as printed by "TESTSET <item>"
  std::string name;
  std::string value;
  uint32_t wait_ms = 0;
};
// Items without "=" or "@", or whose seconds are not a number, are skipped; a wait that would be
// negative is 0.
std::vector<Zq6TestSetItem> Zq6ParseTestSet(const std::string& text);
// The delay of the aids that take one number of seconds (ZQ6_TEST_REPORT, ZQ6_TEST_OPEN_SAVES): below
// 2 s, or not a number, counts as 1 s.
uint32_t Zq6TestAidDelayMs(const char* text);
// ZQ6_TEST_SHOT: times in seconds since the start, separated by ","; in whole milliseconds. Items that
// are not a number are skipped.
std::vector<uint32_t> Zq6ParseTestShot(const std::string& text);
