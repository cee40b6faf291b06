// The SDK's overlay dialogs: debug overlay, console, settings, achievements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <rex/ui/imgui_dialog.h>

namespace rex {
class LogCaptureSink;
class Runtime;
namespace system {
class AchievementManager;
struct AchievementEvent;
}  // namespace system
}  // namespace rex

namespace rex::ui {

class ImmediateDrawer;

struct FrameStats {
  double frame_time_ms = 0;
  double fps = 0;
  uint64_t frame_count = 0;
};

// Captured log lines, oldest first, as the console shows them. The application's capture sink offers
// this view of its ring.
class LogLineSource {
 public:
  virtual ~LogLineSource() = default;
  virtual void VisitLines(const std::function<void(int level, std::string_view logger, std::string_view text)>&
                              visit) const = 0;
};

class DebugOverlayDialog : public ImGuiDialog {
 public:
  DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> frame_stats);
  void SetFrameStatsSource(std::function<FrameStats()> frame_stats);
  void OnDraw(ImGuiIO& io) override;

 private:
  std::function<FrameStats()> frame_stats_;
};

class ConsoleDialog : public ImGuiDialog {
 public:
  ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<const LogLineSource> lines);
  void OnDraw(ImGuiIO& io) override;

 private:
  std::shared_ptr<const LogLineSource> lines_;
};

// Lists the flags of the registry with their values; the configuration file is where they are saved.
class SettingsDialog : public ImGuiDialog {
 public:
  SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path);
  void OnDraw(ImGuiIO& io) override;

 private:
  std::filesystem::path config_path_;
};

class AchievementsOverlayDialog : public ImGuiDialog {
 public:
  AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime,
                            system::AchievementManager* achievements);
  void OnDraw(ImGuiIO& io) override;

 private:
  Runtime* runtime_;
  system::AchievementManager* achievements_;
};

class AchievementNotificationDialog : public ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  virtual void OnAchievementUnlocked(const system::AchievementEvent& event) = 0;
};

class AchievementToastDialog : public AchievementNotificationDialog {
 public:
  AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer, Runtime* runtime);
  // Runs on the thread that unlocked the achievement, while the UI thread may be drawing.
  void OnAchievementUnlocked(const system::AchievementEvent& event) override;
  void OnDraw(ImGuiIO& io) override;

 private:
  std::mutex toast_mutex_;  // guards the toast text and its end time
  std::string toast_text_;
  double toast_until_ = 0;
};

}  // namespace rex::ui
