// Presentation set-up: GPU plugin branches, the window, flag watchers, overlay binds and resizing.
#include <gmock/gmock.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL.h>
#include <rex/cvar.h>
#include <rex/runtime.h>
#include <rex/ui/keybinds.h>

#include "frame_fixture.h"

namespace frame_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The four overlay binds; none may stay registered once the application is destroyed.
const char* const kBindNames[] = {"bind_debug_overlay", "bind_console", "bind_settings", "bind_achievements"};

class FramePresentation : public FrameTest {
 protected:
  // The flags are the process's: each test starts from the values they had before the first of these tests
  // changed them, whatever ran before it, and leaves them so for the tests of other suites.
  void SetUp() override {
    // Runs before the base set-up so that the first call captures the flags before anything in
    // this suite has changed them.
    RestoreFlags();
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    RestoreFlags();
  }
  // The static lambda runs once, on the first call, and records each flag's text; every later call
  // writes those texts back.
  static void RestoreFlags() {
    static const std::vector<std::pair<std::string, std::string>> before = [] {
      std::vector<std::pair<std::string, std::string>> values;
      for (const char* name : {"gpu_plugin", "fullscreen", "window_width", "window_height", "resolution"}) {
        values.emplace_back(name, rex::cvar::GetFlagByName(name));
      }
      return values;
    }();
    for (const auto& [name, value] : before) rex::cvar::SetFlagByName(name, value);
  }

  // The plugin flag is set before the application is made, so its presentation set-up reads it;
  // the set-up's result is kept in result_.
  ProbeApp& PresentWith(const std::string& plugin) {
    rex::cvar::SetFlagByName("gpu_plugin", plugin);
    ProbeApp& app = MakeApp();
    result_ = app.SetupPresentation();
    return app;
  }

  void PressKey(rex::ui::VirtualKey key) {
    rex::ui::KeyEvent e(app_->window(), key, 1, false, false, false, false, false);
    // The event goes straight to the window's key handler, not through the platform's event queue.
    app_->window()->DeliverKeyDown(e);
  }

  // Sets a flag on another thread, as the options menu or a configuration load would.
  void SetFlagElsewhere(const std::string& name, const std::string& value) {
    // The thread is joined at once, so the captured references stay valid; the change happens off
    // the UI thread, and the watchers' work waits for the UI thread to run it.
    std::thread([&] { rex::cvar::SetFlagByName(name, value); }).join();
  }

  bool result_ = false;
};

TEST_F(FramePresentation, PluginBranches) {
  struct Case {
    const char* plugin;
    bool result;
    bool window;
    bool drawers;
    bool hook_drawer;  // OnCreateImmediateDrawer asked
  };
  // No plugin gives a window without drawers but asks the immediate-drawer hook; a failing or
  // unknown plugin gives no window; only the SDL-renderer plugin gives drawers, a presenter, the
  // overlay binds and one dialogs hook.
  const Case cases[] = {
      {"", true, true, false, true},
      {"test-null-presenter", true, true, false, false},
      {"test-setup-warn", true, true, false, false},
      {"test-setup-fail", false, false, false, false},
      {"no-such-plugin", false, false, false, false},
      {"test-sdlrenderer", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("plugin '") + c.plugin + "'");
    ProbeApp& app = PresentWith(c.plugin);
    EXPECT_EQ(result_, c.result);
    EXPECT_EQ(app.window() != nullptr, c.window);
    if (app.window()) {
      EXPECT_TRUE(app.window()->IsOpen());
    }
    EXPECT_EQ(app.imgui_drawer() != nullptr, c.drawers);
    EXPECT_EQ(app.immediate_drawer() != nullptr, c.drawers);
    EXPECT_EQ(app.window() && app.window()->presenter(), c.drawers);
    EXPECT_EQ(rex::ui::IsBindRegistered("bind_debug_overlay"), c.drawers);
    EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "OnCreateDialogs"), c.drawers ? 1 : 0);
    EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "OnCreateImmediateDrawer"), c.hook_drawer ? 1 : 0);
    // Each case builds a fresh application, and the teardown must unregister every bind.
    DestroyApp();
    for (const char* bind : kBindNames) EXPECT_FALSE(rex::ui::IsBindRegistered(bind)) << bind;
  }
}

TEST_F(FramePresentation, FailuresAreLoggedInTheCoreCategory) {
  struct Case {
    const char* plugin;
    const char* line;
  };
  const Case cases[] = {
      {"no-such-plugin", "Failed to load GPU plugin 'no-such-plugin'. See log for details."},
      {"test-setup-fail", "Graphics presentation setup failed: 40000000"},
  };
  // Standard error is captured only around the set-up, so the message box's text can be searched
  // in it.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    ProbeApp& app = PresentWith(c.plugin);
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result_);
    bool found = false;
    app.log_sink()->VisitLines([&](int level, std::string_view logger, std::string_view text) {
      // One captured line must match all three: the text, the "core" logger and the error level.
      if (text.find(c.line) != std::string_view::npos && logger == "core" && level == int(spdlog::level::err)) {
        found = true;
      }
    });
    EXPECT_TRUE(found) << c.line;
    // Only the plugin load shows a message box.
    bool box = std::string_view(c.plugin) == "no-such-plugin";
    EXPECT_EQ(stderr_text.find(std::string("MESSAGEBOX: ") + c.line) != std::string::npos, box) << stderr_text;
  }
}

TEST_F(FramePresentation, WindowTitleIsTheAppNameAndTheBuildBanner) {
  ProbeApp& app = PresentWith("");
  // The expected title is the application's name followed by the build banner in brackets, checked
  // on the window object and on SDL's own window.
  const std::string expected = "frame_probe [rexglue-v0.10.0.24-dev.gbd833a2-Release]";
  EXPECT_EQ(app.window()->title(), expected);
  EXPECT_STREQ(SDL_GetWindowTitle(app.window()->sdl_window()), expected.c_str());
}

TEST_F(FramePresentation, FullscreenWatcherAcceptsOnlyTheTrueWords) {
  ProbeApp& app = PresentWith("");
  // The cases alternate between on and off, so each one is a real change and the check before the
  // UI thread runs proves that the change was deferred; only the lowercase words "yes", "1" and
  // "true" turn fullscreen on.
  const std::pair<const char*, bool> cases[] = {
      {"yes", true}, {"Yes", false}, {"1", true}, {"TRUE", false}, {"true", true}, {"0", false},
  };
  for (const auto& [text, fullscreen] : cases) {
    bool before = app.window()->IsFullscreen();
    SetFlagElsewhere("fullscreen", text);
    EXPECT_EQ(app.window()->IsFullscreen(), before) << "changed before the UI thread ran the job";
    context_->ExecutePendingFunctionsFromUIThread();
    EXPECT_EQ(app.window()->IsFullscreen(), fullscreen) << text;
  }
}

TEST_F(FramePresentation, WindowSizeWatchersReapplyTheConfiguredSize) {
  ProbeApp& app = PresentWith("");
  SetFlagElsewhere("window_height", "600");
  SetFlagElsewhere("window_width", "800");
  // Both sizes are set before one run of the queued jobs, and the size applied is the pair of
  // them.
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(app.window()->desired_logical_width(), 800u);
  EXPECT_EQ(app.window()->desired_logical_height(), 600u);
  // With the width at 0, the test expects the resolution flag's 1024x768 to become the desired
  // size.
  SetFlagElsewhere("window_width", "0");
  SetFlagElsewhere("resolution", "1024x768");
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(app.window()->desired_logical_width(), 1024u);
  EXPECT_EQ(app.window()->desired_logical_height(), 768u);
}

TEST_F(FramePresentation, MonitorWatcherReadsTheIntegerText) {
  ProbeApp& app = PresentWith("");
  // The flag's text "2" must come through as the integer 2.
  SetFlagElsewhere("monitor", "2");
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(app.window()->monitor(), 2);
}

TEST_F(FramePresentation, FlagChangesAfterTheAppAndContextAreGoneTouchNothing) {
  PresentWith("");
  DestroyApp();
  context_.reset();
  // Under the sanitizers a callback that reached the deleted app or context fails here.
  SetFlagElsewhere("fullscreen", "yes");
  // Passing means only that neither flag change crashed with the application and context gone.
  SetFlagElsewhere("window_width", "640");
  SUCCEED();
}

TEST_F(FramePresentation, OverlayKeysToggleTheirDialogs) {
  ProbeApp& app = PresentWith("test-sdlrenderer");
  ASSERT_TRUE(result_);
  // Each key opens a dialog on the first press and closes it on the second, so no dialog is left
  // behind for the next key.
  for (rex::ui::VirtualKey key : {rex::ui::VirtualKey::kF3, rex::ui::VirtualKey::kOem3, rex::ui::VirtualKey::kF4}) {
    PressKey(key);
    EXPECT_TRUE(app.imgui_drawer()->HasDialogs()) << int(key);
    PressKey(key);
    EXPECT_FALSE(app.imgui_drawer()->HasDialogs()) << int(key);
  }
}

TEST_F(FramePresentation, AchievementsKeyDoesNothingBeforeTheRuntimeExists) {
  ProbeApp& app = PresentWith("test-sdlrenderer");
  PressKey(rex::ui::VirtualKey::kF7);
  EXPECT_FALSE(app.imgui_drawer()->HasDialogs());
  // Without a runtime, neither the key nor a direct call makes the achievements dialog.
  EXPECT_EQ(app.CreateAchievementNotificationDialog(), nullptr);
}

TEST_F(FramePresentation, AchievementsKeyOpensTheOverlayOnceTheRuntimeExists) {
  ProbeApp& app = PresentWith("test-sdlrenderer");
  std::unique_ptr<rex::Runtime>& runtime = app.runtime_slot();
  runtime = std::make_unique<rex::Runtime>("/", "", "", "", "");
  // A status below kFailureStatus counts as success here; the key needs the runtime's kernel state
  // to exist.
  ASSERT_LT(runtime->Setup(rex::PPCImageInfo{}, rex::RuntimeConfig{}), rex::ReXApp::kFailureStatus);
  ASSERT_NE(runtime->kernel_state(), nullptr);
  PressKey(rex::ui::VirtualKey::kF7);
  EXPECT_TRUE(app.imgui_drawer()->HasDialogs());
  PressKey(rex::ui::VirtualKey::kF7);
  EXPECT_FALSE(app.imgui_drawer()->HasDialogs());
}

TEST_F(FramePresentation, OpenDialogsAreReleasedByTheTeardown) {
  ProbeApp& app = PresentWith("test-sdlrenderer");
  // Three overlays are left open at once, so the teardown must release all of them together.
  PressKey(rex::ui::VirtualKey::kF3);
  PressKey(rex::ui::VirtualKey::kOem3);
  PressKey(rex::ui::VirtualKey::kF4);
  EXPECT_TRUE(app.imgui_drawer()->HasDialogs());
  DestroyApp();  // the sanitizers catch a dialog left behind on a destroyed drawer
  SUCCEED();
}

TEST_F(FramePresentation, OpeningReportsPixelSizeBeforeLogicalSize) {
  ProbeApp& app = PresentWith("");
  // The dummy display reports no DPI: logical size equals physical size. It is 1024 x 768, so the default
  // 1280 x 720 window is fitted onto it at 1024 x 576.
  EXPECT_THAT(app.hooks, ::testing::IsSupersetOf({"PixelSize 1024x576", "Resized 1024x576"}));
  auto pixel = std::find(app.hooks.begin(), app.hooks.end(), "PixelSize 1024x576");
  auto logical = std::find(app.hooks.begin(), app.hooks.end(), "Resized 1024x576");
  // Iterators into the same vector compare by position, so the pixel hook must come earlier; the
  // superset check already ensures that neither find returned end.
  EXPECT_LT(pixel, logical);
}

TEST_F(FramePresentation, FocusEventsReachTheHook) {
  ProbeApp& app = PresentWith("");
  // Clearing the opening hooks leaves only the two focus events, whose order ElementsAre checks.
  app.hooks.clear();
  app.window()->OnFocusChanged(true);
  app.window()->OnFocusChanged(false);
  EXPECT_THAT(app.hooks, ElementsAre("Focus on", "Focus off"));
}

TEST(FrameSizes, LogicalSizeRoundsUpAndZeroDpiMeansReference) {
  struct Case {
    uint32_t physical, dpi, logical;
  };
  // Logical size is physical times 96 over the DPI, rounded up: 1001 at 192 gives 500.5, hence
  // 501, and 1000 at 144 gives 666.7, hence 667. A DPI of 0 is taken as 96, and a size of 0 stays
  // 0.
  const Case cases[] = {{1001, 192, 501}, {1280, 0, 1280}, {1280, 96, 1280}, {1000, 144, 667}, {0, 192, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(rex::ReXApp::PhysicalToLogical(c.physical, c.dpi, 96), c.logical) << c.physical << " at " << c.dpi;
  }
}

TEST(FrameSizes, DpiScaleIsCurrentOverReference) {
  // The scale is the DPI over 96, so 144 gives 1.5 and 0 gives 1.0.
  const std::pair<uint32_t, float> cases[] = {{0, 1.0f}, {96, 1.0f}, {144, 1.5f}, {192, 2.0f}};
  for (const auto& [dpi, scale] : cases) EXPECT_FLOAT_EQ(rex::ReXApp::DpiScale(dpi, 96), scale) << dpi;
}

TEST(FramePositional, PairingIgnoresSurplusAndKeepsTheLaterDuplicate) {
  using Map = std::map<std::string, std::string>;
  // Names pair with values by position; surplus on either side is dropped, and a repeated name
  // keeps its later value, so "x","x" with "a","b" gives x=b.
  EXPECT_EQ(rex::ui::PairPositionalOptions({}, {"a", "b"}), Map{});
  EXPECT_EQ(rex::ui::PairPositionalOptions({"x", "y"}, {"a"}), (Map{{"x", "a"}}));
  EXPECT_EQ(rex::ui::PairPositionalOptions({"x"}, {"a", "b"}), (Map{{"x", "a"}}));
  EXPECT_EQ(rex::ui::PairPositionalOptions({"x", "x"}, {"a", "b"}), (Map{{"x", "b"}}));
}

}  // namespace
}  // namespace frame_test
