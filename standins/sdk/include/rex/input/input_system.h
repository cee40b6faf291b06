// The SDK's input system: answers the game's pad calls from its drivers while the application says game
// input counts. Drivers list their devices; a player assignment picks the devices of each user (without
// one, the devices are dealt one per user in enumeration order); a user's state comes from the first
// driver that answers for one of its devices other than 1167 (device not connected).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rex/runtime_config.h>

namespace rex::ui {
class Window;
}

namespace rex {

// A value stored big-endian, as the console's records hold it.
template <typename T>
struct be {
  T stored{};
  be() = default;
  be(T value) : stored(Swap(value)) {}  // NOLINT: a record field takes plain values
  operator T() const { return Swap(stored); }
  be& operator=(T value) {
    stored = Swap(value);
    return *this;
  }
  static T Swap(T value) {
    if constexpr (sizeof(T) == 1) {
      return value;
    } else if constexpr (sizeof(T) == 2) {
      return T(__builtin_bswap16(uint16_t(value)));
    } else if constexpr (sizeof(T) == 4) {
      return T(__builtin_bswap32(uint32_t(value)));
    } else {
      return T(__builtin_bswap64(uint64_t(value)));
    }
  }
};

}  // namespace rex

namespace rex::input {

// Win32 codes of the pad calls.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kBadArguments = 160;
inline constexpr uint32_t kDeviceNotConnected = 1167;
inline constexpr uint32_t kEmpty = 4306;  // no keystroke waiting

using DeviceId = uint64_t;

struct DeviceInfo {
  DeviceId id = 0;
  uint32_t order = 0;
  std::string name;
  std::string detail;  // for controllers, the SDL GUID text
  uint8_t subtype = 0;  // XInput device subtype
  bool keyboard_or_mouse = false;

  bool operator==(const DeviceInfo&) const = default;
};

// The console's records, big-endian as in guest memory.
struct X_INPUT_GAMEPAD {
  be<uint16_t> buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  be<int16_t> thumb_lx;
  be<int16_t> thumb_ly;
  be<int16_t> thumb_rx;
  be<int16_t> thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);

struct X_INPUT_STATE {
  be<uint32_t> packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);

struct X_INPUT_VIBRATION {
  be<uint16_t> left_motor_speed;
  be<uint16_t> right_motor_speed;
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

struct X_INPUT_CAPABILITIES {
  uint8_t type;
  uint8_t sub_type;
  be<uint16_t> flags;
  X_INPUT_GAMEPAD gamepad;
  X_INPUT_VIBRATION vibration;
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);

struct X_INPUT_KEYSTROKE {
  be<uint16_t> virtual_key;
  be<uint16_t> unicode;
  be<uint16_t> flags;
  uint8_t user_index;
  uint8_t hid_code;
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);

class InputDriver {
 public:
  virtual ~InputDriver() = default;

  virtual uint32_t Setup() = 0;
  // Appends the driver's devices.
  virtual void EnumerateDevices(std::vector<DeviceInfo>& devices) = 0;
  virtual uint32_t GetDeviceState(DeviceId id, X_INPUT_STATE* state) = 0;
  virtual uint32_t GetDeviceCapabilities(DeviceId id, uint32_t flags, X_INPUT_CAPABILITIES* caps) = 0;
  virtual uint32_t SetDeviceVibration(DeviceId id, X_INPUT_VIBRATION* vibration) = 0;
  virtual uint32_t GetDeviceKeystroke(DeviceId id, uint32_t flags, X_INPUT_KEYSTROKE* keystroke) = 0;
  // Once the window exists (may be null when there is none), on the thread that attached it.
  virtual void OnWindowAvailable(ui::Window* window) { (void)window; }

 protected:
  // Whether the game's window counts as active; the input system sets it, and it may be empty.
  std::function<bool()> is_active_callback_;

 private:
  friend class InputSystem;
};

// Decides which devices play as which user.
class DeviceAssignment {
 public:
  virtual ~DeviceAssignment() = default;
  // The device list changed (on the input system's poll thread).
  virtual void OnDevicesChanged(const std::vector<DeviceInfo>& devices) = 0;
  // The devices of a user (0..3), best first.
  virtual std::vector<DeviceId> DevicesForUser(uint32_t user) = 0;
};

class InputSystem : public system::IInputSystem {
 public:
  // The factory's tool-mode flag changes nothing in this input system.
  explicit InputSystem(bool tool_mode);
  // Stops the device poll, then destroys the assignment and the drivers (last added first).
  ~InputSystem() override;

  // Sets the driver up and keeps it; it learns the window when there is one.
  void AddDriver(std::unique_ptr<InputDriver> driver);
  void SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment);
  size_t driver_count() const;

  // The window whose keyboard the input system may read; null detaches it. The first window handed
  // over reaches every driver's OnWindowAvailable, on this thread.
  void AttachWindow(ui::Window* window);
  ui::Window* attached_window() const;

  // Asked from the input system's threads whenever it needs to know whether game input counts.
  void SetActiveCallback(std::function<bool()> callback);
  // The callback's answer; true while none is set.
  bool IsActive() const;

  // The devices as last enumerated (every 50 ms while drivers exist), in driver order.
  std::vector<DeviceInfo> Devices() const;
  // Enumerates the drivers now, telling the assignment when the list changed.
  void RefreshDevices();
  // Test aid: a device no driver answers for (such as the keyboard-or-mouse device the SDK makes up for
  // its own keyboard reading) appended to every later enumeration; seen from the next refresh on.
  void AddSyntheticDevice(DeviceInfo device);

  // A user's pad: 0, or 1167 when none of the user's devices answers (also for users past 3).
  uint32_t GetState(uint32_t user, X_INPUT_STATE* state);
  uint32_t GetCapabilities(uint32_t user, uint32_t flags, X_INPUT_CAPABILITIES* caps);
  uint32_t SetVibration(uint32_t user, X_INPUT_VIBRATION* vibration);
  // The same as GetState, for the SDK's own menus (not blanked by the game's input state).
  uint32_t GetStateForUI(uint32_t user, X_INPUT_STATE* state);

 private:
  std::vector<DeviceId> UserDevices(uint32_t user);
  template <typename F>
  uint32_t AskDrivers(uint32_t user, F ask);
  void StartPoll();

  mutable std::mutex mutex_;
  ui::Window* window_ = nullptr;
  bool window_announced_ = false;
  std::function<bool()> active_callback_;
  std::vector<std::unique_ptr<InputDriver>> drivers_;
  std::unique_ptr<DeviceAssignment> assignment_;
  std::vector<DeviceInfo> devices_;
  std::vector<DeviceInfo> synthetic_;
  bool enumerated_ = false;

  std::mutex enumerate_mutex_;  // one device list delivered at a time, in the order they were taken
  std::mutex poll_mutex_;
  std::condition_variable poll_cv_;
  bool poll_stop_ = false;
  std::thread poll_;
};

// Runs f with the newest input system of the process (the runtime's), which cannot go away meanwhile;
// 1167 when there is none.
uint32_t WithProcessInputSystem(const std::function<uint32_t(InputSystem&)>& f);

// The default factory's work: an input system with the SDK's own controller driver, unless the flag
// input_backend reads "none".
std::unique_ptr<system::IInputSystem> CreateInputSystemWithSdkDriver(bool tool_mode);

}  // namespace rex::input
