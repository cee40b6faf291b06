#include "platform/controllers.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <utility>

#include <rex/cvar.h>
#include <rex/runtime.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/windowed_app_context.h>

#include "os/switches.h"
#include "platform/keyboard.h"
#include "platform/menu_pad.h"

namespace {

using rex::input::DeviceId;
using rex::input::DeviceInfo;

// Held shared by every pad service and flag callback while it uses the assignment or the input system,
// and exclusively by the assignment's destructor while it retires them.
std::shared_mutex g_live;
Zq6Assignment* g_assignment = nullptr;
std::atomic<rex::input::InputSystem*> g_input{nullptr};

std::array<std::atomic<bool>, kZq6Players> g_user_guitar{};
std::array<std::atomic<bool>, kZq6Players> g_user_real{};

// The packet number each player's game reads. Devices count their own changes, so a player handed
// another device (a new deal, the 1-2 swap) could be given a number it already read, or a lower one: the
// game would miss the new device's state, or see the number go back. Each player therefore counts for
// itself: one more whenever its device's state changed or its devices changed, never less.
struct PlayerPacket {
  std::mutex mutex;
  uint32_t number = 0;         // what the game reads
  uint32_t device_packet = 0;  // the device's packet number last seen
  uint32_t deal = 0;           // the player's deal count last seen
};
std::array<PlayerPacket, kZq6Players> g_packets;
// Per player, the deals that changed its devices; bumped under the assignment's lock.
std::array<std::atomic<uint32_t>, kZq6Players> g_user_deals{};

uint32_t PlayerPacketNumber(uint32_t user, uint32_t deal, uint32_t device_packet) {
  PlayerPacket& p = g_packets[user];
  std::lock_guard lock(p.mutex);
  if (p.number == 0 || deal != p.deal || device_packet != p.device_packet) {
    ++p.number;
    p.deal = deal;
    p.device_packet = device_packet;
  }
  return p.number;
}

// The game adds the keyboard's change count to the packet number of the keyboard's player; a player
// the keyboard leaves keeps a number above every one it read with the keyboard.
void KeyboardLeft(uint32_t user) {
  PlayerPacket& p = g_packets[user];
  std::lock_guard lock(p.mutex);
  p.number += Zq6KeyboardChanges() + 1;
}

std::atomic<rex::ui::ImGuiDrawer*> g_notice_drawer{nullptr};
std::atomic<rex::ui::WindowedAppContext*> g_notice_context{nullptr};

bool IsGuitar(const DeviceInfo& device) {
  return !device.keyboard_or_mouse && (device.subtype == 6 || device.subtype == 7 || device.subtype == 11);
}

const DeviceInfo* FindDevice(const std::vector<DeviceInfo>& devices, DeviceId id) {
  for (const DeviceInfo& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// Shows the waiting notices; a UI job.
void ShowWaitingNotices() {
  std::shared_lock live(g_live);
  rex::ui::ImGuiDrawer* drawer = g_notice_drawer.load();
  if (!g_assignment || !drawer) return;
  std::vector<std::string> notices = g_assignment->TakeNotices();
  // The drawer owns and deletes the dialog once it closed itself.
  if (!notices.empty()) new zq6plat::NoticeDialog(drawer, std::move(notices));
}

// A change of a keyboard flag: new bindings, and a new deal (keyboard_player moves the keyboard slot).
void OnKeyboardFlagChanged(const std::string&, const std::string&) {
  Zq6KeyboardRefreshBindings();
  std::shared_lock live(g_live);
  if (g_assignment) g_assignment->Reassign();
}

}  // namespace

int32_t Zq6KeyboardSlotFromText(const std::string& keyboard_player, bool has_real_device) {
  if (keyboard_player.empty() || keyboard_player == "off") return -1;
  if (keyboard_player == "auto") return has_real_device ? -1 : 0;
  const long number = std::strtol(keyboard_player.c_str(), nullptr, 10);
  return int32_t(std::clamp(number, 1L, long(kZq6Players))) - 1;
}

std::string Zq6DeviceKindText(const DeviceInfo& device) {
  if (device.keyboard_or_mouse) return "Keyboard / mouse";
  switch (device.subtype) {
    case 1: return "Gamepad";
    case 2: return "Wheel";
    case 3: return "Arcade stick";
    case 4: return "Flight stick";
    case 5: return "Dance pad";
    case 6: return "Guitar";
    case 7: return "Guitar (alternate)";
    case 8: return "Drum kit";
    case 11: return "Bass guitar";
    case 19: return "Arcade pad";
    default: return "Controller";
  }
}

Zq6Deal Zq6DealDevices(const std::vector<DeviceInfo>& devices, bool guitars_first, const std::string& keyboard_player,
                       bool swap12) {
  Zq6Deal deal;
  std::vector<const DeviceInfo*> real;
  for (const DeviceInfo& device : devices) {
    if (!device.keyboard_or_mouse) real.push_back(&device);
  }
  std::stable_sort(real.begin(), real.end(), [guitars_first](const DeviceInfo* a, const DeviceInfo* b) {
    if (guitars_first && IsGuitar(*a) != IsGuitar(*b)) return IsGuitar(*a);
    return a->order < b->order;
  });

  deal.keyboard_slot = Zq6KeyboardSlotFromText(keyboard_player, !real.empty());
  uint32_t index = 0;
  for (const DeviceInfo* device : real) {
    if (int32_t(index) == deal.keyboard_slot) ++index;
    if (index >= kZq6Players) break;  // the rest play for nobody
    deal.users[index++].push_back(device->id);
  }
  if (swap12) std::swap(deal.users[0], deal.users[1]);
  for (const DeviceInfo& device : devices) {
    if (device.keyboard_or_mouse) deal.users[0].push_back(device.id);
  }

  for (uint32_t user = 0; user < kZq6Players; ++user) {
    for (DeviceId id : deal.users[user]) {
      const DeviceInfo* device = FindDevice(devices, id);
      if (!device || device->keyboard_or_mouse) continue;
      deal.real[user] = true;
      if (IsGuitar(*device)) deal.guitar[user] = true;
    }
  }
  return deal;
}

Zq6Assignment::~Zq6Assignment() {
  std::unique_lock live(g_live);
  if (g_assignment != this) return;
  g_assignment = nullptr;
  g_input = nullptr;  // the input system that owned this assignment is going too
  for (uint32_t user = 0; user < kZq6Players; ++user) {
    g_user_guitar[user] = false;
    g_user_real[user] = false;
  }
}

void Zq6Assignment::AssignLocked() {
  const bool guitars_first = rex::cvar::GetFlagByName("controller_guitars_first") == "true";
  const Zq6Deal deal =
      Zq6DealDevices(devices_, guitars_first, rex::cvar::GetFlagByName("keyboard_player"), swap12_.load());
  const int32_t old_slot = Zq6KeyboardSlot();
  Zq6SetKeyboardSlot(deal.keyboard_slot);
  if (old_slot >= 0 && old_slot != deal.keyboard_slot) KeyboardLeft(uint32_t(old_slot));
  for (uint32_t user = 0; user < kZq6Players; ++user) {
    if (deal.users[user] != users_[user]) g_user_deals[user].fetch_add(1);
  }
  users_ = deal.users;
  for (uint32_t user = 0; user < kZq6Players; ++user) {
    g_user_guitar[user] = deal.guitar[user];
    g_user_real[user] = deal.real[user];
  }
}

void Zq6Assignment::OnDevicesChanged(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mutex_);
    for (const DeviceInfo& device : devices) {
      if (!device.keyboard_or_mouse && !FindDevice(devices_, device.id)) {
        fresh.push_back("CONNECTED: " + Zq6DeviceKindText(device) + " - " + device.name);
      }
    }
    for (const DeviceInfo& device : devices_) {
      if (!device.keyboard_or_mouse && !FindDevice(devices, device.id)) {
        fresh.push_back("REMOVED: " + Zq6DeviceKindText(device) + " - " + device.name);
      }
    }
    devices_ = devices;
    AssignLocked();

    if (zq6os::SwitchSet("ZQ6_CTRL_DEBUG")) {
      for (const DeviceInfo& device : devices_) {
        std::fprintf(stderr, "CTRLDBG dev id=%llu ord=%u synth=%d sub=%u name='%s'\n",
                     static_cast<unsigned long long>(device.id), device.order, int(device.keyboard_or_mouse),
                     unsigned(device.subtype), device.name.c_str());
      }
      for (size_t user = 0; user < kZq6Players; ++user) {
        const auto& ids = users_[user];
        std::fprintf(stderr, "CTRLDBG user%zu n=%zu first=%llu\n", user, ids.size(),
                     static_cast<unsigned long long>(ids.empty() ? 0 : ids.front()));
      }
    }

    // Which players a new controller may be: every player whose first device has its name (or none).
    for (std::string& notice : fresh) {
      if (notice.rfind("CONNECTED", 0) != 0) continue;
      const std::string text = notice;
      for (uint32_t user = 0; user < kZq6Players; ++user) {
        if (users_[user].empty()) continue;
        const DeviceInfo* first = FindDevice(devices_, users_[user].front());
        const std::string name = first ? first->name : std::string();
        if (name.empty() || text.find(name) != std::string::npos) {
          notice += "  [player " + std::to_string(user + 1) + "]";
        }
      }
    }
    notices_.insert(notices_.end(), fresh.begin(), fresh.end());
  }
  for (const std::string& notice : fresh) std::fprintf(stderr, "CONTROLLER %s\n", notice.c_str());
  if (fresh.empty()) return;
  if (rex::ui::WindowedAppContext* context = g_notice_context.load(); context && g_notice_drawer.load()) {
    context->CallInUIThread(ShowWaitingNotices);
  }
}

std::vector<DeviceId> Zq6Assignment::DevicesForUser(uint32_t user) {
  if (user >= kZq6Players) return {};
  std::lock_guard lock(mutex_);
  return users_[user];
}

std::vector<Zq6ControllerRow> Zq6Assignment::Snapshot() {
  std::vector<Zq6ControllerRow> rows;
  std::lock_guard lock(mutex_);
  for (uint32_t user = 0; user < kZq6Players; ++user) {
    for (DeviceId id : users_[user]) {
      const DeviceInfo* device = FindDevice(devices_, id);
      if (!device || (device->keyboard_or_mouse && device->name == "None")) continue;
      rows.push_back({user + 1, device->name, Zq6DeviceKindText(*device), device->subtype, IsGuitar(*device)});
    }
  }
  if (const int32_t slot = Zq6KeyboardSlot(); slot >= 0) {
    rows.push_back({uint32_t(slot) + 1, "Keyboard", "Keyboard", 7, true});
  }
  return rows;
}

void Zq6Assignment::Reassign() {
  std::lock_guard lock(mutex_);
  AssignLocked();
}

void Zq6Assignment::SwapPlayers12() {
  // One flip per request: two swaps at once leave the players as they were, never swapped once.
  bool swapped = swap12_.load();
  while (!swap12_.compare_exchange_weak(swapped, !swapped)) {
  }
  Reassign();
}

std::vector<std::string> Zq6Assignment::TakeNotices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

namespace zq6plat {

namespace {

constexpr double kNoticeSeconds = 7.0;
constexpr double kFadeFromSeconds = 6.0;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

NoticeDialog::NoticeDialog(rex::ui::ImGuiDrawer* drawer, std::vector<std::string> texts, Clock clock)
    : ImGuiDialog(drawer),
      texts_(std::move(texts)),
      clock_(clock ? std::move(clock) : Clock(SteadySeconds)),
      created_(clock_()) {}

std::optional<NoticePlace> PlaceNotice(float display_width, float display_height, std::optional<Zq6MenuArea> menu,
                                       const std::function<ImVec2(float wrap)>& panel) {
  constexpr float kLeft = 16.0f, kGap = 8.0f;
  const float top = 0.12f * display_height;
  const ImVec2 size = panel(0.0f);
  const auto clear_of_menu = [&](float x, float y, ImVec2 box) {
    return x + box.x + kGap <= menu->x0 || x >= menu->x1 + kGap || y + box.y + kGap <= menu->y0 ||
           y >= menu->y1 + kGap;
  };
  if (!menu || clear_of_menu(kLeft, top, size)) return NoticePlace{kLeft, top, 0.0f};
  if (const float below = menu->y1 + kGap; below + size.y <= display_height - kGap) {
    return NoticePlace{kLeft, below, 0.0f};
  }
  if (const float above = menu->y0 - kGap - size.y; above >= kGap) return NoticePlace{kLeft, above, 0.0f};
  // Beside the menu: the wider column, the texts wrapped to it (the panel's padding is 10 on each side).
  const float left_column = menu->x0 - kGap - kLeft, right_column = display_width - kGap - (menu->x1 + kGap);
  const bool left = left_column >= right_column;
  const float column = left ? left_column : right_column;
  if (column < 120.0f) return std::nullopt;
  const ImVec2 wrapped = panel(column - 20.0f);
  const float x = left ? kLeft : menu->x1 + kGap;
  const float y = top + wrapped.y <= display_height - kGap ? top : kGap;
  if (wrapped.x > column || y + wrapped.y > display_height - kGap) return std::nullopt;
  return NoticePlace{x, y, column - 20.0f};
}

void NoticeDialog::OnDraw(ImGuiIO& io) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize() * 1.25f;
  const float line = size + 4.0f;
  // Each text's height at a wrap width: one line unwrapped, as many as it wraps to else.
  const auto height = [&](const std::string& text, float wrap) {
    return wrap > 0.0f ? font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str()).y : size;
  };
  const auto panel = [&](float wrap) {
    ImVec2 box(0.0f, 20.0f);
    for (const std::string& text : texts_) {
      box.x = std::max(box.x, font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str()).x);
      box.y += height(text, wrap) + (line - size);
    }
    box.x += 20.0f;
    return box;
  };
  const std::optional<NoticePlace> place = PlaceNotice(io.DisplaySize.x, io.DisplaySize.y, Zq6MenuPadArea(), panel);
  if (!place) {
    waiting_ = true;  // for the menu to close: its seven seconds start when it shows
    return;
  }
  if (std::exchange(waiting_, false)) created_ = clock_();
  const double t = clock_() - created_;
  if (t >= kNoticeSeconds) {
    Close();
    return;
  }
  const double fade = t > kFadeFromSeconds ? kNoticeSeconds - t : 1.0;
  const ImVec2 box = panel(place->wrap);
  const ImVec2 from(place->x, place->y);
  const ImVec2 to(place->x + box.x, place->y + box.y);
  const auto alpha = [fade](double full) { return int(full * fade); };
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->AddRectFilled(from, to, IM_COL32(10, 5, 5, alpha(235)), 6.0f);
  list->AddRect(from, to, IM_COL32(205, 28, 25, alpha(255)), 6.0f, 0, 2.0f);
  float y = place->y + 10.0f;
  for (const std::string& text : texts_) {
    list->AddText(font, size, ImVec2(place->x + 10.0f, y), IM_COL32(255, 212, 64, alpha(255)), text.c_str(), nullptr,
                  place->wrap);
    y += height(text, place->wrap) + (line - size);
  }
}

}  // namespace zq6plat

void Zq6SetControllerNoticeTarget(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context) {
  g_notice_drawer = drawer;
  g_notice_context = context;
}

void Zq6InstallControllerAssignment(rex::Runtime* runtime) {
  if (runtime) Zq6InstallControllerAssignmentInto(runtime->input_system());
}

void Zq6InstallControllerAssignmentInto(rex::input::InputSystem* input) {
  if (!input) return;
  auto assignment = std::make_unique<Zq6Assignment>();
  {
    std::unique_lock live(g_live);
    g_input = input;
    g_assignment = assignment.get();
  }
  input->SetDeviceAssignment(std::move(assignment));
  Zq6KeyboardRefreshBindings();
  // Callbacks stay registered for the process; they find whichever assignment is installed, if any.
  static std::once_flag registered;
  std::call_once(registered, [] {
    rex::cvar::RegisterChangeCallback("keyboard_player", OnKeyboardFlagChanged);
    rex::cvar::RegisterChangeCallback("keyboard_strum", OnKeyboardFlagChanged);
    for (const Zq6KeyAction& action : kZq6KeyActions) {
      rex::cvar::RegisterChangeCallback(action.flag, OnKeyboardFlagChanged);
    }
  });
}

Zq6Assignment* Zq6GetAssignment() {
  std::shared_lock live(g_live);
  return g_assignment;
}

bool Zq6UserIsGuitar(uint32_t user) { return user < kZq6Players && g_user_guitar[user].load(); }

bool Zq6UserHasRealDevice(uint32_t user) { return user < kZq6Players && g_user_real[user].load(); }

bool Zq6PadSourceAvailable() { return g_input.load() != nullptr; }

uint32_t Zq6PadGetState(uint32_t user, zq6rt::PadState* out) {
  std::shared_lock live(g_live);
  rex::input::InputSystem* input = g_input.load();
  if (!input) return zq6rt::kPadNotConnected;
  // Taken before the state: a deal in between is then seen at the next read, whatever its packet.
  const uint32_t deal = user < kZq6Players ? g_user_deals[user].load() : 0;
  rex::input::X_INPUT_STATE state{};
  const uint32_t result = input->GetState(user, &state);
  if (result != 0) {
    // A player who lost the pad holds nothing any more: the menu must not keep its last buttons.
    Zq6MenuPadFeed(user, zq6rt::PadState{}, Zq6UserIsGuitar(user));
    return result;
  }
  zq6rt::PadState pad;
  pad.packet = user < kZq6Players ? PlayerPacketNumber(user, deal, state.packet_number) : uint32_t(state.packet_number);
  pad.buttons = state.gamepad.buttons;
  pad.left_trigger = state.gamepad.left_trigger;
  pad.right_trigger = state.gamepad.right_trigger;
  pad.thumb_lx = state.gamepad.thumb_lx;
  pad.thumb_ly = state.gamepad.thumb_ly;
  pad.thumb_rx = state.gamepad.thumb_rx;
  pad.thumb_ry = state.gamepad.thumb_ry;

  zq6rt::PadState fed;
  fed.buttons = pad.buttons;
  fed.thumb_lx = pad.thumb_lx;
  fed.thumb_ly = pad.thumb_ly;
  Zq6MenuPadFeed(user, fed, Zq6UserIsGuitar(user));
  if (Zq6MenuPadCapturing()) pad = zq6rt::PadState{.packet = pad.packet};
  if (out) *out = pad;
  return 0;
}

uint32_t Zq6PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out) {
  std::shared_lock live(g_live);
  rex::input::InputSystem* input = g_input.load();
  if (!input) return zq6rt::kPadNotConnected;
  rex::input::X_INPUT_CAPABILITIES caps{};
  const uint32_t result = input->GetCapabilities(user, flags, &caps);
  if (result != 0 || !out) return result;
  out->type = caps.type;
  out->sub_type = caps.sub_type;
  out->flags = caps.flags;
  out->gamepad.buttons = caps.gamepad.buttons;
  out->gamepad.left_trigger = caps.gamepad.left_trigger;
  out->gamepad.right_trigger = caps.gamepad.right_trigger;
  out->gamepad.thumb_lx = caps.gamepad.thumb_lx;
  out->gamepad.thumb_ly = caps.gamepad.thumb_ly;
  out->gamepad.thumb_rx = caps.gamepad.thumb_rx;
  out->gamepad.thumb_ry = caps.gamepad.thumb_ry;
  out->left_motor = caps.vibration.left_motor_speed;
  out->right_motor = caps.vibration.right_motor_speed;
  return 0;
}
