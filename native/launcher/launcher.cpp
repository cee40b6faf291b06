#include "launcher/launcher.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <rex/cvar.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "overlay/native_overlay.h"
#include "overlay/native_window.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "rt/flags.h"

namespace {

const char* TaskTitle(Task::Kind kind) {
  switch (kind) {
    case Task::Kind::Build:
      return "Building the game";
    case Task::Kind::Rebuild:
      return "Rebuilding the game";
    case Task::Kind::Update:
      return "Updating Velmora";
    default:
      return "Saving a problem report";
  }
}

// A relative sleep that a signal does not cut short.
void SleepFor(struct timespec remaining) {
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

struct timespec ToTimespec(std::chrono::nanoseconds ns) {
  struct timespec ts{};
  ts.tv_sec = time_t(ns.count() / 1000000000);
  ts.tv_nsec = long(ns.count() % 1000000000);
  return ts;
}

}  // namespace

namespace launcher {

FirstScreen ChooseFirstScreen(bool installed, const char* screen_env, bool mapper_only) {
  FirstScreen first;
  first.screen = mapper_only ? 5 : installed ? 0 : 1;
  if (screen_env) {
    const std::string word = screen_env;
    first.screen = word == "setup"      ? 1
                   : word == "build"    ? 2
                   : word == "settings" ? 3
                   : word == "playing"  ? 4
                   : word == "mapper"   ? 5
                                        : 0;
    first.demo = word == "build" || word == "playing";
  }
  return first;
}

int64_t FramePeriodNs(int screen, bool focused) {
  constexpr int64_t kFocused = 16667000;
  constexpr int64_t kIdle = 100000000;
  if (screen == 4) return kIdle;
  return focused || screen == 5 ? kFocused : kIdle;
}

int AutoPlaySeconds(const char* value) {
  if (!value || !*value) return -1;
  const int64_t n = zq6os::LeadingInteger(value);
  // A huge value saturates; a day is as good as forever here and keeps the sleep in range.
  if (n >= 2) return int(n < 86400 ? n : 86400);
  return 1;
}

std::string UpdateVersion(const std::string& line) {
  static constexpr std::string_view kName = "Velmora ";
  const size_t a = line.find(kName);
  const size_t b = line.find(" is available");
  if (a == std::string::npos || b == std::string::npos || b <= a + kName.size()) return {};
  return line.substr(a + kName.size(), b - a - kName.size());
}

}  // namespace launcher

bool MapperOnly() {
  static const bool only =
      FLAGS_guitar_mapper_storage_().get() || zq6os::CommandLine().find("--guitar-mapper") != std::string::npos;
  return only;
}

LauncherApp::LauncherApp(rex::ui::WindowedAppContext& context) : WindowedApp(context, "zq6-launcher") {}

LauncherApp::~LauncherApp() {
  // A job still posted from a detached thread, or a chooser's late answer, finds the launcher gone.
  alive_->store(false);
  {
    std::lock_guard lock(pick_gate_->mutex);
    pick_gate_->app = nullptr;
  }
  StopPresenting();
}

bool LauncherApp::OnInitialize() {
  const bool mapper_only = MapperOnly();
  // 1. Controllers: SDL's HIDAPI drivers only when asked for.
  SDL_SetHint("SDL_JOYSTICK_HIDAPI", zq6os::SwitchSet("ZQ6_INPUT_HIDAPI") ? "1" : "0");
  SDL_InitSubSystem(SDL_INIT_GAMEPAD);
  // 2-3. The window.
  window = rex::ui::Window::Create(app_context(), mapper_only ? "Velmora - Guitar mapping" : "Velmora");
  if (!window) return false;
  window->SetDesiredLogicalSize(1280, 720);
  window->AddListener(this);
  if (!window->Open()) return false;
  // 4. Its native handles.
  Zq6NativeWindowOpened(window.get());
  zq6rt::NativeWindow native{};
  if (!Zq6GetNativeWindow(&native)) {
    std::fputs("LAUNCHER: no native window\n", stderr);
    return false;
  }
  // 5-6. The launcher's own renderer, made the process-wide one.
  zq6render::Config config;
  config.window.kind = native.kind;
  config.window.display = native.display;
  config.window.surface = native.surface;
  config.window.width = native.width;
  config.window.height = native.height;
  config.skip_shader_cache = true;
  config.internal_height = 720;
  std::string error;
  std::unique_ptr<zq6render::Renderer> made = zq6render::Renderer::Create(config, &error);
  if (!made) {
    std::fprintf(stderr, "LAUNCHER: renderer: %s\n", error.c_str());
    return false;
  }
  renderer = made.get();
  zq6rt::gpu::AdoptOverlayRenderer(std::move(made));
  // 7. Presented with FIFO and without multisampling, from the overlay's first tick on.
  rex::cvar::SetFlagByName("present_mode", "fifo");
  rex::cvar::SetFlagByName("msaa", "off");
  // 8. Drawers.
  overlay_drawer = Zq6CreateNativeOverlayDrawer();
  // The style is set through the drawer's set-up hook: 1.86 offers no way to reach the drawer's ImGui
  // context from outside, and the hook runs right after ImGui's defaults.
  imgui_drawer = std::make_unique<rex::ui::ImGuiDrawer>(
      window.get(), 0, SetupFonts, [](ImGuiStyle& style, rex::ui::Style&) { ApplyLauncherStyle(style); });
  imgui_drawer->SetImmediateDrawer(overlay_drawer.get());
  // 9-10. Navigation, style and colours.
  ImGuiIO& io = imgui_drawer->GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
  // 11. The dialog that draws the screens.
  dialog = std::make_unique<LauncherDialog>(imgui_drawer.get(), this);
  // 12-15. What is installed, its settings, and the first screen.
  install = ReadInstall();
  installed_now = install.installed;
  settings.Load();
  const launcher::FirstScreen first =
      launcher::ChooseFirstScreen(install.installed, zq6os::SwitchText("ZQ6_LAUNCHER_SCREEN"), mapper_only);
  screen.exchange(first.screen);
  demo = first.demo;
  // 16. The update check (its presence alone switches it off).
  if (!mapper_only && !zq6os::SwitchSet("ZQ6_NO_UPDATE_CHECK")) {
    update_task = std::make_unique<Task>(Task::Kind::UpdateCheck, std::vector<std::string>{"update"});
  }
  // 17. The automatic Play of tests: the press is dropped when the launcher closed first.
  if (const int seconds = launcher::AutoPlaySeconds(zq6os::SwitchText("ZQ6_TEST_LAUNCHER_PLAY")); seconds > 0) {
    zq6os::DetachOptionalThread("LAUNCHER test thread", [alive = alive_, context = &app_context(), app = this, seconds] {
      SleepFor(ToTimespec(std::chrono::seconds(seconds)));
      if (!alive->load()) return;
      context->CallInUIThread([alive, app] {
        if (!alive->load() || app->closing) return;
        std::fputs("LAUNCHER test: Play\n", stderr);
        app->Play();
      });
    });
  }
  // 18. Frames.
  std::string reason;
  render_thread = zq6os::TryStartThread(&reason, [this] { RenderLoop(); });
  if (!render_thread.joinable()) {
    std::fprintf(stderr, "LAUNCHER: the render thread could not start (%s)\n", reason.c_str());
    return false;
  }
  return true;
}

void LauncherApp::RenderLoop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  while (!closing) {
    {
      std::unique_lock lock(tick_mutex);
      tick_done = false;
      app_context().CallInUIThread([this, alive = alive_] {
        if (!alive->load()) return;  // a tick left over after the launcher was gone
        if (!closing && imgui_drawer && window) {
          const bool sized = window->IsOpen();
          Zq6NativeOverlayTick(imgui_drawer.get(), sized ? window->GetActualPhysicalWidth() : 0,
                               sized ? window->GetActualPhysicalHeight() : 0);
        }
        std::lock_guard done(tick_mutex);
        tick_done = true;
        tick_cv.notify_all();
      });
      tick_cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(250),
                         [this] { return tick_done || closing; });
    }
    if (closing) break;
    renderer->PresentOverlay();
    next += std::chrono::nanoseconds(launcher::FramePeriodNs(screen, focused));
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      next = now;  // a late frame is not caught up
      continue;
    }
    SleepFor(ToTimespec(next - now));
  }
}

void LauncherApp::StopPresenting() {
  closing = true;
  {
    // Under the mutex, so that a render thread between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(tick_mutex);
    tick_cv.notify_all();
  }
  if (render_thread.joinable()) render_thread.join();
  // Once the presents have ended the launcher lets go of the renderer: the process owns it and may
  // destroy it before the launcher is destroyed.
  if (zq6render::Renderer* released = std::exchange(renderer, nullptr)) released->ReleaseWindow();
}

// The window is destroyed right after its listeners hear this: the presents end first, and the renderer
// lets go of it.
void LauncherApp::OnClosing(rex::ui::UIEvent&) {
  StopPresenting();
  app_context().QuitFromUIThread();
}

void LauncherApp::OnResize(rex::ui::UISetupEvent&) {
  if (!window) return;
  const bool sized = window->IsOpen();
  Zq6NativeWindowResized(sized ? window->GetActualPhysicalWidth() : 0, sized ? window->GetActualPhysicalHeight() : 0);
}

void LauncherApp::OnGotFocus(rex::ui::UISetupEvent&) { focused = true; }

void LauncherApp::OnLostFocus(rex::ui::UISetupEvent&) { focused = false; }

void LauncherApp::OnFileDrop(rex::ui::FileDropEvent& e) {
  if (MapperOnly()) return;
  std::lock_guard lock(pick_mutex);
  pending_path = e.path().string();
  if (screen == 0 && !install.installed) screen.exchange(1);
}

void LauncherApp::OnDestroy() {
  StopPresenting();
  std::unique_ptr<Task> dropped = std::move(task);
  dropped.reset();
  dropped = std::move(update_task);
  dropped.reset();
  dialog.reset();
  imgui_drawer.reset();
}

void LauncherApp::StartTask(Task::Kind kind, std::vector<std::string> args) {
  std::unique_ptr<Task> previous = std::exchange(task, std::make_unique<Task>(kind, std::move(args)));
  previous.reset();
  task_title = TaskTitle(kind);
  task_record_read = false;
  screen.exchange(2);
}

void LauncherApp::Play() {
  std::vector<std::string> args = {"launch"};
  if (const char* extra = zq6os::SwitchText("ZQ6_LAUNCHER_GAME_ARGS")) {
    for (std::string& word : SplitWords(extra)) args.push_back(std::move(word));
  }
  std::unique_ptr<Task> previous = std::exchange(play_task, std::make_unique<Task>(Task::Kind::Play, args));
  previous.reset();
  play_start = std::chrono::steady_clock::now();
  screen.exchange(4);
  flash = 1.0f;
}

bool Zq6LauncherRequested() {
  if (MapperOnly()) return true;
  const char* requested = zq6os::SwitchText("ZQ6_LAUNCHER");
  if (requested && *requested && std::string(requested) != "0") return true;
  return FLAGS_launcher_storage_().get();
}

std::unique_ptr<rex::ui::WindowedApp> Zq6CreateLauncherApp(rex::ui::WindowedAppContext& context) {
  return std::make_unique<LauncherApp>(context);
}
