// The services of the application that the game-side hooks reach through zq6rt::Host(), and the
// records that cross that interface. The records are in host byte order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zq6rt {

// Status of PadGetState / PadGetCapabilities when there is no pad source (console: device not connected).
inline constexpr uint32_t kPadNotConnected = 1167;

// Settings chosen by flags and environment, copied whole by GetSettings. Selectors mean the native
// implementation exactly when they read "native".
struct Settings {
  bool skip_intro = false;
  bool autostart = false;
  int32_t autostart_seconds = 30;
  std::string startup_mode = "normal";
  std::string game_data_root;
  std::string sync = "native";
  std::string objects = "native";
  int32_t render_height = 720;
  std::string shader_cache;
  std::string gpu = "sdk";
  std::string main_thread = "native";
  std::string threads = "native";
  std::string xam_input = "native";
  std::string audio_pump = "native";
  bool audio_adaptive = false;
  int32_t audio_maxqframes = 8;
  std::string vfs = "native";
};

// The console's pad state.
struct PadState {
  uint32_t packet = 0;
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t thumb_lx = 0;
  int16_t thumb_ly = 0;
  int16_t thumb_rx = 0;
  int16_t thumb_ry = 0;
};
static_assert(sizeof(PadState) == 16);
static_assert(offsetof(PadState, packet) == 0 && offsetof(PadState, buttons) == 4);
static_assert(offsetof(PadState, left_trigger) == 6 && offsetof(PadState, right_trigger) == 7);
static_assert(offsetof(PadState, thumb_lx) == 8 && offsetof(PadState, thumb_ly) == 10);
static_assert(offsetof(PadState, thumb_rx) == 12 && offsetof(PadState, thumb_ry) == 14);

// The console's pad capabilities; gamepad holds the reported ranges (its packet is not filled).
struct PadCaps {
  uint8_t type = 0;
  uint8_t sub_type = 0;
  uint16_t flags = 0;
  PadState gamepad;
  uint16_t left_motor = 0;
  uint16_t right_motor = 0;
};
static_assert(sizeof(PadCaps) == 24);
static_assert(offsetof(PadCaps, type) == 0 && offsetof(PadCaps, sub_type) == 1);
static_assert(offsetof(PadCaps, flags) == 2 && offsetof(PadCaps, gamepad) == 4);
static_assert(offsetof(PadCaps, left_motor) == 20 && offsetof(PadCaps, right_motor) == 22);

// What a Vulkan surface needs; width and height stay valid for the process and follow resizes.
struct NativeWindow {
  static constexpr int32_t kWayland = 1;
  static constexpr int32_t kX11 = 2;

  int32_t kind = 0;
  void* display = nullptr;
  uintptr_t surface = 0;  // Wayland surface object, or the X11 window id
  const std::atomic<uint32_t>* width = nullptr;
  const std::atomic<uint32_t>* height = nullptr;
};

// Keyboard play of one user. connected, buttons and whammy sit where the bits of the keyboard's pad
// word lie (bit 0, bits 16-31, bit 32); counter counts its state changes and is added by the pad hook
// to the packet number.
struct KeyboardPad {
  bool connected = false;
  uint16_t buttons = 0;
  bool whammy = false;
  uint32_t counter = 0;
};
static_assert(offsetof(KeyboardPad, connected) == 0 && offsetof(KeyboardPad, buttons) == 2);
static_assert(offsetof(KeyboardPad, whammy) == 4 && offsetof(KeyboardPad, counter) == 8);

class HostServices {
 public:
  virtual ~HostServices() {}

  virtual Settings GetSettings() = 0;
  virtual void SetGuestTimeScalar(double scale) = 0;
  virtual KeyboardPad PollKeyboard(uint32_t user) = 0;
  virtual int32_t KeyboardSlot() = 0;  // -1 for none
  virtual void KeyboardNoteInSong() = 0;
  virtual bool UserIsGuitar(uint32_t user) = 0;
  virtual bool UserHasRealDevice(uint32_t user) = 0;
  virtual void NoteGuestFrame(double frame_ms) = 0;
  virtual void DumpCvars() = 0;

  // A host without pads, window or mute switch keeps these.
  virtual bool PadSourceAvailable() { return false; }
  virtual uint32_t PadGetState(uint32_t user, PadState* out) { return kPadNotConnected; }
  virtual uint32_t PadGetCapabilities(uint32_t user, uint32_t flags, PadCaps* out) { return kPadNotConnected; }
  virtual bool GetNativeWindow(NativeWindow* out) { return false; }
  virtual const std::atomic<bool>* AudioMuteFlag() { return nullptr; }
};

// The answers while no services are installed: default settings, no keyboard, no guitar, no real device,
// nothing recorded. Tests and tools derive from it to change only what they need.
class InertServices : public HostServices {
 public:
  Settings GetSettings() override { return Settings{}; }
  void SetGuestTimeScalar(double) override {}
  KeyboardPad PollKeyboard(uint32_t) override { return KeyboardPad{}; }
  int32_t KeyboardSlot() override { return -1; }
  void KeyboardNoteInSong() override {}
  bool UserIsGuitar(uint32_t) override { return false; }
  bool UserHasRealDevice(uint32_t) override { return false; }
  void NoteGuestFrame(double) override {}
  void DumpCvars() override {}
};

// Installs the process's services (not owned; null uninstalls). Called before main.
void SetHostServices(HostServices* services);
// The installed services, or inert ones with the default answers while none is installed.
HostServices& Host();

}  // namespace zq6rt
