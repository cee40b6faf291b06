// The demo's frame rate at 720p on lavapipe: zq6 playing the demo's draws scene unpaced (its frame times
// from ZQ6_PRESENT_DUMP, after 60 frames of warm-up) against an empty present loop (the renderer's own
// context clearing and presenting a 1280 x 720 swapchain with the same present mode on the same display).
// Goal: the demo's frame time at most 9x the empty loop's. Both frame times and the ratio are printed.
//
// Needs an X display and Vulkan (run under scripts/with-display.sh), and the built zq6 and demo game.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "os/process.h"
#include "render/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 60;
constexpr int kMeasured = 300;

double g_empty_ms = 0;

void BM_EmptyPresentLoop(benchmark::State& state) {
  setenv("ZQ6_PIPELINE_CACHE", "off", 0);  // the loop builds no pipeline: no cache folder
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no X display (run under scripts/with-display.sh)");
    return;
  }
  const int screen = DefaultScreen(display);
  const ::Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1280, 720, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
  XMapWindow(display, window);
  XSync(display, False);
  std::atomic<uint32_t> width{1280}, height{720};
  zq6render::Config config;
  config.window.kind = zq6vk::WindowInfo::kXlib;
  config.window.display = display;
  config.window.surface = window;
  config.window.width = &width;
  config.window.height = &height;
  config.skip_shader_cache = true;
  {
    auto renderer = zq6render::Renderer::Create(config, nullptr);
    for (auto _ : state) {
      for (int i = 0; i < kWarmUp; ++i) {
        if (!renderer->PresentOverlay()) {
          state.SkipWithError("Vulkan did not start");
          break;
        }
      }
      const auto start = Clock::now();
      for (int i = 0; i < kMeasured; ++i) renderer->PresentOverlay();
      g_empty_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kMeasured;
    }
  }
  state.counters["frame_ms"] = g_empty_ms;
  state.counters["fps"] = g_empty_ms > 0 ? 1000.0 / g_empty_ms : 0;
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}
BENCHMARK(BM_EmptyPresentLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DemoDrawsUnpaced(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq6-bench-frames-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path dump = dir / "present.txt";
  double demo_ms = 0;
  for (auto _ : state) {
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_PATH, std::string("--game_data_root=") + DEMO_GAME_DIR,
                    std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"};
    options.env = {{"ZQ6_DEMO_SCENE", "draws"},     {"ZQ6_DEMO_UNPACED", "1"},
                   {"ZQ6_DEMO_DRAWS_LOADING", "0"}, {"ZQ6_DEMO_FRAMES", std::to_string(kWarmUp + kMeasured)},
                   {"ZQ6_PRESENT_DUMP", dump.string()}, {"ZQ6_PIPELINE_CACHE_DIR", (dir / "pipelines").string()},
                   {"HOME", dir.string()}, {"SDL_AUDIODRIVER", "dummy"}};
    zq6os::Process child;
    std::string error;
    if (!child.Start(options, &error)) {
      state.SkipWithError(("cannot start zq6: " + error).c_str());
      break;
    }
    char buffer[4096];
    while (child.ReadOutput(buffer, sizeof buffer, 1000) >= 0) {
    }
    int code = 0;
    while (!child.Poll(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dump);
    std::vector<double> intervals;
    double t = 0, ms = 0;
    while (in >> t >> ms) intervals.push_back(ms);
    if (code != 0 || intervals.size() < size_t(kWarmUp + 10)) {
      state.SkipWithError("zq6 ended without its present times (ZQ6_PRESENT_DUMP)");
      break;
    }
    double sum = 0;
    for (size_t i = kWarmUp; i < intervals.size(); ++i) sum += intervals[i];
    demo_ms = sum / double(intervals.size() - kWarmUp);
  }
  std::filesystem::remove_all(dir);
  state.counters["frame_ms"] = demo_ms;
  state.counters["fps"] = demo_ms > 0 ? 1000.0 / demo_ms : 0;
  if (g_empty_ms > 0) state.counters["ratio_to_empty"] = demo_ms / g_empty_ms;  // goal: at most 9
  if (demo_ms > 0) std::printf("demo frame %.2f ms, empty present loop %.2f ms, ratio %.2f (goal <= 9)\n", demo_ms, g_empty_ms,
              g_empty_ms > 0 ? demo_ms / g_empty_ms : 0.0);
}
BENCHMARK(BM_DemoDrawsUnpaced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
