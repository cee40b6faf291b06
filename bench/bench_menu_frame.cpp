// One UI frame of the overlay: the stand-in ImGui drawer drawing into the real overlay drawer (no renderer:
// each overlay frame is built and dropped), at 1280 x 720 and 1920 x 1080, with only the FPS window and
// with the options menu open on its GRAPHICS tab (native and SDK variants). Each case reports
// CPU microseconds per frame, the frame's vertex and index counts and, for the open menu, the ratio to
// the closed frame measured just before it (goal: at most 6x). A memcpy of one frame's vertices is the
// physical baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <imgui.h>

#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/fps_meter.h"
#include "overlay/graphics_dialog.h"
#include "overlay/native_overlay.h"

namespace {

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

void CountFrame(benchmark::State& state) {
  const ImDrawData* data = ImGui::GetDrawData();
  state.counters["vertices"] = data ? data->TotalVtxCount : 0;
  state.counters["indices"] = data ? data->TotalIdxCount : 0;
}

// state.range(0): display height (720 or 1080); range(1): 0 closed, 1 native menu, 2 SDK menu.
void BM_OverlayFrame(benchmark::State& state) {
  Overlay& overlay = Shared();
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
    for (int i = 0; i < 10; ++i) overlay.Frame(width, height);  // sizes settle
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
    ->ArgsProduct({{720, 1080}, {0, 1, 2}})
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
