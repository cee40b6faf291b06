// Under a display without a window manager: an opened window gets the keyboard focus, which the game's
// input depends on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

namespace {

using namespace std::chrono_literals;

TEST(WindowFocus, OpenedWindowHasTheKeyboardFocus) {
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto window = rex::ui::Window::Create(context, "focus");
  ASSERT_TRUE(window->Open());
  std::thread quitter([&] {
    std::this_thread::sleep_for(500ms);
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  quitter.join();
  EXPECT_TRUE(window->HasFocus());
  EXPECT_EQ(window->phase(), rex::ui::Window::Phase::kOpen);
}

}  // namespace
