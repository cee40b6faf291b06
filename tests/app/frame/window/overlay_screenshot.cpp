// Under a display: the overlay keys, pressed through SDL's event queue, show and hide their overlays in
// the frames the SDL-renderer test plugin presents.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <SDL3/SDL.h>
#include <rex/cvar.h>
#include <rex/system/gpu_plugin.h>
#include <rex/ui/testing.h>

#include "app/rex_app.h"

namespace {

using namespace std::chrono_literals;
using rex::ui::VirtualKey;

struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;

  // Pixels in the rectangle (fractions of the frame) for which pick holds.
  template <typename Pick>
  size_t CountPixels(float left, float top, float right, float bottom, Pick pick) const {
    size_t count = 0;
    for (uint32_t y = uint32_t(top * height); y < uint32_t(bottom * height); ++y) {
      for (uint32_t x = uint32_t(left * width); x < uint32_t(right * width); ++x) {
        if (pick(&rgba[(size_t(y) * width + x) * 4])) ++count;
      }
    }
    return count;
  }
  // Pixels that are not the presenter's background.
  size_t DrawnPixels(float left, float top, float right, float bottom) const {
    return CountPixels(left, top, right, bottom, [](const uint8_t* p) { return p[0] != 16 || p[1] != 24 || p[2] != 32; });
  }
  // Near-white pixels: text of the default ImGui style.
  size_t TextPixels(float left, float top, float right, float bottom) const {
    return CountPixels(left, top, right, bottom, [](const uint8_t* p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; });
  }
};

class OverlayApp final : public rex::ReXApp {
 public:
  explicit OverlayApp(rex::ui::WindowedAppContext& context) : ReXApp(context, "frame_overlay") {}
};

class OverlayScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context_.Initialize());
    rex::cvar::SetFlagByName("gpu_plugin", "test-sdlrenderer");
    app_ = std::make_unique<OverlayApp>(context_);
    ASSERT_TRUE(app_->SetupEnvironment());
    ASSERT_TRUE(app_->SetupPresentation());
  }

  void TearDown() override {
    context_.ExecutePendingFunctionsFromUIThread();
    app_->OnDestroy();
    app_.reset();
  }

  // From the driver thread: the next presented frame.
  Frame Capture() {
    auto promise = std::make_shared<std::promise<Frame>>();
    std::future<Frame> frame = promise->get_future();
    context_.CallInUIThreadSynchronous([promise] {
      rex::system::testing::CaptureNextPresentedFrame([promise](uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
        promise->set_value(Frame{w, h, std::move(rgba)});
      });
    });
    if (frame.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no frame was presented";
      return {};
    }
    return frame.get();
  }

  // Presses the key through SDL and returns a frame painted after the press was handled.
  Frame PressAndCapture(VirtualKey key) {
    rex::ui::testing::PushKeyPress(*app_->window(), key);
    std::this_thread::sleep_for(100ms);
    Capture();  // a frame that may still have been painted before the key was handled
    return Capture();
  }

  // Runs the message loop while steps runs on a driver thread.
  void Drive(const std::function<void()>& steps) {
    std::thread driver([&] {
      std::this_thread::sleep_for(200ms);
      steps();
      context_.CallInUIThread([this] { context_.QuitFromUIThread(); });
    });
    EXPECT_EQ(context_.RunMainMessageLoop(), 0);
    driver.join();
  }

  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<OverlayApp> app_;
};

TEST_F(OverlayScreenshot, ConsoleShowsTheCapturedLogLines) {
  rex::GetLoggerRaw(rex::log::core())->info("a line for the console");
  Drive([&] {
    const float kBody = 0.53f;  // below the console's title bar
    EXPECT_EQ(Capture().TextPixels(0, kBody, 1, 1), 0u);
    EXPECT_GT(PressAndCapture(VirtualKey::kOem3).TextPixels(0, kBody, 1, 1), 20u) << "no text in the console";
  });
}

TEST_F(OverlayScreenshot, TitleCarriesTheBuildBanner) {
  EXPECT_STREQ(SDL_GetWindowTitle(app_->window()->sdl_window()),
               "frame_overlay [rexglue-v0.10.0.24-dev.gbd833a2-Release]");
}

TEST_F(OverlayScreenshot, OverlayKeysShowAndHideTheirOverlays) {
  struct Step {
    VirtualKey key;
    const char* overlay;
    float left, top, right, bottom;  // where the overlay appears
  };
  const Step steps[] = {
      {VirtualKey::kF3, "debug overlay", 0.0f, 0.0f, 0.25f, 0.1f},
      {VirtualKey::kOem3, "console", 0.0f, 0.55f, 1.0f, 1.0f},
      {VirtualKey::kF4, "settings", 0.25f, 0.15f, 0.75f, 0.85f},
  };
  Drive([&] {
    Frame empty = Capture();
    ASSERT_GT(empty.width, 0u);
    EXPECT_EQ(empty.DrawnPixels(0, 0, 1, 1), 0u) << "the first frame is not empty";
    for (const Step& step : steps) {
      Frame shown = PressAndCapture(step.key);
      EXPECT_GT(shown.DrawnPixels(step.left, step.top, step.right, step.bottom), 100u) << step.overlay << " not shown";
      Frame hidden = PressAndCapture(step.key);
      EXPECT_EQ(hidden.DrawnPixels(0, 0, 1, 1), 0u) << step.overlay << " not hidden";
    }
  });
}

}  // namespace
