#include "app/zq6_app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rex/cvar.h>
#include <rex/runtime.h>
#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>
#include <rex/ui/ui_event.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "rt/flags.h"
#include "app/zq6_host_services.h"
#include "gpu/shader_bootstrap.h"
#include "kernel/hooks_threads.h"
#include "kernel/native_arena.h"
#include "launcher/launcher.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "overlay/content_install.h"
#include "overlay/graphics_menu.h"
#include "overlay/native_overlay.h"
#include "overlay/native_window.h"
#include "overlay/render_options.h"
#include "platform/controllers.h"
#include "platform/intro_skip.h"
#include "platform/native_audio.h"
#include "platform/native_input.h"
#include "rt/host_side.h"

namespace {

constexpr uint32_t kCursorAutoHideDelayMs = 500;
constexpr long kMinQuitSeconds = 1;
constexpr long kMinToastSeconds = 20;
constexpr int kMaxToasts = 12;

// Sleeps whole seconds; std::this_thread::sleep_for resumes after a signal for the rest of the time.
void SleepSeconds(long seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// The index of the first achievement whose label contains wanted; the first one when wanted is null or
// no label contains it.
size_t ChooseAchievement(const std::vector<rex::system::AchievementInfo>& list, const char* wanted) {
  if (!wanted) return 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].label.find(wanted) != std::string::npos) return i;
  }
  return 0;
}

// The window takes window_width x window_height only when both are above 0, so one side given alone
// (--window_width=1600 without --window_height) would be dropped: the missing side is taken from 16:9,
// rounded to the nearest pixel as the menu's sizes are (1600 gives 900, 900 gives 1600).
void CompleteWindowSizeFromOneSide() {
  const long width = zq6flags::LongFromText(rex::cvar::GetFlagByName("window_width"));
  const long height = zq6flags::LongFromText(rex::cvar::GetFlagByName("window_height"));
  if (width > 0 && height <= 0) {
    rex::cvar::SetFlagByName("window_height", std::to_string((9 * width + 8) / 16));
  } else if (height > 0 && width <= 0) {
    rex::cvar::SetFlagByName("window_width", std::to_string(std::min<long>((16 * height + 4) / 9, INT32_MAX)));
  }
}

}  // namespace

std::unique_ptr<rex::ui::WindowedApp> Zq6App::Create(rex::ui::WindowedAppContext& context) {
  if (Zq6LauncherRequested()) return Zq6CreateLauncherApp(context);
  return std::make_unique<Zq6App>(context, *zq6module::OpenGameModule());
}

Zq6App::Zq6App(rex::ui::WindowedAppContext& context, const rex::PPCImageInfo& image_info)
    : ReXApp(context, "zq6", image_info) {}

void Zq6App::OnConfigurePaths(rex::PathConfig& paths) {
  config_path_ = paths.config_path;
  Zq6NativeInputConfigDir(config_path_.parent_path().string());
}

void Zq6App::OnPreSetup(rex::RuntimeConfig& config) {
  const bool native_gpu = Zq6NativeGpuSelected();
  if (native_gpu) config.gpu_plugin_name.clear();
  if (!config.gpu_plugin && !config.gpu_plugin_name.empty()) {
    config.gpu_plugin = rex::system::LoadGpuPlugin(config.gpu_plugin_name, "any");
  }
  gpu_plugin_object_ = config.gpu_plugin.get();
  // A plain substring test: "--vsync=false" and any longer option beginning with it count as given.
  if (zq6os::CommandLine().find("--vsync") == std::string::npos) rex::cvar::SetFlagByName("vsync", "true");
  CompleteWindowSizeFromOneSide();
  if (native_gpu) ApplyRenderHeightToWindowSize();
  Zq6ApplyAudioLatency();
  if (Zq6NativeArenaSelected()) Zq6InstallNativeArena();
  if (Zq6NativeInputSelected()) Zq6InstallNativeInput(config);
  if (Zq6NativeAudioSelected()) Zq6InstallNativeAudio(config);
}

// A windowed native renderer gets a 16:9 window of its render height, unless the user sized the window.
void Zq6App::ApplyRenderHeightToWindowSize() {
  const uint32_t height = Zq6RenderHeight();
  if (rex::cvar::GetFlagByName("fullscreen") == "true" || height == 0) return;
  if (zq6flags::LongFromText(rex::cvar::GetFlagByName("window_width")) != 0 ||
      zq6flags::LongFromText(rex::cvar::GetFlagByName("window_height")) != 0) {
    return;
  }
  rex::cvar::SetFlagByName("window_width", std::to_string((16 * height + 4) / 9));
  rex::cvar::SetFlagByName("window_height", std::to_string(height));
}

std::unique_ptr<rex::ui::ImmediateDrawer> Zq6App::OnCreateImmediateDrawer() {
  return Zq6NativeGpuSelected() ? Zq6CreateNativeOverlayDrawer() : nullptr;
}

void Zq6App::OnCreateDialogs(rex::ui::ImGuiDrawer* drawer) {
  Zq6SetControllerNoticeTarget(drawer, &app_context());
  rex::ui::Presenter* presenter = gpu_plugin_object_ ? gpu_plugin_object_->presenter() : nullptr;
  Zq6InstallGraphicsMenu(runtime(), presenter, window(), app_context(), drawer, config_path_);
  if (Zq6NativeGpuSelected()) {
    Zq6NativeOverlayStart(drawer, app_context());
    Zq6ShaderBuildShowDialog(drawer);
  }
  if (rex::ui::Window* w = window()) {
    w->set_cursor_auto_hide_delay_ms(kCursorAutoHideDelayMs);
    w->SetCursorVisibility(rex::ui::Window::CursorVisibility::kAutoHidden);
  }
  if (const char* quit = zq6os::SwitchText("ZQ6_TEST_QUIT")) StartQuitTest(quit);
  if (const char* toast = zq6os::SwitchText("ZQ6_TEST_TOAST")) StartToastTest(toast);
}

void Zq6App::OnPreLaunchModule() {
  Zq6StartD3DProbe();
  const bool native_gpu = Zq6NativeGpuSelected();
  if (native_gpu) app_context().CallInUIThreadSynchronous([this] { Zq6NativeWindowOpened(window()); });
  Zq6InstallD3DObserver();
  if (native_gpu) Zq6ShaderBuildStart(runtime() ? runtime()->virtual_membase() : nullptr);
  Zq6InstallControllerAssignment(runtime());
  Zq6StartLogoSkipWatcher(runtime());
  Zq6InstallRequestedContent(runtime());
}

void Zq6App::OnWindowPixelSizeChanged(uint32_t width, uint32_t height) { Zq6NativeWindowResized(width, height); }

void Zq6App::OnShutdown() {
  Zq6StopGraphicsMenuAids();  // they read the runtime's controllers and renderer, which go after this
  Zq6EndContentInstalls();    // a run under way calls the runtime's content manager
  Zq6NativeOverlayStop();
  Zq6StopLogoSkipWatcher();  // it reads the runtime's input system, which goes after this
  zq6rt::hooks::QuiesceNativeThreads();
}

// Closes the application after a while along the user's own path (the window closing).
void Zq6App::StartQuitTest(const char* seconds_text) {
  const long seconds = std::max(long(zq6os::LeadingInteger(seconds_text)), kMinQuitSeconds);
  zq6os::DetachOptionalThread("QUIT test thread", [alive = alive_token(), seconds] {
    SleepSeconds(seconds);
    std::fputs("QUIT test: asking the application to quit\n", stderr);
    std::lock_guard lock(alive->mutex);
    if (!alive->app) return;
    alive->app->app_context().CallInUIThread([alive] {
      // The application is torn down on this thread only, so it cannot go away under the call.
      rex::ReXApp* app = alive->app;
      if (!app) return;
      rex::ui::UIEvent event(app->window());
      app->OnClosing(event);
    });
  });
}

// Shows achievement notifications after a while, to see the toast without earning anything.
void Zq6App::StartToastTest(const char* seconds_text) {
  long seconds = long(zq6os::LeadingInteger(seconds_text));
  if (seconds < 2) seconds = kMinToastSeconds;
  zq6os::DetachOptionalThread("TOAST test thread", [alive = alive_token(), seconds] { RunToastTest(alive, seconds); });
}

// The runtime (and its achievement manager) is made and replaced on the UI thread, so the test reads it
// only there: each step is a job posted to the UI thread, never a read from this thread.
void Zq6App::RunToastTest(const std::shared_ptr<AliveToken>& alive, long seconds) {
  SleepSeconds(seconds);
  const long every = long(zq6os::LeadingInteger(zq6os::SwitchText("ZQ6_TEST_TOAST_EVERY")));
  const int shows = every >= 1 ? kMaxToasts : 1;
  // The chosen achievement's id, written by the first job and read by the later ones (all on the UI thread).
  auto chosen = std::make_shared<std::optional<uint32_t>>();
  for (int shown = 1; shown <= shows; ++shown) {
    if (shown > 1) SleepSeconds(every);
    std::lock_guard lock(alive->mutex);
    if (!alive->app) return;
    alive->app->app_context().CallInUIThread([alive, chosen, shown] {
      // The application is torn down on this thread only, so it cannot go away under the job.
      rex::ReXApp* app = alive->app;
      if (!app) return;
      rex::system::AchievementManager* manager =
          app->runtime() && app->runtime()->kernel_state() ? app->achievements() : nullptr;
      if (shown == 1) {
        std::vector<rex::system::AchievementInfo> list;
        if (manager) list = manager->ListAchievements();
        std::fprintf(stderr, "TOAST test: %zu achievements known\n", list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          const rex::system::AchievementInfo& a = list[i];
          std::fprintf(stderr, "TOAST test: #%zu id=%u image=%u icon='%s' label='%s'\n", i, a.id, a.image_id,
                       a.icon_name.c_str(), a.label.c_str());
        }
        if (!list.empty()) {
          const size_t i = ChooseAchievement(list, zq6os::SwitchText("ZQ6_TEST_TOAST_NAME"));
          *chosen = list[i].id;
          std::fprintf(stderr, "TOAST test: showing #%zu id=%u '%s'\n", i, list[i].id, list[i].label.c_str());
        }
      }
      if (manager && *chosen) manager->ShowAchievementNotification(**chosen);
      std::fprintf(stderr, "TOAST test: shown #%d\n", shown);
    });
  }
}

// The program is built as the game application; harnesses that link the whole system bring their own.
__attribute__((weak)) rex::ui::WindowedApp::Creator rex::ui::GetWindowedAppCreator() { return &Zq6App::Create; }
