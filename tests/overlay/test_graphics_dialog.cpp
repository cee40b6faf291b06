// The options menu in a real ImGui context over a drawer that draws nothing (SDL's dummy video driver):
// both GRAPHICS variants and every tab over tables of flag texts and display sizes without an ImGui
// assertion (each case in a child process, since an assertion aborts), with the style kept and no flag
// written; the toggle, the pad's hand-off of the focus, the tab steps, the quit confirmation with an
// injected clock, the start hint and the output filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <imgui_internal.h>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/presenter.h>
#include <rex/ui/testing.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/graphics_dialog.h"
#include "overlay/graphics_menu.h"
#include "overlay/on_stack.h"
#include "overlay/settings_file.h"
#include "platform/controllers.h"
#include "platform/keyboard.h"
#include "platform/menu_pad.h"
#include "support/in_child.h"
#include "support/read_file.h"
#include "support/recording_drawer.h"
#include "support/temp_dir.h"
#include "support/listed_pads.h"

namespace {

// A presenter that only keeps its output filter.
class KeepingPresenter final : public rex::ui::Presenter {
 public:
  void PaintFromUIThread() override {}
};

double g_now = 1000.0;
double TestClock() { return g_now; }

constexpr uint16_t kStart = 0x0010, kBack = 0x0020, kA = 0x1000, kUp = 0x0001, kDown = 0x0002, kRight = 0x0008,
                   kR1 = 0x0200;

std::map<std::string, std::string> Registry() {
  std::map<std::string, std::string> values;
  for (const rex::cvar::FlagEntry& entry : rex::cvar::GetRegistry()) {
    values[entry.name] = entry.format ? entry.format() : std::string();
  }
  return values;
}

// One app frame's worth of everything the menu needs, on SDL's dummy video driver.
class Menu {
 public:
  explicit Menu(bool native_gpu, rex::ui::Presenter* presenter = nullptr, bool open_window = false) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ok_ = context_.Initialize();
    window_ = rex::ui::Window::Create(context_, "menu");
    if (window_ && open_window) window_->Open();
    drawer_ = std::make_unique<rex::ui::ImGuiDrawer>(window_.get(), 0);
    drawer_->SetImmediateDrawer(&immediate_);
    Zq6MenuSetPointers({presenter, window_.get(), &context_, drawer_.get(), settings_.path() / "zq6.toml", native_gpu});
    Zq6MenuPadResetForTest();
    Zq6MenuPadSetClockForTest(TestClock);
    Zq6MenuSetClockForTest(TestClock);
  }
  ~Menu() {
    if (Zq6GraphicsMenu()) Zq6ToggleGraphicsMenu();
    Frame();
    drawer_.reset();
    Zq6MenuSetPointers({});
    Zq6MenuPadResetForTest();
    Zq6MenuPadSetClockForTest(nullptr);
    Zq6MenuSetClockForTest(nullptr);
  }
  bool ok() const { return ok_ && window_; }

  void Frame(uint32_t width = 1280, uint32_t height = 720) {
    rex::ui::UIDrawContext context(nullptr, width, height);
    drawer_->Draw(context);
    g_now += 1.0 / 60.0;
  }
  // Player 0's gamepad with these buttons held; the menu reads them at its next frame.
  static void Pad(uint16_t buttons) {
    zq6rt::PadState state{};
    state.buttons = buttons;
    Zq6MenuPadFeed(0, state, false);
  }
  // The menu opened by holding START + SELECT for 0.75 s, the pad released; false when it did not open.
  static bool OpenWithThePad() {
    Zq6MenuPadSetToggle([] { Zq6ToggleGraphicsMenu(); });
    Pad(kStart | kBack);
    g_now += 0.75;
    Pad(kStart | kBack);
    Pad(0);
    return Zq6GraphicsMenu() != nullptr;
  }
  // A button pressed for one frame and released for the next.
  void Press(uint16_t buttons) {
    Pad(buttons);
    Frame();
    Pad(0);
    Frame();
  }

  rex::ui::SDLWindowedAppContext& context() { return context_; }
  rex::ui::Window* window() { return window_.get(); }
  rex::ui::ImGuiDrawer* drawer() { return drawer_.get(); }
  zq6test::RecordingDrawer& immediate() { return immediate_; }

 private:
  rex::ui::SDLWindowedAppContext context_;
  bool ok_ = false;
  std::unique_ptr<rex::ui::Window> window_;
  zq6test::RecordingDrawer immediate_;
  std::unique_ptr<rex::ui::ImGuiDrawer> drawer_;
  zq6test::TempDir settings_{"zq6-menu"};
};

// ---- many frames over odd flags, in child processes ----

struct FlagSet {
  const char* name;
  std::vector<std::pair<const char*, const char*>> values;
};

const FlagSet kFlagSets[] = {
    {"defaults", {}},
    {"unknown",
     {{"present_effect", "sharpen"}, {"swap_post_effect", "smaa"}, {"render_resolution", "1000"},
      {"anisotropic_override", "abc"}, {"resolution_scale", "9"}, {"fullscreen", "false"},
      {"window_width", "1281"}, {"window_height", "7"}, {"present_dither", "maybe"}}},
    {"empty",
     {{"present_effect", ""}, {"swap_post_effect", ""}, {"render_resolution", ""}, {"anisotropic_override", ""},
      {"resolution_scale", ""}, {"window_width", ""}, {"window_height", ""}}},
    {"huge",
     {{"render_resolution", "99999999999"}, {"anisotropic_override", "99999999999"},
      {"resolution_scale", "-99999999999"}, {"window_width", "99999999999"}, {"window_height", "-1"},
      {"gfx_cas_sharpness", "100"}, {"gfx_fsr_softness", "20"}, {"present_effect", "cas"}}},
    {"fsr and auto", {{"present_effect", "fsr"}, {"render_resolution", "AUTO"}, {"fullscreen", "true"}}},
};

// Every tab of every flag set, with and without a presenter, at one display size: 0 when no frame
// changed the style or a flag. An ImGui assertion aborts the child.
int DrawEverything(bool native_gpu, uint32_t width, uint32_t height) {
  KeepingPresenter presenter;
  for (const FlagSet& set : kFlagSets) {
    for (const char* name : {"present_effect", "swap_post_effect", "render_resolution", "anisotropic_override",
                             "resolution_scale", "fullscreen", "window_width", "window_height", "present_dither",
                             "gfx_cas_sharpness", "gfx_fsr_softness"}) {
      rex::cvar::ResetToDefault(name);
    }
    for (const auto& [name, value] : set.values) rex::cvar::SetFlagByName(name, value);
    for (bool with_presenter : {false, true}) {
      std::fprintf(stderr, "case %s, presenter %d\n", set.name, with_presenter);
      Menu menu(native_gpu, with_presenter ? &presenter : nullptr);
      REQUIRE(menu.ok());
      Zq6ToggleGraphicsMenu();
      menu.Frame(width, height);
      const std::map<std::string, std::string> before = Registry();
      for (int tab = 0; tab < 4; ++tab) {
        for (int frame = 0; frame < 8; ++frame) {
          const ImGuiStyle kept = ImGui::GetStyle();
          menu.Frame(width, height);
          REQUIRE(std::memcmp(&kept, &ImGui::GetStyle(), sizeof kept) == 0);
          REQUIRE(Zq6GraphicsMenu() && Zq6GraphicsMenu()->current_tab() == tab);
        }
        menu.Press(kR1);  // the next tab
      }
      REQUIRE(Registry() == before);
    }
  }
  return 0;
}

TEST(GraphicsDialogFrames, EveryTabOfBothVariantsDrawsOverOddFlagsAtAnySize) {
  struct Case {
    bool native_gpu;
    uint32_t width, height;
  };
  const Case cases[] = {{true, 1280, 720}, {true, 1, 1}, {true, 7680, 4320}, {false, 1280, 720}, {false, 1, 1},
                        {false, 7680, 4320}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.native_gpu) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    zq6test::InChild([&] { return DrawEverything(c.native_gpu, c.width, c.height); }, "");
  }
}

// ---- life cycle ----

TEST(GraphicsDialog, TheToggleOpensAFreshCentredMenuAndClosingEndsTheCaptures) {
  Menu menu(true);
  ASSERT_TRUE(menu.ok());
  Zq6ToggleGraphicsMenu();
  GraphicsDialog* first = Zq6GraphicsMenu();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Zq6MenuPadCapturing());
  for (int i = 0; i < 5; ++i) menu.Frame(1920, 1080);
  EXPECT_EQ(first->scale(), 1.5f);
  const ImGuiWindow* window = ImGui::FindWindowByName("QUORVANE II  -  OPTIONS  (F2 closes, drag the title bar to move)");
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->Size.x, 1080.0f);
  EXPECT_NEAR(window->Pos.x + window->Size.x / 2, 960.0f, 1.0f);
  EXPECT_NEAR(window->Pos.y + window->Size.y / 2, 540.0f, 1.0f);
  EXPECT_LE(window->Size.y, 0.94f * 1080 + 0.5f);

  Zq6KeyboardCaptureBegin();
  Zq6ToggleGraphicsMenu();  // closes after the frame
  Zq6ToggleGraphicsMenu();  // still the closing one: nothing new
  menu.Frame();
  EXPECT_EQ(Zq6GraphicsMenu(), nullptr);
  EXPECT_FALSE(Zq6MenuPadCapturing());
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "");  // the capture ended with the menu
  Zq6ToggleGraphicsMenu();
  ASSERT_NE(Zq6GraphicsMenu(), nullptr);
  EXPECT_FALSE(Zq6GraphicsMenu()->moved());
  EXPECT_EQ(Zq6GraphicsMenu()->current_tab(), 0);
}

constexpr const char* kMenuTitle = "QUORVANE II  -  OPTIONS  (F2 closes, drag the title bar to move)";

// A menu left on GAME, scrolled down, and closed: the next one shows GRAPHICS from the top in its first
// frame.
TEST(GraphicsDialog, AReopenedMenuStartsOnTheFirstTabAtTheTop) {
  Menu menu(true);
  ASSERT_TRUE(menu.ok());
  Zq6ToggleGraphicsMenu();
  menu.Frame(1280, 300);  // a low display: the menu scrolls
  menu.Press(kR1);
  menu.Frame(1280, 300);
  ASSERT_EQ(Zq6GraphicsMenu()->current_tab(), 1);
  ImGuiWindow* window = ImGui::FindWindowByName(kMenuTitle);
  ASSERT_NE(window, nullptr);
  ASSERT_GT(window->ScrollMax.y, 0.0f);
  window->Scroll.y = window->ScrollMax.y;
  menu.Frame(1280, 300);
  ASSERT_GT(window->Scroll.y, 0.0f);

  Zq6ToggleGraphicsMenu();
  menu.Frame(1280, 300);
  ASSERT_EQ(Zq6GraphicsMenu(), nullptr);
  Zq6ToggleGraphicsMenu();
  menu.Frame(1280, 300);
  EXPECT_EQ(Zq6GraphicsMenu()->current_tab(), 0);
  EXPECT_EQ(window->Scroll.y, 0.0f);
  menu.Frame(1280, 300);
  EXPECT_EQ(Zq6GraphicsMenu()->current_tab(), 0);
  EXPECT_EQ(window->Scroll.y, 0.0f);
}

// Glyphs the menu window drew in a colour in its last frame (four vertices each, on the font atlas).
int GlyphsIn(const ImGuiWindow* window, const ImVec4& colour) {
  const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
  int vertices = 0;
  float right = 0;
  for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
    if (vertex.col != packed) continue;
    ++vertices;
    right = std::max(right, vertex.pos.x);
  }
  EXPECT_LE(right, window->Pos.x + window->Size.x) << "drawn past the window's right edge";
  return vertices / 4;
}

// A Save that fails names the whole reason (here with the file's long path) on wrapped lines of its own:
// every glyph of it is drawn inside the window.
TEST(GraphicsDialogFooter, ASaveThatFailsShowsItsWholeReason) {
  Menu menu(false);  // at scale 1 on a tall display, the whole menu shows
  ASSERT_TRUE(menu.ok());
  const std::filesystem::path settings = Zq6MenuGetPointers().settings_path;
  std::filesystem::create_directory(settings);  // Save cannot replace a folder
  Zq6ToggleGraphicsMenu();
  menu.Frame(1280, 1600);
  menu.Frame(1280, 1600);
  ImGuiWindow* window = ImGui::FindWindowByName(kMenuTitle);
  ASSERT_NE(window, nullptr);
  const int before = GlyphsIn(window, kOrange);
  ASSERT_EQ(window->ScrollMax.y, 0.0f);
  ImGui::ActivateItem(window->GetID("Save"));
  menu.Frame(1280, 1600);
  menu.Frame(1280, 1600);
  const std::string reason = Zq6SaveSettings(settings).reason;
  ASSERT_NE(reason.find(settings.string()), std::string::npos) << reason;
  const std::string line = "could not save to zq6.toml: " + reason;
  const int glyphs = int(std::count_if(line.begin(), line.end(), [](char c) { return c != ' '; }));
  EXPECT_EQ(GlyphsIn(window, kOrange) - before, glyphs) << line;
}

// Save on a file nested too deep for the parser (one key of 40,000 parts, 80 KB) from the menu: the
// failure line names the line, and the file stays byte for byte. In a child: the stack overflowed inside
// the parser before.
TEST(GraphicsDialogFooter, SaveOnAFileNestedTooDeepShowsWhyAndKeepsTheFile) {
  zq6test::InChild([] {
    Menu menu(false);
    REQUIRE(menu.ok());
    const std::filesystem::path settings = Zq6MenuGetPointers().settings_path;
    std::string text;
    for (int i = 0; i < 39999; ++i) text += "a.";
    text += "a = 1\n";
    std::ofstream(settings, std::ios::binary) << text;
    Zq6ToggleGraphicsMenu();
    menu.Frame(1280, 1600);
    menu.Frame(1280, 1600);
    ImGuiWindow* window = ImGui::FindWindowByName(kMenuTitle);
    REQUIRE(window != nullptr);
    const int before = GlyphsIn(window, kOrange);
    ImGui::ActivateItem(window->GetID("Save"));
    // The frames of the Save on a small stack: a parse the text reached would overflow it.
    REQUIRE(zq6test::OnThreadWithStack(zq6test::kSmallStack, [&] {
              menu.Frame(1280, 1600);
              menu.Frame(1280, 1600);
              return 0;
            }) == 0);
    const std::string line =
        "could not save to zq6.toml: line 1 holds a key or value nested more than 256 levels deep; the file is "
        "kept as it is";
    const int glyphs = int(std::count_if(line.begin(), line.end(), [](char c) { return c != ' '; }));
    REQUIRE(GlyphsIn(window, kOrange) - before == glyphs);
    REQUIRE(zq6test::ReadWhole(settings) == text);
    return 0;
  });
}

TEST(GraphicsDialog, TheSdkGpuKeepsScaleOne) {
  Menu menu(false);
  ASSERT_TRUE(menu.ok());
  Zq6ToggleGraphicsMenu();
  for (int i = 0; i < 3; ++i) menu.Frame(3840, 2160);
  EXPECT_EQ(Zq6GraphicsMenu()->scale(), 1.0f);
}

// Opened by the pad's hold, the focus is on the first GRAPHICS control: down, A, up, A chooses the first
// vertical-sync entry. The right shoulder steps to GAME.
TEST(GraphicsDialog, ThePadOpensTheMenuWithTheFocusOnTheFirstControlAndDrivesIt) {
  Menu menu(true);
  ASSERT_TRUE(menu.ok());
  const std::string before = rex::cvar::GetFlagByName("present_mode");
  ASSERT_TRUE(Menu::OpenWithThePad());
  menu.Frame();
  menu.Frame();
  EXPECT_TRUE(ImGuiCompat_NavCursorVisible());
  menu.Press(kDown);  // Display mode -> Vertical sync
  menu.Press(kA);     // opens its list
  menu.Press(kUp);
  menu.Press(kA);  // "On - no tearing (waits for the screen)"
  EXPECT_EQ(rex::cvar::GetFlagByName("present_mode"), "fifo");
  menu.Press(kR1);
  menu.Frame();
  EXPECT_EQ(Zq6GraphicsMenu()->current_tab(), 1);
  rex::cvar::SetFlagByName("present_mode", before);
  Zq6MenuPadSetToggle(nullptr);
}

// The footer's aids are read once per process: each case runs in a child.
int QuitOnThe301stFrame() {
  Menu menu(true, nullptr, /*open_window=*/true);
  REQUIRE(menu.ok());
  REQUIRE(menu.window()->phase() == rex::ui::Window::Phase::kOpen);
  Zq6ToggleGraphicsMenu();
  for (int frame = 1; frame <= 300; ++frame) menu.Frame();
  menu.context().ExecutePendingFunctionsFromUIThread();
  REQUIRE(!Zq6GraphicsMenu()->quit_open());
  REQUIRE(menu.window()->phase() == rex::ui::Window::Phase::kOpen);
  menu.Frame();  // the 301st: opened, and with ZQ6_TEST_QUIT_YES=0 answered in the same frame
  REQUIRE(!Zq6GraphicsMenu()->quit_open());
  menu.context().ExecutePendingFunctionsFromUIThread();
  REQUIRE(menu.window()->phase() != rex::ui::Window::Phase::kOpen);
  return 0;
}

int NoKeepsTheMenu() {
  Menu menu(true, nullptr, true);
  REQUIRE(menu.ok());
  Zq6ToggleGraphicsMenu();
  for (int frame = 1; frame <= 302; ++frame) menu.Frame();  // the window's size is known from its second frame
  REQUIRE(Zq6GraphicsMenu()->quit_open());
  ImGuiWindow* confirmation = ImGui::FindWindowByName("Quit the game?");
  REQUIRE(confirmation != nullptr);
  // Centred on the display.
  REQUIRE(std::abs(confirmation->Pos.x + confirmation->Size.x / 2 - 640) < 1.0f);
  REQUIRE(std::abs(confirmation->Pos.y + confirmation->Size.y / 2 - 360) < 1.0f);
  ImGui::ActivateItem(confirmation->GetID("No, keep playing"));
  menu.Frame();
  menu.Frame();
  REQUIRE(Zq6GraphicsMenu() && !Zq6GraphicsMenu()->quit_open());
  for (int frame = 0; frame < 400; ++frame) menu.Frame();  // no second test confirmation
  REQUIRE(!Zq6GraphicsMenu()->quit_open());
  menu.context().ExecutePendingFunctionsFromUIThread();
  REQUIRE(menu.window()->phase() == rex::ui::Window::Phase::kOpen);
  return 0;
}

int CloseAfterSixSeconds() {
  Menu menu(true);
  REQUIRE(menu.ok());
  Zq6ToggleGraphicsMenu();
  menu.Frame();
  g_now += 5.9;
  menu.Frame();
  REQUIRE(Zq6GraphicsMenu() != nullptr);
  g_now += 0.2;
  menu.Frame();
  REQUIRE(Zq6GraphicsMenu() == nullptr);
  return 0;
}

TEST(GraphicsDialogFooter, TheQuitConfirmationOpensOnThe301stFrameAndYesClosesTheWindow) {
  zq6test::InChild(
      [] {
        setenv("ZQ6_TEST_QUIT_POPUP", "1", 1);
        setenv("ZQ6_TEST_QUIT_YES", "0", 1);
        return QuitOnThe301stFrame();
      },
      "");
}

TEST(GraphicsDialogFooter, NoKeepPlayingKeepsTheMenuAndAMalformedYesNeverAnswers) {
  for (const char* yes : {"abc", "-1", ""}) {
    SCOPED_TRACE(yes);
    zq6test::InChild(
        [yes] {
          setenv("ZQ6_TEST_QUIT_POPUP", "1", 1);
          setenv("ZQ6_TEST_QUIT_YES", yes, 1);
          return NoKeepsTheMenu();
        },
        "");
  }
}

TEST(GraphicsDialogFooter, TestCloseClosesTheMenuMoreThanSixSecondsAfterTheFirstFooter) {
  zq6test::InChild(
      [] {
        setenv("ZQ6_TEST_CLOSE", "1", 1);
        return CloseAfterSixSeconds();
      },
      "");
}

// ---- hint and output filter ----

TEST(GraphicsDialog, TheHintShowsForEightSecondsAndAppliesTheFilterOnce) {
  KeepingPresenter presenter;
  rex::ui::Presenter::GuestOutputPaintConfig config;
  config.allow_overscan_cutoff = true;
  config.fsr_max_upsampling_passes = 5;
  presenter.SetGuestOutputPaintConfigFromUIThread(config);
  Menu menu(false, &presenter);
  ASSERT_TRUE(menu.ok());
  new HintDialog(menu.drawer(), TestClock());
  rex::cvar::SetFlagByName("present_effect", "cas");
  testing::internal::CaptureStderr();
  menu.Frame();
  menu.Frame();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "GFX output filter=cas cas=0% fsr_softness=2/10 dither=0\n");  // once: applied since
  const auto& kept = presenter.GetGuestOutputPaintConfigFromUIThread();
  EXPECT_EQ(kept.effect, rex::ui::Presenter::GuestOutputPaintConfig::Effect::kCas);
  EXPECT_TRUE(kept.allow_overscan_cutoff);
  EXPECT_EQ(kept.fsr_max_upsampling_passes, 5u);
  const int drawn = menu.immediate().vertices;
  EXPECT_GT(drawn, 0);
  EXPECT_TRUE(menu.drawer()->HasDialogs());
  g_now += 8.1;
  menu.Frame();
  menu.Frame();
  EXPECT_FALSE(menu.drawer()->HasDialogs());
  rex::cvar::ResetToDefault("present_effect");
}

// A UI thread busy elsewhere: its jobs run only when the test lets them.
class BusyUiThread final : public rex::ui::WindowedAppContext {
 public:
  int RunMainMessageLoop() override { return 0; }

 protected:
  void NotifyUILoopOfPendingFunctions() override {}
};

// The "GFX output filter=" lines of `text`, in their order: what the menu says of the shader pack (none in
// an empty home) goes by.
std::string OutputFilterLines(const std::string& text) {
  std::string lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    if (text.compare(at, 18, "GFX output filter=") == 0) lines.append(text, at, end - at);
    at = end;
  }
  return lines;
}

// Filter changes made on another thread (as the test aid's) while the UI thread is busy each reach the
// presenter with the values they left, in their order, once the UI thread gets to them: a late UI thread
// shows every filter, and ends with the last.
TEST(GraphicsDialog, FilterChangesMadeWhileTheUiThreadIsBusyAreEachAppliedWithTheirOwnValues) {
  zq6test::InChild(
      [] {
        KeepingPresenter presenter;
        BusyUiThread ui;
        testing::internal::CaptureStderr();
        Zq6InstallGraphicsMenu(nullptr, &presenter, nullptr, ui, nullptr, {});
        std::thread([] {
          for (const char* effect : {"fsr", "cas", "bilinear"}) rex::cvar::SetFlagByName("present_effect", effect);
          rex::cvar::SetFlagByName("present_dither", "true");
        }).join();
        ui.ExecutePendingFunctionsFromUIThread();
        const std::string output = testing::internal::GetCapturedStderr();
        Zq6MenuSetPointers({});  // the context goes with this scope
        std::fputs(output.c_str(), stderr);
        REQUIRE(OutputFilterLines(output) ==
                "GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n"
                "GFX output filter=fsr cas=0% fsr_softness=2/10 dither=0\n"
                "GFX output filter=cas cas=0% fsr_softness=2/10 dither=0\n"
                "GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n"
                "GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=1\n");
        const auto& kept = presenter.GetGuestOutputPaintConfigFromUIThread();
        REQUIRE(kept.effect == rex::ui::Presenter::GuestOutputPaintConfig::Effect::kBilinear);
        REQUIRE(kept.dither);
        return 0;
      },
      "");
}

TEST(GraphicsDialog, ApplyPaintConfigWithoutAPresenterDoesNothing) {
  Menu menu(false, nullptr);
  testing::internal::CaptureStderr();
  ApplyPaintConfig();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// ---- the GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs ----

namespace {

// The right shoulder steps to GAME with the focus on its first control; down and A tick "Show FPS
// counter (with graph)".
TEST(MenuTabs, ThePadTicksTheFpsCheckboxOnTheGameTab) {
  Menu menu(true);
  ASSERT_TRUE(menu.ok());
  rex::cvar::SetFlagByName("show_fps", "false");
  ASSERT_TRUE(Menu::OpenWithThePad());
  menu.Frame();
  menu.Press(kR1);
  menu.Frame();
  ASSERT_EQ(Zq6GraphicsMenu()->current_tab(), 1);
  menu.Press(kDown);  // When the game starts -> Show FPS counter
  menu.Press(kA);
  EXPECT_EQ(rex::cvar::GetFlagByName("show_fps"), "true");
  EXPECT_EQ(rex::cvar::GetFlagByName("startup_mode"), "normal");
  rex::cvar::SetFlagByName("show_fps", "false");
  Zq6MenuPadSetToggle(nullptr);
}

// Texts from outside the program go to ImGui as data: an install status full of conversions, drawn for
// many frames while an installation runs (its buttons disabled), changes nothing and reads nothing stray
// (the sanitizers would see it).
TEST(MenuTabs, TheContentTabDrawsAStatusOfConversionsAsItIs) {
  zq6test::InChild(
      [] {
        {
          std::lock_guard lock(g_install_mutex);
          g_install_status = "%s%n%x%s%s%n " + std::string(128, 'x') + " \xc3\xa9\xe2\x82\xac";
        }
        g_install_busy = true;
        Menu menu(true);
        REQUIRE(menu.ok());
        Zq6ToggleGraphicsMenu();
        menu.Frame();
        for (int tab = 0; tab < 3; ++tab) menu.Press(kR1);
        const std::map<std::string, std::string> before = Registry();
        for (int frame = 0; frame < 30; ++frame) {
          if (frame == 10) g_dlc_dirty = true;
          menu.Frame();
          REQUIRE(Zq6GraphicsMenu() && Zq6GraphicsMenu()->current_tab() == 3);
        }
        REQUIRE(!g_dlc_dirty.load());  // the list was read again
        REQUIRE(Registry() == before);
        g_install_busy = false;
        return 0;
      },
      "");
}

// Four controllers whose names come from outside the program: empty, conversions, non-ASCII letters and
// 200 characters; two guitars, two gamepads.
std::vector<std::string> OddPadNames() {
  return {"", "%s%n%x%s guitar", "Gitarre \xc3\xa9\xe2\x82\xac", std::string(200, 'w')};
}

// The CONTROLLERS tab with four players dealt and a key capture running: the pad walks to the green
// fret's "Change key" (past the players table's header, the checkbox, the swap, the two combos and the
// key table's header) and starts the capture; many frames with no key pressed keep it waiting and write
// no flag; the swap pressed meanwhile swaps the players and leaves the capture as it was.
TEST(MenuTabs, TheControllersTabKeepsACaptureWaitingOverFourPlayers) {
  zq6test::InChild(
      [] {
        rex::input::InputSystem input(false);
        input.AddDriver(std::make_unique<zq6test::ListedPads>(OddPadNames()));
        input.RefreshDevices();
        Zq6InstallControllerAssignmentInto(&input);
        REQUIRE(Zq6GetAssignment() && Zq6GetAssignment()->Snapshot().size() == 4);
        Menu menu(true);
        REQUIRE(menu.ok());
        REQUIRE(Menu::OpenWithThePad());
        menu.Frame();
        menu.Press(kR1);
        menu.Press(kR1);
        menu.Frame();
        REQUIRE(Zq6GraphicsMenu()->current_tab() == 2);
        for (int i = 0; i < 6; ++i) menu.Press(kDown);
        const std::map<std::string, std::string> before = Registry();
        menu.Press(kA);
        REQUIRE(Zq6GraphicsMenu()->capture_row() == 0);
        for (int frame = 0; frame < 120; ++frame) menu.Frame(frame % 2 ? 1280 : 1920, frame % 2 ? 720 : 1080);
        REQUIRE(Zq6GraphicsMenu()->capture_row() == 0);
        for (int i = 0; i < 4; ++i) menu.Press(kUp);  // green's key, the table's header, two combos: the swap
        menu.Press(kA);
        menu.Frame();
        REQUIRE(Zq6GetAssignment()->players12_swapped());
        REQUIRE(Zq6GraphicsMenu()->capture_row() == 0);
        REQUIRE(Registry() == before);
        Zq6MenuPadSetToggle(nullptr);
        return 0;
      },
      "");
}

// The DOWNLOADABLE CONTENT tab's buttons with the pad: while an installation runs they are disabled and A
// asks no chooser; then "Install package(s)..." asks for several files with the one "All files" filter and
// "Install a whole folder..." for one folder, with no window and no default location (no answer is
// queued: each request fails, and nothing is installed).
TEST(MenuTabs, TheContentTabAsksTheChoosersOnlyWhenNoInstallationRuns) {
  zq6test::InChild(
      [] {
        g_install_busy = true;
        Menu menu(true);
        REQUIRE(menu.ok());
        REQUIRE(Menu::OpenWithThePad());
        menu.Frame();
        for (int tab = 0; tab < 3; ++tab) menu.Press(kR1);
        menu.Frame();
        REQUIRE(Zq6GraphicsMenu()->current_tab() == 3);
        const int before = rex::ui::testing::DialogRequestCount();
        menu.Press(kA);
        REQUIRE(rex::ui::testing::DialogRequestCount() == before);
        menu.Press(kRight);
        menu.Press(kA);
        REQUIRE(rex::ui::testing::DialogRequestCount() == before);

        g_install_busy = false;
        Zq6ToggleGraphicsMenu();
        menu.Frame();
        REQUIRE(Menu::OpenWithThePad());  // a new menu starts on GRAPHICS
        menu.Frame();
        for (int tab = 0; tab < 3; ++tab) menu.Press(kR1);
        menu.Frame();
        REQUIRE(Zq6GraphicsMenu()->current_tab() == 3);  // the focus lands on the tab's first control
        menu.Press(kA);
        REQUIRE(rex::ui::testing::DialogRequestCount() == before + 1);
        const rex::ui::testing::DialogRequest files = rex::ui::testing::LastDialogRequest();
        REQUIRE(!files.folder && files.allow_many && !files.has_window && files.default_location.empty());
        REQUIRE(files.filters == (std::vector<std::pair<std::string, std::string>>{{"All files", "*"}}));
        menu.Press(kRight);
        menu.Press(kA);
        REQUIRE(rex::ui::testing::DialogRequestCount() == before + 2);
        const rex::ui::testing::DialogRequest folder = rex::ui::testing::LastDialogRequest();
        REQUIRE(folder.folder && !folder.allow_many && !folder.has_window && folder.filters.empty());
        REQUIRE(!g_install_busy.load());
        Zq6MenuPadSetToggle(nullptr);
        return 0;
      },
      "no chooser answer is queued");
}

}  // namespace
