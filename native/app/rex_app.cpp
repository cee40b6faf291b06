/*
 * Runs a windowed application's start-up and teardown around the runtime. OnInitialize resolves
 * the folders, loads the configuration and logging, and creates the GPU plugin, the window and the
 * overlays. It then builds the runtime, loads the entry XEX and defers the launch of its main
 * thread to the UI thread. Callbacks kept by the flag registry, the input system and the resume
 * path reach the app only through the shared alive token, whose mutex also guards the overlay
 * dialog slots. A watcher thread waits for the guest's main thread and then quits the loop.
 * Closing the window ends the process at once, while OnDestroy tears everything down in order.
 */
#include "app/rex_app.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include <rex/cvar.h>
#include <rex/filesystem.h>
#include <rex/graphics/graphics_system.h>
#include <rex/input/input_system.h>
#include <rex/kernel/crt.h>
#include <rex/message_box.h>
#include <rex/runtime.h>
#include <rex/system/achievement_manager.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/ui/keybinds.h>

#include "os/thread_start.h"
#include "os/zq6os.h"
#include "overlay/native_window.h"
#include "overlay/settings_file.h"
#include "rt/flags.h"
#include "rt/string_ifs.h"

namespace rex {

namespace {

// The message is dropped when GetLoggerRaw returns null for the core category, so this can be
// called before logging is set up.
template <typename... Args>
void LogCore(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) {
  if (spdlog::logger* logger = GetLoggerRaw(log::core())) logger->log(level, format, std::forward<Args>(args)...);
}

// Logged at error level and shown in a message box.
void ReportStartupError(const std::string& text) {
  LogCore(spdlog::level::err, "{}", text);
  // The error is logged first, so it stays in the log even if the message box cannot be shown.
  ShowSimpleMessageBox(SimpleMessageBoxType::kError, text);
}

// An unset flag gives an empty path, which the callers below treat as not given.
std::filesystem::path FlagPath(const char* name) { return std::filesystem::path(cvar::GetFlagByName(name)); }

}  // namespace

// The alive token points back at this app. It is shared with every callback that may outlive the
// app.
ReXApp::ReXApp(ui::WindowedAppContext& app_context, std::string name, PPCImageInfo image_info)
    : WindowedApp(app_context, std::move(name)), image_info_(image_info),
      alive_(std::make_shared<AliveToken>(this)) {}

// Detaching twice, once in OnDestroy and once here, only sets the pointer to null again.
ReXApp::~ReXApp() { DetachAliveToken(); }

void ReXApp::DetachAliveToken() {
  // Taking the lock means a callback that already holds the token finishes before the pointer is
  // cleared.
  std::lock_guard lock(alive_->mutex);
  alive_->app = nullptr;
}

bool ReXApp::OnInitialize() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  // The closure holds the token, not this, so a resume that arrives after the app is gone does
  // nothing.
  ResumeFunction resume = [alive = alive_](PathConfig paths) {
    ReXApp* app = nullptr;
    {
      std::lock_guard lock(alive->mutex);
      app = alive->app;
    }
    if (app) app->ResumeStartup(std::move(paths));
  };
  // An empty result postpones start-up: OnInitialize still succeeds, and the runtime is built only
  // when resume is later called with the paths.
  std::optional<PathConfig> paths = OnFinalizePaths(path_config_, std::move(resume));
  if (!paths) return true;
  if (!ConstructRuntime(*paths)) return false;
  LaunchModule();
  return true;
}

void ReXApp::ResumeStartup(PathConfig paths) {
  // A resume that arrives after shutdown began builds nothing.
  if (is_shutting_down()) return;
  if (ConstructRuntime(paths)) {
    LaunchModule();
  } else {
    // main reads startup_failed after the loop ends and then returns 1.
    MarkStartupFailed();
    app_context().QuitFromUIThread();
  }
}

// Folders, configuration file and logging.

bool ReXApp::SetupEnvironment() {
  std::filesystem::path exe_folder = filesystem::GetExecutableFolder();
  PathConfig paths;
  paths.game_data_root = FlagPath("game_data_root");
  paths.user_data_root = FlagPath("user_data_root");
  // Without the flag, user data goes to the user folder under the application's name; cache_root
  // defaults beneath it below.
  if (paths.user_data_root.empty()) paths.user_data_root = filesystem::GetUserFolder() / GetName();
  paths.update_data_root = FlagPath("update_data_root");
  paths.cache_root = FlagPath("cache_root");
  if (paths.cache_root.empty()) paths.cache_root = paths.user_data_root / "cache";
  paths.metadata_root = FlagPath("metadata_root");
  // The configuration file sits next to the executable, named after the application, for example
  // zq6.toml for the name zq6.
  paths.config_path = exe_folder / (GetName() + ".toml");
  // The hook may change any path, so the members are copied only after it returns.
  OnConfigurePaths(paths);

  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;
  config_path_ = paths.config_path;
  path_config_ = std::move(paths);

  std::error_code error;
  // Any kind of entry at the path counts as present (its "Loaded config" line), but only a regular file of
  // a sane size is read: a FIFO, device, folder or huge file is refused with its line, neither read nor
  // replaced.
  const bool config_exists = std::filesystem::exists(std::filesystem::symlink_status(config_path_, error));
  bool config_readable = false;
  if (config_exists) {
    // The descriptor only probes that the file is readable within the size cap. It is closed at
    // once, and LoadConfig opens the file again by name.
    const int fd = zq6os::OpenForReading(config_path_.string(), nullptr, kZq6SettingsFileBytes);
    config_readable = fd >= 0;
    if (fd >= 0) close(fd);
  }
  if (config_readable) cvar::LoadConfig(config_path_.string());

  std::string level = cvar::GetFlagByName("log_level");
  // Only the level info is raised to trace; for example, log_level=warn with log_verbose stays
  // warn.
  if (zq6flags::BoolFromText(cvar::GetFlagByName("log_verbose")) && level == "info") level = "trace";
  LogConfig log_config =
      BuildLogConfig(level, ParseCategoryLevelsFromConfig(config_readable ? config_path_ : std::filesystem::path()));
  log_config.app_name = GetName();
  log_config.log_folder = exe_folder / "logs";
  OnConfigureLogging(log_config);
  ApplyLogCvarOverrides(log_config);
  InitLogging(log_config);
  RegisterLogLevelCallback();
  // The capture sink is added after InitLogging, so lines logged before this point do not reach
  // the console overlay.
  log_sink_ = std::make_shared<LogCaptureSink>();
  AddSink(log_sink_);
  OnPostInitLogging();

  if (config_exists) LogCore(spdlog::level::debug, "Loaded config: {}", config_path_.filename().string());
  LogCore(spdlog::level::debug, "{} starting", GetName());
  if (!game_data_root_.empty()) LogCore(spdlog::level::debug, "  Game directory: {}", game_data_root_.string());
  if (!user_data_root_.empty()) LogCore(spdlog::level::debug, "  User data:      {}", user_data_root_.string());
  if (!update_data_root_.empty()) LogCore(spdlog::level::debug, "  Update data:    {}", update_data_root_.string());
  LogCore(spdlog::level::debug, "  Cache root:     {}", cache_root_.string());
  if (!metadata_root_.empty()) LogCore(spdlog::level::debug, "  Metadata root:  {}", metadata_root_.string());
  return true;
}

// Presentation.

bool ReXApp::SetupPresentation() {
  // This reads the gpu_plugin flag, which is registered with a start-up lifecycle.
  runtime_config_.gpu_plugin_name = cvar::GetFlagByName("gpu_plugin");
  runtime_config_.audio_system_factory = [](runtime::FunctionDispatcher* dispatcher) {
    return audio::sdl::SDLAudioSystem::Create(dispatcher);
  };
  runtime_config_.input_system_factory = [](bool tool_mode) { return input::CreateDefaultInputSystem(tool_mode); };
  runtime_config_.kernel_init = kernel::InitializeKernel;
  // The hook may set gpu_plugin itself. In that case the name is not used to load one.
  OnPreSetup(runtime_config_);

  if (!runtime_config_.gpu_plugin && !runtime_config_.gpu_plugin_name.empty()) {
    runtime_config_.gpu_plugin = system::LoadGpuPlugin(runtime_config_.gpu_plugin_name, "any");
    if (!runtime_config_.gpu_plugin) {
      ReportStartupError(fmt::format("Failed to load GPU plugin '{}'. See log for details.",
                                     runtime_config_.gpu_plugin_name));
      return false;
    }
  }
  system::GpuPlugin* plugin = runtime_config_.gpu_plugin.get();
  if (plugin) {
    uint32_t status = plugin->Setup(app_context());
    // Statuses are compared against kFailureStatus: any value at or above it is a failure.
    if (status >= kFailureStatus) {
      LogCore(spdlog::level::err, "Graphics presentation setup failed: {:08X}", status);
      return false;
    }
  }

  window_ = ui::Window::Create(app_context(), GetName());
  if (!window_) {
    LogCore(spdlog::level::err, "Failed to create window");
    return false;
  }
  window_->SetTitle(GetName() + " " + kBuildBanner);
  window_->AddListener(this);
  window_->AddInputListener(this, 0);
  if (zq6flags::BoolFromText(cvar::GetFlagByName("fullscreen"))) window_->SetFullscreen(true);
  // ifs<int> turns the monitor flag's text into the index passed to SetMonitor.
  window_->SetMonitor(string::detail::ifs<int>(cvar::GetFlagByName("monitor"), false));

  // The configured size is fitted to the display (Zq6FitWindowToDisplay) wherever it reaches the window:
  // a window larger than the display, or placed across its edge, would put the menu out of reach.
  WatchWindowFlag("fullscreen", [](ui::Window& window, const std::string& value) {
    window.SetFullscreen(zq6flags::BoolFromText(value));
  });
  WatchWindowFlag("fullscreen_exclusive", [](ui::Window& window, const std::string&) { window.RefreshFullscreen(); });
  WatchWindowFlag("monitor", [](ui::Window& window, const std::string& value) {
    window.SetMonitor(string::detail::ifs<int>(value, false));
    Zq6FitWindowToDisplay(window);
  });
  WatchWindowFlag("window_width", [](ui::Window& window, const std::string&) { Zq6FitWindowToDisplay(window); });
  WatchWindowFlag("window_height", [](ui::Window& window, const std::string&) { Zq6FitWindowToDisplay(window); });
  WatchWindowFlag("resolution", [](ui::Window& window, const std::string&) {
    Zq6FitWindowToDisplay(window);
    window.RefreshFullscreen();
  });

  // A game that runs with no window to show it is not a start: the size asked for may be impossible,
  // or the display may refuse the window. It opens at the size fitted to its display, and is fitted again
  // and centred once it is there: a window manager's frame, which takes room, is only known then, and a
  // window manager may have put it elsewhere.
  Zq6FitWindowToDisplay(*window_);
  if (!window_->Open()) {
    ReportStartupError("The window could not be opened. See log for details.");
    return false;
  }
  // The second fit passes true, after the window is open, when its frame size and placement can be
  // known.
  Zq6FitWindowToDisplay(*window_, true);

  // With a plugin, the drawers and overlays need both its presenter and its graphics provider.
  // Without a plugin, the subclass's immediate drawer is used and the overlays get no presenter.
  if (plugin) {
    ui::Presenter* presenter = plugin->presenter();
    if (presenter) {
      if (system::GraphicsProvider* provider = plugin->graphics_provider()) {
        immediate_drawer_ = provider->CreateImmediateDrawer();
        if (immediate_drawer_) {
          immediate_drawer_->SetPresenter(presenter);
          SetupOverlays(presenter, immediate_drawer_.get());
        }
      }
      window_->SetPresenter(presenter);
    }
  } else {
    immediate_drawer_ = OnCreateImmediateDrawer();
    if (immediate_drawer_) SetupOverlays(nullptr, immediate_drawer_.get());
  }
  return true;
}

// A flag changed from any thread is applied on the UI thread. The outer check avoids posting work
// for a detached app.
void ReXApp::WatchWindowFlag(const std::string& name,
                             std::function<void(ui::Window&, const std::string&)> handler) {
  // The registry keeps change callbacks for the rest of the process, so they reach the application only
  // through the alive token, and only ever on the UI thread.
  cvar::RegisterChangeCallback(name, [alive = alive_, handler = std::move(handler)](const std::string&,
                                                                                     const std::string& value) {
    std::lock_guard lock(alive->mutex);
    if (!alive->app) return;
    // The value is copied into the posted task, so the task does not depend on the callback's
    // argument living on.
    alive->app->app_context().CallInUIThread([alive, handler, value] {
      ReXApp* app = nullptr;
      {
        // The app is checked again because it may have been detached between posting the task and
        // running it.
        std::lock_guard lock(alive->mutex);
        app = alive->app;
      }
      if (app && app->window_) handler(*app->window_, value);
    });
  });
}

void ReXApp::SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* drawer) {
  imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(
      window_.get(), 64, [this](ImFontAtlas* fonts) { OnConfigureFonts(fonts); },
      [this](ImGuiStyle& style, ui::Style& rex_style) { OnConfigureStyle(style, rex_style); });
  imgui_drawer_->SetPresenter(presenter);
  imgui_drawer_->SetImmediateDrawer(drawer);
  RegisterOverlayBinds();
  OnCreateDialogs(imgui_drawer_.get());
}

// RegisterOverlayBinds and OnDestroy both walk this table, so a bind added here is both registered
// and unregistered.
const ReXApp::OverlayBind ReXApp::kOverlayBinds[4] = {
    {"bind_debug_overlay", "F3", "Toggle debug overlay", &ReXApp::ToggleDebugOverlay},
    {"bind_console", "Backtick", "Toggle console overlay", &ReXApp::ToggleConsole},
    {"bind_settings", "F4", "Toggle settings overlay", &ReXApp::ToggleSettings},
    {"bind_achievements", "F7", "Toggle achievements overlay", &ReXApp::ToggleAchievementsOverlay},
};

void ReXApp::RegisterOverlayBinds() {
  for (const OverlayBind& bind : kOverlayBinds) {
    // Each bind calls its toggle as a member function of this app.
    ui::RegisterBind(bind.name, bind.key, bind.description, [this, toggle = bind.toggle] { (this->*toggle)(); });
  }
}

namespace {
// A full slot is emptied before its dialog is destroyed; an empty one gets what make gives (maybe none).
// The input system's threads read the slots under `lock`, which is held only while a pointer moves.
template <typename Dialog, typename Make>
void ToggleSlot(std::mutex& lock, std::unique_ptr<Dialog>& slot, Make&& make) {
  // The old dialog is destroyed when closing goes out of scope, after the lock is released, and
  // make also runs unlocked.
  std::unique_ptr<Dialog> closing;
  {
    std::lock_guard guard(lock);
    closing = std::move(slot);
  }
  if (closing) return;
  std::unique_ptr<Dialog> made = make();
  std::lock_guard guard(lock);
  slot = std::move(made);
}
}  // namespace

void ReXApp::ToggleDebugOverlay() {
  ToggleSlot(alive_->mutex, debug_overlay_, [this] {
    return std::make_unique<ui::DebugOverlayDialog>(imgui_drawer_.get(), frame_stats_provider_);
  });
}

void ReXApp::ToggleConsole() {
  ToggleSlot(alive_->mutex, console_,
             [this] { return std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_sink_); });
}

void ReXApp::ToggleSettings() {
  ToggleSlot(alive_->mutex, settings_,
             [this] { return std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), config_path_); });
}

void ReXApp::ToggleAchievementsOverlay() {
  ToggleSlot(alive_->mutex, achievements_overlay_, [this] { return CreateAchievementsOverlay(); });
}

std::unique_ptr<ui::AchievementsOverlayDialog> ReXApp::CreateAchievementsOverlay() {
  // A null result leaves the slot empty, so the toggle has no effect until the runtime and its
  // achievement manager exist.
  if (!imgui_drawer_ || !immediate_drawer_ || !runtime_ || !runtime_->kernel_state()) return nullptr;
  system::AchievementManager* manager = runtime_->kernel_state()->achievement_manager();
  if (!manager) return nullptr;
  return std::make_unique<ui::AchievementsOverlayDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get(),
                                                         manager);
}

std::unique_ptr<ui::AchievementNotificationDialog> ReXApp::CreateAchievementNotificationDialog() {
  if (!imgui_drawer_ || !immediate_drawer_ || !runtime_) return nullptr;
  return std::make_unique<ui::AchievementToastDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get());
}

system::AchievementManager* ReXApp::achievements() const { return runtime_->kernel_state()->achievement_manager(); }

// An open debug overlay takes the new source at once; one opened later copies
// frame_stats_provider_ when it is made.
void ReXApp::SetGuestFrameStats(std::function<ui::FrameStats()> provider) {
  frame_stats_provider_ = std::move(provider);
  if (debug_overlay_) debug_overlay_->SetFrameStatsSource(frame_stats_provider_);
}

// Runtime construction and launch.

std::filesystem::path ReXApp::EntryHostPath(const std::filesystem::path& game_data_root, const std::string& guest_path) {
  // The prefix match is case-sensitive. game:\default.xex maps to <root>/default.xex, and
  // d:\media\a.bik maps to <root>/media/a.bik. A path with neither prefix is kept whole, with
  // backslashes turned into slashes.
  static constexpr std::string_view kGamePrefix = "game:\\";
  static constexpr std::string_view kDiscPrefix = "d:\\";
  std::string_view rest = guest_path;
  if (rest.starts_with(kGamePrefix)) {
    rest.remove_prefix(kGamePrefix.size());
  } else if (rest.starts_with(kDiscPrefix)) {
    rest.remove_prefix(kDiscPrefix.size());
  }
  std::string relative(rest);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return game_data_root / relative;
}

bool ReXApp::ConstructRuntime(const PathConfig& paths) {
  if (paths.game_data_root.empty()) {
    ReportStartupError("--game_data_root was not provided.");
    return false;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(paths.game_data_root, error)) {
    ReportStartupError(fmt::format("--game_data_root does not exist: {}", paths.game_data_root.string()));
    return false;
  }
  // These paths override the ones from SetupEnvironment with the final paths; config_path_ keeps
  // its earlier value.
  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;

  runtime_ = std::make_unique<Runtime>(game_data_root_, user_data_root_, update_data_root_, cache_root_,
                                       metadata_root_);
  runtime_->set_app_context(&app_context());
  runtime_->set_display_window(window_.get());
  runtime_->set_imgui_drawer(imgui_drawer_.get());
  uint32_t status = runtime_->Setup(image_info_, std::move(runtime_config_));
  // runtime_config_ was moved into Setup, so it is reset to defaults rather than left in a
  // moved-from state.
  runtime_config_ = RuntimeConfig();
  if (status >= kFailureStatus) {
    LogCore(spdlog::level::err, "Runtime setup failed: {:08X}", status);
    return false;
  }
  input::InputSystem* input = runtime_->input_system();
  if (window_ && input) input->AttachWindow(window_.get());
  if (image_info_.post_setup) image_info_.post_setup(runtime_->kernel_state());
  // Through the alive token: the input system's threads may still ask while the teardown deletes the
  // drawers and the window the answer reads.
  if (input) {
    // Once the app is detached, the callback reports input as active, so the input system no
    // longer reads anything the teardown frees.
    input->SetActiveCallback([alive = alive_] {
      std::lock_guard lock(alive->mutex);
      return !alive->app || alive->app->IsGameInputActive();
    });
  }

  // OnLoadXexImage may replace this default entry path before it is checked.
  std::string xex_image = "game:\\default.xex";
  OnLoadXexImage(xex_image);
  std::filesystem::path host_path = EntryHostPath(game_data_root_, xex_image);
  // The file is checked before LoadXexImage so that a missing entry gets its own message, with the
  // host path.
  if (!std::filesystem::is_regular_file(host_path, error)) {
    ReportStartupError(fmt::format("Entrypoint XEX not found: {}", host_path.string()));
    return false;
  }
  status = runtime_->LoadXexImage(xex_image);
  if (status >= kFailureStatus) {
    ReportStartupError(fmt::format("Failed to load XEX ({}): {:08X}", xex_image, status));
    return false;
  }
  OnPostLoadXexImage();
  if (image_info_.rexcrt_heap) {
    // strtoul gives 0 for text that is not a number, and that 0 is what InitHeap receives.
    auto heap_mb = uint32_t(std::strtoul(cvar::GetFlagByName("rexcrt_heap_size_mb").c_str(), nullptr, 10));
    if (!kernel::crt::InitHeap(heap_mb, runtime_->memory())) {
      LogCore(spdlog::level::err, "Failed to initialize rexcrt heap");
      return false;
    }
  }
  OnPostSetup();
  return true;
}

// Game input pauses while the window is closed or unfocused, and while an overlay dialog takes ImGui's
// input. Runs on the input system's threads, under the alive token's lock that the overlay toggles take
// too; the window and the drawers change only before the runtime exists and after the token is detached.
bool ReXApp::IsGameInputActive() const {
  if (window_) {
    int32_t phase = static_cast<int32_t>(window_->phase());
    if (phase < 1 || phase > 4 || !window_->HasFocus()) return false;
  }
  bool any_dialog = debug_overlay_ || console_ || settings_ || achievements_overlay_;
  // While a dialog is open, the game gets input only when ImGui does not want the keyboard.
  if (imgui_drawer_ && any_dialog) return !imgui_drawer_->GetIO().WantCaptureKeyboard;
  return true;
}

void ReXApp::LaunchModule() {
  // Deferred even on the UI thread, so that the launch always follows OnInitialize.
  app_context().CallInUIThreadDeferred([this] { RunLaunchJob(); });
}

void ReXApp::RunLaunchJob() {
  // The notification dialog is made once, and its callback is registered only while
  // achievement_callback_id_ is 0, so a second launch job does not register it twice.
  if (!achievement_notification_) achievement_notification_ = CreateAchievementNotificationDialog();
  system::KernelState* kernel_state = runtime_ ? runtime_->kernel_state() : nullptr;
  if (achievement_notification_ && achievement_callback_id_ == 0 && kernel_state) {
    // A weak reference lets an achievement that arrives after the dialog is reset be ignored.
    std::weak_ptr<ui::AchievementNotificationDialog> dialog = achievement_notification_;
    achievement_callback_id_ = kernel_state->achievement_manager()->RegisterNotificationCallback(
        [dialog](const system::AchievementEvent& event) {
          if (std::shared_ptr<ui::AchievementNotificationDialog> alive = dialog.lock()) {
            alive->OnAchievementUnlocked(event);
          }
        });
  }
  OnPreLaunchModule();
  system::object_ref<system::XThread> main_thread;
  if (runtime_) main_thread = runtime_->PrepareModuleLaunch();
  if (!main_thread) {
    LogCore(spdlog::level::err, "Failed to launch module");
    MarkStartupFailed();
    app_context().QuitFromUIThread();
    return;
  }
  graphics::GraphicsSystem* graphics = runtime_->graphics_system();
  if (graphics && !runtime_->cache_root().empty()) {
    // A title id of 0 skips shader storage.
    uint32_t title_id = kernel_state->title_id();
    if (title_id != 0) {
      LogCore(spdlog::level::info, "Initializing shader storage for title {:08X}...", title_id);
      graphics->InitializeShaderStorage(runtime_->cache_root(), title_id, true);
    }
  }
  OnPostLaunchModule(main_thread.get());
  // The guest main thread runs only after OnPostLaunchModule has seen it.
  main_thread->Resume();
  StartGuestExitWatcher(std::move(main_thread));
}

void ReXApp::StartGuestExitWatcher(system::object_ref<system::XThread> main_thread) {
  // A second watcher would overwrite a joinable std::thread, which ends the program, so the
  // request is refused.
  if (guest_exit_watcher_.joinable()) {
    LogCore(spdlog::level::err, "The guest-exit watcher is already running; not starting another");
    return;
  }
  std::string reason;
  guest_exit_watcher_ = zq6os::TryStartThread(&reason, [this, thread = std::move(main_thread)]() mutable {
    WatchGuestExit(std::move(thread));
  });
  if (guest_exit_watcher_.joinable()) return;
  // Nothing would see the game end and end the loop: the process ends now, the way a closed window ends
  // it, with status 1.
  LogCore(spdlog::level::err, "The guest-exit watcher could not start ({}); ending the process", reason);
  // _Exit skips all destructors and OnDestroy, so the title is terminated and the logs are flushed
  // by hand first.
  shutting_down_.store(true, std::memory_order_release);
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  FlushLogging();
  std::_Exit(1);
}

void ReXApp::WatchGuestExit(system::object_ref<system::XThread> main_thread) {
  // A null timeout waits until the guest main thread ends.
  main_thread->Wait(/*wait_reason=*/0, /*processor_mode=*/0, /*alertable=*/0, /*opt_timeout=*/nullptr);
  OnGuestThreadExit(main_thread.get());
  LogCore(spdlog::level::info, "Execution complete");
  // During shutdown the loop is already ending, so no further quit is posted.
  if (!is_shutting_down()) {
    ui::WindowedAppContext& context = app_context();
    context.CallInUIThread([&context] { context.QuitFromUIThread(); });
  }
  // The last reference to the guest thread is released on the watcher thread, before the join in
  // OnDestroy returns.
  main_thread.reset();
}

// The two ends.

bool ReXApp::OnCloseRequested(ui::UIEvent& e) { return OnWindowCloseRequested(); }

void ReXApp::OnClosing(ui::UIEvent& e) {
  LogCore(spdlog::level::info, "Window closing, shutting down...");
  shutting_down_.store(true, std::memory_order_release);
  // The process exits with status 0, so OnDestroy and main's remaining steps never run on this
  // path.
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  LogCore(spdlog::level::info, "Title terminated; hard-exiting process.");
  FlushLogging();
  std::_Exit(0);
}

void ReXApp::OnDestroy() {
  // Waits for a callback or test aid that is using the application, and turns away later ones, before
  // anything they touch is torn down.
  DetachAliveToken();
  // The dialogs go before the drawers they draw with, and the drawers go before the window and
  // runtime they point into.
  OnShutdown();
  for (const OverlayBind& bind : kOverlayBinds) ui::UnregisterBind(bind.name);
  if (achievement_callback_id_ != 0 && runtime_ && runtime_->kernel_state()) {
    runtime_->kernel_state()->achievement_manager()->UnregisterCallback(achievement_callback_id_);
  }
  achievement_callback_id_ = 0;
  achievement_notification_.reset();
  achievements_overlay_.reset();
  settings_.reset();
  console_.reset();
  debug_overlay_.reset();
  if (imgui_drawer_) {
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    imgui_drawer_.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    immediate_drawer_.reset();
  }
  if (runtime_) {
    runtime_->set_display_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  if (window_) window_->SetPresenter(nullptr);
  // The join waits for the guest main thread to end, through the watcher's wait, and it comes
  // before the window and runtime are freed.
  if (guest_exit_watcher_.joinable()) guest_exit_watcher_.join();
  if (window_) {
    window_->RemoveInputListener(this);
    window_->RemoveListener(this);
    window_.reset();
  }
  runtime_.reset();
}

// Window events.

uint32_t ReXApp::PhysicalToLogical(uint32_t physical, uint32_t dpi, uint32_t reference_dpi) {
  if (dpi == 0) dpi = reference_dpi;
  // This rounds up. With a dpi of 0, the reference is used and the logical size equals the
  // physical one. For example, physical 1001 at dpi 192 with reference 96 gives (96096 + 191) /
  // 192 = 501.
  return (physical * reference_dpi + dpi - 1) / dpi;
}

float ReXApp::DpiScale(uint32_t dpi, uint32_t reference_dpi) {
  if (dpi == 0) dpi = reference_dpi;
  // For example, dpi 144 with reference 96 gives a scale of 1.5.
  return float(dpi) / float(reference_dpi);
}

void ReXApp::OnResize(ui::UISetupEvent& e) {
  if (!window_) return;
  bool open = window_->IsOpen();
  // A closed window reports a size of 0 by 0.
  uint32_t width = open ? window_->GetActualPhysicalWidth() : 0;
  uint32_t height = open ? window_->GetActualPhysicalHeight() : 0;
  uint32_t dpi = window_->GetDpi();
  uint32_t reference = ui::Window::GetMediumDpi();
  OnWindowPixelSizeChanged(width, height);
  OnWindowResized(PhysicalToLogical(width, dpi, reference), PhysicalToLogical(height, dpi, reference));
}

void ReXApp::OnDpiChanged(ui::UISetupEvent& e) {
  if (!window_) return;
  OnDpiScaleChanged(DpiScale(window_->GetDpi(), ui::Window::GetMediumDpi()));
}

void ReXApp::OnGotFocus(ui::UISetupEvent& e) { OnWindowFocusChanged(true); }
void ReXApp::OnLostFocus(ui::UISetupEvent& e) { OnWindowFocusChanged(false); }
void ReXApp::OnMinimized(ui::UIEvent& e) { OnWindowMinimized(); }
void ReXApp::OnRestored(ui::UIEvent& e) { OnWindowRestored(); }
// Key presses go to the bind registry, which runs the overlay toggles registered above, such as F3
// for the debug overlay.
void ReXApp::OnKeyDown(ui::KeyEvent& e) { ui::ProcessKeyEvent(e); }

}  // namespace rex
