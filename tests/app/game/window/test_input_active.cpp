// The input-active callback the application hands to the runtime's input system, with a focused window
// on a display of the test's own and the overlay dialogs of the ImGui drawer.
#include <rex/input/input_system.h>
#include <rex/runtime.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/ui_event.h>
#include <rex/ui/window.h>

#include "../game_fixture.h"
#include "support/own_display.h"
#include "support/ui_loop.h"

namespace game_test {
namespace {

class InputActive : public GameTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Start());
    setenv("DISPLAY", display_.name().c_str(), 1);
    dummy_video_ = false;
    GameTest::SetUp();
  }
  // SDL lets go of the display before the display goes.
  void TearDown() override {
    GameTest::TearDown();
    context_.reset();
    display_.Stop();
  }

  // Runs the message loop until the window is shown and has the keyboard focus (a busy machine's display
  // takes its time).
  void RunLoopUntilFocused(rex::ui::Window& window) {
    zq6test::RunLoopUntil(*context_, [&] { return window.HasFocus(); });
  }

  zq6test::OwnDisplay display_;
};

TEST_F(InputActive, FocusedWindowCountsInputUnlessAnOverlayDialogTakesImGuisInput) {
  rex::input::InputSystem* input = MakeWindowedRuntime();
  ASSERT_NE(input, nullptr);
  ProbeApp& app = *app_;
  RunLoopUntilFocused(*app.window());
  ASSERT_TRUE(app.window()->HasFocus());
  ASSERT_NE(app.imgui_drawer(), nullptr);
  ImGuiIO& io = app.imgui_drawer()->GetIO();

  // No dialog open: ImGui's wish for the keyboard does not matter.
  io.WantCaptureKeyboard = true;
  EXPECT_TRUE(input->IsActive());

  // F3 opens the debug overlay.
  rex::ui::KeyEvent f3(app.window(), rex::ui::VirtualKey::kF3, 0, false, false, false, false, false);
  app.OnKeyDown(f3);
  io.WantCaptureKeyboard = true;
  EXPECT_FALSE(input->IsActive());
  io.WantCaptureKeyboard = false;
  EXPECT_TRUE(input->IsActive());

  // Closed again: game input counts whatever ImGui wants.
  app.OnKeyDown(f3);
  io.WantCaptureKeyboard = true;
  EXPECT_TRUE(input->IsActive());
}

}  // namespace
}  // namespace game_test
