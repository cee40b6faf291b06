// One UI frame of the overlay: the stand-in ImGui drawer drawing into the real overlay drawer (no renderer:
// each overlay frame is built and dropped), at 1280 x 720 and 1920 x 1080, with only the FPS window and
// with the options menu open on its GRAPHICS tab (native and SDK variants) and on its GAME, CONTROLLERS
// (four players dealt from an input system, ten key rows) and DOWNLOADABLE CONTENT (twenty installed
// packs, listed from a runtime's content folder) tabs. Each case reports CPU microseconds per frame, the
// frame's vertex and index counts and, for the open menu, the ratio to the closed frame measured just
// before it (goal: at most 6x). A memcpy of one frame's vertices is the physical baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include <imgui.h>

#include <rex/input/input_system.h>
#include <rex/ppc.h>
#include <rex/runtime.h>
#include <rex/system/kernel_state.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/content_install.h"
#include "overlay/fps_meter.h"
#include "overlay/graphics_dialog.h"
#include "overlay/native_overlay.h"
#include "platform/controllers.h"
#include "platform/menu_pad.h"
#include "support/listed_pads.h"

namespace {

namespace fs = std::filesystem;

// Four controllers, two guitars and two gamepads, that the players table lists.
std::vector<std::string> FourPadNames() {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 4; ++i) {
    names.push_back((i % 2 ? "Guitar Controller No. " : "Gamepad No. ") + std::to_string(i + 1));
  }
  return names;
}

// The game's side the tabs read: the four players' assignment, and a runtime whose content folder holds
// twenty installed packs (folders named as packs are; their names show where no display name is kept).
struct GameSide {
  rex::input::InputSystem input{false};
  fs::path root;
  std::unique_ptr<rex::Runtime> runtime;

  GameSide() {
    input.AddDriver(std::make_unique<zq6test::ListedPads>(FourPadNames()));
    input.RefreshDevices();
    Zq6InstallControllerAssignmentInto(&input);
    char folder[] = "/tmp/zq6-bench-menu-XXXXXX";
    root = mkdtemp(folder) ? fs::path(folder) : fs::temp_directory_path() / "zq6-bench-menu";
    for (int i = 0; i < 20; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%02d5A513600BARPACK%04d", i, i);
      fs::create_directories(root / "user" / "content" / "5A513600" / "00000002" / name);
    }
    runtime = std::make_unique<rex::Runtime>(root / "game", root / "user", "", root / "cache", "");
    if (runtime->Setup(rex::PPCImageInfo{}, rex::RuntimeConfig()) == rex::kStatusSuccess) {
      runtime->kernel_state()->set_title_id(0x5A513600);
      g_runtime.store(runtime.get());
    }
  }
  ~GameSide() {
    g_runtime.store(nullptr);
    runtime.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Overlay {
  rex::ui::SDLWindowedAppContext context;
  std::unique_ptr<rex::ui::Window> window;
  std::unique_ptr<rex::ui::ImmediateDrawer> immediate;
  std::unique_ptr<rex::ui::ImGuiDrawer> drawer;

  Overlay() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    context.Initialize();
    window = rex::ui::Window::Create(context, "bench");
    immediate = Zq6CreateNativeOverlayDrawer();
    drawer = std::make_unique<rex::ui::ImGuiDrawer>(window.get(), 0);
    drawer->SetImmediateDrawer(immediate.get());
    for (int i = 0; i < 300; ++i) Zq6FpsNoteFrame(16.7);
    Zq6UpdateFpsWindow(drawer.get(), true);
  }
  ~Overlay() {
    if (Zq6GraphicsMenu()) Zq6ToggleGraphicsMenu();
    Zq6UpdateFpsWindow(drawer.get(), false);
    Frame(1280, 720);
    drawer.reset();
    Zq6MenuSetPointers({});
  }
  void Frame(uint32_t width, uint32_t height) {
    rex::ui::UIDrawContext ui(nullptr, width, height);
    drawer->Draw(ui);
  }
  // CPU microseconds per frame over n frames (the thread's own time: a loaded machine's waits left out).
  double Time(uint32_t width, uint32_t height, int n) {
    const auto cpu_us = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    const double start = cpu_us();
    for (int i = 0; i < n; ++i) Frame(width, height);
    return (cpu_us() - start) / n;
  }
};

Overlay& Shared() {
  static Overlay* overlay = new Overlay;  // one SDL context per process
  return *overlay;
}

GameSide& SharedGame() {
  static GameSide* game = new GameSide;  // lives as long as the process, as the game's side does
  return *game;
}

// Steps the open menu from the tab it shows (ImGui keeps the last one) to `tab`, as the pad's shoulders do.
void StepToTab(int tab) {
  const int from = Zq6GraphicsMenu() ? Zq6GraphicsMenu()->current_tab() : 0;
  zq6rt::PadState pressed{};
  pressed.buttons = tab > from ? 0x0200 : 0x0100;  // right or left shoulder
  for (int i = 0; i < std::abs(tab - from); ++i) {
    Zq6MenuPadFeed(0, pressed, false);
    Zq6MenuPadFeed(0, zq6rt::PadState{}, false);
  }
}

void CountFrame(benchmark::State& state) {
  const ImDrawData* data = ImGui::GetDrawData();
  state.counters["vertices"] = data ? data->TotalVtxCount : 0;
  state.counters["indices"] = data ? data->TotalIdxCount : 0;
}

// state.range(0): display height (720 or 1080); range(1): 0 closed, 1 native menu, 2 SDK menu, 3 to 5
// the native menu on its GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs.
void BM_OverlayFrame(benchmark::State& state) {
  Overlay& overlay = Shared();
  SharedGame();
  if (Zq6GetAssignment() == nullptr || Zq6GetAssignment()->Snapshot().size() != 4 || ListDlc().size() != 20) {
    state.SkipWithError("the four players or the twenty packs are not there");
    return;
  }
  const uint32_t height = uint32_t(state.range(0)), width = height * 16 / 9;
  const int mode = int(state.range(1));
  Zq6MenuSetPointers({nullptr, overlay.window.get(), &overlay.context, overlay.drawer.get(), "/nonexistent/zq6.toml",
                      mode != 2});
  if (Zq6GraphicsMenu()) {
    Zq6ToggleGraphicsMenu();
    overlay.Frame(width, height);
  }
  const double closed_us = overlay.Time(width, height, 2000);
  if (mode != 0) {
    Zq6ToggleGraphicsMenu();
    overlay.Frame(width, height);
    const int tab = mode >= 3 ? mode - 2 : 0;
    StepToTab(tab);
    for (int i = 0; i < 10; ++i) overlay.Frame(width, height);  // the tab shows, sizes settle
    if (Zq6GraphicsMenu()->current_tab() != tab) state.SkipWithError("the tab did not open");
  }
  for (auto _ : state) overlay.Frame(width, height);
  CountFrame(state);
  const double us = overlay.Time(width, height, 1000);
  state.counters["us_per_frame"] = us;
  if (mode != 0) state.counters["x_closed"] = us / closed_us;
  if (Zq6GraphicsMenu()) {
    Zq6ToggleGraphicsMenu();
    overlay.Frame(width, height);
  }
}
BENCHMARK(BM_OverlayFrame)
    ->ArgsProduct({{720, 1080}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"height", "menu"})
    ->Unit(benchmark::kMicrosecond);

// The physical baseline: copying one open-menu frame's worth of vertices (about 12,000 of 20 bytes).
void BM_MemcpyFrameVertices(benchmark::State& state) {
  std::vector<char> from(12000 * 20, 1), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_MemcpyFrameVertices)->Unit(benchmark::kMicrosecond);

}  // namespace
