/*
 * Keeps the guest frame intervals in a ring of the newest 600 and, from their running sum, one
 * frames-per-second point per quarter second in a ring of 160. Each ring's counter counts every
 * write and picks the slot modulo its size. Zq6FpsRead turns both rings into a snapshot that
 * FpsDialog draws every frame. Zq6UpdateFpsWindow creates or closes that window, and g_fps_dialog
 * tracks the current one.
 */
#include "overlay/fps_meter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace {

constexpr double kHistoryStepMs = 250;
constexpr uint32_t kMeanFrames = 30;
constexpr uint32_t kWorstFrames = 300;

std::array<std::atomic<float>, kZq6FpsIntervals> g_intervals{};
std::atomic<uint64_t> g_interval_count{0};
std::array<std::atomic<float>, kZq6FpsHistory> g_history{};
std::atomic<uint64_t> g_history_count{0};
// The writer's own: time and frames since the last history point.
double g_accumulated_ms = 0;
int32_t g_accumulated_frames = 0;

FpsDialog* g_fps_dialog = nullptr;  // UI thread

// A zero or negative interval gives 0 fps rather than a division by zero.
float Rate(float interval_ms) { return interval_ms > 0 ? 1000.0f / interval_ms : 0.0f; }

}  // namespace

// The entry is stored before the count is raised, so a reader's index never goes past what has
// been written. A history point is frames times 1000 over the time gathered: fifteen frames of
// 16.7 ms reach 250.5 ms and give about 59.9 fps.
void Zq6FpsNoteFrame(double frame_ms) {
  const uint64_t n = g_interval_count.load(std::memory_order_relaxed);
  g_intervals[n % kZq6FpsIntervals].store(float(frame_ms), std::memory_order_relaxed);
  g_interval_count.store(n + 1, std::memory_order_relaxed);
  g_accumulated_ms += frame_ms;
  ++g_accumulated_frames;
  if (g_accumulated_ms >= kHistoryStepMs) {
    const uint64_t h = g_history_count.load(std::memory_order_relaxed);
    g_history[h % kZq6FpsHistory].store(float(g_accumulated_frames * 1000.0 / g_accumulated_ms),
                                        std::memory_order_relaxed);
    g_history_count.store(h + 1, std::memory_order_relaxed);
    g_accumulated_ms = 0;
    g_accumulated_frames = 0;
  }
}

void Zq6FpsRead(Zq6FpsView& view) {
  const uint64_t total = g_interval_count.load(std::memory_order_relaxed);
  // Before 600 frames only the written slots count; the newest is at (total - 1) modulo the ring
  // size.
  const uint32_t n = uint32_t(std::min<uint64_t>(total, kZq6FpsIntervals));
  // Newest first.
  std::vector<float> intervals(n);
  for (uint32_t i = 0; i < n; ++i) {
    intervals[i] = g_intervals[(total - 1 - i) % kZq6FpsIntervals].load(std::memory_order_relaxed);
  }
  if (n > 0) {
    const uint32_t mean_n = std::min(n, kMeanFrames);
    double sum = 0;
    for (uint32_t i = 0; i < mean_n; ++i) sum += intervals[i];
    view.frame_ms = float(sum / mean_n);
    view.fps = Rate(view.frame_ms);
    view.worst_ms = *std::max_element(intervals.begin(), intervals.begin() + std::min(n, kWorstFrames));
    std::sort(intervals.begin(), intervals.end());
    // After an ascending sort, index min(n - 1, floor(n * 0.99)) is used: with 600 intervals that
    // is 594, the sixth longest; with 10 it is 9, the longest; with 1 it is 0.
    view.low1_fps = Rate(intervals[std::min<size_t>(n - 1, size_t(n * 0.99))]);
  }
  const uint64_t points = g_history_count.load(std::memory_order_relaxed);
  // Oldest first, starting at points - count, so the graph scrolls left as points arrive.
  view.count = uint32_t(std::min<uint64_t>(points, kZq6FpsHistory));
  for (uint32_t i = 0; i < view.count; ++i) {
    view.hist[i] = g_history[(points - view.count + i) % kZq6FpsHistory].load(std::memory_order_relaxed);
  }
}

// Only the counts are zeroed; old ring entries stay but readers never reach them, since every
// index comes from the counts.
void Zq6FpsReset() {
  g_interval_count.store(0);
  g_history_count.store(0);
  g_accumulated_ms = 0;
  g_accumulated_frames = 0;
}

Zq6FpsColor Zq6FpsColorFor(float fps) {
  if (fps >= 57) return {0.35f, 0.90f, 0.35f, 1.0f};
  if (fps >= 45) return {1.0f, 0.65f, 0.15f, 1.0f};
  return {1.0f, 0.30f, 0.30f, 1.0f};
}

void FpsDialog::OnClose() {
  // An update may already have replaced this window with a new one.
  if (g_fps_dialog == this) g_fps_dialog = nullptr;
}

void FpsDialog::OnDraw(ImGuiIO&) {
  Zq6FpsView view{};
  Zq6FpsRead(view);
  ImGuiStyle& style = ImGui::GetStyle();
  // The style is copied and restored after End, so the padding, rounding and border apply to this
  // window alone.
  const ImGuiStyle kept = style;
  style.WindowPadding = ImVec2(10, 8);
  style.WindowRounding = 6;
  style.WindowBorderSize = 1;
  ImGui::SetNextWindowPos(ImVec2(12, 12), ImGuiCond_Always, ImVec2(0, 0));
  ImGui::SetNextWindowBgAlpha(0.6f);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoNav;
  // End is called whether or not Begin returned true, as ImGui requires a matching End for every
  // Begin.
  if (ImGui::Begin("##zq6fps", nullptr, kFlags)) {
    const Zq6FpsColor c = Zq6FpsColorFor(view.fps);
    const ImVec4 color(c.r, c.g, c.b, c.a);
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextColored(color, "%.0f FPS", view.fps);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::TextDisabled("game, not screen");
    ImGui::Text("frame %.1f ms   1%% low %.0f   worst %.0f ms", view.frame_ms, view.low1_fps, view.worst_ms);
    if (view.count >= 2) {
      ImGui::PushStyleColor(ImGuiCol_PlotLines, color);
      // Fixed scale from 0 to 75 fps, so the graph's height does not jump with the data; it needs
      // at least two points.
      ImGui::PlotLines("##fpsgraph", view.hist, int(view.count), 0, nullptr, 0.0f, 75.0f, ImVec2(250, 48));
      ImGui::PopStyleColor();
    }
  }
  ImGui::End();
  style = kept;
}

void Zq6UpdateFpsWindow(rex::ui::ImGuiDrawer* drawer, bool show) {
  if (!show) {
    if (g_fps_dialog) g_fps_dialog->Close();
    g_fps_dialog = nullptr;  // closing: its OnClose after the next frame finds a newer window, if any
  } else if (!g_fps_dialog && drawer) {
    g_fps_dialog = new FpsDialog(drawer);  // the drawer owns it
  }
}

FpsDialog* Zq6FpsWindow() { return g_fps_dialog; }
