/*
 * Collects each player's pad state under one lock, watches for a START plus BACK hold that calls
 * the toggle callback, and while the menu is open merges all four players into one packed
 * navigation word. Feed runs on the pad-reading threads and writes the records, g_merged, g_nav
 * and g_tab_delta; Apply, TabDelta and TakeOpenedByPad read or clear them on the UI thread. The
 * toggle is copied out under g_mutex and called after the lock is released. SetOpen(false) resets
 * the navigation word and drops the menu area.
 */
#include "platform/menu_pad.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <rex/ui/imgui_compat.h>

#include "platform/pad_buttons.h"

namespace {

using namespace zq6plat::pad;

constexpr double kHoldSeconds = 0.7;
// A stick pushed past 16000 either way, about half its range, counts as a direction.
constexpr int16_t kStickThreshold = 16000;
// 0x03F holds the four directions, accept and back, and 0x300 holds X and Y; tab steps reach the
// menu as counted presses through g_tab_delta instead.
constexpr uint32_t kStoredBits = 0x33F;  // without the two tab bits
constexpr uint32_t kPlayers = 4;

// One player's last fed state plus the START and BACK hold: hold_start is when both came down,
// holding whether they still are, fired whether this hold already called the toggle, so each hold
// fires once.
struct PlayerRecord {
  uint16_t buttons = 0;
  int16_t stick_x = 0;
  int16_t stick_y = 0;
  bool guitar = false;
  double hold_start = 0;
  bool holding = false;
  bool fired = false;
};

std::mutex g_mutex;
std::array<PlayerRecord, kPlayers> g_players;
std::function<void()> g_toggle;
uint32_t g_merged = 0;  // the merged bits of the previous feed, tab bits included

std::atomic<bool> g_open{false};
// The open menu's area on the display.
std::mutex g_area_mutex;
std::optional<Zq6MenuArea> g_area;
std::atomic<bool> g_opened_by_pad{false};
std::atomic<int32_t> g_tab_delta{0};
// bits in the low 16 bits, nav_x + 1 and nav_y + 1 in the next two bytes: one atomic word.
std::atomic<uint32_t> g_nav{0x01010000};
// Whether the last Apply ran with the menu open; it lets Apply send one all-released state after
// closing and then nothing.
bool g_was_active = false;  // UI thread

std::atomic<double (*)()> g_clock{nullptr};

double NowSeconds() {
  if (double (*clock)() = g_clock.load()) return clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t PackNav(uint32_t bits, int32_t nav_x, int32_t nav_y) {
  // Directions must be -1, 0 or +1 so each biased value fits its byte; bits 0x011 with nav_x -1
  // and nav_y +1 pack to 0x02000011.
  return (bits & 0xFFFF) | uint32_t(nav_x + 1) << 16 | uint32_t(nav_y + 1) << 24;
}

Zq6MenuNav UnpackNav(uint32_t packed) {
  return {packed & 0xFFFF, int32_t((packed >> 16) & 0xFF) - 1, int32_t(packed >> 24) - 1};
}

uint32_t NavBitsOf(const PlayerRecord& player) {
  uint32_t bits = 0;
  if (player.buttons & kDpadUp) bits |= kZq6NavUp;
  if (player.buttons & kDpadDown) bits |= kZq6NavDown;
  if (player.buttons & kDpadLeft) bits |= kZq6NavLeft;
  if (player.buttons & kDpadRight) bits |= kZq6NavRight;
  if (player.buttons & kA) bits |= kZq6NavAccept;
  if (player.buttons & kB) bits |= kZq6NavBack;
  if (player.guitar) {
    // Yellow and orange frets step between tabs; blue moves left.
    if (player.buttons & kY) bits |= kZq6NavPreviousTab;
    if (player.buttons & kLeftShoulder) bits |= kZq6NavNextTab;
    if (player.buttons & kX) bits |= kZq6NavLeft;
  } else {
    if (player.buttons & kLeftShoulder) bits |= kZq6NavPreviousTab;
    if (player.buttons & kRightShoulder) bits |= kZq6NavNextTab;
    if (player.buttons & kX) bits |= kZq6NavX;
    if (player.buttons & kY) bits |= kZq6NavY;
  }
  return bits;
}

}  // namespace

void Zq6MenuPadSetToggle(std::function<void()> toggle) {
  // The old callback is moved into previous so that it is destroyed after the lock is released,
  // not under g_mutex.
  std::function<void()> previous;
  {
    std::lock_guard lock(g_mutex);
    previous = std::exchange(g_toggle, std::move(toggle));
  }
}

void Zq6MenuPadSetOpen(bool open) {
  // g_open is cleared before the area is reset, so a racing SetArea either stores first and is
  // cleared here, or sees the menu closed and stores nothing.
  g_open = open;
  if (!open) {
    g_nav = PackNav(0, 0, 0);
    std::lock_guard lock(g_area_mutex);
    g_area.reset();
  }
}

void Zq6MenuPadSetArea(const Zq6MenuArea& area) {
  std::lock_guard lock(g_area_mutex);
  if (g_open) g_area = area;
}

std::optional<Zq6MenuArea> Zq6MenuPadArea() {
  std::lock_guard lock(g_area_mutex);
  return g_area;
}

bool Zq6MenuPadCapturing() { return g_open.load(); }

void Zq6MenuPadFeed(uint32_t user, const zq6rt::PadState& state, bool guitar) {
  if (user >= kPlayers) return;
  std::function<void()> toggle;
  {
    std::lock_guard lock(g_mutex);
    PlayerRecord& player = g_players[user];
    player.buttons = state.buttons;
    player.stick_x = state.thumb_lx;
    player.stick_y = state.thumb_ly;
    player.guitar = guitar;

    // The hold is checked only when a state is fed: with both buttons first seen at 10.0 s, the
    // first feed at or after 10.7 s fires, later feeds of the same hold do not, and releasing
    // either button ends the hold.
    if ((state.buttons & kStart) && (state.buttons & kBack)) {
      const double now = NowSeconds();
      if (!player.holding) {
        player.holding = true;
        player.fired = false;
        player.hold_start = now;
      }
      if (!player.fired && now - player.hold_start >= kHoldSeconds) {
        player.fired = true;
        toggle = g_toggle;
        // g_open is read before the toggle runs, so this marks only a hold that is about to open
        // the menu.
        if (!g_open) g_opened_by_pad = true;
      }
    } else {
      player.holding = false;
    }

    if (g_open) {
      uint32_t merged = 0;
      int32_t nav_x = 0, nav_y = 0;
      for (const PlayerRecord& each : g_players) {
        merged |= NavBitsOf(each);
        // A guitar's stick is not read as a direction; for the others, a later player's push
        // overrides an earlier one.
        if (each.guitar) continue;
        // A positive stick y means up, which is nav_y -1 as ImGui's up key expects.
        if (each.stick_y > kStickThreshold) nav_y = -1;
        if (each.stick_y < -kStickThreshold) nav_y = +1;
        if (each.stick_x > kStickThreshold) nav_x = +1;
        if (each.stick_x < -kStickThreshold) nav_x = -1;
      }
      // Only rising edges of the merged bits count, so holding a tab button steps once, and two
      // players pressing it in the same feed step once.
      const uint32_t pressed = merged & ~g_merged;
      if (pressed & kZq6NavPreviousTab) --g_tab_delta;
      if (pressed & kZq6NavNextTab) ++g_tab_delta;
      g_merged = merged;
      g_nav = PackNav(merged & kStoredBits, nav_x, nav_y);
    }
  }
  if (toggle) toggle();
}

// The exchange reads and resets in one step, so a step fed meanwhile is never lost.
int32_t Zq6MenuPadTabDelta() { return g_tab_delta.exchange(0); }

bool Zq6MenuPadTakeOpenedByPad() { return g_opened_by_pad.exchange(false); }

Zq6MenuNav Zq6MenuPadApply(ImGuiIO& io) {
  const bool open = g_open.load();
  Zq6MenuNav nav;
  if (open) {
    // Set on each open frame so ImGui's gamepad navigation stays on while the menu captures the
    // pads.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    nav = UnpackNav(g_nav.load());
  } else if (!g_was_active) {
    return nav;
  }
  // When the menu has just closed, nav stays default and this pass sends every key released once.
  g_was_active = open;

  const std::pair<int, uint32_t> kKeys[] = {
      {ImGuiKey_GamepadDpadUp, kZq6NavUp},         {ImGuiKey_GamepadDpadDown, kZq6NavDown},
      {ImGuiKey_GamepadDpadLeft, kZq6NavLeft},     {ImGuiKey_GamepadDpadRight, kZq6NavRight},
      {ImGuiKey_GamepadFaceDown, kZq6NavAccept},   {ImGuiKey_GamepadFaceRight, kZq6NavBack},
      {ImGuiKey_GamepadFaceLeft, kZq6NavX},        {ImGuiKey_GamepadFaceUp, kZq6NavY},
      {ImGuiKey_GamepadL1, kZq6NavPreviousTab},    {ImGuiKey_GamepadR1, kZq6NavNextTab},
  };
  // Every key is sent every frame; L1 and R1 always go out released, since the stored bits never
  // hold the tab bits.
  for (const auto& [key, bit] : kKeys) ImGuiCompat_AddKeyEvent(io, key, (nav.bits & bit) != 0);
  const std::pair<int, bool> kSticks[] = {
      {ImGuiKey_GamepadLStickLeft, nav.nav_x == -1},
      {ImGuiKey_GamepadLStickRight, nav.nav_x == +1},
      {ImGuiKey_GamepadLStickUp, nav.nav_y == -1},
      {ImGuiKey_GamepadLStickDown, nav.nav_y == +1},
  };
  // The stick directions go out as full or zero analog values.
  for (const auto& [key, down] : kSticks) ImGuiCompat_AddKeyAnalogEvent(io, key, down, down ? 1.0f : 0.0f);
  return nav;
}

const char* Zq6MenuPadHelp() {
  return "Guitar / gamepad: strum or D-pad = move, green (A) = select, red (B) = back, yellow / orange (or "
         "bumpers) = previous / next tab. Hold START + SELECT to close.";
}

Zq6MenuNav Zq6MenuPadNavForTest() { return UnpackNav(g_nav.load()); }

void Zq6MenuPadSetClockForTest(double (*now_seconds)()) { g_clock = now_seconds; }

void Zq6MenuPadResetForTest() {
  std::function<void()> previous;
  {
    std::lock_guard lock(g_mutex);
    g_players = {};
    // The callback is destroyed after the lock is released, as in Zq6MenuPadSetToggle.
    previous = std::exchange(g_toggle, nullptr);
    g_merged = 0;
  }
  Zq6MenuPadSetOpen(false);
  g_opened_by_pad = false;
  g_tab_delta = 0;
  g_was_active = false;
}
