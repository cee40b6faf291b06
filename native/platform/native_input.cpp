/*
 * Plugs an InputCore-backed driver into the SDK's input system: device ids are core serials tagged
 * with bit 62, and each state request reads the core's latest sample for that serial. The driver
 * tracks window focus and, when focus is required, serves zeroed states while the window is
 * unfocused; it keeps its own packet number per serial, which advances when the core's packet
 * changes while live or when liveness flips. The core and SDL's gamepad subsystem start once, on
 * the UI thread, when the window becomes available; until then every device call reports the pad
 * not connected and enumeration adds nothing. The installer wraps the previous input-system
 * factory, holding input_backend at "none" while it runs, then adds this driver.
 */
#include "platform/native_input.h"

#include <SDL3/SDL_init.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/runtime_config.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "os/switches.h"
#include "platform/guitar_map.h"
#include "platform/input_core.h"
#include "rt/flags.h"

namespace {

namespace input = rex::input;
using zq6plat::InputCore;

std::mutex g_config_mutex;
std::string g_config_folder;

// Marks ids this driver hands out, so SerialOf can tell them from other drivers' ids: serial 5
// becomes 0x4000000000000005.
constexpr uint64_t kOwnBit = uint64_t(1) << 62;

// The window's focus as last seen: -1 before the first state was served.
std::atomic<int> g_last_focus{-1};

// Pads are read while the window has no focus unless the player asked otherwise. Decided once.
bool RequireFocus() {
  // Focus is required only when ZQ6_INPUT_REQUIRE_FOCUS is set and ZQ6_INPUT_IGNORE_FOCUS is not;
  // the static keeps the first answer for the process.
  static const bool require =
      zq6os::SwitchSet("ZQ6_INPUT_REQUIRE_FOCUS") && !zq6os::SwitchSet("ZQ6_INPUT_IGNORE_FOCUS");
  return require;
}

void LogLine(const char* line) { std::fprintf(stderr, "INPUT %s\n", line); }

// Serves the SDK's input system from the input core. Device ids are core serials with bit 62 set.
class NativeDriver final : public input::InputDriver {
 public:
  ~NativeDriver() override {
    // The core is stopped before SDL quits, so its polling thread is gone first; SDL is quit only
    // when StartCore brought it up.
    core_.Stop();
    if (sdl_started_) InputCore::QuitSdl();
    std::lock_guard lock(mutex_);
    packets_.clear();
  }

  uint32_t Setup() override { return input::kSuccess; }

  void EnumerateDevices(std::vector<input::DeviceInfo>& devices) override {
    // Before the core started this adds no devices.
    if (!core_started_.load(std::memory_order_acquire)) return;
    for (const zq6plat::DeviceInfo& d : core_.Devices()) {
      devices.push_back({d.serial | kOwnBit, 0, d.name, d.guid, d.subtype, false});
    }
  }

  uint32_t GetDeviceState(input::DeviceId id, input::X_INPUT_STATE* state) override {
    if (!state) return input::kBadArguments;
    zq6plat::Sample sample;
    const uint64_t serial = SerialOf(id);
    if (!serial || !core_started_.load(std::memory_order_acquire) || !core_.Read(serial, &sample)) {
      return input::kDeviceNotConnected;
    }
    // Without an is_active_callback_ the window counts as focused.
    const bool focused = is_active_callback_ ? is_active_callback_() : true;
    // g_last_focus is one value for all pads and starts at -1, so the first state served always
    // logs, and later calls log only when focus changes.
    const int previous = g_last_focus.exchange(focused ? 1 : 0);
    if (previous != (focused ? 1 : 0)) {
      std::fprintf(stderr, "INPUT window focus %s (the pad is %s)\n", focused ? "gained" : "lost",
                   !focused && RequireFocus() ? "ignored until it is back" : "still read");
    }
    const bool live = focused || !RequireFocus();
    uint32_t packet;
    {
      std::lock_guard lock(mutex_);
      PacketRecord& record = packets_[serial];
      // From a fresh record (packet 0, not live), live reads with core packets 7, 7, 8 give 1, 1,
      // 2; losing focus while it is required gives 3 and stays there despite new core packets, and
      // regaining focus gives 4.
      if (live != record.live || (live && sample.packet != record.core_packet)) {
        ++record.packet;
        record.live = live;
        record.core_packet = sample.packet;
      }
      packet = record.packet;
    }
    // The zeroed sample still reports the pad connected, with nothing held.
    if (!live) sample = zq6plat::Sample{};
    state->packet_number = packet;
    state->gamepad.buttons = sample.buttons;
    state->gamepad.left_trigger = sample.left_trigger;
    state->gamepad.right_trigger = sample.right_trigger;
    state->gamepad.thumb_lx = sample.thumb_lx;
    state->gamepad.thumb_ly = sample.thumb_ly;
    state->gamepad.thumb_rx = sample.thumb_rx;
    state->gamepad.thumb_ry = sample.thumb_ry;
    return input::kSuccess;
  }

  uint32_t GetDeviceCapabilities(input::DeviceId id, uint32_t, input::X_INPUT_CAPABILITIES* caps) override {
    if (!caps) return input::kBadArguments;
    const uint64_t serial = SerialOf(id);
    if (!serial || !core_started_.load(std::memory_order_acquire)) return input::kDeviceNotConnected;
    for (const zq6plat::DeviceInfo& d : core_.Devices()) {
      if (d.serial != serial) continue;
      caps->type = 1;
      caps->sub_type = d.subtype;
      caps->flags = uint16_t((d.wireless ? 0x0002 : 0) | (d.navigation ? 0 : 0x0010));
      // Every button but guide (unless reported) and 0x0800, which no button uses.
      caps->gamepad.buttons = guide_ ? 0xF7FF : 0xF3FF;
      caps->gamepad.left_trigger = 0xFF;
      caps->gamepad.right_trigger = 0xFF;
      // All bits set, as 0xFF for the triggers: full resolution on every axis in the XInput
      // capabilities form.
      caps->gamepad.thumb_lx = int16_t(-1);
      caps->gamepad.thumb_ly = int16_t(-1);
      caps->gamepad.thumb_rx = int16_t(-1);
      caps->gamepad.thumb_ry = int16_t(-1);
      caps->vibration.left_motor_speed = 0xFFFF;
      caps->vibration.right_motor_speed = 0xFFFF;
      return input::kSuccess;
    }
    return input::kDeviceNotConnected;
  }

  // A pad that is gone is not told it vibrates: 1167 as for its state.
  uint32_t SetDeviceVibration(input::DeviceId id, input::X_INPUT_VIBRATION* vibration) override {
    if (!vibration) return input::kBadArguments;
    zq6plat::Sample sample;
    const uint64_t serial = SerialOf(id);
    if (!serial || !core_started_.load(std::memory_order_acquire) || !core_.Read(serial, &sample)) {
      return input::kDeviceNotConnected;
    }
    // Rumble is passed on only after Read confirmed the pad is present.
    core_.Rumble(serial, vibration->left_motor_speed, vibration->right_motor_speed);
    return input::kSuccess;
  }

  uint32_t GetDeviceKeystroke(input::DeviceId id, uint32_t, input::X_INPUT_KEYSTROKE*) override {
    zq6plat::Sample sample;
    const uint64_t serial = SerialOf(id);
    if (!serial || !core_started_.load(std::memory_order_acquire) || !core_.Read(serial, &sample)) {
      return input::kDeviceNotConnected;
    }
    // A present pad never yields keystrokes here.
    return input::kEmpty;
  }

  // The core starts once, on the UI thread, which owns SDL's event pump.
  void OnWindowAvailable(rex::ui::Window* window) override {
    // The exchange makes every later call a no-op, even when the first StartCore failed.
    if (started_once_.exchange(true)) return;
    if (window) {
      // Synchronous, so StartCore has finished before this returns.
      window->app_context().CallInUIThreadSynchronous([this] { StartCore(); });
    } else {
      StartCore();
    }
  }

 private:
  struct PacketRecord {
    uint32_t packet = 0;       // the number the game sees
    uint32_t core_packet = 0;  // the core sample's packet last seen
    bool live = false;         // whether the last state was passed through
  };

  // The core serial of one of this driver's ids; 0 for any other id.
  static uint64_t SerialOf(input::DeviceId id) { return (id & kOwnBit) ? id & ~kOwnBit : 0; }

  void StartCore() {
    InputCore::Options options;
    // The guide button is reported only when guide_button reads exactly "true".
    options.guide = rex::cvar::GetFlagByName("guide_button") == "true";
    options.map_path = Zq6GuitarMapPath(Zq6NativeInputConfigFolder());
    options.log = &LogLine;
    // On failure sdl_started_ and core_started_ stay false, so the destructor leaves SDL alone and
    // every device call reports not connected.
    if (!InputCore::InitSdl(options)) {
      std::fprintf(stderr, "INPUT native reader: SDL gamepad subsystem failed to start: %s\n", SDL_GetError());
      return;
    }
    sdl_started_ = true;
    guide_ = options.guide;
    // When SDL started but the core did not, sdl_started_ stays true and the destructor still
    // quits SDL.
    if (!core_.Start(options)) {
      std::fprintf(stderr, "INPUT native reader: the polling thread did not start\n");
      return;
    }
    // guide_ is written before this release store, and the device calls read core state only after
    // an acquire load saw it true.
    core_started_.store(true, std::memory_order_release);
    std::fprintf(stderr, "INPUT native reader: dedicated SDL3 thread running (%d Hz), guide button %s\n",
                 int(options.poll_hz), options.guide ? "on" : "off");
  }

  InputCore core_;
  std::atomic<bool> started_once_{false};
  std::atomic<bool> core_started_{false};
  bool sdl_started_ = false;
  bool guide_ = false;
  std::mutex mutex_;
  // Keyed by core serial under mutex_; records are never erased before the destructor, so a pad
  // that returns keeps its packet count.
  std::unordered_map<uint64_t, PacketRecord> packets_;
};

}  // namespace

bool Zq6NativeInputSelected() { return FLAGS_input_reader_storage_().get() == "native"; }

void Zq6InstallNativeInput(rex::RuntimeConfig& config) {
  config.input_system_factory = [previous = std::move(config.input_system_factory)](
                                    bool tool_mode) -> std::unique_ptr<rex::system::IInputSystem> {
    // The SDK's own controller backend stays out: the flag reads "none" exactly while its factory runs.
    const std::string saved = rex::cvar::GetFlagByName("input_backend");
    rex::cvar::SetFlagByName("input_backend", "none");
    // Without a previous factory there is no system and no driver is added.
    std::unique_ptr<rex::system::IInputSystem> system = previous ? previous(tool_mode) : nullptr;
    rex::cvar::SetFlagByName("input_backend", saved);
    // Tool mode, or a system that is not the SDK's InputSystem, gets no native driver.
    if (!tool_mode && system) {
      if (auto* input_system = dynamic_cast<input::InputSystem*>(system.get())) {
        input_system->AddDriver(std::make_unique<NativeDriver>());
      }
    }
    return system;
  };
}

// Makes a standalone driver without touching the factory or the input_backend flag.
std::unique_ptr<rex::input::InputDriver> Zq6CreateNativeInputDriver() { return std::make_unique<NativeDriver>(); }

void Zq6NativeInputConfigDir(const std::string& folder) {
  // The folder is shared with StartCore, which reads it on the UI thread to find the guitar map;
  // it is empty until set.
  std::lock_guard lock(g_config_mutex);
  g_config_folder = folder;
}

std::string Zq6NativeInputConfigFolder() {
  std::lock_guard lock(g_config_mutex);
  return g_config_folder;
}
