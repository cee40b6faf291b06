// The native window record over a stand-in window on an X display of the test's own: the SDL3 window list
// and properties it reads, the line it prints once, and the live size its pointers show.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <memory>
#include <string>
#include <utility>

#include <rex/cvar.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/native_window.h"
#include "overlay/render_options.h"
#include "support/own_display.h"
#include "support/scoped_env.h"

namespace {

TEST(NativeWindow, RecordsTheFirstSdlWindowOnceAndFollowsItsSize) {
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start("1600x900x24"));
  zq6test::ScopedEnv env("DISPLAY", display.name());
  env.Set("SDL_VIDEODRIVER", "x11");
  auto context = std::make_unique<rex::ui::SDLWindowedAppContext>();
  ASSERT_TRUE(context->Initialize());

  // Before any window: nothing recorded, and a later call may still succeed.
  zq6rt::NativeWindow record;
  testing::internal::CaptureStderr();
  Zq6NativeWindowOpened(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "NATIVE WINDOW: no SDL window yet\n");
  EXPECT_FALSE(Zq6GetNativeWindow(&record));
  EXPECT_EQ(Zq6NativeWindowPixelHeight(), 0u);

  auto window = rex::ui::Window::Create(*context, "record");
  ASSERT_TRUE(window);
  window->SetDesiredLogicalSize(1024, 576);
  ASSERT_TRUE(window->Open());

  // The SDL3 calls the record makes: one window, X11 handles, no Wayland ones.
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  ASSERT_EQ(count, 1);
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows[1], nullptr);
  const SDL_PropertiesID props = SDL_GetWindowProperties(windows[0]);
  SDL_free(windows);
  EXPECT_EQ(SDL_GetPointerProperty(props, "SDL.window.wayland.display", nullptr), nullptr);
  EXPECT_EQ(SDL_GetPointerProperty(props, "SDL.window.wayland.surface", nullptr), nullptr);
  void* x_display = SDL_GetPointerProperty(props, "SDL.window.x11.display", nullptr);
  ASSERT_NE(x_display, nullptr);
  const int64_t x_window = SDL_GetNumberProperty(props, "SDL.window.x11.window", 0);
  EXPECT_NE(x_window, 0);
  EXPECT_EQ(SDL_GetNumberProperty(props, "SDL.window.other", -5), -5);
  EXPECT_EQ(SDL_GetPointerProperty(0, "SDL.window.x11.display", nullptr), nullptr);

  const uint32_t width = window->GetActualPhysicalWidth(), height = window->GetActualPhysicalHeight();
  ASSERT_GT(width, 0u);
  testing::internal::CaptureStderr();
  Zq6NativeWindowOpened(window.get());
  Zq6NativeWindowOpened(window.get());  // once recorded: nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "NATIVE WINDOW: X11 surface, " + std::to_string(width) + "x" + std::to_string(height) + "\n");

  ASSERT_TRUE(Zq6GetNativeWindow(&record));
  EXPECT_EQ(record.kind, zq6rt::NativeWindow::kX11);
  EXPECT_EQ(record.display, x_display);
  EXPECT_EQ(record.surface, uintptr_t(x_window));
  ASSERT_NE(record.width, nullptr);
  ASSERT_NE(record.height, nullptr);
  EXPECT_EQ(record.width->load(), width);
  EXPECT_EQ(record.height->load(), height);
  EXPECT_EQ(Zq6NativeWindowPixelWidth(), width);
  EXPECT_EQ(Zq6NativeWindowPixelHeight(), height);

  // A resize shows through the pointers handed out before it.
  Zq6NativeWindowResized(800, 450);
  EXPECT_EQ(record.width->load(), 800u);
  EXPECT_EQ(record.height->load(), 450u);
  EXPECT_EQ(Zq6NativeWindowPixelHeight(), 450u);
  Zq6NativeWindowResized(0, 0);  // no actual size (minimised)
  EXPECT_EQ(record.width->load(), 0u);

  window.reset();
  context.reset();
}

// The display size that bounds a size typed in the menu is the desktop's of the display the window is on,
// whatever the window's own size, larger than the display included; none without a window.
TEST(NativeWindow, TheDisplaySizeIsTheDesktopsOfTheWindowsDisplay) {
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start("1366x768x24"));
  zq6test::ScopedEnv env("DISPLAY", display.name());
  env.Set("SDL_VIDEODRIVER", "x11");
  auto context = std::make_unique<rex::ui::SDLWindowedAppContext>();
  ASSERT_TRUE(context->Initialize());
  uint32_t width = 7, height = 7;
  EXPECT_FALSE(Zq6NativeWindowDisplaySize(&width, &height));
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(7u, 7u));
  for (const auto& [w, h] : {std::make_pair(800u, 450u), std::make_pair(2560u, 1440u)}) {
    auto window = rex::ui::Window::Create(*context, "display");
    ASSERT_TRUE(window);
    window->SetDesiredLogicalSize(w, h);
    ASSERT_TRUE(window->Open());
    ASSERT_TRUE(Zq6NativeWindowDisplaySize(&width, &height)) << w << "x" << h;
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1366u, 768u)) << w << "x" << h;
  }
  EXPECT_FALSE(Zq6NativeWindowDisplaySize(&width, &height));
  context.reset();
}

// "auto" in fullscreen takes the desktop's height, clamped to 720..2160: desktops lower and higher than
// both bounds, each on a display of its own.
TEST(NativeWindow, AutoInFullscreenClampsTheDesktopHeightTo720And2160) {
  struct Case {
    const char* screen;
    uint32_t height;
  };
  for (const Case& c : {Case{"1024x600x24", 720}, Case{"1600x1000x24", 1000}, Case{"3840x2400x24", 2160}}) {
    zq6test::OwnDisplay display;
    ASSERT_TRUE(display.Start(c.screen));
    zq6test::ScopedEnv env("DISPLAY", display.name());
    env.Set("SDL_VIDEODRIVER", "x11");
    auto context = std::make_unique<rex::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context->Initialize());
    ASSERT_TRUE(rex::cvar::SetFlagByName("render_resolution", "auto"));
    ASSERT_TRUE(rex::cvar::SetFlagByName("window_height", "900"));
    ASSERT_TRUE(rex::cvar::SetFlagByName("fullscreen", "true"));
    EXPECT_EQ(Zq6RenderHeight(), c.height) << c.screen;
    ASSERT_TRUE(rex::cvar::SetFlagByName("fullscreen", "false"));
    EXPECT_EQ(Zq6RenderHeight(), 900u) << c.screen << ": windowed, the window height counts";
    for (const char* flag : {"render_resolution", "window_height", "fullscreen"}) rex::cvar::ResetToDefault(flag);
    context.reset();
  }
}

}  // namespace
