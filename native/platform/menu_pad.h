// The menu pad: the options menu driven by the players' guitars and gamepads.
//
// Every pad state the game reads is fed here (player by player, on the game's pad-reading threads).
// Holding START and BACK together for 0.7 s calls the toggle callback once per hold; while the menu is
// open the four players are merged into one navigation state, which Apply hands to ImGui as gamepad
// keys on the UI thread, and the game sees blank pads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "rt/host_services.h"

struct ImGuiIO;

// Navigation bits of the merged state.
inline constexpr uint32_t kZq6NavUp = 0x001;
inline constexpr uint32_t kZq6NavDown = 0x002;
inline constexpr uint32_t kZq6NavLeft = 0x004;
inline constexpr uint32_t kZq6NavRight = 0x008;
inline constexpr uint32_t kZq6NavAccept = 0x010;
inline constexpr uint32_t kZq6NavBack = 0x020;
inline constexpr uint32_t kZq6NavPreviousTab = 0x040;
inline constexpr uint32_t kZq6NavNextTab = 0x080;
inline constexpr uint32_t kZq6NavX = 0x100;
inline constexpr uint32_t kZq6NavY = 0x200;

// The state Apply uses: bits without the two tab bits, and the stick directions (-1, 0, +1).
struct Zq6MenuNav {
  uint32_t bits = 0;
  int32_t nav_x = 0;
  int32_t nav_y = 0;
};

// Replaces the toggle callback (empty: none). It runs on the feeding thread, never under the menu pad's
// lock, and must hand its work to the UI thread.
void Zq6MenuPadSetToggle(std::function<void()> toggle);
// The menu reports that it opened or closed; closing clears the navigation state and the menu's area.
void Zq6MenuPadSetOpen(bool open);
// Where the open menu's window lies on the display, in pixels: what else draws over the game (the
// controller notices) keeps off it. The menu sets it every frame it draws; none while it is closed.
struct Zq6MenuArea {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
void Zq6MenuPadSetArea(const Zq6MenuArea& area);
std::optional<Zq6MenuArea> Zq6MenuPadArea();
// Whether the menu is open: the game's pads are blanked meanwhile.
bool Zq6MenuPadCapturing();
// One player's pad (buttons and left stick are read); players above 3 are ignored.
void Zq6MenuPadFeed(uint32_t user, const zq6rt::PadState& state, bool guitar);
// The tab steps gathered since the last call (previous tab -1, next tab +1 each), reset to 0.
int32_t Zq6MenuPadTabDelta();
// Whether a pad hold opened the menu since the last call; clears it.
bool Zq6MenuPadTakeOpenedByPad();
// Hands the navigation state to ImGui as gamepad keys while the menu is open, and an all-released state
// once after it closed. UI thread, once per frame, at any point of the frame. Returns the state handed
// over (all released when nothing was).
Zq6MenuNav Zq6MenuPadApply(ImGuiIO& io);
// The one-line help of the menu's pad controls.
const char* Zq6MenuPadHelp();

// For tests: the stored navigation state; a seconds clock for the hold (null: the steady clock); and a
// reset of every record and state (the callback too).
Zq6MenuNav Zq6MenuPadNavForTest();
void Zq6MenuPadSetClockForTest(double (*now_seconds)());
void Zq6MenuPadResetForTest();
