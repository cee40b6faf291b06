// A small application on the frame, run as a child process by the life-cycle tests (the close path ends
// the process with _Exit). Every hook prints "HOOK <name>" on standard error (unbuffered, so nothing is
// lost to _Exit). Environment:
//   FRAME_HARNESS_FINALIZE=defer   OnFinalizePaths defers; FRAME_HARNESS_RESUME_MS=N resumes after N ms
//   FRAME_HARNESS_RUNTIME=ok       ConstructRuntime succeeds without building a runtime
//   FRAME_HARNESS_GUEST_MS=N       the launch runs a guest main thread for N ms (-1: until the process ends)
//   FRAME_HARNESS_LAUNCH_TWICE=1   the launch tries to start a second guest-exit watcher
//   FRAME_HARNESS_CLOSE_MS=N       SDL's quit request is pushed after N ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <SDL3/SDL.h>
#include <rex/system/xthread.h>
#include <rex/ui/testing.h>

#include "app/rex_app.h"

namespace {

void Hook(const char* name) { std::fprintf(stderr, "HOOK %s\n", name); }

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

bool EnvIs(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value && std::string(value) == expected;
}

// Runs fn on the UI thread after delay_ms.
void AfterDelay(rex::ui::WindowedAppContext& context, int delay_ms, std::function<void()> fn) {
  std::thread([&context, delay_ms, fn = std::move(fn)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    context.CallInUIThread(fn);
  }).detach();
}

class HarnessApp final : public rex::ReXApp {
 public:
  explicit HarnessApp(rex::ui::WindowedAppContext& context) : ReXApp(context, "frame_harness") {}

  bool OnInitialize() override {
    Hook("OnInitialize");
    std::fprintf(stderr, "POSITIONAL %zu\n", parsed_positional_options().size());
    int close_ms = EnvInt("FRAME_HARNESS_CLOSE_MS", -1);
    if (close_ms >= 0) {
      std::thread([close_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(close_ms));
        rex::ui::testing::PushQuitEvent();
      }).detach();
    }
    return ReXApp::OnInitialize();
  }
  void OnDestroy() override {
    Hook("OnDestroy");
    ReXApp::OnDestroy();
  }
  void OnPreSetup(rex::RuntimeConfig& config) override { Hook("OnPreSetup"); }
  void OnCreateDialogs(rex::ui::ImGuiDrawer* drawer) override { Hook("OnCreateDialogs"); }
  void OnShutdown() override { Hook("OnShutdown"); }
  void OnConfigurePaths(rex::PathConfig& paths) override { Hook("OnConfigurePaths"); }
  void OnConfigureLogging(rex::LogConfig& config) override { Hook("OnConfigureLogging"); }
  std::optional<rex::PathConfig> OnFinalizePaths(const rex::PathConfig& paths, ResumeFunction resume) override {
    Hook("OnFinalizePaths");
    std::fprintf(stderr, "TITLE %s\n", SDL_GetWindowTitle(window()->sdl_window()));
    if (!EnvIs("FRAME_HARNESS_FINALIZE", "defer")) return paths;
    int resume_ms = EnvInt("FRAME_HARNESS_RESUME_MS", -1);
    if (resume_ms >= 0) AfterDelay(app_context(), resume_ms, [resume, paths] { resume(paths); });
    return std::nullopt;
  }
  void OnConfigureFonts(ImFontAtlas* fonts) override { Hook("OnConfigureFonts"); }
  void OnConfigureStyle(ImGuiStyle& style, rex::ui::Style& rex_style) override { Hook("OnConfigureStyle"); }
  void OnPostInitLogging() override { Hook("OnPostInitLogging"); }
  void OnPreLaunchModule() override { Hook("OnPreLaunchModule"); }
  void OnPostLaunchModule(rex::system::XThread* thread) override { Hook("OnPostLaunchModule"); }
  void OnGuestThreadExit(rex::system::XThread* thread) override { Hook("OnGuestThreadExit"); }
  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override {
    Hook("OnCreateImmediateDrawer");
    return nullptr;
  }
  bool ConstructRuntime(const rex::PathConfig& paths) override {
    Hook("ConstructRuntime");
    if (EnvIs("FRAME_HARNESS_RUNTIME", "ok")) return true;
    return ReXApp::ConstructRuntime(paths);
  }
  void LaunchModule() override {
    Hook("LaunchModule");
    int guest_ms = EnvInt("FRAME_HARNESS_GUEST_MS", -2);
    if (guest_ms == -2) {
      ReXApp::LaunchModule();
      return;
    }
    app_context().CallInUIThreadDeferred([this, guest_ms] { LaunchJob(guest_ms); });
  }

 private:
  void LaunchJob(int guest_ms) {
    OnPreLaunchModule();
    auto body = [guest_ms] {
      if (guest_ms < 0) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(guest_ms));
    };
    rex::system::object_ref<rex::system::XThread> thread(new rex::system::XThread(nullptr, body));
    OnPostLaunchModule(thread.get());
    thread->Resume();
    if (EnvIs("FRAME_HARNESS_LAUNCH_TWICE", "1")) StartGuestExitWatcher(thread);
    StartGuestExitWatcher(std::move(thread));
  }
};

}  // namespace

rex::ui::WindowedApp::Creator rex::ui::GetWindowedAppCreator() {
  return [](WindowedAppContext& context) -> std::unique_ptr<WindowedApp> {
    Hook("Create");
    return std::make_unique<HarnessApp>(context);
  };
}
