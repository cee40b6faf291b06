// The launcher's window on an X display of the binary's own (Xvfb), with the software Vulkan driver and
// the validation layers. Each test runs the launcher in a child process of its own (the native window
// record and mapper-only mode are per process): the child is this binary with the test's own filter; it
// runs the launcher's message loop on its main thread while a driver thread pushes events and reads the
// texts the frames drew. The parent checks the child's exit and what it wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui_internal.h>

#include <rex/testing/virtual_pads.h>
#include <rex/ui/imgui_dialog.h>
#include <rex/ui/testing.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "overlay/settings_file.h"
#include "render/gpu_renderer.h"
#include "launcher_fixture.h"
#include "render/context.h"
#include "render/renderer_impl.h"
#include "support/child_run.h"
#include "support/own_display.h"
#include "support/pad_script.h"
#include "support/read_file.h"
#include "support/text_search.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

#include <X11/Xlib.h>
#include "support/other_client.h"
#include "support/window_pixels.h"
// Xlib names that clash with the code below.
#undef None
#undef Status

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using rex::ui::VirtualKey;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildVariable = "ZQ6_TEST_LAUNCHER_CHILD";

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

bool InChild() {
  const char* name = std::getenv(kChildVariable);
  return name && CurrentTestName() == name;
}

using zq6test::Occurrences;

// ---- inside the child: the launcher and what its frames drew ----

struct Drawn {
  std::string text;
  ImU32 color;
};

class LauncherRun;

// Drawn after the launcher's dialog in every frame: closes the frame's record of texts.
class FrameMark final : public rex::ui::ImGuiDialog {
 public:
  FrameMark(rex::ui::ImGuiDrawer* drawer, LauncherRun* run) : ImGuiDialog(drawer), run_(run) {}
  void OnDraw(ImGuiIO&) override;

 private:
  LauncherRun* run_;
};

class LauncherRun {
 public:
  // Opens the launcher; false (with a failure recorded) when it did not start.
  bool Start() {
    if (!context.Initialize()) {
      ADD_FAILURE() << "SDL cannot start";
      return false;
    }
    SetTextObserver([this](const std::string& text, ImU32 color) { current_.push_back({text, color}); });
    app = std::make_unique<LauncherApp>(context);
    if (!app->OnInitialize()) {
      ADD_FAILURE() << "OnInitialize failed";
      return false;
    }
    mark_ = std::make_unique<FrameMark>(app->imgui_drawer.get(), this);
    window_check_.run = this;
    app->window->AddListener(&window_check_);  // after the launcher: hears OnClosing after it
    return true;
  }

  // When the process-wide renderer (the launcher's own) is destroyed: after the launcher, as at the end of
  // the program, or between its OnDestroy and its destruction.
  enum class RendererEnd { kAfterTheLauncher, kBeforeTheLauncher };

  // Runs the message loop on this thread while `driver` runs on another; the window is closed when the
  // driver returns (unless it ended the launcher itself). Then ends the launcher as main does, and
  // destroys the renderer the process owns. Returns the loop's result.
  int Run(const std::function<void()>& driver, bool close_after = true,
          RendererEnd renderer_end = RendererEnd::kAfterTheLauncher) {
    std::thread thread([&] {
      driver();
      if (close_after && !app->closing) rex::ui::testing::PushWindowCloseEvent(*app->window);
    });
    const int code = context.RunMainMessageLoop();
    thread.join();
    context.ExecutePendingFunctionsFromUIThread();
    const auto destroy_start = Clock::now();
    app->OnDestroy();
    destroy_seconds = std::chrono::duration<double>(Clock::now() - destroy_start).count();
    // The program destroys the application, and with it the window, next.
    EXPECT_FALSE(RendererHoldsWindow()) << "after OnDestroy";
    mark_.reset();
    SetTextObserver(nullptr);
    if (renderer_end == RendererEnd::kBeforeTheLauncher) zq6rt::gpu::AdoptOverlayRenderer(nullptr);
    app.reset();
    zq6rt::gpu::AdoptOverlayRenderer(nullptr);
    EXPECT_EQ(zq6vk::ValidationErrorCount(), 0u);
    return code;
  }

  // The texts of the latest complete frame.
  std::vector<Drawn> LastFrame() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  uint64_t frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // Waits (driver thread) until a frame drawn after this call satisfies `pred`.
  bool WaitFrame(const std::function<bool(const std::vector<Drawn>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::unique_lock lock(mutex_);
    const uint64_t after = frames_;
    return cv_.wait_for(lock, zq6test::Scaled(timeout), [&] { return frames_ > after && pred(last_); });
  }
  bool WaitText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    return WaitFrame([&](const std::vector<Drawn>& frame) { return Has(frame, text); }, timeout);
  }
  bool WaitScreen(int screen, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    return WaitFrame([&](const std::vector<Drawn>&) { return app->screen == screen; }, timeout);
  }
  // Waits until `pred`, run on the UI thread, holds.
  bool WaitUI(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    const auto until = Clock::now() + zq6test::Scaled(timeout);
    while (Clock::now() < until) {
      bool holds = false;
      UI([&] { holds = pred(); });
      if (holds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The time `n` frames take, from the end of the next frame to the end of the n-th after it (the UI
  // thread's clock as each frame ends, which a busy driver thread does not delay); 0 if they never come.
  double FramesTake(int n) {
    std::unique_lock lock(mutex_);
    const size_t from = frame_ends_.size();
    if (!cv_.wait_for(lock, zq6test::Scaled(std::chrono::seconds(60)),
                      [&] { return frame_ends_.size() > from + size_t(n); })) {
      return 0;
    }
    return std::chrono::duration<double>(frame_ends_[from + size_t(n)] - frame_ends_[from]).count();
  }
  // Waits until `n` frames in a row, ended after this call, take less than `seconds` in all.
  bool WaitFramesWithin(int n, double seconds, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    const size_t from = frame_ends_.size();
    return cv_.wait_for(lock, zq6test::Scaled(timeout), [&] {
      const size_t end = frame_ends_.size();
      return end > from + size_t(n) &&
             std::chrono::duration<double>(frame_ends_[end - 1] - frame_ends_[end - 1 - size_t(n)]).count() < seconds;
    });
  }
  // Lets `n` more frames pass.
  void Frames(int n) {
    for (int i = 0; i < n; ++i) WaitFrame([](const std::vector<Drawn>&) { return true; });
  }
  // A pad input held for exactly one frame of the launcher, then let go: `set(true)` presses it before a
  // frame, `set(false)` releases it once that frame has read it. ImGui repeats a direction held longer than
  // its key-repeat delay, and on a loaded machine two or three frames can last that long.
  void Hold(const std::function<void(bool)>& set) {
    UI([&] {
      set(true);
      after_frame_ = [set] { set(false); };
    });
    Frames(2);
  }

  static bool Has(const std::vector<Drawn>& frame, const std::string& text) {
    for (const Drawn& d : frame) {
      if (d.text == text) return true;
    }
    return false;
  }
  static ImU32 ColorOf(const std::vector<Drawn>& frame, const std::string& text) {
    for (const Drawn& d : frame) {
      if (d.text == text) return d.color;
    }
    return 0;
  }
  // The row label drawn in the active colour (hovered or focused), or "".
  static std::string ActiveRow(const std::vector<Drawn>& frame) {
    for (const Drawn& d : frame) {
      if (d.color == Rgb(kColCream) && (d.text == "Settings" || d.text == "Saves" || d.text == "Updates" ||
                                        d.text == "Update available" || d.text == "Problem report" ||
                                        d.text == "Rebuild the game" || d.text == "Install from your copy" ||
                                        d.text == "Check your guitar")) {
        return d.text;
      }
    }
    return "";
  }

  void Key(VirtualKey key) { rex::ui::testing::PushKeyPress(*app->window, key); }
  // Runs `job` on the UI thread and waits for it.
  void UI(std::function<void()> job) { context.CallInUIThreadSynchronous(std::move(job)); }

  rex::ui::SDLWindowedAppContext context;
  std::unique_ptr<LauncherApp> app;
  double destroy_seconds = 0;

 private:
  friend class FrameMark;
  // The window is destroyed right after its listeners hear OnClosing (the close request's path) and
  // after OnDestroy (a quit from inside): by then the renderer must have let go of it, its presents
  // finished, or a late present on the gone window ends the program with an X error.
  struct WindowCheck final : rex::ui::WindowListener {
    void OnClosing(rex::ui::UIEvent&) override { EXPECT_FALSE(run->RendererHoldsWindow()) << "at OnClosing"; }
    LauncherRun* run = nullptr;
  };
  bool RendererHoldsWindow() {
    zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();  // the launcher's, adopted by the process
    if (!renderer) return false;
    const zq6vk::Context& ctx = renderer->impl()->ctx;
    return ctx.swapchain != VK_NULL_HANDLE || ctx.surface != VK_NULL_HANDLE;
  }

  void EndFrame() {
    if (after_frame_) std::exchange(after_frame_, nullptr)();
    std::lock_guard lock(mutex_);
    last_ = std::move(current_);
    current_.clear();
    ++frames_;
    frame_ends_.push_back(Clock::now());
    cv_.notify_all();
  }

  std::unique_ptr<FrameMark> mark_;
  WindowCheck window_check_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Drawn> current_;  // UI thread only
  std::function<void()> after_frame_;  // UI thread only: run once the next frame has read the pads
  std::vector<Drawn> last_;
  uint64_t frames_ = 0;
  std::vector<Clock::time_point> frame_ends_;
};

void FrameMark::OnDraw(ImGuiIO&) { run_->EndFrame(); }

// What most children do: the launcher started (on screen `screen`, unless it is -1), and `driver` run on
// its own thread once a frame shows `text`; the window closes when the driver returns.
void RunFrom(int screen, const std::string& text, const std::function<void(LauncherRun&)>& driver) {
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  if (screen >= 0) {
    ASSERT_EQ(run.app->screen, screen);
  }
  run.Run([&] {
    ASSERT_TRUE(run.WaitText(text));
    driver(run);
  });
}

// ---- the parent ----

class LauncherWindow : public LauncherTest {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kChildVariable)) return;  // the child uses its parent's display
    display_ = new zq6test::OwnDisplay;
    if (!display_->Start()) {
      delete display_;
      display_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (InChild()) return;  // the parent set everything up
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "another test's child";
    LauncherTest::SetUp();
    ASSERT_NE(display_, nullptr) << "no X display";
    env_.Set("DISPLAY", display_->name());
    env_.Set("SDL_VIDEODRIVER", std::nullopt);
    env_.Set("SDL_AUDIODRIVER", "dummy");
    env_.Set("HOME", (scratch() / "home").string());
    env_.Set("XDG_DATA_HOME", (scratch() / "home" / "data").string());
    env_.Set("ZQ6_GUITAR_MAPS", (scratch() / "guitar_maps.ini").string());
    for (const char* name : {"ZQ6_LAUNCHER", "ZQ6_LAUNCHER_SCREEN", "ZQ6_NO_UPDATE_CHECK", "ZQ6_TEST_LAUNCHER_PLAY",
                             "ZQ6_INPUT_HIDAPI", "ZQ6_LAUNCHER_STILL", "ZQ6_LAUNCHER_PAD_LOG", "ZQ6_TEST_MAPPER",
                             "ZQ6_DEMO_RUN_SECONDS"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("ZQ6_NO_UPDATE_CHECK", "1");
  }

  // Runs this test again as a child with `args` added to its command line.
  zq6test::ChildRun RunChildTest(std::vector<std::string> args = {}) {
    char self[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    zq6os::SpawnOptions options;
    options.argv = {self, "--gtest_filter=" + CurrentTestName()};
    for (std::string& arg : args) options.argv.push_back(std::move(arg));
    options.env = {{kChildVariable, CurrentTestName()}};
    zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(240));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("RENDER internal resolution 1280x720 (scale 1.000)"));
    EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
    return run;
  }

  // The game built by the stand-in installer into the prefix.
  void Install() {
    const fs::path copy = MakeGameCopy(scratch() / "game copy");
    zq6os::SpawnOptions install;
    install.argv = {PYTHON3, "-m", "zq6install", "install", copy.string()};
    const zq6test::ChildRun run = zq6test::RunChild(install, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.output;
    fs::remove(log_path());
  }

  // An install record written by hand, with the program file it needs to count as built.
  void FakeInstall(const std::string& record) {
    fs::create_directories(prefix() / "app");
    std::ofstream(prefix() / "install.json", std::ios::binary) << record;
    std::ofstream(prefix() / "app" / "zq6") << "#!/bin/sh\nexit 0\n";
    fs::permissions(prefix() / "app" / "zq6", fs::perms::owner_all);
  }

  static zq6test::OwnDisplay* display_;
};

zq6test::OwnDisplay* LauncherWindow::display_ = nullptr;

// ---- pixels: what the window shows, read back from the display, in regions computed at s = 1 ----

using zq6test::Pixels;
using zq6test::RegionCheck;
using Checks = std::vector<RegionCheck>;

Pixels::Rgb Colour(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)}; }

// The launcher window's pixels now (driver thread), over a connection of its own; empty when it cannot
// be read.
Pixels WindowNow() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  const ::Window window = zq6test::FindGameWindow(display);
  Pixels pixels = window ? zq6test::WindowPixels(display, window) : Pixels{};
  XCloseDisplay(display);
  return pixels;
}

// Reads the window until the checks that `make` builds from a picture hold (frames keep coming, and a
// loaded machine may show a change late): "" then, else the last picture's failures after 15 s, with its
// size and mean colour (a part not found in a picture of another size or a black one).
std::string WaitForPixels(const std::function<Checks(const Pixels&)>& make) {
  std::string failed = "never read";
  for (const auto until = Clock::now() + zq6test::Scaled(std::chrono::seconds(15)); Clock::now() < until;) {
    const Pixels pixels = WindowNow();
    failed = pixels.rgb.empty() ? "no picture" : zq6test::FailedChecks(pixels, make(pixels));
    if (failed.empty()) return failed;
    if (!pixels.rgb.empty()) {
      Pixels::Rgb mean{};
      zq6test::ShareNear(pixels, {"", 0, 0, int(pixels.width), int(pixels.height), {}, 0}, &mean);
      failed += "in a picture of " + std::to_string(pixels.width) + " x " + std::to_string(pixels.height) +
                ", mean " + zq6test::Show(mean);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failed;
}

// The first row in [from, to) at column x whose pixel is within `tolerance` of the colour, or -1.
int FirstRow(const Pixels& p, int x, int from, int to, Pixels::Rgb colour, int tolerance) {
  for (int y = std::max(from, 0); y < std::min(to, int(p.height)); ++y) {
    const Pixels::Rgb v = p.At(uint32_t(x), uint32_t(y));
    if (std::abs(v.r - colour.r) <= tolerance && std::abs(v.g - colour.g) <= tolerance &&
        std::abs(v.b - colour.b) <= tolerance) {
      return y;
    }
  }
  return -1;
}

// The centre of lane i's strike target on the stage of a 1280 x 720 display (wide layout): horizon at
// (0.66 w, 0.2 h), highway half-width H = min(0.3 w, 0.62 h), the strike line at depth 0.86.
struct Point {
  int x, y;
};
Point StrikeTarget(int lane) {
  const double w = 1280, h = 720, cx = 0.66 * w, cy = 0.2 * h;
  const double half = std::min(0.3 * w, 0.62 * h), depth = std::pow(0.86, 1.8);
  const double q = 0.12 * half + 0.88 * half * depth;
  return {int(cx + (0.4 * lane - 0.8) * q), int(cy + (h + 4 - cy) * depth)};
}

// A check that never holds (an empty region), for a part of the picture that could not be found.
Checks NotFound(const char* what) { return {{what, 0, 0, 0, 0, {}, 0}}; }

// The launcher window's content column at 1280 x 720: x from 34 (the window's position) over 392
// pixels (460 - 68; the window has no padding).
constexpr int kColumnX = 34;
constexpr int kColumnW = 392;

// The middle row of the settings screen's first switch (Fullscreen) while it is off, at 1280 x 720: the
// first row of its plum track 24 pixels in from the column's right edge; -1 when no picture shows it
// within 15 s.
int WaitForFirstSwitchRow() {
  for (const auto until = Clock::now() + zq6test::Scaled(std::chrono::seconds(15)); Clock::now() < until;) {
    const Pixels pixels = WindowNow();
    if (!pixels.rgb.empty()) {
      const int row = FirstRow(pixels, kColumnX + kColumnW - 24, 300, 650, Colour(0x2A1515), 0);
      if (row >= 0) return row + 12;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// ---- what the launcher's window drew in its last frame, against its panel (UI thread) ----

// Where something of the launcher's window (a button's frame, a glyph) was drawn past its right edge,
// which clips it on screen: "" when nothing was.
std::string DrawnPastTheRightEdge() {
  const ImGuiWindow* window = ImGui::FindWindowByName("##launcher");
  if (!window) return "no launcher window";
  const float right = window->Pos.x + window->Size.x;
  const ImU32 nav = ImGui::GetColorU32(ImGuiCol_NavHighlight);  // the focus frame stands a few pixels out
  float most = -FLT_MAX;
  for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
    if (vertex.col != nav) most = std::max(most, vertex.pos.x);
  }
  if (most <= right + 1.0f) return "";  // anti-aliased edges reach half a pixel out
  return "drawn to x = " + std::to_string(most) + ", past the window's right edge at " + std::to_string(right);
}

// Whether the task screen's output box shows `lines` (as the box cuts them) as its last glyphs, each
// glyph inside the box: "" when it does, else what is wrong. Glyphs are known by their place on the font
// atlas; text that lies wholly outside the box is not drawn at all.
std::string BoxShowsLast(const std::vector<std::string>& lines) {
  ImGuiWindow* box = nullptr;
  for (ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find("##log") != std::string_view::npos && window->Active) box = window;
  }
  if (!box) return "no output box";
  ImFont* font = g_fonts[5] ? g_fonts[5] : ImGui::GetFont();
  std::vector<ImVec2> expected;  // each glyph's top-left corner on the atlas
  for (const std::string& line : lines) {
    for (const char c : launcher::BoxLine(line)) {
      if (c == ' ') continue;
      const ImFontGlyph* glyph = font->FindGlyph(ImWchar(uint8_t(c)));
      if (glyph && glyph->Visible) expected.emplace_back(glyph->U0, glyph->V0);
    }
  }
  const ImU32 rose = Rgb(kColRose);
  std::vector<const ImDrawVert*> corners;  // the first vertex of each glyph quad in the text's colour
  const ImVector<ImDrawVert>& vertices = box->DrawList->VtxBuffer;
  for (int i = 0; i + 3 < vertices.Size; ++i) {
    if (vertices[i].col == rose && vertices[i].uv.x != vertices[i + 2].uv.x) {
      corners.push_back(&vertices[i]);
      i += 3;
    }
  }
  if (corners.size() < expected.size()) return "fewer glyphs drawn than the lines hold";
  const ImRect clip = box->InnerClipRect;
  const size_t first = corners.size() - expected.size();
  for (size_t k = 0; k < expected.size(); ++k) {
    const ImDrawVert* quad = corners[first + k];
    if (quad->uv.x != expected[k].x || quad->uv.y != expected[k].y) return "glyph " + std::to_string(k) + " differs";
    for (int v = 0; v < 4; ++v) {
      const ImVec2 at = quad[v].pos;
      if (at.y < clip.Min.y - 0.5f || at.y > clip.Max.y + 0.5f || at.x > clip.Max.x + 0.5f) {
        return "glyph " + std::to_string(k) + " of " + std::to_string(expected.size()) + " lies outside the box: " +
               std::to_string(at.x) + "," + std::to_string(at.y) + " against " + std::to_string(clip.Min.y) + ".." +
               std::to_string(clip.Max.y) + " (x to " + std::to_string(clip.Max.x) + ")";
      }
    }
  }
  return "";
}

// ---- the tests ----

TEST_F(LauncherWindow, OpensVelmoraOnTheSetUpScreenAndACloseRequestEndsItWithCodeZero) {
  if (!InChild()) {
    const zq6test::ChildRun run = RunChildTest();
    EXPECT_THAT(run.output, HasSubstr("NATIVE WINDOW: X11 surface, 1280x720"));
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.app->window->title(), "Velmora");
  EXPECT_EQ(run.app->screen, 1);  // nothing installed
  EXPECT_FALSE(run.app->update_task);  // ZQ6_NO_UPDATE_CHECK
  const int code = run.Run([&] {
    // The set-up screen shows the frame: its footer hint.
    EXPECT_TRUE(run.WaitText("YOUR COPY"));
    EXPECT_TRUE(run.WaitText("  \u00b7  ISO, extracted folder or default.xex"));
    // Escape on set-up returns home only when the game is installed.
    run.Key(VirtualKey::kEscape);
    run.Frames(3);
    EXPECT_EQ(run.app->screen, 1);
  });
  EXPECT_EQ(code, 0);
  EXPECT_LT(run.destroy_seconds, 1.0);
}

// The process owns the launcher's renderer: once the launcher has ended (OnDestroy) it holds nothing of
// the renderer, which may then be destroyed before the launcher is.
TEST_F(LauncherWindow, TheRendererMayGoBetweenTheLaunchersEndAndItsDestruction) {
  if (!InChild()) {
    RunChildTest();
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  const int code = run.Run([&] { run.Frames(2); }, true, LauncherRun::RendererEnd::kBeforeTheLauncher);
  EXPECT_EQ(code, 0);
}

TEST_F(LauncherWindow, ACloseWhileTheRenderThreadWaitsForABusyUiThreadEndsPromptly) {
  if (!InChild()) {
    RunChildTest();
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  const int code = run.Run([&] {
    run.Frames(2);
    // The UI thread is held longer than the render thread's 250 ms wait, and the close comes meanwhile.
    run.context.CallInUIThread([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rex::ui::testing::PushWindowCloseEvent(*run.app->window);
  });
  EXPECT_EQ(code, 0);
  EXPECT_LT(run.destroy_seconds, 1.0);
}

TEST_F(LauncherWindow, HomeScreenWithoutAGameOffersSetUp) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "");  // home, although nothing is installed
    RunChildTest();
    return;
  }
  RunFrom(0, "SET UP", [&](LauncherRun& run) {
    const std::vector<Drawn> frame = run.LastFrame();
    for (const char* text : {"Ve", "lmora", "NATIVE PC PORT \u00b7 BUILT FROM YOUR COPY", "Build the game from",
                             "your own copy", "GAME", "Not built", "VERSION", "DISC", "Install from your copy",
                             "ISO, folder or default.xex", "Updates", "You have the newest version", "Settings",
                             "Saves", "Problem report", "For a GitHub issue", "TIP"}) {
      EXPECT_TRUE(LauncherRun::Has(frame, text)) << text;
    }
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Not built"), Rgb(kColCream));
    EXPECT_FALSE(LauncherRun::Has(frame, "PLAY"));
    // Enter on the focused card leads to set-up.
    run.Key(VirtualKey::kReturn);
    EXPECT_TRUE(run.WaitScreen(1));
  });
}

TEST_F(LauncherWindow, HomeScreenOfAFakedRecordWithoutAGameFolderAndOddFields) {
  if (!InChild()) {
    const std::string odd = "%s%n\\u0000" + std::string(3000, 'v');
    FakeInstall("{\"version\": \"" + odd + "\", \"xex_sha1\": \"0123456789abcdef\", \"installed\": "
                "\"2026-12-01T10:20:30Z\", \"game_dir\": \"\"}");
    RunChildTest();
    return;
  }
  RunFrom(0, "PLAY", [&](LauncherRun& run) {
    const std::vector<Drawn> frame = run.LastFrame();
    EXPECT_TRUE(LauncherRun::Has(frame, "Green fret or Enter"));
    EXPECT_TRUE(LauncherRun::Has(frame, "Built 2026-12-01"));
    EXPECT_TRUE(LauncherRun::Has(frame, "01234567"));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Built"), Rgb(kColGreen));
    EXPECT_TRUE(LauncherRun::Has(frame, "Rebuild the game"));
    // Down five times, all before the next frame (as on a slow machine): Settings, Saves, Updates,
    // Problem report, Rebuild, one row per press.
    run.UI([&] {
      for (int i = 0; i < 5; ++i) run.Key(VirtualKey::kDown);
    });
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Rebuild the game"; }))
        << "the active row: '" << LauncherRun::ActiveRow(run.LastFrame()) << "'";
    // With no game folder recorded the rebuild leads to set-up.
    run.Key(VirtualKey::kReturn);
    EXPECT_TRUE(run.WaitScreen(1));
    // Escape on set-up with the game installed goes home.
    run.Frames(2);
    run.Key(VirtualKey::kEscape);
    EXPECT_TRUE(run.WaitScreen(0));
  });
}

TEST_F(LauncherWindow, PlayStartsTheBuiltGameAndAFailedRunLeavesANotice) {
  if (!InChild()) {
    Install();
    const zq6test::ChildRun run = RunChildTest();
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER: the game ended (exit code 0)"));
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER: the game ended (exit code 1)"));
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_EQ(run.app->screen, 0);
  std::string installed_time;
  run.UI([&] { installed_time = run.app->install.installed_time; });
  run.Run([&] {
    ASSERT_TRUE(run.WaitText("PLAY"));
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Built " + installed_time.substr(0, 10)));
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitScreen(4));
    EXPECT_TRUE(run.WaitText("ROCK ON"));
    ASSERT_TRUE(run.WaitScreen(0, std::chrono::milliseconds(120000)));
    std::string notice = "unread";
    run.UI([&] { notice = run.app->notice; });
    EXPECT_EQ(notice, "");
    // Without the game's data the game ends with code 1, and home says so.
    fs::remove_all(Prefix() + "/app/game");
    run.Frames(2);
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitScreen(4));
    ASSERT_TRUE(run.WaitScreen(0, std::chrono::milliseconds(120000)));
    EXPECT_TRUE(run.WaitText(
        "The game stopped with an error (exit code 1). A problem report collects its log."));
  });
}

TEST_F(LauncherWindow, TheUpdateCheckOffersANewVersionWhichTheRowInstalls) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    env_.Set("ZQ6_NO_UPDATE_CHECK", std::nullopt);
    env_.Set("ZQ6INSTALL_NEW_VERSION", "1.4.2");
    RunChildTest();
    std::vector<std::string> argvs;
    for (const LogEntry& entry : Entries(InstallerLog(), "argv")) argvs.push_back(entry.value);
    ASSERT_EQ(argvs.size(), 2u);
    EXPECT_THAT(argvs[0], ::testing::EndsWith("zq6install\tupdate"));
    EXPECT_THAT(argvs[1], ::testing::EndsWith("zq6install\tupdate\t--apply"));
    return;
  }
  RunFrom(-1, "Update available", [&](LauncherRun& run) {
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Version 1.4.2 is out"));
    for (int i = 0; i < 3; ++i) {
      run.Key(VirtualKey::kDown);
      run.Frames(2);
    }
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Update available"; }));
    run.Key(VirtualKey::kReturn);
    EXPECT_TRUE(run.WaitScreen(2));
    std::string title;
    run.UI([&] { title = run.app->task_title; });
    EXPECT_EQ(title, "Updating Velmora");
    EXPECT_TRUE(run.WaitUI([&] { return run.app->task && run.app->task->done; }));
  });
}

TEST_F(LauncherWindow, WithoutANewVersionTheUpdatesRowDoesNothing) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    env_.Set("ZQ6_NO_UPDATE_CHECK", std::nullopt);
    RunChildTest();
    EXPECT_EQ(Entries(InstallerLog(), "argv").size(), 1u);  // the check only
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.app->update_task);
  run.Run([&] {
    ASSERT_TRUE(run.WaitUI([&] { return !run.app->update_task; }));
    run.Frames(2);
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "You have the newest version"));
    for (int i = 0; i < 3; ++i) {
      run.Key(VirtualKey::kDown);
      run.Frames(2);
    }
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Updates"; }));
    run.Key(VirtualKey::kReturn);
    run.Frames(4);
    EXPECT_EQ(run.app->screen, 0);
  });
}

TEST_F(LauncherWindow, TheProblemReportRowSavesOnceAndTellsWhere) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    env_.Set("ZQ6INSTALL_DELAY_MS", "1500");
    RunChildTest();
    EXPECT_EQ(Entries(InstallerLog(), "argv").size(), 1u);  // the second press started nothing
    return;
  }
  RunFrom(-1, "PLAY", [&](LauncherRun& run) {
    for (int i = 0; i < 4; ++i) {
      run.Key(VirtualKey::kDown);
      run.Frames(2);
    }
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Problem report"; }))
        << "the active row: '" << LauncherRun::ActiveRow(run.LastFrame()) << "'";
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitText("Saving..."));
    run.Key(VirtualKey::kReturn);  // while it runs: nothing
    run.Frames(2);
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) {
      for (const Drawn& d : f) {
        if (d.text.rfind("Problem report saved: Report saved to /", 0) == 0) return true;
      }
      return false;
    }));
    EXPECT_EQ(run.app->screen, 0);
  });
}

TEST_F(LauncherWindow, AFailedProblemReportSaysSo) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "");
    env_.Set("ZQ6INSTALL_FAULT", "exit:3");
    RunChildTest();
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  run.Run([&] {
    run.UI([&] { run.app->report_task = std::make_unique<Task>(Task::Kind::Report, std::vector<std::string>{"report"}); });
    EXPECT_TRUE(run.WaitText("The problem report could not be saved."));
  });
}

TEST_F(LauncherWindow, TheSavesRowOpensTheDataFolderWithTheDesktop) {
  if (!InChild()) {
    const fs::path record = scratch() / "xdg-open.args";
    env_.Set("ZQ6_TEST_XDG_RECORD", record.string());
    env_.Set("ZQ6_LAUNCHER_SCREEN", "");
    fs::create_directories(scratch() / "bin");
    std::ofstream(scratch() / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                                                  << "'\n";
    fs::permissions(scratch() / "bin" / "xdg-open", fs::perms::owner_all);
    env_.Set("PATH", (scratch() / "bin").string() + ":" + std::getenv("PATH"));
    RunChildTest();
    EXPECT_EQ(zq6test::ReadWhole(record), (scratch() / "home" / "data").string() + "/zq6\n");
    return;
  }
  RunFrom(-1, "SET UP", [&](LauncherRun& run) {
    for (int i = 0; i < 2; ++i) {
      run.Key(VirtualKey::kDown);
      run.Frames(2);
    }
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Saves"; }));
    run.Key(VirtualKey::kReturn);
    const fs::path record = std::getenv("ZQ6_TEST_XDG_RECORD");
    const auto until = Clock::now() + zq6test::Scaled(std::chrono::seconds(20));
    while (zq6test::ReadWhole(record).empty() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(zq6test::ReadWhole(record).empty());
    EXPECT_EQ(run.app->screen, 0);
  });
}

TEST_F(LauncherWindow, AGamepadNavigatesWithItsDpadStickAndSouthButton) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "");
    env_.Set("ZQ6_LAUNCHER_PAD_LOG", "1");
    const zq6test::ChildRun run = RunChildTest();
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER controller opened: Test Pad"));
    // One line per change: down (08), none, stick down (08), none, up (04), none, confirm (01), none.
    EXPECT_EQ(Occurrences(run.output, "LAUNCHER pad "), 8u) << run.output;
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER pad 08 | sdl keyboard focus "));
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER pad 01 | sdl keyboard focus "));
    return;
  }
  RunFrom(-1, "SET UP", [&](LauncherRun& run) {
    rex::testing::VirtualPad pad;
    pad.type = 1;
    pad.name = "Test Pad";
    pad.buttons = 15;
    pad.axes = 6;
    const uint32_t id = rex::testing::AttachVirtualPad(pad);
    ASSERT_NE(id, 0u);
    run.Frames(3);
    // D-pad down: the focus moves from the card to the first row.
    run.Hold([&](bool down) { rex::testing::SetVirtualButton(id, SDL_GAMEPAD_BUTTON_DPAD_DOWN, down); });
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Settings"; }));
    // The stick at 20000 does nothing; at 20001 it moves one row; sideways it does nothing.
    run.Hold([&](bool down) { rex::testing::SetVirtualAxis(id, SDL_GAMEPAD_AXIS_LEFTY, down ? 20000 : 0); });
    run.Hold([&](bool down) { rex::testing::SetVirtualAxis(id, SDL_GAMEPAD_AXIS_LEFTX, down ? 32767 : 0); });
    EXPECT_EQ(LauncherRun::ActiveRow(run.LastFrame()), "Settings");
    run.Hold([&](bool down) { rex::testing::SetVirtualAxis(id, SDL_GAMEPAD_AXIS_LEFTY, down ? 20001 : 0); });
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Saves"; }));
    run.Hold([&](bool down) { rex::testing::SetVirtualButton(id, SDL_GAMEPAD_BUTTON_DPAD_UP, down); });
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Settings"; }));
    // South presses the focused row.
    run.Hold([&](bool down) { rex::testing::SetVirtualButton(id, SDL_GAMEPAD_BUTTON_SOUTH, down); });
    EXPECT_TRUE(run.WaitScreen(3));
    rex::testing::DetachVirtualPad(id);
  });
}

TEST_F(LauncherWindow, MapperOnlyModeOpensOnGuitarMappingAndEscapeQuits) {
  if (!InChild()) {
    env_.Set("ZQ6_NO_UPDATE_CHECK", std::nullopt);  // mapper-only mode never checks
    RunChildTest({"--guitar-mapper"});
    EXPECT_TRUE(Entries(InstallerLog(), "argv").empty());
    return;
  }
  ASSERT_TRUE(MapperOnly());
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.app->window->title(), "Velmora - Guitar mapping");
  EXPECT_EQ(run.app->screen, 5);
  EXPECT_FALSE(run.app->update_task);
  const int code = run.Run(
      [&] {
        ASSERT_TRUE(run.WaitText("GUITAR MAPPING"));
        // A dropped file is ignored here.
        rex::ui::testing::PushFileDrop(*run.app->window, "/some/game.iso");
        run.Frames(2);
        std::string pending = "unread";
        run.UI([&] { pending = run.app->pending_path; });
        EXPECT_EQ(pending, "");
        run.Key(VirtualKey::kEscape);  // no device open: the launcher quits
      },
      /*close_after=*/false);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(run.app == nullptr);
}

TEST_F(LauncherWindow, InMapperOnlyModeEscapeStopsLearningThenClosesTheDeviceThenQuits) {
  if (!InChild()) {
    RunChildTest({"--guitar-mapper"});
    return;
  }
  ASSERT_TRUE(MapperOnly());
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  const int code = run.Run(
      [&] {
        ASSERT_TRUE(run.WaitText("No controller found. Plug the guitar in: it shows up here."));
        EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Close"));
        rex::testing::VirtualPad guitar;
        guitar.type = 6;
        guitar.name = "Window Guitar";
        guitar.hats = 1;
        const uint32_t id = rex::testing::AttachVirtualPad(guitar);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(run.WaitText("Window Guitar"));
        EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "not mapped"));
        run.UI([&] {
          ASSERT_TRUE(run.app->MapperOpen(id));
          run.app->MapperLearn(0, false);
        });
        ASSERT_TRUE(run.WaitText("Press: Green fret"));
        run.Key(VirtualKey::kEscape);
        ASSERT_TRUE(run.WaitText("Learning stopped."));
        EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Learn all controls"));
        run.Key(VirtualKey::kEscape);
        ASSERT_TRUE(run.WaitText("Pick your guitar"));
        run.Key(VirtualKey::kEscape);  // the list: the launcher quits
        rex::testing::DetachVirtualPad(id);
      },
      /*close_after=*/false);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(scratch() / "guitar_maps.ini"));
}

TEST_F(LauncherWindow, ADroppedPathIsKeptWholeAndLeadsToSetUpOnlyFromAnEmptyHome) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "");
    RunChildTest();
    return;
  }
  RunFrom(0, "SET UP", [&](LauncherRun& run) {
    const std::string odd = "/games/%s %n\nline two \xff\xfe/" + std::string(5000, 'k') + ".iso";
    rex::ui::testing::PushFileDrop(*run.app->window, odd);
    EXPECT_TRUE(run.WaitScreen(1));
    std::string pending;
    run.UI([&] { pending = run.app->pending_path; });
    EXPECT_EQ(pending, odd);
    // On the settings screen a drop is only remembered.
    run.UI([&] { run.app->screen.exchange(3); });
    run.Frames(2);
    rex::ui::testing::PushFileDrop(*run.app->window, "/other.iso");
    run.Frames(3);
    run.UI([&] { pending = run.app->pending_path; });
    EXPECT_EQ(pending, "/other.iso");
    EXPECT_EQ(run.app->screen, 3);
    // Escape on settings goes home.
    run.Key(VirtualKey::kEscape);
    EXPECT_TRUE(run.WaitScreen(0));
  });
}

TEST_F(LauncherWindow, TheAutomaticPlayPressesPlayAfterItsDelay) {
  struct Case {
    const char* value;
    double at_least, at_most;  // seconds from start-up to the press; negative: never
  };
  // The bounds tell the 1 s of the values that mean no delay from a delay of 5 s, with room for a loaded
  // machine that runs the posted press late.
  const Case cases[] = {{"0", 0.9, 4.5}, {"-3", 0.9, 4.5}, {"abc", 0.9, 4.5}, {"5", 4.9, 15}, {"", -1, -1}};
  if (!InChild()) {
    for (const Case& c : cases) {
      env_.Set("ZQ6_TEST_LAUNCHER_PLAY", c.value);
      const zq6test::ChildRun run = RunChildTest();
      EXPECT_EQ(Occurrences(run.output, "LAUNCHER test: Play"), c.at_least < 0 ? 0u : 1u) << c.value;
    }
    return;
  }
  const std::string value = std::getenv("ZQ6_TEST_LAUNCHER_PLAY");
  const Case* c = nullptr;
  for (const Case& each : cases) {
    if (value == each.value) c = &each;
  }
  ASSERT_NE(c, nullptr);
  LauncherRun run;
  // The delay starts inside the start-up: after `before`, and before `after`.
  const auto before = Clock::now();
  ASSERT_TRUE(run.Start());
  const auto after = Clock::now();
  run.Run([&] {
    // The game is not built, so it ends at once: the press shows as the game's start time.
    auto pressed = [&] { return run.app->play_task != nullptr; };
    if (c->at_least < 0) {
      EXPECT_FALSE(run.WaitUI(pressed, std::chrono::milliseconds(2500)));
      return;
    }
    ASSERT_TRUE(run.WaitUI(pressed, std::chrono::milliseconds(20000)));
    Clock::time_point play_start;
    run.UI([&] { play_start = run.app->play_start; });
    EXPECT_GE(std::chrono::duration<double>(play_start - before).count(), c->at_least);
    EXPECT_LE(std::chrono::duration<double>(play_start - after).count(), c->at_most);
  });
}

// A virtual guitar's GUID text, as the launcher reads it.
std::string GuidOf(SDL_JoystickID id) {
  char guid[40] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
  return guid;
}

TEST_F(LauncherWindow, TheGuitarCheckOffersTheFirstUnmappedGuitarUntilTheMapperOpenedIt) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    RunChildTest();
    return;
  }
  RunFrom(-1, "PLAY", [&](LauncherRun& run) {
    EXPECT_FALSE(LauncherRun::Has(run.LastFrame(), "Check your guitar"));
    rex::testing::VirtualPad guitar;
    guitar.type = 6;
    guitar.vendor = 0x1234;
    guitar.product = 0x0001;
    guitar.name = "Twenty-two bytes guit.";  // 22 bytes: shown whole
    ASSERT_EQ(guitar.name.size(), 22u);
    guitar.hats = 1;
    const uint32_t first = rex::testing::AttachVirtualPad(guitar);
    ASSERT_NE(first, 0u);
    guitar.name = "A second guitar, longer";  // 23 bytes
    guitar.product = 0x0002;
    const uint32_t second = rex::testing::AttachVirtualPad(guitar);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(run.WaitText("Connected: Twenty-two bytes guit."));
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Check your guitar"));
    // The row opens the first guitar in the mapper.
    run.Key(VirtualKey::kDown);
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Check your guitar"; }));
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitScreen(5));
    SDL_JoystickID open = 0;
    run.UI([&] { open = run.app->mapper_id; });
    EXPECT_EQ(open, first);
    EXPECT_TRUE(run.WaitText("Automatic (nothing saved: the game reads it like this already)"));
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Twenty-two bytes guit."));
    // Back: the device closes, then settings, then home.
    run.Key(VirtualKey::kEscape);
    ASSERT_TRUE(run.WaitUI([&] { return run.app->mapper_id == 0; }));
    run.Frames(2);
    run.Key(VirtualKey::kEscape);
    ASSERT_TRUE(run.WaitScreen(3));
    run.Frames(2);
    run.Key(VirtualKey::kEscape);
    ASSERT_TRUE(run.WaitScreen(0));
    // Now the second guitar is offered, its 23-byte name cut to 21 bytes and "...".
    EXPECT_TRUE(run.WaitText("Connected: A second guitar, long..."));
    rex::testing::DetachVirtualPad(first);
    rex::testing::DetachVirtualPad(second);
  });
}

// A virtual game controller with a map saved for it into ZQ6_GUITAR_MAPS (its sources as `fill` sets
// them); its id, or 0 when it could not be attached or the map not saved.
uint32_t AttachMappedPad(const std::string& name, uint16_t vendor, uint16_t product,
                         const std::function<void(zq6plat::GuitarMap&)>& fill = {}) {
  rex::testing::VirtualPad pad;
  pad.type = 1;
  pad.name = name;
  pad.vendor = vendor;
  pad.product = product;
  const uint32_t id = rex::testing::AttachVirtualPad(pad);
  if (id == 0) return 0;
  zq6plat::GuitarMap map;
  map.guid = GuidOf(id);
  map.name = name;
  map.vendor = vendor;
  map.product = product;
  if (fill) fill(map);
  if (zq6plat::SaveGuitarMaps(std::getenv("ZQ6_GUITAR_MAPS"), {map})) return id;
  rex::testing::DetachVirtualPad(id);
  return 0;
}

TEST_F(LauncherWindow, AGuitarWithASavedMapNavigatesThroughItsMapOnly) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    RunChildTest();
    return;
  }
  RunFrom(-1, "PLAY", [&](LauncherRun& run) {
    // A game controller with a saved map: its own D-pad does nothing, the mapped buttons navigate.
    auto button = [](uint8_t index) {
      zq6plat::MapSource source;
      source.kind = zq6plat::MapSource::kButton;
      source.index = index;
      return source;
    };
    const uint32_t id = AttachMappedPad("Mapped Pad", 0x0F0D, 0x0092, [&](zq6plat::GuitarMap& map) {
      map.sources[size_t(zq6plat::MapOutput::kGreen)] = button(9);
      map.sources[size_t(zq6plat::MapOutput::kRed)] = button(10);
      map.sources[size_t(zq6plat::MapOutput::kStrumUp)] = button(7);
      map.sources[size_t(zq6plat::MapOutput::kStrumDown)] = button(8);
    });
    ASSERT_NE(id, 0u);
    run.UI([&] { run.app->MapperLoad(); });
    run.Frames(3);
    const auto hold = [&](int b) { run.Hold([&](bool down) { rex::testing::SetVirtualButton(id, b, down); }); };
    hold(SDL_GAMEPAD_BUTTON_DPAD_DOWN);  // the pad's own D-pad: ignored
    EXPECT_EQ(LauncherRun::ActiveRow(run.LastFrame()), "");
    hold(8);  // strum down through the map
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Settings"; }));
    hold(8);
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Saves"; }));
    hold(7);  // strum up
    EXPECT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ActiveRow(f) == "Settings"; }));
    hold(9);  // green confirms
    EXPECT_TRUE(run.WaitScreen(3));
    hold(10);  // red goes back
    EXPECT_TRUE(run.WaitScreen(0));
    rex::testing::DetachVirtualPad(id);
  });
}

// ---- the real program ----

// The top-level window called `title`, or 0.
Window FindWindow(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// Asks the window to close the way a window manager does.
void SendCloseRequest(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

TEST_F(LauncherWindow, TheProgramOpensTheLauncherWhenAskedAndClosesWithCodeZero) {
  if (InChild()) return;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    const char* title;
    bool at_once;  // the close request as soon as the window shows: while the renderer starts (the surface
                   // is made at the first present), which must still close cleanly
  };
  const Case cases[] = {{{"--launcher=true"}, std::nullopt, "Velmora", false},
                        {{}, "1", "Velmora", false},
                        {{"--guitar-mapper"}, std::nullopt, "Velmora - Guitar mapping", false},
                        {{"--launcher=true"}, std::nullopt, "Velmora", true}};
  Display* display = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(display, nullptr);
  for (const Case& c : cases) {
    env_.Set("ZQ6_LAUNCHER", c.env);
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_BINARY};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    bool closed = false;
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(120), [&](const std::string& out) {
      if (out.find("RENDER internal resolution") == std::string::npos) return false;
      // The window exists by then; more output need not follow, so look for it here until it shows.
      Window window = 0;
      for (int i = 0; i < 200 && !window; ++i) {
        window = FindWindow(display, c.title);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!window) return true;  // `closed` stays false: the test fails with the output
      if (!c.at_once) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few frames
      SendCloseRequest(display, window);
      closed = true;
      return true;
    });
    EXPECT_TRUE(closed) << c.title << "\n" << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("RENDER internal resolution 1280x720 (scale 1.000)"));
    EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
    EXPECT_THAT(run.output, Not(HasSubstr("RENDER vulkan: "))) << "no start of the renderer fails";
  }
  XCloseDisplay(display);
}

// Whether a picture holds more than one colour: the launcher has drawn its screen into the window.
bool ShowsSomething(const zq6test::Pixels& p) {
  for (uint32_t y = 0; y < p.height; y += 8) {
    for (uint32_t x = 0; x < p.width; x += 8) {
      if (!(p.At(x, y) == p.At(0, 0))) return true;
    }
  }
  return false;
}

// Another X client takes the launcher's or the mapper's window away: it destroys the window or kills the
// program's connection (as xkill does), right when the renderer is made (before its surface and first
// present) or once the screen shows. Each ends the run as the window's close request does, with one line
// saying why: never through Xlib's handlers that end the process with status 1, and never held by a call
// that waits for the server's answer on a connection that is gone.
TEST_F(LauncherWindow, AWindowTakenAwayByAnotherClientEndsTheRunAsItsCloseRequest) {
  if (InChild()) return;
  struct Case {
    const char* arg;
    const char* title;
    zq6test::TakenAway how;
    bool shown;  // once the screen shows, else when the renderer is made
  };
  std::vector<Case> cases;
  for (const auto& [arg, title] : {std::pair{"--launcher=true", "Velmora"},
                                   std::pair{"--guitar-mapper", "Velmora - Guitar mapping"}}) {
    for (zq6test::TakenAway how : {zq6test::TakenAway::kDestroyed, zq6test::TakenAway::kKilled}) {
      for (bool shown : {false, true}) cases.push_back({arg, title, how, shown});
    }
  }
  Display* display = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(display, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + ", " + zq6test::Name(c.how) + (c.shown ? ", screen shown" : ", at once"));
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_BINARY, c.arg};
    bool taken = false;
    const zq6test::ChildRun run = zq6test::RunChild(
        options, std::chrono::seconds(120),
        zq6test::TakeAwayWhen(
            display, c.how, "RENDER internal resolution", [&] { return FindWindow(display, c.title); },
            c.shown ? std::function<bool(const zq6test::Pixels&)>(ShowsSomething) : nullptr, &taken));
    zq6test::ExpectEndedAsClosed(run, c.how, taken);
  }
  XCloseDisplay(display);
}

// zq6 started as the launcher or the mapper with a FIFO where each of its files should be opens, says one
// line naming the FIFO it met, and ends normally at the close request.
TEST_F(LauncherWindow, AFifoInEachFilesPlaceIsNamedAndTheRunEndsNormally) {
  if (InChild()) return;
  fs::create_directories(prefix() / "app");
  const fs::path record = prefix() / "install.json";
  const fs::path settings = prefix() / "app" / "zq6.toml";
  const fs::path maps = scratch() / "guitar_maps.ini";
  for (const fs::path& fifo : {record, settings, maps}) ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  env_.Set("ZQ6_GUITAR_MAPS", maps.string());
  struct Case {
    std::vector<std::string> args;
    const char* title;
    fs::path refused;  // the FIFO the run names
  };
  const Case cases[] = {{{"--launcher=true"}, "Velmora", record},
                        {{"--guitar-mapper"}, "Velmora - Guitar mapping", maps}};
  Display* display = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(display, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_BINARY};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    bool ended = false;
    const std::string refusal = "FILE refused: " + c.refused.string() + " is a FIFO, not a regular file\n";
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(120), [&](const std::string& out) {
      // The window is up, and the run met the FIFO (the mapper reads the maps after its first frames).
      if (out.find("RENDER internal resolution") == std::string::npos || out.find(refusal) == std::string::npos) {
        return false;
      }
      Window window = 0;
      for (int i = 0; i < 200 && !window; ++i) {
        window = FindWindow(display, c.title);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few frames
      SendCloseRequest(display, window);
      ended = true;
      return true;
    });
    EXPECT_TRUE(ended) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_GE(Occurrences(run.output, refusal), 1u) << run.output;
    for (const fs::path& fifo : {record, settings, maps}) EXPECT_TRUE(fs::is_fifo(fifo)) << fifo;
  }
  XCloseDisplay(display);
}

// The whole program learns a virtual guitar unattended: the test plugs it in and presses each control
// once the mapper has taken the previous one, through the virtual-pad script.
TEST_F(LauncherWindow, AnUnattendedMapperRunLearnsAVirtualGuitarAndSavesIt) {
  if (InChild()) return;
  Display* display = XOpenDisplay(display_->name().c_str());
  ASSERT_NE(display, nullptr);
  const fs::path maps = scratch() / "learned" / "guitar_maps.ini";
  for (const bool whammy_only : {false, true}) {
    fs::remove(maps);
    zq6test::PadScript script((scratch() / (whammy_only ? "pads-whammy.fifo" : "pads.fifo")).string());
    env_.Set("ZQ6_TEST_MAPPER", "Test Guitar");
    env_.Set("ZQ6_TEST_MAPPER_ONLY", whammy_only ? std::optional<std::string>("whammy") : std::nullopt);
    env_.Set("ZQ6_GUITAR_MAPS", maps.string());
    env_.Set("REX_TEST_VIRTUAL_PADS", script.path());
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_BINARY, "--guitar-mapper"};
    bool attached = false, closed = false;
    size_t pressed = 0;  // buttons pressed so far (full run)
    bool whammy_moved = false, tilt_moved = false;
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(180), [&](const std::string& out) {
      if (!attached) {
        attached = script.Write("attach 0 guitar 1430:4748 12 2 0 Test Guitar\n");
        return false;
      }
      if (out.find("LAUNCHER test: learning 'Test Guitar'") == std::string::npos) return false;
      const size_t learned = Occurrences(out, "LAUNCHER mapper: ");
      if (!whammy_only && pressed < 11) {
        // Each button once the previous one is stored, held until its own line shows.
        if (learned == pressed) {
          if (pressed > 0) script.Write("release 0 " + std::to_string(pressed - 1) + "\n");
          script.Write("press 0 " + std::to_string(pressed) + "\n");
          ++pressed;
        }
        return false;
      }
      const size_t before_whammy = whammy_only ? 0 : 11;
      if (!whammy_moved && learned == before_whammy) {
        script.Write(whammy_only ? "wait 1000\naxis 0 0 32767\n" : "release 0 10\nwait 1000\naxis 0 0 32767\n");
        whammy_moved = true;
      }
      if (!whammy_only && !tilt_moved && learned == 12) {
        script.Write("wait 1000\naxis 0 1 -30000\n");
        tilt_moved = true;
      }
      if (out.find("LAUNCHER guitar map saved: ") == std::string::npos) return false;
      const Window window = FindWindow(display, "Velmora - Guitar mapping");
      if (!window) return true;  // `closed` stays false: the test fails with the output
      SendCloseRequest(display, window);
      closed = true;
      return true;
    });
    script.Close();
    EXPECT_TRUE(closed) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER test: learning 'Test Guitar'" +
                                      std::string(whammy_only ? " only whammy" : "") + "\n"));
    EXPECT_EQ(Occurrences(run.output, "LAUNCHER mapper: "), whammy_only ? 1u : 13u) << run.output;
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER guitar map saved: Test Guitar -> " + maps.string() + "\n"));
    EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
    const std::string text = zq6test::ReadWhole(maps);
    EXPECT_THAT(text, HasSubstr("whammy = a0 0 32767\n"));
    if (!whammy_only) {
      const char* keys[] = {"green", "red", "yellow", "blue", "orange", "strum_up", "strum_down", "start", "back",
                            "dpad_left", "dpad_right"};
      for (int b = 0; b < 11; ++b) {
        EXPECT_THAT(text, HasSubstr(std::string(keys[b]) + " = b" + std::to_string(b) + "\n")) << text;
      }
      EXPECT_THAT(text, HasSubstr("tilt = a1 0 -30000\n"));
    }
  }
  XCloseDisplay(display);
}

// ---- the set-up, task progress, settings and playing screens ----

TEST_F(LauncherWindow, TheDemoBuildScreen) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "build");
    RunChildTest();
    return;
  }
  RunFrom(2, "BUILDING THE GAME", [&](LauncherRun& run) {
    const std::vector<Drawn> frame = run.LastFrame();
    for (const char* text : {"62", "%", "Elapsed 0:41", "$ rexglue codegen zq6_manifest.toml",
                             "spin hints patched in 104 files", "building the game module with 6 parallel jobs",
                             "[57/109] Building CXX object obj/zq6_recomp.55.o", "Cancel", "NOTHING DOWNLOADED"}) {
      EXPECT_TRUE(LauncherRun::Has(frame, text)) << text;
    }
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Compile the game  (58/109)"), Rgb(kColGold));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Translate PowerPC to C++"), Rgb(kColSilver));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Shortcuts and saves"), Rgb(kColSlate));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "62"), Rgb(kColCream));
    // The bar: filled over 62 % of the column's width in quarters from fret colour to fret colour, the
    // last quarter drawn only up to the fill (yellow to blue over its filled part), the rest its dark
    // plum background.
    EXPECT_EQ(WaitForPixels([](const Pixels& p) {
                const int top = FirstRow(p, kColumnX + 2, 60, 300, Colour(kFret[0]), 12);
                if (top < 0) return NotFound("the bar");
                const int x = kColumnX, quarter = kColumnW / 4, end = x + int(0.62 * kColumnW);
                const int y0 = top + 2, y1 = top + 8;
                return Checks{{"green at its start", x + 1, y0, x + 4, y1, Colour(kFret[0]), 12},
                              {"red at the first quarter", x + quarter - 1, y0, x + quarter + 1, y1, Colour(kFret[1]), 8},
                              {"yellow at half", x + 2 * quarter - 1, y0, x + 2 * quarter + 1, y1, Colour(kFret[2]), 8},
                              {"blue where 62 % ends", end - 3, y0, end, y1, Colour(kFret[3]), 16},
                              {"empty beyond", end + 2, y0, x + kColumnW - 8, y1, Colour(0x2A1515), 3}};
              }),
              "");
    // Cancel with no task does nothing; Escape does nothing here.
    run.Key(VirtualKey::kReturn);
    run.Key(VirtualKey::kEscape);
    run.Frames(3);
    EXPECT_EQ(run.app->screen, 2);
  });
}

TEST_F(LauncherWindow, FromADroppedCopyToABuiltGameAndPlay) {
  if (!InChild()) {
    env_.Set("ZQ6_TEST_GAME_COPY", MakeGameCopy(scratch() / "game copy 100%s").string());
    const zq6test::ChildRun run = RunChildTest();
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER: the game ended (exit code 0)"));
    const std::vector<LogEntry> argv = Entries(InstallerLog(), "argv");
    ASSERT_GE(argv.size(), 2u);
    EXPECT_THAT(argv[0].value, ::testing::EndsWith("zq6install\tinstall\t" + (scratch() / "game copy 100%s").string()));
    return;
  }
  const std::string copy = std::getenv("ZQ6_TEST_GAME_COPY");
  RunFrom(1, "Build your game", [&](LauncherRun& run) {
    std::vector<Drawn> frame = run.LastFrame();
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Choose folder"), Rgb(kColGold));  // primary
    EXPECT_FALSE(LauncherRun::Has(frame, "Build now"));
    EXPECT_FALSE(LauncherRun::Has(frame, "Back"));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "1"), Rgb(kColGold));   // current
    EXPECT_EQ(LauncherRun::ColorOf(frame, "3"), Rgb(kColSlate));  // to do
    EXPECT_TRUE(LauncherRun::Has(frame, "A disc image (.iso), the extracted game folder, or its default.xex. You "
                                        "can drag it onto this window."));
    rex::ui::testing::PushFileDrop(*run.app->window, copy);
    ASSERT_TRUE(run.WaitText("Build now"));
    frame = run.LastFrame();
    EXPECT_TRUE(LauncherRun::Has(frame, copy));  // shown as itself, "%s" and all
    EXPECT_FALSE(LauncherRun::Has(frame, "1"));   // done: a check mark
    EXPECT_EQ(LauncherRun::ColorOf(frame, "3"), Rgb(kColGold));
    EXPECT_NE(LauncherRun::ColorOf(frame, "Choose folder"), Rgb(kColGold));
    // The focus sits on "Choose folder"; "Build now", too wide for the rest of the line, starts the next
    // one, below it.
    run.Key(VirtualKey::kDown);
    run.Frames(2);
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitScreen(2));
    EXPECT_TRUE(run.WaitText("BUILDING THE GAME"));
    ASSERT_TRUE(run.WaitText("The game is ready.", std::chrono::milliseconds(120000)));
    frame = run.LastFrame();
    EXPECT_TRUE(LauncherRun::Has(frame, "100"));
    EXPECT_TRUE(LauncherRun::Has(frame, "Play"));
    EXPECT_TRUE(LauncherRun::Has(frame, "Home"));
    EXPECT_EQ(LauncherRun::ColorOf(frame, "Shortcuts and saves"), Rgb(kColSilver));  // all done
    bool installed = false;
    std::string version;
    run.UI([&] {
      installed = run.app->install.installed;
      version = run.app->install.version;
    });
    EXPECT_TRUE(installed);
    // The record was read when the task ended, not on every frame: a change now shows only later.
    const fs::path record = fs::path(Prefix()) / "install.json";
    const std::string recorded = zq6test::ReadWhole(record);
    std::string changed = recorded;
    ASSERT_FALSE(version.empty());
    ASSERT_NE(changed.find(version), std::string::npos);
    changed.replace(changed.find(version), version.size(), "0.0.1-changed");
    std::ofstream(record, std::ios::binary | std::ios::trunc) << changed;
    run.Frames(5);
    run.UI([&] { EXPECT_EQ(run.app->install.version, version); });
    std::ofstream(record, std::ios::binary | std::ios::trunc) << recorded;
    // Play: the focus request went to the first button of the screen; after the result appears a key
    // moves into it.
    run.UI([&] { run.app->Play(); });
    ASSERT_TRUE(run.WaitScreen(4));
    EXPECT_TRUE(run.WaitText("NOW PLAYING"));
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Quorvane II"));
    EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "SESSION"));
    ASSERT_TRUE(run.WaitScreen(0, std::chrono::milliseconds(120000)));
    EXPECT_TRUE(run.WaitText("Built"));
    std::string notice = "unread";
    run.UI([&] { notice = run.app->notice; });
    EXPECT_EQ(notice, "");
  });
}

TEST_F(LauncherWindow, TheTaskScreenAgainstTheInstallersFaults) {
  struct Case {
    const char* fault;  // ZQ6INSTALL_FAULT, or "nopython" for a PATH without python3
    bool cancel;
    const char* result;
    const char* last_line;  // "" when not checked
  };
  constexpr const char* kFailed = "This step failed. The lines above say why.";
  const Case cases[] = {
      {"crash", false, kFailed, "killed by signal 11 Segmentation fault"},
      {"exit:3", false, kFailed, "exit 3"},
      {"garbage", false, "The game is ready.", ""},
      {"flood", true, "Cancelled.", ""},
      {"hang", true, "Cancelled.", ""},
      // Three warnings too long for the box, then an error: the error and the exit stay in view.
      {"warnings", false, kFailed, "exit 1"},
      // Exit 0 without an install record: not ready.
      {"nobuild", false, "The installer ended without building the game. The lines above say why.", ""},
      {"nopython", false, kFailed, "could not start python3: No such file or directory"},  // last: it empties PATH
  };
  if (!InChild()) {
    const std::string copy = MakeGameCopy(scratch() / "game copy").string();
    for (const Case& c : cases) {
      env_.Set("ZQ6_TEST_CASE", c.fault);
      env_.Set("ZQ6_TEST_GAME_COPY", copy);
      env_.Set("ZQ6INSTALL_FAULT", std::string(c.fault) == "nopython" ? std::optional<std::string>() : c.fault);
      if (std::string(c.fault) == "nobuild") fs::remove(prefix() / "install.json");  // what earlier cases built
      if (std::string(c.fault) == "nopython") {
        env_.Set("ZQ6_INSTALLER_CMD", std::nullopt);  // the default "python3 -m zq6install"
        env_.Set("PATH", (scratch() / "empty").string());
      }
      RunChildTest();
      env_.Set("PATH", std::getenv("PATH"));
    }
    return;
  }
  const std::string fault = std::getenv("ZQ6_TEST_CASE");
  const Case* c = nullptr;
  for (const Case& each : cases) {
    if (fault == each.fault) c = &each;
  }
  ASSERT_NE(c, nullptr);
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  run.Run([&] {
    run.Frames(2);
    run.UI([&] {
      run.app->StartTask(Task::Kind::Build, {"install", std::getenv("ZQ6_TEST_GAME_COPY")});
    });
    ASSERT_TRUE(run.WaitText("BUILDING THE GAME"));
    if (c->cancel) {
      ASSERT_TRUE(run.WaitUI([&] {
        std::lock_guard lock(run.app->task->mutex);
        return !run.app->task->tail.empty();
      }));
      const uint64_t frames = run.frames();
      run.Frames(3);  // frames keep coming while the output pours in
      EXPECT_GE(run.frames(), frames + 3);
      // The screen's first button, Cancel, has the focus: Return presses it.
      const auto pressed = Clock::now();
      run.Key(VirtualKey::kReturn);
      ASSERT_TRUE(run.WaitText("Cancelled.", std::chrono::milliseconds(10000)));
      run.UI([&] { EXPECT_TRUE(run.app->task->cancelled); });
      EXPECT_LT(std::chrono::duration<double>(Clock::now() - pressed).count(), 3.5);
    }
    ASSERT_TRUE(run.WaitText(c->result, std::chrono::milliseconds(120000))) << fault << ": " << [&] {
      std::string texts;
      for (const Drawn& d : run.LastFrame()) texts += d.text + " | ";
      return texts;
    }();
    const std::vector<Drawn> frame = run.LastFrame();
    if (*c->last_line) {
      std::string last;
      run.UI([&] {
        std::lock_guard lock(run.app->task->mutex);
        last = run.app->task->tail.back();
      });
      EXPECT_THAT(last, HasSubstr(c->last_line));
      EXPECT_TRUE(LauncherRun::Has(frame, launcher::BoxLine(last)));
      // The newest two lines (the error and the exit) are whole inside the box. The box drawn is the last
      // frame's while the output may have grown since, and a new line is scrolled to a frame later: a frame
      // soon shows them.
      std::string shown = "unread";
      run.WaitUI(
          [&] {
            std::vector<std::string> newest;
            {
              std::lock_guard lock(run.app->task->mutex);
              newest.assign(
                  run.app->task->tail.end() - std::min<ptrdiff_t>(2, ptrdiff_t(run.app->task->tail.size())),
                  run.app->task->tail.end());
            }
            shown = BoxShowsLast(newest);
            return shown.empty();
          },
          std::chrono::milliseconds(20000));
      EXPECT_EQ(shown, "");
    }
    if (std::string(c->result) != "The game is ready.") {
      EXPECT_FALSE(LauncherRun::Has(frame, "The game is ready."));
    }
    if (std::string(c->result) != "The game is ready.") {
      EXPECT_TRUE(LauncherRun::Has(frame, "Back"));
      // The percentage of a step that did not succeed is red.
      bool red = false;
      for (const Drawn& d : frame) red |= d.color == Rgb(kColRed) && !d.text.empty() && std::isdigit(d.text[0]);
      EXPECT_TRUE(red);
    }
  });
}

TEST_F(LauncherWindow, SettingsSelectWriteAndLeadOn) {
  if (!InChild()) {
    fs::create_directories(prefix() / "app");
    std::ofstream(prefix() / "app" / "zq6.toml") << "# mine\nlog_level = \"debug\"\n";
    RunChildTest();
    const std::string text = zq6test::ReadWhole(prefix() / "app" / "zq6.toml");
    EXPECT_THAT(text, HasSubstr("# mine\nlog_level = \"debug\"\n"));
    EXPECT_THAT(text, HasSubstr("render_resolution = \"1080p\"\n"));
    EXPECT_EQ(Occurrences(text, "render_resolution"), 1u);
    EXPECT_THAT(text, HasSubstr("fullscreen = true\n"));
    return;
  }
  LauncherRun run;
  ASSERT_TRUE(run.Start());
  run.UI([&] { run.app->screen.exchange(3); });
  run.Run([&] {
    ASSERT_TRUE(run.WaitText("How the game runs"));
    std::vector<Drawn> frame = run.LastFrame();
    for (const char* selected : {"720p", "Auto", "Logos and intro"}) {
      EXPECT_EQ(LauncherRun::ColorOf(frame, selected), Rgb(kColRed)) << selected;
    }
    EXPECT_NE(LauncherRun::ColorOf(frame, "1080p"), Rgb(kColRed));
    // The focus starts on "720p": Enter on the selected one writes nothing; right and Enter picks 1080p.
    run.Key(VirtualKey::kReturn);
    run.Frames(3);
    std::string value = "unread";
    run.UI([&] { value = run.app->settings.values.count("render_resolution") ? "set" : ""; });
    EXPECT_EQ(value, "");
    run.Key(VirtualKey::kRight);
    run.Frames(2);
    run.Key(VirtualKey::kReturn);
    ASSERT_TRUE(run.WaitFrame([](const std::vector<Drawn>& f) { return LauncherRun::ColorOf(f, "1080p") == Rgb(kColRed); }));
    // The switches (fullscreen off, guitars first on, frame rate off), each a 44 x 24 track 46 from the
    // column's right edge: the knob gold at the right on the blood-red track when on, slate at the left
    // on the plum track when off. Clicking the first one turns it on.
    const auto switches = [](bool fullscreen) {
      return [fullscreen](const Pixels& p) {
        const int x = kColumnX + kColumnW - 46;
        const Pixels::Rgb off_track = Colour(0x2A1515), on_track = Colour(kColBlood);
        std::vector<int> tops;  // down the track's middle, between the two knob places
        for (int y = 300; y < 650 && tops.size() < 3; ++y) {
          const Pixels::Rgb v = p.At(uint32_t(x + 22), uint32_t(y));
          const bool track = (v == off_track || v == on_track);
          if (track && (tops.empty() || y > tops.back() + 30)) tops.push_back(y);
        }
        if (tops.size() != 3) return NotFound("three switch tracks");
        Checks checks;
        const bool on[3] = {fullscreen, true, false};
        static const char* const kRight[3] = {"fullscreen right", "guitars first right", "frame rate right"};
        static const char* const kLeft[3] = {"fullscreen left", "guitars first left", "frame rate left"};
        for (int i = 0; i < 3; ++i) {
          const int y = tops[i] + 12;  // the knobs' centre line
          checks.push_back({kRight[i], x + 29, y - 3, x + 35, y + 3, on[i] ? Colour(kColGold) : off_track, 3});
          checks.push_back({kLeft[i], x + 9, y - 3, x + 15, y + 3, on[i] ? on_track : Colour(kColSlate), 3});
        }
        return checks;
      };
    };
    EXPECT_EQ(WaitForPixels(switches(false)), "");
    const int fullscreen_y = WaitForFirstSwitchRow();
    ASSERT_GE(fullscreen_y, 0);
    rex::ui::testing::PushMouseMove(*run.app->window, kColumnX + kColumnW - 24, fullscreen_y);
    run.Frames(2);
    rex::ui::testing::PushMouseButton(*run.app->window, kColumnX + kColumnW - 24, fullscreen_y, true);
    rex::ui::testing::PushMouseButton(*run.app->window, kColumnX + kColumnW - 24, fullscreen_y, false);
    EXPECT_EQ(WaitForPixels(switches(true)), "");
    // Escape goes home; "Guitar mapping" leads to screen 5 with the mapper reset.
    run.Key(VirtualKey::kEscape);
    ASSERT_TRUE(run.WaitScreen(0));
  });
}

// A setting that cannot be saved (here: its line would take the file past the 1 MiB the game reads at
// start) says why in the window, below the settings, and the switch stays as the file has it; once the
// file has room, the next press saves and the notice goes.
TEST_F(LauncherWindow, ASettingThatCannotBeSavedSaysWhyInTheWindow) {
  const std::string roomy = "# mine\nmsaa = \"on\"\n";
  if (!InChild()) {
    std::string full = roomy;
    const std::string comment = "# " + std::string(77, 'c') + "\n";
    while (full.size() + comment.size() <= kZq6SettingsFileBytes) full += comment;
    full += std::string(kZq6SettingsFileBytes - full.size() - 1, '#') + "\n";
    ASSERT_EQ(full.size(), kZq6SettingsFileBytes);
    fs::create_directories(prefix() / "app");
    std::ofstream(prefix() / "app" / "zq6.toml", std::ios::binary) << full;
    env_.Set("ZQ6_LAUNCHER_SCREEN", "settings");
    env_.Set("ZQ6_LAUNCHER_STILL", "1");  // the stage stands still: only what the launcher says changes
    const zq6test::ChildRun run = RunChildTest();
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER: cannot save "));
    const std::string text = zq6test::ReadWhole(prefix() / "app" / "zq6.toml");
    EXPECT_TRUE(text == roomy + "fullscreen = true\n") << "the file holds " << text.size() << " bytes";
    return;
  }
  RunFrom(3, "How the game runs", [&](LauncherRun& run) {
    const std::string path = Prefix() + "/app/zq6.toml";
    const std::string full = zq6test::ReadWhole(path);
    const int row = WaitForFirstSwitchRow();
    ASSERT_GE(row, 0);
    const int x = kColumnX + kColumnW - 24;
    const auto press = [&] {
      rex::ui::testing::PushMouseMove(*run.app->window, x, row);
      run.Frames(2);
      rex::ui::testing::PushMouseButton(*run.app->window, x, row, true);
      rex::ui::testing::PushMouseButton(*run.app->window, x, row, false);
    };
    // The column below the first switch, left of the switches: what changes there is what the window says.
    const auto changed_below = [&](const Pixels& before, const Pixels& now) {
      int changed = 0;
      for (int y = row + 30; y < int(std::min(before.height, now.height)); ++y) {
        for (int column = kColumnX; column < kColumnX + kColumnW - 60; ++column) {
          changed += before.At(uint32_t(column), uint32_t(y)) != now.At(uint32_t(column), uint32_t(y));
        }
      }
      return changed;
    };
    const Pixels quiet = WindowNow();
    ASSERT_FALSE(quiet.rgb.empty());
    press();
    const std::string notice = "The setting could not be saved: " + path + " would hold " +
                               std::to_string(full.size() + std::string("fullscreen = true\n").size()) +
                               " bytes, more than the 1048576 it may have";
    ASSERT_TRUE(run.WaitText(notice));
    EXPECT_EQ(LauncherRun::ColorOf(run.LastFrame(), notice), Rgb(kColRose));
    // On screen: a picture shows the notice's lines below the switches, and the switch still off.
    EXPECT_TRUE(zq6test::WaitFor([&] { return changed_below(quiet, WindowNow()) > 500; }, std::chrono::seconds(15)))
        << "the notice never showed in the window";
    const int track = kColumnX + kColumnW - 46;
    EXPECT_EQ(WaitForPixels([&](const Pixels&) {
                return Checks{{"the knob off, at the left", track + 9, row - 3, track + 15, row + 3, Colour(kColSlate), 3}};
              }),
              "");
    EXPECT_TRUE(zq6test::ReadWhole(path) == full) << "the file changed";
    // Room again: the next press saves, and the notice goes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << roomy;
    press();
    EXPECT_TRUE(run.WaitFrame([&](const std::vector<Drawn>& f) { return !LauncherRun::Has(f, notice); }));
    EXPECT_TRUE(zq6test::WaitFor([&] { return changed_below(quiet, WindowNow()) == 0; }, std::chrono::seconds(15)))
        << "the notice stayed in the window";
    EXPECT_TRUE(zq6test::WaitFor([&] { return zq6test::ReadWhole(path) == roomy + "fullscreen = true\n"; }));
  });
}

TEST_F(LauncherWindow, ThePlayingScreenShowsTheSessionAndTheStoredSettings) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_SCREEN", "playing");
    env_.Set("ZQ6INSTALL_FAULT", "hang");  // the stand-in's report then runs until it is dropped
    fs::create_directories(prefix() / "app");
    std::ofstream(prefix() / "app" / "zq6.toml") << "render_resolution = \"auto\"\nfullscreen = true\n";
    RunChildTest();
    return;
  }
  RunFrom(4, "12:34", [&](LauncherRun& run) {
    const std::vector<Drawn> frame = run.LastFrame();
    EXPECT_TRUE(LauncherRun::Has(frame, "auto"));
    EXPECT_FALSE(LauncherRun::Has(frame, "Window"));
    EXPECT_TRUE(LauncherRun::Has(frame, "Yes"));
    EXPECT_TRUE(LauncherRun::Has(frame, "ROCK ON"));
    // A session started 75 s ago (a play task that is still running keeps the screen: a hung report).
    Clock::time_point set_at;
    run.UI([&] {
      run.app->play_task = std::make_unique<Task>(Task::Kind::Report, std::vector<std::string>{"report"});
      set_at = Clock::now();
      run.app->play_start = set_at - std::chrono::seconds(75);
    });
    // The session counts from play_start: a frame drawn after it shows at least 1:15, and no more than the
    // time that has passed since (however late a loaded machine draws it).
    EXPECT_TRUE(run.WaitFrame([&](const std::vector<Drawn>& f) {
      const int most = 75 + int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - set_at).count());
      for (int seconds = 75; seconds <= most; ++seconds) {
        if (LauncherRun::Has(f, std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
                                    std::to_string(seconds % 60))) {
          return true;
        }
      }
      return false;
    }));
  });
}

TEST_F(LauncherWindow, TheChoosersAnswersOnTheSetUpScreen) {
  if (!InChild()) {
    RunChildTest();
    return;
  }
  RunFrom(-1, "Build your game", [&](LauncherRun& run) {
    // Nothing queued: the chooser fails, and its message stays after a later drop.
    run.Key(VirtualKey::kReturn);  // "Choose folder" has the focus
    ASSERT_TRUE(run.WaitText(
        "The file chooser could not open here. Drag the game folder or file onto this window instead."));
    EXPECT_TRUE(rex::ui::testing::LastDialogRequest().has_window);
    rex::ui::testing::PushFileDrop(*run.app->window, "/games/a.iso");
    ASSERT_TRUE(run.WaitText("/games/a.iso"));
    EXPECT_TRUE(LauncherRun::Has(
        run.LastFrame(), "The file chooser could not open here. Drag the game folder or file onto this window instead."));
    rex::ui::testing::QueueDialogAnswer(rex::ui::testing::DialogAnswer::kPath, "/games/b");
    run.Key(VirtualKey::kReturn);
    EXPECT_TRUE(run.WaitText("/games/b"));
  });
}

// ---- the home screen's pixels ----

// The rows of buttons stay whole on the panel at every window size: on the set-up screen with a game
// copy chosen ("Choose folder", "Choose .iso or .xex", "Build now", then "Back") and in the mapper's
// device view of a guitar with a saved map ("Learn all controls", "Saved", "Remove", "Back"). Nothing
// of either screen is drawn past the launcher window's right edge, where it would be cut off.
TEST_F(LauncherWindow, ButtonRowsStayWholeOnThePanelAtEveryWindowSize) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    RunChildTest();
    return;
  }
  RunFrom(-1, "PLAY", [&](LauncherRun& run) {
    const uint32_t id = AttachMappedPad("Wide Guitar", 0x1430, 0x4748);
    ASSERT_NE(id, 0u);
    run.UI([&] {
      run.app->MapperLoad();
      std::lock_guard lock(run.app->pick_mutex);
      run.app->pending_path = "/home/player/games/the game copy";
    });
    struct Size {
      int w, h;
    };
    for (const Size size : {Size{1280, 720}, Size{1920, 1080}, Size{2560, 1440}, Size{1366, 768}, Size{1000, 720},
                            Size{759, 720}, Size{640, 480}}) {
      SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
      Display* display = XOpenDisplay(nullptr);
      ASSERT_NE(display, nullptr);
      XResizeWindow(display, zq6test::FindGameWindow(display), unsigned(size.w), unsigned(size.h));
      XFlush(display);
      XCloseDisplay(display);
      ASSERT_TRUE(run.WaitUI([&] {
        return int(run.app->window->GetActualPhysicalWidth()) == size.w &&
               int(run.app->window->GetActualPhysicalHeight()) == size.h;
      }));
      run.UI([&] { run.app->screen.exchange(1); });
      ASSERT_TRUE(run.WaitText("Build now"));
      EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Back"));
      run.UI([&] { EXPECT_EQ(DrawnPastTheRightEdge(), "") << "set-up screen"; });

      run.UI([&] {
        run.app->screen.exchange(5);
        EXPECT_TRUE(run.app->MapperOpen(SDL_JoystickID(id)));
      });
      ASSERT_TRUE(run.WaitText("Remove"));
      EXPECT_TRUE(LauncherRun::Has(run.LastFrame(), "Saved"));
      run.UI([&] {
        EXPECT_EQ(DrawnPastTheRightEdge(), "") << "mapper";
        run.app->MapperClose();
      });
    }
    rex::testing::DetachVirtualPad(id);
  });
}

// Focus goes and comes back through the window system: without it the launcher draws at most ten
// frames a second, with it again at the full rate.
TEST_F(LauncherWindow, AFocusChangeSetsTheFrameRate) {
  if (!InChild()) {
    FakeInstall("{\"version\": \"1.4.1\", \"game_dir\": \"/nowhere\"}");
    RunChildTest();
    return;
  }
  RunFrom(0, "PLAY", [&](LauncherRun& run) {
    // A small window: a frame's own work (the software GPU's drawing, most of it) stays well under the
    // unfocused period even on a loaded machine, which the full rate must be told from.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XResizeWindow(display, zq6test::FindGameWindow(display), 320, 180);
    XFlush(display);
    XCloseDisplay(display);
    ASSERT_TRUE(run.WaitUI([&] { return run.app->window->GetActualPhysicalWidth() == 320; }));
    rex::ui::testing::PushFocusChange(*run.app->window, false);
    ASSERT_TRUE(run.WaitUI([&] { return !run.app->focused; }));
    run.Frames(2);  // one of them may have been timed with the focus
    // Twenty frames a tenth of a second apart take 1.9 s at least (the first may be late, and the next come
    // sooner to keep the pace, by one period at most); a loaded machine makes them only slower. A bound of
    // 1.5 s leaves the ends of the count 0.4 s more of lateness.
    EXPECT_GE(run.FramesTake(20), 1.5);
    rex::ui::testing::PushFocusChange(*run.app->window, true);
    ASSERT_TRUE(run.WaitUI([&] { return bool(run.app->focused); }));
    // At the full rate thirty frames take half a second; at ten a second 2.9 s at least, as above, so thirty
    // in a row within 2.4 s show the full rate. A loaded machine slows the frames for a while: the test waits
    // for such thirty with one generous bound. Under a sanitizer a frame's own work outlasts the unfocused
    // period (sixty frames took ten seconds), so the two rates cannot be told apart by time there: only a
    // normal build measures this one.
    if (zq6test::TimeScale() == 1) { EXPECT_TRUE(run.WaitFramesWithin(30, 2.4, std::chrono::seconds(60))); }
  });
}


// The home screen at 1280 x 720 with the stage still (t = 3.1): the note of beat 4 (green and yellow,
// sustained) is being hit, so the strike targets of lanes 0 and 2 are lit and 1, 3 and 4 dark; the
// right-hand vignette corners are dark; the footer box shows its gold title; the PLAY card is red hot
// with the orange halo while it has the focus and plain red without; "Built" is green. At 759 pixels
// wide the footer box goes.
TEST_F(LauncherWindow, TheHomeScreensStageCardFooterAndStatusShowInTheirColours) {
  if (!InChild()) {
    env_.Set("ZQ6_LAUNCHER_STILL", "1");
    FakeInstall("{\"version\": \"1.4.1\", \"xex_sha1\": \"0123456789abcdef\", \"installed\": "
                "\"2026-12-01T10:20:30Z\", \"game_dir\": \"\"}");
    const zq6test::ChildRun run = RunChildTest();
    // The launcher presents with FIFO and without multisampling from its first frame on.
    const size_t options =
        run.output.find("GFX render options: 720p, msaa off, anisotropy 0x (0 = as the game sets), present fifo\n");
    ASSERT_NE(options, std::string::npos);
    EXPECT_NE(run.output.find("RENDER option: multisampling off\n", options), std::string::npos);
    EXPECT_NE(run.output.find("VULKAN swapchain 1280x720, 4 images, format 44, present mode 2 on ", options),
              std::string::npos);
    return;
  }
  RunFrom(0, "PLAY", [&](LauncherRun& run) {
    // A lit target: its fret colour at 217 over the ink-filled target; a dark one: ink at 230. Both lie
    // under the bottom vignette, 160 x (586 - 504) / 216 of black there (24 %).
    const Pixels::Rgb lit[5] = {{32, 126, 38}, {}, {161, 139, 22}, {}, {}};
    const Pixels::Rgb dark{10, 4, 4};
    Checks stage;
    for (int lane = 0; lane < 5; ++lane) {
      static const char* const kNames[5] = {"lane 0 lit", "lane 1 dark", "lane 2 lit", "lane 3 dark", "lane 4 dark"};
      const Point c = StrikeTarget(lane);
      // The left part of the inner ellipse (radii 0.8 x 51.6 and 0.8 x 25.8), clear of the sustain.
      const bool on = lane == 0 || lane == 2;
      stage.push_back({kNames[lane], c.x - 35, c.y - 4, c.x - 20, c.y + 4, on ? lit[lane] : dark, 8});
    }
    // The right-hand corners under two vignette strips (160 of black each at the edge); the left ones
    // lie under the panel shade.
    stage.push_back({"top right corner", 1270, 0, 1280, 10, {0, 0, 0}, 8});
    stage.push_back({"bottom right corner", 1270, 710, 1280, 720, {0, 0, 0}, 8});
    // The footer box: bottom right at (w - 20, h - 18), 15 + 16 high, filled with ink at 199; its title
    // ("TIP") at 13 + 8 inside, in gold. The fill is checked above the text's tallest glyphs.
    stage.push_back({"footer box fill", 1210, 673, 1250, 676, {9, 5, 5}, 6});
    stage.push_back({"footer title gold", 900, 679, 1260, 696, Colour(kColGold), 40, 0.003, 1.0});

    // The card: its top found down a column inside it; body colours in the band between the sheen
    // (above 0.48 h) and the lower shade (below 0.62 h), left of the title (22 px in); the halo 3 px
    // above it (its sides are clipped by the window, which has no padding).
    const auto card = [&](bool focused) {
      return [focused, stage](const Pixels& p) {
        Checks checks = stage;
        const int top = FirstRow(p, 74, 100, 300, Colour(focused ? kColRedHot : kColRed), 40);
        if (top < 0) return NotFound("the card");
        checks.push_back({"card body", 36, top + 40, 50, top + 44, Colour(focused ? kColRedHot : kColRed), 3});
        // Orange at 89 over the panel, or the panel itself.
        checks.push_back({"halo above the card", 60, top - 3, 300, top, focused ? Pixels::Rgb{94, 49, 13}
                                                                                 : Pixels::Rgb{11, 6, 6}, 6});
        // The status strip under the card: "Built" in green in the first cell, no green in the second.
        checks.push_back({"Built in green", 44, top + 76, 130, top + 150, Colour(kColGreen), 30, 0.02, 1.0});
        checks.push_back({"version not green", 175, top + 76, 290, top + 150, Colour(kColGreen), 30, 0.0, 0.0});
        return checks;
      };
    };
    EXPECT_EQ(WaitForPixels(card(true)), "");
    run.Key(VirtualKey::kDown);  // the focus moves to Settings
    EXPECT_EQ(WaitForPixels(card(false)), "");

    // 759 pixels wide: the narrow layout, no footer box.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XResizeWindow(display, zq6test::FindGameWindow(display), 759, 720);
    XFlush(display);
    XCloseDisplay(display);
    EXPECT_EQ(WaitForPixels([](const Pixels& p) {
                if (p.width != 759) return NotFound("a window 759 wide");
                return Checks{{"no footer title", 400, 660, 759, 705, Colour(kColGold), 40, 0.0, 0.0}};
              }),
              "");
  });
}

}  // namespace
}  // namespace launcher_test
