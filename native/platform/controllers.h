// Player assignment of the controllers, the connect and disconnect notices, and the pad services the
// game's pad calls are answered from.
//
// The SDK input system asks the installed Zq6Assignment which devices play for each player: guitars
// first, one player slot kept free for keyboard play, players 1 and 2 swapped on request. The pad
// services answer in host byte order and feed the menu pad with every player's state.
//
// Lifetime: once installed, the assignment belongs to the input system and dies with the runtime. Its
// destructor retires the process-wide pointers (waiting for pad services still inside it), so that every
// later pad service and flag callback finds no assignment: 1167 or false.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rex/input/input_system.h>
#include <rex/ui/imgui_dialog.h>

#include "platform/menu_pad.h"
#include "rt/host_services.h"

namespace rex {
class Runtime;
namespace ui {
class ImGuiDrawer;
class WindowedAppContext;
}  // namespace ui
}  // namespace rex

inline constexpr uint32_t kZq6Players = 4;

// One row of the options menu's controller list.
struct Zq6ControllerRow {
  uint32_t player = 0;  // 1 to 4
  std::string name;
  std::string kind;
  uint8_t subtype = 0;
  bool guitar = false;

  bool operator==(const Zq6ControllerRow&) const = default;
};

// What one assignment gives: each player's devices, the keyboard's slot (-1 none) and per player
// whether it has a guitar and whether it has any real (not keyboard-or-mouse) device.
struct Zq6Deal {
  std::array<std::vector<rex::input::DeviceId>, kZq6Players> users;
  int32_t keyboard_slot = -1;
  std::array<bool, kZq6Players> guitar{};
  std::array<bool, kZq6Players> real{};
};

// The dealing of the devices (in the SDK's order) with the flag values given; no state is touched.
Zq6Deal Zq6DealDevices(const std::vector<rex::input::DeviceInfo>& devices, bool guitars_first,
                       const std::string& keyboard_player, bool swap12);
// The keyboard slot a keyboard_player text gives: "" and "off" none, "auto" player 1 only without a
// real device, else the decimal number clamped to 1..4, as an index.
int32_t Zq6KeyboardSlotFromText(const std::string& keyboard_player, bool has_real_device);
// "Gamepad", "Guitar", ... or "Keyboard / mouse".
std::string Zq6DeviceKindText(const rex::input::DeviceInfo& device);

class Zq6Assignment final : public rex::input::DeviceAssignment {
 public:
  Zq6Assignment() = default;
  ~Zq6Assignment() override;

  // Notices for the devices that came and went, a new deal, and the notices on standard error and on
  // screen (when a notice target is set).
  void OnDevicesChanged(const std::vector<rex::input::DeviceInfo>& devices) override;
  // A copy of the player's device ids; empty for a player past 3.
  std::vector<rex::input::DeviceId> DevicesForUser(uint32_t user) override;

  std::vector<Zq6ControllerRow> Snapshot();
  // Deals again with the flags as they are now.
  void Reassign();
  void SwapPlayers12();
  bool players12_swapped() const { return swap12_.load(); }
  // The notices waiting to be shown; the list is emptied.
  std::vector<std::string> TakeNotices();

 private:
  void AssignLocked();

  std::mutex mutex_;
  std::vector<rex::input::DeviceInfo> devices_;
  std::array<std::vector<rex::input::DeviceId>, kZq6Players> users_;
  std::vector<std::string> notices_;
  std::atomic<bool> swap12_{false};
};

namespace zq6plat {

// Where a notice's panel goes: its top-left corner, and the width its texts wrap at (0: they do not).
struct NoticePlace {
  float x = 0, y = 0, wrap = 0;
};
// The panel's usual place is (16, 0.12 × display height). While the options menu is open (`menu`, its
// area) the panel keeps off it, 8 pixels apart: below the menu, else above it, else in the wider column
// beside it with its texts wrapped to the column. `panel` gives the panel's size for a wrap width (0: none).
// Nothing when no place is free: the notice then waits until the menu closes.
std::optional<NoticePlace> PlaceNotice(float display_width, float display_height, std::optional<Zq6MenuArea> menu,
                                       const std::function<ImVec2(float wrap)>& panel);

// The connect and disconnect notices on screen: shown for 7 s, fading out during the last second, then
// closed; kept off the open options menu (PlaceNotice), their seven seconds counted from when they show.
// Lives on the UI thread.
class NoticeDialog final : public rex::ui::ImGuiDialog {
 public:
  using Clock = std::function<double()>;  // seconds
  // An empty clock is the steady clock.
  NoticeDialog(rex::ui::ImGuiDrawer* drawer, std::vector<std::string> texts, Clock clock = {});
  void OnDraw(ImGuiIO& io) override;

 private:
  std::vector<std::string> texts_;
  Clock clock_;
  double created_;
  bool waiting_ = false;  // held back while the open menu leaves it no room
};

}  // namespace zq6plat

// Remembers where the notices are shown (neither is owned; null for none).
void Zq6SetControllerNoticeTarget(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context);

// Installs the player assignment into the runtime's input system, which becomes the pad source; does
// nothing without a runtime or input system. Refreshes the keyboard bindings and, once per process,
// registers the flag callbacks that refresh them and deal again.
void Zq6InstallControllerAssignment(rex::Runtime* runtime);
// The same with the input system itself (null: nothing).
void Zq6InstallControllerAssignmentInto(rex::input::InputSystem* input);

// The installed assignment, or null before installation and after the runtime destroyed it. UI thread.
Zq6Assignment* Zq6GetAssignment();

// Players 0 to 3 as the last deal left them; false above.
bool Zq6UserIsGuitar(uint32_t user);
bool Zq6UserHasRealDevice(uint32_t user);

// True while an installed assignment holds the SDK input system.
bool Zq6PadSourceAvailable();
// zq6rt::kPadNotConnected without a pad source, else the input system's answer. On success the menu
// pad is fed and, while it captures, everything but the packet number is blanked; out may be null.
uint32_t Zq6PadGetState(uint32_t user, zq6rt::PadState* out);
uint32_t Zq6PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out);
