// Under a display without a window manager: an opened window gets the keyboard focus, which the game's
// input depends on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "support/time_scale.h"

namespace {

using namespace std::chrono_literals;

TEST(WindowFocus, OpenedWindowHasTheKeyboardFocus) {
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  auto window = rex::ui::Window::Create(context, "focus");
  ASSERT_TRUE(window->Open());
  // The display hands the focus over once it has mapped the window, which on a busy machine takes a
  // while: the loop runs until the window has it, within a generous bound. One check at a time is queued
  // on the UI thread, so that none is left behind once the loop ends.
  std::atomic<bool> done{false}, checked{true};
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(30s);
    while (!done) {
      std::this_thread::sleep_for(10ms);
      if (!checked.exchange(false)) continue;
      const bool over = std::chrono::steady_clock::now() >= until;
      context.CallInUIThread([&, over] {
        if (over || window->HasFocus()) {
          done = true;
          context.QuitFromUIThread();
        }
        checked = true;
      });
    }
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  watcher.join();
  EXPECT_TRUE(window->HasFocus());
  EXPECT_EQ(window->phase(), rex::ui::Window::Phase::kOpen);
}

}  // namespace
