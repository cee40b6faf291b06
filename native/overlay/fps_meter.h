// The game's own frame rate (not the screen's): one guest frame interval per VdSwap goes in, snapshots
// with the rate, the frame time, the 1 % low, the worst frame and a history for a graph come out; and the
// small FPS window that shows them over the game.
//
// One writer (the game's swapping thread) and any number of readers, without a lock: ring entries and
// counters are relaxed atomics, so a reader may see older and newer intervals mixed, which only moves the
// displayed numbers.
#pragma once

#include <cstdint>

#include <rex/ui/imgui_dialog.h>

namespace rex::ui {
class ImGuiDrawer;
}

inline constexpr uint32_t kZq6FpsIntervals = 600;  // the newest intervals kept
inline constexpr uint32_t kZq6FpsHistory = 160;    // one point per quarter second: 40 s

struct Zq6FpsView {
  float fps = 0;
  float frame_ms = 0;   // mean of the newest 30 intervals
  float low1_fps = 0;   // from the interval at 99 % of the sorted newest 600
  float worst_ms = 0;   // longest of the newest 300 (5 s at 60 fps)
  uint32_t count = 0;   // valid entries of hist
  float hist[kZq6FpsHistory] = {};  // frames per second, oldest first
};

// Records one guest frame interval in milliseconds. The game's thread, once per frame: no allocation.
void Zq6FpsNoteFrame(double frame_ms);
// Fills a snapshot; with no frame recorded yet the four rates stay as the caller left them.
void Zq6FpsRead(Zq6FpsView& view);
// Forgets every frame (tests).
void Zq6FpsReset();

// The colour of a rate: green from 57 fps, orange from 45, red below (RGBA, 0..1).
struct Zq6FpsColor {
  float r, g, b, a;
};
Zq6FpsColor Zq6FpsColorFor(float fps);

// The FPS window in the top-left corner; the drawer owns it once made.
class FpsDialog final : public rex::ui::ImGuiDialog {
 public:
  explicit FpsDialog(rex::ui::ImGuiDrawer* drawer) : ImGuiDialog(drawer) {}
  void OnClose() override;
  void OnDraw(ImGuiIO& io) override;
};

// Makes the FPS window exist exactly when `show` is true (UI thread): a window closing from an earlier
// "off" is forgotten at once, so an "on" right after it makes a new one.
void Zq6UpdateFpsWindow(rex::ui::ImGuiDrawer* drawer, bool show);
// The window the last update left open, or null.
FpsDialog* Zq6FpsWindow();
