// The FPS meter's numbers from tables of frame intervals, its colours, the FPS window over a headless
// drawer, and the window following quick changes of the flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <rex/ui/imgui_drawer.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/fps_meter.h"
#include "support/recording_drawer.h"

namespace {

Zq6FpsView Read() {
  Zq6FpsView view{};
  Zq6FpsRead(view);
  return view;
}

class FpsMeter : public ::testing::Test {
 protected:
  void SetUp() override { Zq6FpsReset(); }
  void TearDown() override { Zq6FpsReset(); }
  static void Frames(int n, double ms) {
    for (int i = 0; i < n; ++i) Zq6FpsNoteFrame(ms);
  }
};

TEST_F(FpsMeter, NothingRecordedLeavesTheViewAsGiven) {
  Zq6FpsView view{};
  view.fps = 12;
  view.worst_ms = 34;
  Zq6FpsRead(view);
  EXPECT_EQ(view.fps, 12);
  EXPECT_EQ(view.worst_ms, 34);
  EXPECT_EQ(view.count, 0u);
}

TEST_F(FpsMeter, TenFramesGiveTheRateAndTheHistoryStartsAfterAQuarterSecond) {
  Frames(10, 16.7);
  Zq6FpsView view = Read();
  EXPECT_NEAR(view.frame_ms, 16.7, 1e-4);
  EXPECT_NEAR(view.fps, 59.88, 0.01);
  EXPECT_NEAR(view.worst_ms, 16.7, 1e-4);
  EXPECT_EQ(view.count, 0u);
  Frames(4, 16.7);  // 14 frames: 233.8 ms
  EXPECT_EQ(Read().count, 0u);
  Frames(1, 16.7);  // 15 frames: 250.5 ms
  view = Read();
  ASSERT_EQ(view.count, 1u);
  EXPECT_NEAR(view.hist[0], 15 * 1000 / 250.5, 1e-3);
}

TEST_F(FpsMeter, TheOnePercentLowAndTheWorstFrame) {
  struct Case {
    int frames;      // of 10 ms, then the ones below
    double longest;  // one frame of this length, placed first
    float low1_ms;   // the sorted interval the 1 % low is taken from
  };
  // With 100 intervals index 99 (the longest); with 600 index 594; with more, the newest 600 count.
  const Case cases[] = {{99, 40, 40}, {599, 40, 10}, {1000, 40, 10}, {1, 40, 40}};
  for (const Case& c : cases) {
    Zq6FpsReset();
    Zq6FpsNoteFrame(c.longest);
    Frames(c.frames, 10);
    const Zq6FpsView view = Read();
    EXPECT_NEAR(view.low1_fps, 1000 / c.low1_ms, 1e-3) << c.frames;
  }
  // Six of 600 above the rest: index 594 is the first of them.
  Zq6FpsReset();
  Frames(594, 10);
  Frames(6, 20);
  EXPECT_NEAR(Read().low1_fps, 50, 1e-3);
  Zq6FpsReset();
  Frames(595, 10);
  Frames(5, 20);
  EXPECT_NEAR(Read().low1_fps, 100, 1e-3);

  // A 120 ms hitch is the worst frame for the next 300 frames and gone after.
  Zq6FpsReset();
  Frames(10, 16.7);
  Zq6FpsNoteFrame(120);
  Frames(299, 16.7);
  EXPECT_FLOAT_EQ(Read().worst_ms, 120);
  Frames(1, 16.7);
  EXPECT_NEAR(Read().worst_ms, 16.7, 1e-4);
}

TEST_F(FpsMeter, ZeroAndHugeIntervalsGiveNoInfinity) {
  Frames(40, 0);
  Zq6FpsView view = Read();
  EXPECT_EQ(view.fps, 0);
  EXPECT_EQ(view.low1_fps, 0);
  EXPECT_EQ(view.count, 0u);
  Zq6FpsNoteFrame(3.6e6);  // an hour: a paused process
  view = Read();
  ASSERT_EQ(view.count, 1u);
  for (float value : {view.fps, view.frame_ms, view.low1_fps, view.worst_ms, view.hist[0]}) {
    EXPECT_TRUE(std::isfinite(value)) << value;
  }
}

TEST_F(FpsMeter, TheHistoryKeepsTheNewest160PointsOldestFirst) {
  // One frame of 250 ms or more makes one point of 1000 / its length.
  for (int point = 0; point < 200; ++point) Zq6FpsNoteFrame(250.0 + point);
  const Zq6FpsView view = Read();
  ASSERT_EQ(view.count, 160u);
  EXPECT_NEAR(view.hist[0], 1000.0 / 290, 1e-4);    // point 40
  EXPECT_NEAR(view.hist[159], 1000.0 / 449, 1e-4);  // point 199
}

TEST_F(FpsMeter, ColoursByRate) {
  struct Case {
    float fps;
    float r, g, b;
  };
  const Case cases[] = {{57.0f, 0.35f, 0.90f, 0.35f}, {56.9f, 1.0f, 0.65f, 0.15f}, {45.0f, 1.0f, 0.65f, 0.15f},
                        {44.9f, 1.0f, 0.30f, 0.30f},  {0.0f, 1.0f, 0.30f, 0.30f}};
  for (const Case& c : cases) {
    const Zq6FpsColor color = Zq6FpsColorFor(c.fps);
    EXPECT_EQ(color.r, c.r) << c.fps;
    EXPECT_EQ(color.g, c.g) << c.fps;
    EXPECT_EQ(color.b, c.b) << c.fps;
    EXPECT_EQ(color.a, 1.0f) << c.fps;
  }
}

// One writer and one reader without a lock (also run under ThreadSanitizer): the reader sees only
// values that were written.
TEST_F(FpsMeter, OneWriterAndOneReader) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) Zq6FpsNoteFrame(i % 2 ? 10.0 : 20.0);
    done = true;
  });
  while (!done) {
    const Zq6FpsView view = Read();
    if (view.worst_ms != 0) {
      EXPECT_GE(view.frame_ms, 10);
      EXPECT_LE(view.frame_ms, 20);
      EXPECT_TRUE(view.worst_ms == 10 || view.worst_ms == 20);
    }
  }
  writer.join();
  EXPECT_NEAR(Read().frame_ms, 15, 1e-4);
}

// ---- the window ----

class FpsWindow : public FpsMeter {
 protected:
  void SetUp() override {
    FpsMeter::SetUp();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(context_.Initialize());
    window_ = rex::ui::Window::Create(context_, "fps");
    drawer_ = std::make_unique<rex::ui::ImGuiDrawer>(window_.get(), 0);
    drawer_->SetImmediateDrawer(&immediate_);
  }
  void TearDown() override {
    Zq6UpdateFpsWindow(drawer_.get(), false);
    Frame();
    drawer_.reset();
    FpsMeter::TearDown();
  }
  void Frame() {
    rex::ui::UIDrawContext context(nullptr, 1280, 720);
    drawer_->Draw(context);
  }

  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<rex::ui::Window> window_;
  zq6test::RecordingDrawer immediate_;
  std::unique_ptr<rex::ui::ImGuiDrawer> drawer_;
};

TEST_F(FpsWindow, QuickChangesOfTheFlagEndWithAWindowExactlyWhenItIsOn) {
  Zq6UpdateFpsWindow(drawer_.get(), true);
  Frame();
  ASSERT_NE(Zq6FpsWindow(), nullptr);
  // Off and on again before the drawer's next frame: the closing window is replaced.
  Zq6UpdateFpsWindow(drawer_.get(), false);
  Zq6UpdateFpsWindow(drawer_.get(), true);
  FpsDialog* replacement = Zq6FpsWindow();
  ASSERT_NE(replacement, nullptr);
  Frame();  // the old window's OnClose runs here
  EXPECT_EQ(Zq6FpsWindow(), replacement);
  EXPECT_TRUE(drawer_->HasDialogs());
  // On, off, on, off: none.
  Zq6UpdateFpsWindow(drawer_.get(), true);
  Zq6UpdateFpsWindow(drawer_.get(), false);
  Zq6UpdateFpsWindow(drawer_.get(), true);
  Zq6UpdateFpsWindow(drawer_.get(), false);
  Frame();
  EXPECT_EQ(Zq6FpsWindow(), nullptr);
  EXPECT_FALSE(drawer_->HasDialogs());
  // A second "on" while one is open makes no second window.
  Zq6UpdateFpsWindow(drawer_.get(), true);
  FpsDialog* first = Zq6FpsWindow();
  Zq6UpdateFpsWindow(drawer_.get(), true);
  EXPECT_EQ(Zq6FpsWindow(), first);
}

TEST_F(FpsWindow, TheGraphNeedsTwoHistoryPoints) {
  Zq6UpdateFpsWindow(drawer_.get(), true);
  Frames(15, 16.7);  // one point
  Frame();
  Frame();
  const int before = immediate_.vertices;
  Frame();
  const int one_point = immediate_.vertices - before;
  Frames(15, 16.7);  // two points
  Frame();
  const int after = immediate_.vertices;
  Frame();
  const int two_points = immediate_.vertices - after;
  EXPECT_GT(two_points, one_point);
  // The window keeps the drawer's style as it was.
  EXPECT_NE(ImGui::GetStyle().WindowPadding.x, 10.0f);
}

}  // namespace
