// Under a display without a window manager: an opened window gets the keyboard focus, which the game's
// input depends on.
#include <gtest/gtest.h>

#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "support/ui_loop.h"

namespace {

TEST(WindowFocus, OpenedWindowHasTheKeyboardFocus) {
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto window = rex::ui::Window::Create(context, "focus");
  ASSERT_TRUE(window->Open());
  // The display hands the focus over once it has mapped the window, which on a busy machine takes a while.
  EXPECT_EQ(zq6test::RunLoopUntil(context, [&] { return window->HasFocus(); }), 0);
  EXPECT_TRUE(window->HasFocus());
  EXPECT_EQ(window->phase(), rex::ui::Window::Phase::kOpen);
}

}  // namespace
