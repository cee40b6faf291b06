// The stand-in ImGui drawer: callbacks, dialogs that close themselves, and the frames it hands on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <rex/system/gpu_plugin.h>
#include <rex/ui/imgui_dialog.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "support/recording_drawer.h"

namespace {

using zq6test::RecordingDrawer;

class ClosingDialog final : public rex::ui::ImGuiDialog {
 public:
  ClosingDialog(rex::ui::ImGuiDrawer* drawer, bool* closed, bool* deleted)
      : ImGuiDialog(drawer), closed_(closed), deleted_(deleted) {}
  ~ClosingDialog() override { *deleted_ = true; }
  void OnDraw(ImGuiIO&) override {
    ImGui::SetNextWindowSize(ImVec2(200, 100));  // a window of known size shows on its first frame
    ImGui::Begin("closing");
    ImGui::TextUnformatted("goodbye");
    ImGui::End();
    Close();
  }
  void OnClose() override { *closed_ = true; }

 private:
  bool* closed_;
  bool* deleted_;
};

class UiImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(context_.Initialize());
    window_ = rex::ui::Window::Create(context_, "imgui");
  }
  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<rex::ui::Window> window_;
  RecordingDrawer immediate_;
};

TEST_F(UiImGui, DrawerWorksWithoutCallbacksAndUploadsTheFontAtlas) {
  rex::ui::ImGuiDrawer drawer(window_.get(), 0, {}, {});
  drawer.SetImmediateDrawer(&immediate_);
  EXPECT_EQ(immediate_.textures, 1);
  EXPECT_FALSE(drawer.GetIO().Fonts->Fonts.empty());
}

// The input system asks for the drawer's IO from its own threads: that must not switch the context
// the UI thread may be drawing with.
TEST_F(UiImGui, GetIOAnswersForItsDrawerWithoutSwitchingTheCurrentContext) {
  rex::ui::ImGuiDrawer first(window_.get(), 0);
  rex::ui::ImGuiDrawer second(window_.get(), 1);
  ImGuiContext* const current = ImGui::GetCurrentContext();
  ASSERT_NE(current, nullptr);
  for (rex::ui::ImGuiDrawer* drawer : {&first, &second}) {
    drawer->GetIO().UserData = drawer;
    EXPECT_EQ(ImGui::GetCurrentContext(), current);
  }
  EXPECT_EQ(first.GetIO().UserData, &first);
  EXPECT_EQ(second.GetIO().UserData, &second);
}

TEST_F(UiImGui, CallbacksSeeTheFontAtlasAndBothStyles) {
  bool fonts_called = false, style_called = false;
  rex::ui::ImGuiDrawer drawer(
      window_.get(), 64, [&](ImFontAtlas* atlas) { fonts_called = atlas != nullptr; },
      [&](ImGuiStyle& style, rex::ui::Style& rex_style) {
        style.Alpha = 0.5f;
        rex_style.ui_scale = 2.0f;
        style_called = true;
      });
  EXPECT_TRUE(fonts_called);
  EXPECT_TRUE(style_called);
  EXPECT_FLOAT_EQ(drawer.style().ui_scale, 2.0f);
}

TEST_F(UiImGui, FrameIsDrawnThroughTheImmediateDrawerOnlyWhileDialogsExist) {
  rex::ui::ImGuiDrawer drawer(window_.get(), 0);
  drawer.SetImmediateDrawer(&immediate_);
  rex::ui::UIDrawContext context(nullptr, 640, 480);
  drawer.Draw(context);
  EXPECT_EQ(immediate_.frames, 0);

  bool closed = false, deleted = false;
  new ClosingDialog(&drawer, &closed, &deleted);  // owned by the drawer once it closes
  drawer.Draw(context);
  EXPECT_EQ(immediate_.frames, 1);
  EXPECT_GT(immediate_.vertices, 0);
  EXPECT_GT(immediate_.textured_draws, 0);  // text comes from the font atlas
  EXPECT_TRUE(closed);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(drawer.HasDialogs());
}

TEST_F(UiImGui, DialogOwnedElsewhereLeavesTheDrawerWhenDestroyed) {
  rex::ui::ImGuiDrawer drawer(window_.get(), 0);
  {
    rex::ui::ImGuiDialog dialog(&drawer);
    EXPECT_TRUE(drawer.HasDialogs());
  }
  EXPECT_FALSE(drawer.HasDialogs());
}

TEST_F(UiImGui, DialogThatOutlivesItsDrawerNoLongerReachesIt) {
  auto drawer = std::make_unique<rex::ui::ImGuiDrawer>(window_.get(), 0);
  auto dialog = std::make_unique<rex::ui::ImGuiDialog>(drawer.get());
  drawer.reset();
  EXPECT_EQ(dialog->imgui_drawer(), nullptr);
  dialog.reset();  // the sanitizers catch a reach into the deleted drawer
}

// Writes down, frame by frame, which of the arrow keys Down and Up its frames saw pressed ("D", "U") and
// released ("d", "u").
class KeyLog final : public rex::ui::ImGuiDialog {
 public:
  explicit KeyLog(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnDraw(ImGuiIO&) override {
    std::string seen;
    using rex::ui::VirtualKey;
    for (const auto& [key, name] : {std::pair{VirtualKey::kDown, 'D'}, std::pair{VirtualKey::kUp, 'U'}}) {
      if (ImGui::IsKeyPressed(int(key), false)) seen += name;
      if (ImGui::IsKeyReleased(int(key))) seen += char(name - 'A' + 'a');
    }
    frames.push_back(seen);
  }
  std::vector<std::string> frames;
};

// Key events that arrive between two frames (a slow frame, quick fingers) each reach a frame of their
// own, in the order they came: no press is lost or merged with the next.
TEST_F(UiImGui, EachKeyChangeBetweenTwoFramesReachesAFrameOfItsOwnInOrder) {
  using rex::ui::VirtualKey;
  struct Case {
    const char* name;
    std::vector<std::pair<VirtualKey, bool>> events;  // key, down
    std::vector<std::string> frames;
  };
  const VirtualKey down = VirtualKey::kDown, up = VirtualKey::kUp;
  const Case cases[] = {
      {"a press", {{down, true}, {down, false}}, {"D", "d", ""}},
      {"two presses", {{down, true}, {down, false}, {down, true}, {down, false}}, {"D", "d", "D", "d", ""}},
      {"three presses",
       {{down, true}, {down, false}, {down, true}, {down, false}, {down, true}, {down, false}},
       {"D", "d", "D", "d", "D", "d", ""}},
      {"two keys in turn", {{down, true}, {down, false}, {up, true}, {up, false}}, {"D", "dU", "u", ""}},
      {"a repeat while held", {{down, true}, {down, true}, {down, false}}, {"D", "d", ""}},
  };
  rex::ui::UIDrawContext context(nullptr, 640, 480);
  for (const Case& c : cases) {
    rex::ui::ImGuiDrawer drawer(window_.get(), 0);
    drawer.SetImmediateDrawer(&immediate_);
    KeyLog log(&drawer);
    drawer.Draw(context);  // a first frame before the keys
    log.frames.clear();
    for (const auto& [key, is_down] : c.events) {
      rex::ui::KeyEvent e(window_.get(), key, 1, !is_down, false, false, false, false);
      is_down ? drawer.OnKeyDown(e) : drawer.OnKeyUp(e);
    }
    for (size_t i = 0; i < c.frames.size(); ++i) drawer.Draw(context);
    EXPECT_EQ(log.frames, c.frames) << c.name;
  }
}

// Writes down, frame by frame, where its frames saw the mouse and whether they saw the left button
// pressed ("D") or released ("U") there.
class MouseLog final : public rex::ui::ImGuiDialog {
 public:
  explicit MouseLog(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnDraw(ImGuiIO& io) override {
    std::string seen = std::to_string(int(io.MousePos.x)) + "," + std::to_string(int(io.MousePos.y));
    if (ImGui::IsMouseClicked(0)) seen += " D";
    if (ImGui::IsMouseReleased(0)) seen += " U";
    frames.push_back(seen);
  }
  std::vector<std::string> frames;
};

// A mouse event the window hands on: a move or the left button's press or release, at (x, y).
struct MouseInput {
  enum Kind { kMove, kDown, kUp } kind;
  int x, y;
};

void Deliver(rex::ui::ImGuiDrawer& drawer, rex::ui::Window* window, const MouseInput& input) {
  using Button = rex::ui::MouseEvent::Button;
  rex::ui::MouseEvent e(window, input.kind == MouseInput::kMove ? Button::kNone : Button::kLeft, input.x, input.y);
  input.kind == MouseInput::kMove ? drawer.OnMouseMove(e)
  : input.kind == MouseInput::kDown ? drawer.OnMouseDown(e)
                                    : drawer.OnMouseUp(e);
}

// Mouse events that arrive between two frames: each button change reaches a frame of its own at the
// place it happened, and the moves between a press and a release reach a frame while the button is held.
TEST_F(UiImGui, EachMouseButtonChangeBetweenTwoFramesReachesAFrameOfItsOwnWhereItHappened) {
  using K = MouseInput::Kind;
  struct Case {
    const char* name;
    std::vector<MouseInput> events;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"a click", {{K::kDown, 10, 10}, {K::kUp, 10, 10}}, {"10,10 D", "10,10 U", "10,10"}},
      {"two clicks",
       {{K::kDown, 10, 10}, {K::kUp, 10, 10}, {K::kDown, 10, 10}, {K::kUp, 10, 10}},
       {"10,10 D", "10,10 U", "10,10 D", "10,10 U", "10,10"}},
      {"a click elsewhere", {{K::kDown, 50, 60}, {K::kUp, 50, 60}}, {"50,60 D", "50,60 U", "50,60"}},
      {"a move and a click", {{K::kMove, 50, 60}, {K::kDown, 50, 60}, {K::kUp, 50, 60}},
       {"50,60", "50,60 D", "50,60 U", "50,60"}},
      {"a drag",
       {{K::kDown, 10, 10}, {K::kMove, 20, 10}, {K::kMove, 30, 10}, {K::kUp, 30, 10}, {K::kMove, 5, 5}},
       {"10,10 D", "30,10", "30,10 U", "5,5", "5,5"}},
      {"moves alone", {{K::kMove, 20, 10}, {K::kMove, 30, 10}}, {"30,10", "30,10"}},
  };
  rex::ui::UIDrawContext context(nullptr, 640, 480);
  for (const Case& c : cases) {
    rex::ui::ImGuiDrawer drawer(window_.get(), 0);
    drawer.SetImmediateDrawer(&immediate_);
    MouseLog log(&drawer);
    Deliver(drawer, window_.get(), {K::kMove, 10, 10});
    drawer.Draw(context);  // a first frame before the events
    log.frames.clear();
    for (const MouseInput& input : c.events) Deliver(drawer, window_.get(), input);
    for (size_t i = 0; i < c.frames.size(); ++i) drawer.Draw(context);
    EXPECT_EQ(log.frames, c.frames) << c.name;
  }
}

// A window at (100, 100), 200 wide, its left edge written down each frame.
class Panel final : public rex::ui::ImGuiDialog {
 public:
  explicit Panel(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnDraw(ImGuiIO&) override {
    ImGui::SetNextWindowPos(ImVec2(100, 100), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(200, 100), ImGuiCond_FirstUseEver);
    ImGui::Begin("panel");
    left = ImGui::GetWindowPos().x;
    ImGui::End();
  }
  float left = 0;
};

// A drag of a window by its title bar whose events all come between two frames moves the window as far
// as the mouse went.
TEST_F(UiImGui, ADragBetweenTwoFramesMovesTheWindow) {
  using K = MouseInput::Kind;
  rex::ui::UIDrawContext context(nullptr, 640, 480);
  rex::ui::ImGuiDrawer drawer(window_.get(), 0);
  drawer.SetImmediateDrawer(&immediate_);
  Panel panel(&drawer);
  Deliver(drawer, window_.get(), {K::kMove, 150, 105});
  drawer.Draw(context);
  drawer.Draw(context);
  ASSERT_EQ(panel.left, 100.0f);
  for (const MouseInput& input :
       {MouseInput{K::kDown, 150, 105}, {K::kMove, 250, 105}, {K::kMove, 350, 105}, {K::kUp, 350, 105}}) {
    Deliver(drawer, window_.get(), input);
  }
  for (int i = 0; i < 5; ++i) drawer.Draw(context);
  EXPECT_EQ(panel.left, 300.0f);
}

// A bare context: frames without a backend, for the key events of newer ImGui.
class BareImGui : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  void TearDown() override {
    ImGuiCompat_ForgetIO(ImGui::GetIO());
    ImGui::DestroyContext(context_);
  }
  // The navigation inputs one frame reads.
  std::vector<float> Frame() {
    ImGuiCompat_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    std::vector<float> inputs(std::begin(io.NavInputs), std::end(io.NavInputs));
    ImGui::EndFrame();
    return inputs;
  }
  ImGuiContext* context_ = nullptr;
};

TEST_F(BareImGui, NewerGamepadKeyEventsBecomeNavigationInputsOfEveryFrameWhileHeld) {
  ImGuiIO& io = ImGui::GetIO();
  const std::pair<int, int> cases[] = {
      {ImGuiKey_GamepadFaceDown, ImGuiNavInput_Activate}, {ImGuiKey_GamepadFaceRight, ImGuiNavInput_Cancel},
      {ImGuiKey_GamepadDpadUp, ImGuiNavInput_DpadUp},     {ImGuiKey_GamepadLStickLeft, ImGuiNavInput_LStickLeft},
      {ImGuiKey_GamepadL1, ImGuiNavInput_FocusPrev},      {ImGuiKey_GamepadR1, ImGuiNavInput_FocusNext},
  };
  for (const auto& [key, nav] : cases) {
    ImGuiCompat_AddKeyEvent(io, key, true);
    EXPECT_EQ(Frame()[size_t(nav)], 1.0f) << key;
    EXPECT_EQ(Frame()[size_t(nav)], 1.0f) << key << ": held keys survive the end of the frame";
    ImGuiCompat_AddKeyEvent(io, key, false);
    EXPECT_EQ(Frame()[size_t(nav)], 0.0f) << key;
  }
  ImGuiCompat_AddKeyAnalogEvent(io, ImGuiKey_GamepadLStickUp, true, 0.25f);
  EXPECT_EQ(Frame()[ImGuiNavInput_LStickUp], 0.25f);
}

TEST_F(BareImGui, AKeyEventInsideAFrameReachesTheNextFrame) {
  ImGuiCompat_NewFrame();
  ImGuiCompat_AddKeyEvent(ImGui::GetIO(), ImGuiKey_GamepadDpadDown, true);
  ImGui::EndFrame();  // 1.86 clears the navigation inputs here
  EXPECT_EQ(Frame()[ImGuiNavInput_DpadDown], 1.0f);
}

TEST_F(UiImGui, PresenterPaintsTheDrawerIntoTheWindow) {
  auto plugin = rex::system::LoadGpuPlugin("test-sdlrenderer", "any");
  ASSERT_TRUE(window_->Open());
  rex::ui::ImGuiDrawer drawer(window_.get(), 0);
  drawer.SetPresenter(plugin->presenter());
  drawer.SetImmediateDrawer(&immediate_);
  rex::ui::ImGuiDialog dialog(&drawer);
  window_->SetPresenter(plugin->presenter());
  plugin->presenter()->PaintFromUIThread();
  EXPECT_EQ(immediate_.frames, 1);
  window_->SetPresenter(nullptr);
  drawer.SetPresenter(nullptr);
  plugin->presenter()->PaintFromUIThread();
  EXPECT_EQ(immediate_.frames, 1);
}

// The guest output picture the presenter hands out: a picture a test set, else the pattern the
// environment asks for, else none.
TEST(SdlRendererCapture, TheGuestOutputPicture) {
  auto plugin = rex::system::LoadGpuPlugin("test-sdlrenderer", "any");
  rex::ui::Presenter* presenter = plugin->presenter();
  rex::ui::RawImage image;
  unsetenv("REX_TEST_GUEST_OUTPUT");
  EXPECT_FALSE(presenter->CaptureGuestOutput(&image));
  setenv("REX_TEST_GUEST_OUTPUT", "300x2", 1);
  ASSERT_TRUE(presenter->CaptureGuestOutput(&image));
  EXPECT_EQ(image.width, 300u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.stride, 300u * 4 + 16);
  ASSERT_EQ(image.data.size(), image.stride * 2);
  const uint8_t* pixel = &image.data[image.stride + 4 * 259];  // (259, 1)
  EXPECT_EQ(pixel[0], 3);
  EXPECT_EQ(pixel[1], 1);
  EXPECT_EQ(pixel[2], 128);
  for (const char* bad : {"x", "0x5", "5x0", "99999x2"}) {
    setenv("REX_TEST_GUEST_OUTPUT", bad, 1);
    EXPECT_FALSE(presenter->CaptureGuestOutput(&image)) << bad;
  }
  rex::ui::RawImage set;
  set.width = 1;
  set.height = 1;
  set.stride = 4;
  set.data = {9, 8, 7, 6};
  rex::system::testing::SetGuestOutput(set);
  ASSERT_TRUE(presenter->CaptureGuestOutput(&image));
  EXPECT_EQ(image.data, set.data);
  rex::system::testing::SetGuestOutput({});
  unsetenv("REX_TEST_GUEST_OUTPUT");
}

}  // namespace
