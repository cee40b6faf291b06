// The launcher's render loop: frames per second focused, unfocused, on the playing screen and on the
// guitar-mapping screen unfocused, each beside a bare loop that sleeps on the same absolute schedule
// (16.667 ms or 100 ms) in the same run. Goal: at least 0.95x the bare loop's rate in every state. After
// a 300 ms stall of the UI thread the schedule restarts instead of catching up: the ticks held by the
// stall and the late pass run back to back, then frames follow at the period (a catch-up would draw
// about 18 frames at once).
//
// Needs an X display and Vulkan (run under scripts/with-display.sh). One launcher per process: the
// launcher's benchmark measures every state in one run and reports them as counters.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <rex/ui/imgui_dialog.h>
#include <rex/ui/testing.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "render/gpu_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMeasure = std::chrono::seconds(2);

// The bare loop: sleeps to each frame of an absolute schedule with the given period.
void BareLoop(benchmark::State& state, std::chrono::nanoseconds period) {
  for (auto _ : state) {
    int64_t frames = 0;
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < kMeasure) {
      ++frames;
      next += period;
      const auto now = Clock::now();
      if (next <= now) {
        next = now;
        continue;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
      timespec ts{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    state.counters["fps"] = double(frames) / std::chrono::duration<double>(Clock::now() - start).count();
  }
}
void BM_BareLoop16ms(benchmark::State& state) { BareLoop(state, std::chrono::nanoseconds(16667000)); }
void BM_BareLoop100ms(benchmark::State& state) { BareLoop(state, std::chrono::milliseconds(100)); }
BENCHMARK(BM_BareLoop16ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop100ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Records when each launcher frame was drawn.
class FrameClock final : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO&) override {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
  }
  size_t FramesBetween(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto t : times) n += t >= from && t < to;
    return n;
  }
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

void BM_LauncherRenderLoop(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (scripts/with-display.sh)");
    return;
  }
  const std::filesystem::path prefix = std::filesystem::temp_directory_path() / "zq6-bench-launcher";
  setenv("ZQ6_PREFIX", prefix.c_str(), 1);
  setenv("ZQ6_NO_UPDATE_CHECK", "1", 1);
  setenv("ZQ6_LAUNCHER_SCREEN", "", 1);
  for (auto _ : state) {
    rex::ui::SDLWindowedAppContext context;
    if (!context.Initialize()) {
      state.SkipWithError("SDL cannot start");
      return;
    }
    auto app = std::make_unique<LauncherApp>(context);
    if (!app->OnInitialize()) {
      state.SkipWithError("the launcher did not start");
      return;
    }
    auto clock = std::make_unique<FrameClock>(app->imgui_drawer.get());
    struct Phase {
      const char* name;
      int screen;
      bool focused;
    };
    const Phase phases[] = {{"fps_focused", 0, true},
                            {"fps_unfocused", 0, false},
                            {"fps_playing", 4, true},
                            {"fps_mapper_unfocused", 5, false}};
    std::thread driver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // start-up frames: Vulkan warms up
      for (const Phase& phase : phases) {
        context.CallInUIThreadSynchronous([&] {
          app->screen.exchange(phase.screen);
          app->focused = phase.focused;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the period follows
        const auto from = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        const auto to = Clock::now();
        state.counters[phase.name] =
            double(clock->FramesBetween(from, to)) / std::chrono::duration<double>(to - from).count();
      }
      // A 300 ms stall of the UI thread, focused on home: the frames right after it.
      context.CallInUIThreadSynchronous([&] {
        app->screen.exchange(0);
        app->focused = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::atomic<int64_t> stall_end{0};
      context.CallInUIThread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stall_end = Clock::now().time_since_epoch().count();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      const Clock::time_point end{Clock::duration(stall_end.load())};
      state.counters["frames_within_50ms_after_stall"] =
          double(clock->FramesBetween(end, end + std::chrono::milliseconds(50)));
      rex::ui::testing::PushWindowCloseEvent(*app->window);
    });
    context.RunMainMessageLoop();
    driver.join();
    context.ExecutePendingFunctionsFromUIThread();
    app->OnDestroy();
    clock.reset();
    zq6rt::gpu::AdoptOverlayRenderer(nullptr);
    app.reset();
  }
  std::filesystem::remove_all(prefix);
}
BENCHMARK(BM_LauncherRenderLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
