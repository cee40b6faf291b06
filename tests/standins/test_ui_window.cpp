// The stand-in window: open phases, focus, listeners, input order, binds, message boxes and plugins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <rex/message_box.h>
#include <rex/system/gpu_plugin.h>
#include <rex/ui/keybinds.h>
#include <rex/ui/testing.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

namespace {

using rex::ui::VirtualKey;
using Phase = rex::ui::Window::Phase;

// Logs each listener callback as name plus event. When the event has a target window it adds "
// phase N", so tests can check both the order of callbacks and the window phase at each one.
class Recorder : public rex::ui::WindowListener, public rex::ui::WindowInputListener {
 public:
  // log is not owned and must outlive the recorder. With handle true, OnKeyDown marks the event
  // handled.
  explicit Recorder(std::vector<std::string>* log, std::string name = "", bool handle = false)
      : log_(log), name_(std::move(name)), handle_(handle) {}
  void OnOpened(rex::ui::UISetupEvent& e) override { Add("opened", e.target()); }
  void OnResize(rex::ui::UISetupEvent& e) override { Add("resize", e.target()); }
  // Focus callbacks pass no window, so they log a bare "focus" or "blur" with no phase.
  void OnGotFocus(rex::ui::UISetupEvent&) override { Add("focus", nullptr); }
  void OnLostFocus(rex::ui::UISetupEvent&) override { Add("blur", nullptr); }
  void OnClosing(rex::ui::UIEvent& e) override { Add("closing", e.target()); }
  void OnKeyDown(rex::ui::KeyEvent& e) override {
    log_->push_back(name_ + " key");
    // Marking the event handled is what stops delivery to lower listeners in the z-order test.
    if (handle_) e.set_handled(true);
  }

 private:
  void Add(const char* what, rex::ui::Window* window) {
    std::string entry = name_ + what;
    if (window) entry += " phase " + std::to_string(int(window->phase()));
    log_->push_back(entry);
  }
  std::vector<std::string>* log_;
  std::string name_;
  bool handle_;
};

class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(context_.Initialize());
    window_ = rex::ui::Window::Create(context_, "window");
    ASSERT_NE(window_, nullptr);
  }
  // Releases the window while context_ is still alive.
  void TearDown() override { window_.reset(); }

  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<rex::ui::Window> window_;
  std::vector<std::string> log_;
};

// Before Open the window is kClosedOpenable with width 0. OnOpened sees phase 1 and the first
// resize sees phase 2, ending in kOpen; with no desired size the test expects 1280x720.
TEST_F(UiWindow, OpeningGoesThroughTheOpenPhasesAndReportsSize) {
  Recorder recorder(&log_);
  window_->AddListener(&recorder);
  EXPECT_EQ(window_->phase(), Phase::kClosedOpenable);
  EXPECT_EQ(window_->GetActualPhysicalWidth(), 0u);
  ASSERT_TRUE(window_->Open());
  EXPECT_EQ(window_->phase(), Phase::kOpen);
  EXPECT_TRUE(window_->IsOpen());
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], "opened phase 1");
  EXPECT_EQ(log_[1], "resize phase 2");
  EXPECT_EQ(window_->GetActualPhysicalWidth(), 1280u);
  EXPECT_EQ(window_->GetActualPhysicalHeight(), 720u);
}

// A desired logical size of 640x360 is expected to open at the same physical size here.
TEST_F(UiWindow, DesiredSizeIsUsedWhenOpening) {
  window_->SetDesiredLogicalSize(640, 360);
  ASSERT_TRUE(window_->Open());
  EXPECT_EQ(window_->GetActualPhysicalWidth(), 640u);
  EXPECT_EQ(window_->GetActualPhysicalHeight(), 360u);
}

// A repeated OnFocusChanged(true) must log only one "focus". HasFocus is read from another thread
// to show the state can be read off the UI thread.
TEST_F(UiWindow, FocusIsReportedOncePerChangeAndReadableAnywhere) {
  Recorder recorder(&log_);
  window_->AddListener(&recorder);
  ASSERT_TRUE(window_->Open());
  log_.clear();
  window_->OnFocusChanged(true);
  window_->OnFocusChanged(true);
  EXPECT_TRUE(std::async(std::launch::async, [&] { return window_->HasFocus(); }).get());
  window_->OnFocusChanged(false);
  EXPECT_EQ(log_, (std::vector<std::string>{"focus", "blur"}));
  EXPECT_FALSE(window_->HasFocus());
}

// RequestClose calls OnClosing in phase 4, then leaves the window closed but openable, without
// focus or an SDL window, and Open must succeed again.
TEST_F(UiWindow, CloseAsksEveryListenerThenClosesAndCanReopen) {
  Recorder recorder(&log_);
  window_->AddListener(&recorder);
  ASSERT_TRUE(window_->Open());
  log_.clear();
  window_->RequestClose();
  EXPECT_EQ(log_, (std::vector<std::string>{"closing phase 4"}));
  EXPECT_EQ(window_->phase(), Phase::kClosedOpenable);
  EXPECT_FALSE(window_->HasFocus());
  EXPECT_EQ(window_->sdl_window(), nullptr);
  EXPECT_TRUE(window_->Open());
}

// Listeners run from the highest z value down. With 64 and 0, neither handles the key, so both see
// it. Adding top at 100, which handles the key, stops delivery after top.
TEST_F(UiWindow, InputGoesFromTheHighestZOrderDownUntilHandled) {
  Recorder low(&log_, "low"), high(&log_, "high", /*handle=*/false), top(&log_, "top", /*handle=*/true);
  window_->AddInputListener(&low, 0);
  window_->AddInputListener(&high, 64);
  rex::ui::KeyEvent first(window_.get(), VirtualKey::kA, 1, false, false, false, false, false);
  window_->DeliverKeyDown(first);
  EXPECT_EQ(log_, (std::vector<std::string>{"high key", "low key"}));
  log_.clear();
  window_->AddInputListener(&top, 100);
  rex::ui::KeyEvent second(window_.get(), VirtualKey::kA, 1, false, false, false, false, false);
  window_->DeliverKeyDown(second);
  EXPECT_EQ(log_, (std::vector<std::string>{"top key"}));
  window_->RemoveInputListener(&top);
}

// The cursor's auto-hide on a clock the test advances; motion comes as the message loop delivers it.
class UiWindowCursor : public UiWindow {
 protected:
  using Visibility = rex::ui::Window::CursorVisibility;

  // now_ms_ is static so the capture-less clock lambda can read it; each test starts at 1000 ms.
  void SetUp() override {
    UiWindow::SetUp();
    // If the base SetUp failed, window_ may be null, so nothing more is set up.
    if (HasFatalFailure()) return;
    now_ms_ = 1000;
    rex::ui::testing::SetCursorClock([] { return now_ms_; });
    ASSERT_TRUE(window_->Open());
  }
  void TearDown() override {
    // Restoring visibility and the clock keeps a later test from inheriting a hidden cursor or the
    // fake clock.
    window_->SetCursorVisibility(Visibility::kVisible);
    rex::ui::testing::SetCursorClock(nullptr);
    UiWindow::TearDown();
  }

  void MoveMouse() {
    rex::ui::MouseEvent e(window_.get(), rex::ui::MouseEvent::Button::kNone, 10, 20);
    // Goes through DeliverMouse with the OnMouseMove member pointer, the same path real motion
    // takes.
    window_->DeliverMouse(e, &rex::ui::WindowInputListener::OnMouseMove);
  }
  // Lets time pass and the message loop take a turn.
  void Wait(uint64_t ms) {
    now_ms_ += ms;
    // Advances the fake clock, then runs the auto-hide check that the message loop would make on
    // its turn.
    window_->UpdateCursorAutoHide();
  }

  static inline uint64_t now_ms_ = 0;
};

// With a 500 ms delay, the cursor is still shown at 1 + 498 = 499 ms and hidden at 500. Each
// motion shows it and restarts the count: 300 ms, then a motion, then 499 ms still shown, and 500
// ms hidden again.
TEST_F(UiWindowCursor, AutoHiddenCursorGoesAfterTheDelayWithoutMotionAndComesBackOnMotion) {
  window_->set_cursor_auto_hide_delay_ms(500);
  window_->SetCursorVisibility(Visibility::kAutoHidden);
  struct Step {
    const char* name;
    // Zero means the step moves the mouse instead of waiting.
    uint64_t wait_ms;  // 0: the mouse moves instead
    bool shown;
  } steps[] = {
      {"just set", 1, true},
      {"almost the delay", 498, true},
      {"the delay since auto-hiding began", 1, false},
      {"a motion", 0, true},
      {"a while after it", 300, true},
      {"another motion", 0, true},
      {"less than the delay after the last motion", 499, true},
      {"the delay after the last motion", 1, false},
      {"no motion for long", 100000, false},
      {"a motion at last", 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.wait_ms ? Wait(step.wait_ms) : MoveMouse();
    EXPECT_EQ(rex::ui::testing::IsCursorShown(), step.shown);
  }
}

// All modes share one window in turn, so each SetCursorVisibility must set the shown state itself.
// Only kAutoHidden hides after 500 ms and comes back on motion; kHidden stays hidden even after
// motion.
TEST_F(UiWindowCursor, OnlyTheAutoHiddenModeReactsToTimeAndMotion) {
  window_->set_cursor_auto_hide_delay_ms(500);
  struct Case {
    const char* name;
    Visibility mode;
    bool shown_at_once, shown_after_delay, shown_after_motion;
  } cases[] = {
      {"visible", Visibility::kVisible, true, true, true},
      {"auto-hidden", Visibility::kAutoHidden, true, false, true},
      {"hidden", Visibility::kHidden, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_->SetCursorVisibility(c.mode);
    EXPECT_EQ(rex::ui::testing::IsCursorShown(), c.shown_at_once);
    Wait(500);
    EXPECT_EQ(rex::ui::testing::IsCursorShown(), c.shown_after_delay);
    MoveMouse();
    EXPECT_EQ(rex::ui::testing::IsCursorShown(), c.shown_after_motion);
  }
}

TEST_F(UiWindowCursor, TheMessageLoopHidesTheCursorWhenTheDelayHasPassed) {
  // Uses the real clock with a zero delay, so one turn of the message loop alone must hide the
  // cursor.
  rex::ui::testing::SetCursorClock(nullptr);
  window_->set_cursor_auto_hide_delay_ms(0);
  window_->SetCursorVisibility(Visibility::kAutoHidden);
  ASSERT_TRUE(rex::ui::testing::IsCursorShown());
  context_.CallInUIThread([this] { context_.QuitFromUIThread(); });
  context_.RunMainMessageLoop();
  EXPECT_FALSE(rex::ui::testing::IsCursorShown());
}

// Names must match exactly: "f3", "F13", "F0" and "" all give kNone, and "Backtick" gives kOem3.
TEST(UiBinds, KeyNames) {
  const std::pair<const char*, VirtualKey> cases[] = {
      {"F2", VirtualKey::kF2},      {"F3", VirtualKey::kF3},   {"F4", VirtualKey::kF4},
      {"F7", VirtualKey::kF7},      {"F9", VirtualKey::kF9},   {"F12", VirtualKey::kF12},
      {"Backtick", VirtualKey::kOem3}, {"A", VirtualKey::kA}, {"F13", VirtualKey::kNone},
      {"f3", VirtualKey::kNone},    {"", VirtualKey::kNone},   {"F0", VirtualKey::kNone},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(rex::ui::KeyFromName(name), key) << name;
}

// The press runs the action once and marks the event handled. The repeat (count 2, fourth argument
// true) must not run it again, another key is not matched, and after unregistering F3 is ignored.
TEST(UiBinds, MatchingKeyRunsTheActionOncePerPress) {
  int runs = 0;
  rex::ui::RegisterBind("test_bind", "F3", "Test", [&] { ++runs; });
  rex::ui::KeyEvent press(nullptr, VirtualKey::kF3, 1, false, false, false, false, false);
  EXPECT_TRUE(rex::ui::ProcessKeyEvent(press));
  EXPECT_TRUE(press.is_handled());
  rex::ui::KeyEvent repeat(nullptr, VirtualKey::kF3, 2, true, false, false, false, false);
  rex::ui::ProcessKeyEvent(repeat);
  rex::ui::KeyEvent other(nullptr, VirtualKey::kF4, 1, false, false, false, false, false);
  EXPECT_FALSE(rex::ui::ProcessKeyEvent(other));
  EXPECT_EQ(runs, 1);
  // Binds are registered globally, so unregistering keeps this bind out of other tests.
  rex::ui::UnregisterBind("test_bind");
  rex::ui::KeyEvent after(nullptr, VirtualKey::kF3, 1, false, false, false, false, false);
  EXPECT_FALSE(rex::ui::ProcessKeyEvent(after));
  EXPECT_EQ(runs, 1);
}

TEST(UiBinds, ActionMayUnregisterItsOwnBind) {
  // The action removes its own bind while ProcessKeyEvent is handling it; the call must still
  // report the key as handled.
  rex::ui::RegisterBind("self_removing", "F9", "Test", [] { rex::ui::UnregisterBind("self_removing"); });
  rex::ui::KeyEvent press(nullptr, VirtualKey::kF9, 1, false, false, false, false, false);
  EXPECT_TRUE(rex::ui::ProcessKeyEvent(press));
  EXPECT_FALSE(rex::ui::IsBindRegistered("self_removing"));
}

TEST(UiMessageBox, HeadlessBoxIsOneLineOnStandardError) {
  // With the variable unset, the box must be exactly one line on standard error, with the text
  // after "MESSAGEBOX: ".
  unsetenv("REX_SHOW_MESSAGE_BOXES");
  ::testing::internal::CaptureStderr();
  rex::ShowSimpleMessageBox(rex::SimpleMessageBoxType::kError, "Something failed: 42");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MESSAGEBOX: Something failed: 42\n");
}

// Each test plugin name fixes what Setup returns and whether a graphics provider and a presenter
// exist.
TEST(UiGpuPlugin, TestPluginsAnswerAsNamed) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  struct Case {
    const char* name;
    uint32_t status;
    bool provider;
    bool presenter;
  };
  const Case cases[] = {
      {"test-null-presenter", 0, false, false},
      {"test-setup-fail", 0x40000000u, false, false},
      {"test-setup-warn", 0x3FFFFFFFu, false, false},
      {"test-sdlrenderer", 0, true, true},
  };
  for (const Case& c : cases) {
    auto plugin = rex::system::LoadGpuPlugin(c.name, "any");
    ASSERT_NE(plugin, nullptr) << c.name;
    EXPECT_EQ(plugin->Setup(context), c.status) << c.name;
    EXPECT_EQ(plugin->graphics_provider() != nullptr, c.provider) << c.name;
    EXPECT_EQ(plugin->presenter() != nullptr, c.presenter) << c.name;
  }
  ::testing::internal::CaptureStderr();
  // An unknown name gives nullptr, and the quoted name must appear in the error output.
  EXPECT_EQ(rex::system::LoadGpuPlugin("vulkan", "any"), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("'vulkan'"), std::string::npos);
}

}  // namespace
