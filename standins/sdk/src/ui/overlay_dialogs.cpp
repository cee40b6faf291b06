/*
 * Draws ImGui dialogs over the running title: a top-left frame-rate overlay, a bottom-half console
 * of log lines coloured by level, a settings table of every registered flag, an achievements
 * window and a timed unlock toast. Each OnDraw rebuilds its window every frame between Begin and
 * End. Its data come from callbacks or objects handed in at construction. The toast alone keeps
 * state between calls: its text and deadline sit behind a mutex that both the unlock handler and
 * OnDraw take.
 */
#include <rex/ui/overlay_dialogs.h>

#include <chrono>

#include <rex/cvar.h>
#include <rex/ui/imgui_drawer.h>

namespace rex::ui {

namespace {

// Monotonic seconds as a double, so toast deadlines compare with fractional precision and ignore
// wall-clock changes.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Text colour per log level, indexed 0 to 5; ConsoleDialog clamps any level outside that range to
// the nearest end.
const ImVec4 kLevelColours[] = {
    {0.6f, 0.6f, 0.6f, 1}, {0.7f, 0.7f, 0.9f, 1}, {1, 1, 1, 1}, {1, 0.85f, 0.3f, 1}, {1, 0.35f, 0.3f, 1},
    {1, 0.2f, 0.6f, 1},
};

}  // namespace

DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* drawer, std::function<FrameStats()> frame_stats)
    : ImGuiDialog(drawer), frame_stats_(std::move(frame_stats)) {}

// Replaces or clears the statistics callback; an empty function makes OnDraw show the fallback
// line instead.
void DebugOverlayDialog::SetFrameStatsSource(std::function<FrameStats()> frame_stats) {
  frame_stats_ = std::move(frame_stats);
}

// Pinned at (8, 8) every frame, undecorated, sized to its text and kept out of keyboard
// navigation.
void DebugOverlayDialog::OnDraw(ImGuiIO& io) {
  ImGui::SetNextWindowPos(ImVec2(8, 8), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.75f);
  ImGui::Begin("Debug overlay", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav);
  ImGui::Text("UI: %.1f FPS", io.Framerate);
  if (frame_stats_) {
    // The callback runs once per frame, so all three shown values come from one snapshot.
    FrameStats stats = frame_stats_();
    ImGui::Text("Guest: %.1f FPS, %.2f ms", stats.fps, stats.frame_time_ms);
    // Cast because %llu needs unsigned long long, whatever the field's own width.
    ImGui::Text("Frames: %llu", static_cast<unsigned long long>(stats.frame_count));
  } else {
    ImGui::TextUnformatted("Guest: no frame statistics");
  }
  ImGui::End();
}

ConsoleDialog::ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<const LogLineSource> lines)
    : ImGuiDialog(drawer), lines_(std::move(lines)) {}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  // Lower half of the display, full width; re-applied every frame so a display resize moves it
  // too.
  ImGui::SetNextWindowPos(ImVec2(0, io.DisplaySize.y * 0.5f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, io.DisplaySize.y * 0.5f), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.85f);
  ImGui::Begin("Console", nullptr, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
  // A null source leaves the console empty.
  if (lines_) {
    lines_->VisitLines([](int level, std::string_view logger, std::string_view text) {
      // Clamped so the table is never read out of range: level -3 takes colour 0 and level 9 takes
      // colour 5.
      const ImVec4& colour = kLevelColours[level < 0 ? 0 : level > 5 ? 5 : level];
      ImGui::PushStyleColor(ImGuiCol_Text, colour);
      // Passing an end pointer lets ImGui draw the view without a terminating NUL.
      ImGui::TextUnformatted(text.data(), text.data() + text.size());
      ImGui::PopStyleColor();
    });
    // Follows new lines only while the view is already at the bottom; once the user scrolls up,
    // ScrollY is below ScrollMaxY and the view stays put.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::End();
}

SettingsDialog::SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path)
    : ImGuiDialog(drawer), config_path_(std::move(config_path)) {}

void SettingsDialog::OnDraw(ImGuiIO& io) {
  // FirstUseEver applies these only when ImGui has no placement yet, namely 20% and 10% margins
  // with 60% by 80% of the display, so the user may move and resize it afterwards.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.2f, io.DisplaySize.y * 0.1f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x * 0.6f, io.DisplaySize.y * 0.8f), ImGuiCond_FirstUseEver);
  ImGui::Begin("Settings");
  ImGui::Text("Configuration file: %s", config_path_.string().c_str());
  ImGui::Separator();
  if (ImGui::BeginTable("flags", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY)) {
    ImGui::TableSetupColumn("Category");
    ImGui::TableSetupColumn("Flag");
    ImGui::TableSetupColumn("Value");
    ImGui::TableHeadersRow();
    // The registry is read afresh each frame, so a changed flag shows at once.
    for (const cvar::FlagEntry& entry : cvar::GetRegistry()) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(entry.category.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(entry.name.c_str());
      ImGui::TableNextColumn();
      // A flag without a formatter shows an empty value cell.
      std::string value = entry.format ? entry.format() : std::string();
      ImGui::TextUnformatted(value.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::End();
}

AchievementsOverlayDialog::AchievementsOverlayDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer,
                                                     Runtime* runtime, system::AchievementManager* achievements)
    : ImGuiDialog(drawer), runtime_(runtime), achievements_(achievements) {}

void AchievementsOverlayDialog::OnDraw(ImGuiIO& io) {
  // Placed only on first use; afterwards it keeps wherever the user puts it.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.25f, io.DisplaySize.y * 0.2f), ImGuiCond_FirstUseEver);
  ImGui::Begin("Achievements");
  ImGui::TextUnformatted("Achievements of the running title");
  ImGui::End();
}

AchievementToastDialog::AchievementToastDialog(ImGuiDrawer* drawer, ImmediateDrawer* immediate_drawer,
                                               Runtime* runtime)
    : AchievementNotificationDialog(drawer) {}

void AchievementToastDialog::OnAchievementUnlocked(const system::AchievementEvent& event) {
  // A second unlock before the deadline replaces the text and restarts the 5-second timer.
  std::lock_guard lock(toast_mutex_);
  toast_text_ = "Achievement unlocked";
  toast_until_ = SteadySeconds() + 5.0;
}

void AchievementToastDialog::OnDraw(ImGuiIO& io) {
  std::string text;
  {
    std::lock_guard lock(toast_mutex_);
    // Copied under the lock and drawn after it is released, so the unlock handler never waits on
    // ImGui. Example: an unlock at 100 s sets a deadline of 105 s, and frames up to 105 s show the
    // toast.
    if (SteadySeconds() <= toast_until_) text = toast_text_;
  }
  // Past the deadline no window is drawn at all, not even an empty one.
  if (text.empty()) return;
  // Pivot (0.5, 1) anchors the window's bottom centre 64 pixels above the bottom centre of the
  // display.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y - 64), ImGuiCond_Always, ImVec2(0.5f, 1));
  // NoInputs lets clicks pass through the toast to whatever lies beneath it.
  ImGui::Begin("##achievement_toast", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  ImGui::TextUnformatted(text.c_str());
  ImGui::End();
}

}  // namespace rex::ui
