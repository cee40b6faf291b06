#include "platform/keyboard.h"

#include <SDL3/SDL.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <rex/cvar.h>
#include <rex/ui/window_listener.h>

#include "os/switches.h"
#include "os/thread_start.h"
#include "platform/menu_pad.h"
#include "platform/pad_buttons.h"

const Zq6KeyAction kZq6KeyActions[kZq6KeyActionCount] = {
    {"Green fret", "kb_green", zq6plat::pad::kGreenFret},
    {"Red fret", "kb_red", zq6plat::pad::kRedFret},
    {"Yellow fret", "kb_yellow", zq6plat::pad::kYellowFret},
    {"Blue fret", "kb_blue", zq6plat::pad::kBlueFret},
    {"Orange fret", "kb_orange", zq6plat::pad::kOrangeFret},
    {"Strum up / menu up", "kb_strum_up", zq6plat::pad::kStrumUp},
    {"Strum down / menu down", "kb_strum_down", zq6plat::pad::kStrumDown},
    {"Start / pause", "kb_start", zq6plat::pad::kStart},
    {"Select / brightstep", "kb_select", zq6plat::pad::kBack},
    {"Whammy bar", "kb_whammy", 0},
};

namespace {

constexpr size_t kFretCount = 5;
constexpr size_t kWhammyAction = 9;
constexpr int kFirstScancode = 1;
constexpr int kScancodeCount = 512;
constexpr int kScancodeR = 21;
constexpr int kScancodeLeftCtrl = 224;
constexpr int kScancodeRightCtrl = 228;
constexpr uint16_t kStrumDown = 0x0002;
constexpr int64_t kStrumWindowMs = 499;
constexpr int64_t kStrumHoldMs = 60;
constexpr int64_t kNoNote = -1000000;

std::array<std::atomic<int32_t>, kZq6KeyActionCount> g_scancodes{};
std::atomic<bool> g_frets_only{false};
std::atomic<int32_t> g_slot{-1};
std::atomic<int64_t> g_last_note_ms{kNoNote};
std::atomic<bool> g_capturing{false};

// The poll's memories.
std::atomic<uint16_t> g_last_frets{0};
std::atomic<int64_t> g_strum_until_ms{kNoNote};
std::atomic<uint32_t> g_last_combo{~0u};
std::atomic<uint32_t> g_changes{0};
std::atomic<bool> g_hotkey_down{false};

std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t NowMs() {
  if (int64_t (*clock)() = g_clock.load()) return clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Down(const bool* keys, int count, int scancode) { return scancode < count && keys[scancode]; }

// The keys pressed since the capture began, in the order of their events, until the capture takes them.
// The events, not the key states: a press and release between two frames leaves no trace in the states.
// More presses than a player makes between two frames are dropped.
struct CapturePresses {
  static constexpr size_t kMost = 32;
  std::mutex mutex;
  std::deque<int> scancodes;
};
CapturePresses& Presses() {
  static auto* presses = new CapturePresses;  // the event watch may outlive static destruction
  return *presses;
}

// SDL's event watch (on the thread that pumps the window's events): a first press of a key while a
// capture waits; a held key's repeats are not presses.
bool WatchCaptureKeys(void*, SDL_Event* event) {
  if (event->type != SDL_EVENT_KEY_DOWN || event->key.repeat || !g_capturing.load()) return true;
  const int scancode = event->key.scancode;
  if (scancode < kFirstScancode || scancode >= kScancodeCount) return true;
  CapturePresses& presses = Presses();
  std::lock_guard lock(presses.mutex);
  if (presses.scancodes.size() < CapturePresses::kMost) presses.scancodes.push_back(scancode);
  return true;
}

// While a capture waits, every key goes to it first: the window's key presses and typed characters stop
// here, before the overlay's ImGui and the binds (F2, F3, ...) see them. Releases go on, so that nothing
// stays held for them.
class CaptureGate final : public rex::ui::WindowInputListener {
 public:
  void OnKeyDown(rex::ui::KeyEvent& e) override {
    if (g_capturing.load()) e.set_handled(true);
  }
  void OnKeyChar(rex::ui::KeyCharEvent& e) override {
    if (g_capturing.load()) e.set_handled(true);
  }
};

// Ctrl+R runs the command named in ZQ6_CTRL_R_CMD, once per press, without holding up the pad read.
void CheckHotkey() {
  static const std::string command = [] {
    const char* value = zq6os::SwitchText("ZQ6_CTRL_R_CMD");
    return std::string(value ? value : "");
  }();
  if (command.empty()) return;
  int count = 0;
  const bool* keys = SDL_GetKeyboardFocus() ? SDL_GetKeyboardState(&count) : nullptr;
  if (!keys) {
    g_hotkey_down = false;
    return;
  }
  const bool down = Down(keys, count, kScancodeR) &&
                    (Down(keys, count, kScancodeLeftCtrl) || Down(keys, count, kScancodeRightCtrl));
  if (!down) {
    g_hotkey_down = false;
    return;
  }
  if (g_hotkey_down.exchange(true)) return;
  zq6os::DetachOptionalThread("CTRL command thread", [] { (void)std::system(command.c_str()); });
}

}  // namespace

int32_t Zq6KeyboardSlot() { return g_slot.load(); }

void Zq6SetKeyboardSlot(int32_t slot) { g_slot.exchange(slot); }

void Zq6KeyboardNoteInSong() { g_last_note_ms = NowMs(); }

void Zq6KeyboardRefreshBindings() {
  for (size_t i = 0; i < kZq6KeyActionCount; ++i) {
    const std::string name = rex::cvar::GetFlagByName(kZq6KeyActions[i].flag);
    g_scancodes[i] = name.empty() ? 0 : int32_t(SDL_GetScancodeFromName(name.c_str()));
  }
  g_frets_only = rex::cvar::GetFlagByName("keyboard_strum") == "frets_only";
}

Zq6KeyboardPollResult Zq6KeyboardPoll(uint32_t user) {
  CheckHotkey();
  const int32_t slot = g_slot.load();
  if (slot < 0 || uint32_t(slot) != user) return {};
  int count = 0;
  const bool* keys = nullptr;
  // The options menu reads the keys itself while it has the pads: the game sees the player, no keys.
  if (Zq6MenuPadCapturing()) return {1, g_changes.load()};
  if (!g_capturing && SDL_GetKeyboardFocus()) keys = SDL_GetKeyboardState(&count);
  if (!keys) return {1, 0};

  uint16_t buttons = 0;
  bool whammy = false;
  for (size_t i = 0; i < kZq6KeyActionCount; ++i) {
    const int32_t scancode = g_scancodes[i].load();
    if (scancode < kFirstScancode || scancode >= kScancodeCount || !Down(keys, count, scancode)) continue;
    if (i == kWhammyAction) {
      whammy = true;
    } else {
      buttons |= uint16_t(kZq6KeyActions[i].bit);
    }
  }

  uint16_t fret_mask = 0;
  for (size_t i = 0; i < kFretCount; ++i) fret_mask |= uint16_t(kZq6KeyActions[i].bit);
  const uint16_t frets = buttons & fret_mask;
  const uint16_t previous_frets = g_last_frets.exchange(frets);
  if (g_frets_only) {
    const int64_t now = NowMs();
    if ((frets & ~previous_frets) != 0 && now - g_last_note_ms.load() <= kStrumWindowMs) {
      g_strum_until_ms = now + kStrumHoldMs;
    }
    if (now < g_strum_until_ms.load()) buttons |= kStrumDown;
  }

  const uint32_t combo = uint32_t(buttons) | (whammy ? 0x10000u : 0u);
  if (g_last_combo.exchange(combo) != combo) ++g_changes;
  return {1 | uint64_t(buttons) << 16 | uint64_t(whammy) << 32, g_changes.load()};
}

uint32_t Zq6KeyboardChanges() { return g_changes.load(); }

void Zq6KeyboardCaptureBegin() {
  // Watched afresh at each capture: SDL forgets its watches when its events are shut down.
  SDL_RemoveEventWatch(&WatchCaptureKeys, nullptr);
  SDL_AddEventWatch(&WatchCaptureKeys, nullptr);
  CapturePresses& presses = Presses();
  std::lock_guard lock(presses.mutex);
  presses.scancodes.clear();
  g_capturing = true;
}

std::string Zq6KeyboardCapturePoll() {
  CapturePresses& presses = Presses();
  std::lock_guard lock(presses.mutex);
  while (!presses.scancodes.empty()) {
    const int scancode = presses.scancodes.front();
    presses.scancodes.pop_front();
    if (const char* name = SDL_GetScancodeName(scancode); name && *name) return name;
  }
  return {};
}

rex::ui::WindowInputListener& Zq6KeyboardCaptureGate() {
  static CaptureGate gate;
  return gate;
}

void Zq6KeyboardCaptureEnd() {
  g_capturing = false;
  CapturePresses& presses = Presses();
  std::lock_guard lock(presses.mutex);
  presses.scancodes.clear();
}

void Zq6KeyboardSetClockForTest(int64_t (*now_ms)()) { g_clock = now_ms; }

void Zq6KeyboardResetForTest() {
  g_last_note_ms = kNoNote;
  Zq6KeyboardCaptureEnd();
  g_last_frets = 0;
  g_strum_until_ms = kNoNote;
  g_last_combo = ~0u;
  g_changes = 0;
  g_hotkey_down = false;
}
