// The application base: start-up sequence, presentation, overlays and the two ways the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <rex/logging.h>
#include <rex/ppc_image.h>
#include <rex/runtime_config.h>
#include <rex/system/xobject.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/overlay_dialogs.h>
#include <rex/ui/window.h>
#include <rex/ui/window_listener.h>

#include "app/log_capture_sink.h"
#include "app/path_config.h"
#include "os/windowed_app.h"

namespace rex {

class Runtime;

namespace system {
class AchievementManager;
class XThread;
}  // namespace system

class ReXApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  // Build banner shown after the application name in the window title.
  static constexpr const char* kBuildBanner = "[rexglue-v0.10.0.24-dev.gbd833a2-Release]";
  // Status values of the SDK at or above this are failures.
  static constexpr uint32_t kFailureStatus = 0x40000000u;

  using ResumeFunction = std::function<void(PathConfig)>;

  ReXApp(ui::WindowedAppContext& app_context, std::string name, PPCImageInfo image_info = {});
  ~ReXApp() override;

  // Hooks, in slot order.
  bool OnInitialize() override;
  void OnDestroy() override;
  virtual void OnPreSetup(RuntimeConfig& config) {}
  virtual void OnLoadXexImage(std::string& xex_image) {}
  virtual void OnPostSetup() {}
  virtual void OnCreateDialogs(ui::ImGuiDrawer* drawer) {}
  virtual void OnShutdown() {}
  virtual void OnConfigurePaths(PathConfig& paths) {}
  virtual void OnConfigureLogging(LogConfig& config) {}
  // Returning no paths defers the rest of the start-up until resume is called (on the UI thread).
  virtual std::optional<PathConfig> OnFinalizePaths(const PathConfig& paths, ResumeFunction resume) { return paths; }
  virtual void OnConfigureFonts(ImFontAtlas* fonts) {}
  virtual void OnConfigureStyle(ImGuiStyle& style, ui::Style& rex_style) {}
  virtual void OnPostInitLogging() {}
  virtual void OnPostLoadXexImage() {}
  virtual void OnPreLaunchModule() {}
  virtual void OnPostLaunchModule(system::XThread* main_thread) {}
  // Runs on the guest-exit watcher thread.
  virtual void OnGuestThreadExit(system::XThread* main_thread) {}
  virtual std::unique_ptr<ui::ImmediateDrawer> OnCreateImmediateDrawer() { return nullptr; }
  virtual void OnWindowResized(uint32_t width, uint32_t height) {}
  virtual void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) {}
  virtual bool OnWindowCloseRequested() { return true; }
  virtual void OnWindowFocusChanged(bool focused) {}
  virtual void OnDpiScaleChanged(float scale) {}
  virtual void OnWindowMinimized() {}
  virtual void OnWindowRestored() {}
  virtual std::unique_ptr<ui::AchievementsOverlayDialog> CreateAchievementsOverlay();
  virtual std::unique_ptr<ui::AchievementNotificationDialog> CreateAchievementNotificationDialog();
  virtual bool SetupEnvironment();
  virtual bool ConstructRuntime(const PathConfig& paths);
  virtual bool SetupPresentation();
  virtual void LaunchModule();

  // Window events.
  void OnClosing(ui::UIEvent& e) override;
  bool OnCloseRequested(ui::UIEvent& e) override;
  void OnResize(ui::UISetupEvent& e) override;
  void OnDpiChanged(ui::UISetupEvent& e) override;
  void OnGotFocus(ui::UISetupEvent& e) override;
  void OnLostFocus(ui::UISetupEvent& e) override;
  void OnMinimized(ui::UIEvent& e) override;
  void OnRestored(ui::UIEvent& e) override;
  void OnKeyDown(ui::KeyEvent& e) override;

  // The runtime's achievement manager; the runtime and its kernel state must exist.
  system::AchievementManager* achievements() const;
  void SetGuestFrameStats(std::function<ui::FrameStats()> provider);

  // Logical size from physical pixels: rounded up, with a reported DPI of 0 read as the reference.
  static uint32_t PhysicalToLogical(uint32_t physical, uint32_t dpi, uint32_t reference_dpi);
  static float DpiScale(uint32_t dpi, uint32_t reference_dpi);
  // The host file of the entry image: a leading "game:\\" (exactly) or else "d:\\" is dropped, every
  // backslash becomes a slash, and the rest is joined to the game data root.
  static std::filesystem::path EntryHostPath(const std::filesystem::path& game_data_root,
                                             const std::string& guest_path);
  // Whether game input counts now (the input system's active callback).
  bool IsGameInputActive() const;

  const PathConfig& path_config() const { return path_config_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::shared_ptr<LogCaptureSink>& log_sink() const { return log_sink_; }
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  ui::ImmediateDrawer* immediate_drawer() const { return immediate_drawer_.get(); }
  Runtime* runtime() const { return runtime_.get(); }
  bool is_shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

 protected:
  // Builds the ImGui drawer over the window, registers the overlay binds and calls OnCreateDialogs.
  void SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* drawer);
  // Starts the thread that waits for the guest main thread to end and then quits the message loop;
  // an application starts it at most once.
  void StartGuestExitWatcher(system::object_ref<system::XThread> main_thread);

  RuntimeConfig& runtime_config() { return runtime_config_; }
  const PPCImageInfo& image_info() const { return image_info_; }
  std::unique_ptr<Runtime>& runtime_slot() { return runtime_; }

  // Lets callbacks and threads that may outlive the application (flag watchers, the resume function,
  // test aids) reach it only while it is whole: `app` is cleared under `mutex` when the orderly teardown
  // begins, so a holder of the lock sees either an application with all its parts or none.
  struct AliveToken {
    explicit AliveToken(ReXApp* app) : app(app) {}
    std::mutex mutex;
    ReXApp* app;
  };
  const std::shared_ptr<AliveToken>& alive_token() const { return alive_; }

 private:

  // The four overlay binds, in registration order.
  struct OverlayBind {
    const char* name;
    const char* key;
    const char* description;
    void (ReXApp::*toggle)();
  };
  static const OverlayBind kOverlayBinds[4];

  void WatchWindowFlag(const std::string& name, std::function<void(ui::Window&, const std::string&)> handler);
  void RegisterOverlayBinds();
  void ToggleDebugOverlay();
  void ToggleConsole();
  void ToggleSettings();
  void ToggleAchievementsOverlay();
  void ResumeStartup(PathConfig paths);
  void RunLaunchJob();
  void WatchGuestExit(system::object_ref<system::XThread> main_thread);
  void DetachAliveToken();

  PPCImageInfo image_info_;
  PathConfig path_config_;
  RuntimeConfig runtime_config_;
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;
  std::filesystem::path metadata_root_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  std::thread guest_exit_watcher_;
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_sink_;
  std::unique_ptr<ui::DebugOverlayDialog> debug_overlay_;
  std::unique_ptr<ui::ConsoleDialog> console_;
  std::unique_ptr<ui::SettingsDialog> settings_;
  std::unique_ptr<ui::AchievementsOverlayDialog> achievements_overlay_;
  std::shared_ptr<ui::AchievementNotificationDialog> achievement_notification_;
  uint64_t achievement_callback_id_ = 0;
  std::function<ui::FrameStats()> frame_stats_provider_;
  std::filesystem::path config_path_;
  std::shared_ptr<AliveToken> alive_;
};

}  // namespace rex
