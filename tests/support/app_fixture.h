// A test over an SDL context (on SDL's dummy video driver unless the test asks for a real display) that
// makes applications of one kind and ends them the way main does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <rex/ui/windowed_app_context.h>

#include "support/app_teardown.h"

namespace zq6test {

template <typename App>
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dummy_video_) {
      setenv("SDL_VIDEODRIVER", "dummy", 1);
    } else {
      unsetenv("SDL_VIDEODRIVER");
    }
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }

  void TearDown() override { DestroyApp(); }

  // A new application made from the context and `args`, with its environment set up; the earlier one is
  // torn down as main would.
  template <typename... Args>
  App& NewApp(Args&&... args) {
    DestroyApp();
    app_ = std::make_unique<App>(*context_, std::forward<Args>(args)...);
    EXPECT_TRUE(app_->SetupEnvironment());
    return *app_;
  }

  void DestroyApp() { TearDownLikeMain(app_); }

  bool dummy_video_ = true;  // false: the X display named by DISPLAY
  std::unique_ptr<rex::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<App> app_;
};

}  // namespace zq6test
