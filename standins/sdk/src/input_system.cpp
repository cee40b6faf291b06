/*
 * Keeps a set of drivers, the device list they last enumerated, an optional device assignment and
 * a poll thread that refreshes that list every 50 ms once a driver is added. A pad call finds the
 * user's devices, from the assignment or by dealing out enumerated pads, then asks each driver in
 * turn until one answers something other than not-connected. The newest system is published for
 * WithProcessInputSystem under a shared mutex. Destruction unpublishes it, stops and joins the
 * poll, then drops the assignment and the drivers.
 */
#include <rex/input/input_system.h>

#include <pthread.h>

#include <chrono>
#include <shared_mutex>

#include <rex/cvar.h>

#include "host_thread.h"

namespace rex::input {

namespace {

// The newest input system: the pad exports answer from it.
std::shared_mutex g_process_mutex;
// Null when no system exists; the destructor clears it only if it still points at that system, so
// a newer one stays published.
InputSystem* g_process_system = nullptr;

// Time between refreshes; the poll's wait ends early once poll_stop_ is set.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
// Users 0 to 3; AskDrivers answers not-connected for any higher index.
constexpr uint32_t kUsers = 4;
}  // namespace

InputSystem::InputSystem(bool /*tool_mode*/) {
  std::unique_lock lock(g_process_mutex);
  g_process_system = this;
}

// Unpublishes first so WithProcessInputSystem cannot reach this system, and stops the poll before
// the drivers go, since the poll's RefreshDevices calls into them.
InputSystem::~InputSystem() {
  {
    std::unique_lock lock(g_process_mutex);
    if (g_process_system == this) g_process_system = nullptr;
  }
  {
    std::lock_guard lock(poll_mutex_);
    poll_stop_ = true;
  }
  poll_cv_.notify_all();
  // Not joinable when no driver was ever added or the thread could not start.
  if (poll_.joinable()) poll_.join();
  // Pad calls still under way read the assignment under the lock: they see it or none, never a dying one.
  std::unique_ptr<DeviceAssignment> assignment;
  {
    std::lock_guard lock(mutex_);
    assignment = std::move(assignment_);
  }
  // The assignment is destroyed outside mutex_.
  assignment.reset();
  while (!drivers_.empty()) drivers_.pop_back();
}

void InputSystem::AddDriver(std::unique_ptr<InputDriver> driver) {
  if (!driver) return;
  // The driver's activity check defers to IsActive and so to the active callback; it captures
  // this, which outlives the driver because the destructor drops the drivers.
  driver->is_active_callback_ = [this] { return IsActive(); };
  driver->Setup();
  InputDriver* added = driver.get();
  ui::Window* window = nullptr;
  {
    std::lock_guard lock(mutex_);
    drivers_.push_back(std::move(driver));
    if (window_announced_) window = window_;
  }
  // A window already announced is passed to the new driver at once, outside mutex_.
  if (window) added->OnWindowAvailable(window);
  // Only the first successful start makes a thread; later calls return at once.
  StartPoll();
}

void InputSystem::SetDeviceAssignment(std::unique_ptr<DeviceAssignment> assignment) {
  // In turn with the enumerations: a list taken here must not reach the assignment after a newer one.
  std::lock_guard one(enumerate_mutex_);
  std::vector<DeviceInfo> devices;
  DeviceAssignment* installed = assignment.get();
  {
    std::lock_guard lock(mutex_);
    assignment_ = std::move(assignment);
    devices = devices_;
  }
  // A null assignment is accepted: UserDevices then deals devices itself.
  if (installed) installed->OnDevicesChanged(devices);
}

size_t InputSystem::driver_count() const {
  std::lock_guard lock(mutex_);
  return drivers_.size();
}

void InputSystem::AttachWindow(ui::Window* window) {
  std::vector<InputDriver*> announce;
  {
    std::lock_guard lock(mutex_);
    window_ = window;
    // Only the first non-null window is announced; later windows replace window_ without telling
    // the drivers.
    if (window && !window_announced_) {
      window_announced_ = true;
      for (auto& driver : drivers_) announce.push_back(driver.get());
    }
  }
  for (InputDriver* driver : announce) driver->OnWindowAvailable(window);
}

ui::Window* InputSystem::attached_window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  active_callback_ = std::move(callback);
}

bool InputSystem::IsActive() const {
  std::function<bool()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = active_callback_;
  }
  // With no callback set, the system counts as active.
  return callback ? callback() : true;
}

std::vector<DeviceInfo> InputSystem::Devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void InputSystem::RefreshDevices() {
  std::lock_guard one(enumerate_mutex_);
  std::vector<InputDriver*> drivers;
  {
    std::lock_guard lock(mutex_);
    for (auto& driver : drivers_) drivers.push_back(driver.get());
  }
  std::vector<DeviceInfo> devices;
  // Drivers enumerate outside mutex_; enumerate_mutex_ alone keeps refreshes and assignment
  // changes in turn.
  for (InputDriver* driver : drivers) driver->EnumerateDevices(devices);
  DeviceAssignment* assignment = nullptr;
  {
    std::lock_guard lock(mutex_);
    devices.insert(devices.end(), synthetic_.begin(), synthetic_.end());
    // The first enumeration always notifies, even when empty; after that, an unchanged list
    // (driver devices, then synthetic ones) is not reported again.
    if (enumerated_ && devices == devices_) return;
    enumerated_ = true;
    devices_ = devices;
    assignment = assignment_.get();
  }
  if (assignment) assignment->OnDevicesChanged(devices);
}

void InputSystem::AddSyntheticDevice(DeviceInfo device) {
  std::lock_guard lock(mutex_);
  synthetic_.push_back(std::move(device));
}

void InputSystem::StartPoll() {
  std::lock_guard lock(poll_mutex_);
  // After a stop the poll never restarts; a failed start leaves poll_ not joinable, so the next
  // AddDriver tries again.
  if (poll_.joinable() || poll_stop_) return;
  poll_ = rex::detail::StartHostThread("the input poll", [this] {
    pthread_setname_np(pthread_self(), "rex-input-poll");
    std::unique_lock lock(poll_mutex_);
    while (!poll_stop_) {
      // poll_mutex_ is released during the refresh so the destructor can set poll_stop_ meanwhile;
      // the join still waits for the refresh to end.
      lock.unlock();
      RefreshDevices();
      lock.lock();
      poll_cv_.wait_for(lock, kPollPeriod, [this] { return poll_stop_; });
    }
  });
}

// Example without an assignment: devices [keyboard, pad A, pad B] give user 0 pad A and user 1 pad
// B; user 2 gets none.
std::vector<DeviceId> InputSystem::UserDevices(uint32_t user) {
  DeviceAssignment* assignment = nullptr;
  {
    std::lock_guard lock(mutex_);
    assignment = assignment_.get();
    if (!assignment) {
      // Dealt one per user in enumeration order, keyboards and mice left out.
      uint32_t dealt = 0;
      for (const DeviceInfo& device : devices_) {
        if (device.keyboard_or_mouse) continue;
        if (dealt++ == user) return {device.id};
      }
      return {};
    }
  }
  // The assignment is asked outside mutex_.
  return assignment->DevicesForUser(user);
}

template <typename F>
uint32_t InputSystem::AskDrivers(uint32_t user, F ask) {
  if (user >= kUsers) return kDeviceNotConnected;
  std::vector<InputDriver*> drivers;
  {
    std::lock_guard lock(mutex_);
    for (auto& driver : drivers_) drivers.push_back(driver.get());
  }
  // Devices in order, then drivers in order of adding; the first answer other than not-connected
  // wins, error codes included.
  for (DeviceId id : UserDevices(user)) {
    for (InputDriver* driver : drivers) {
      const uint32_t result = ask(*driver, id);
      if (result != kDeviceNotConnected) return result;
    }
  }
  return kDeviceNotConnected;
}

uint32_t InputSystem::GetState(uint32_t user, X_INPUT_STATE* state) {
  return AskDrivers(user, [state](InputDriver& d, DeviceId id) { return d.GetDeviceState(id, state); });
}

uint32_t InputSystem::GetCapabilities(uint32_t user, uint32_t flags, X_INPUT_CAPABILITIES* caps) {
  return AskDrivers(user, [flags, caps](InputDriver& d, DeviceId id) {
    return d.GetDeviceCapabilities(id, flags, caps);
  });
}

uint32_t InputSystem::SetVibration(uint32_t user, X_INPUT_VIBRATION* vibration) {
  return AskDrivers(user, [vibration](InputDriver& d, DeviceId id) { return d.SetDeviceVibration(id, vibration); });
}

uint32_t InputSystem::GetStateForUI(uint32_t user, X_INPUT_STATE* state) { return GetState(user, state); }

}  // namespace rex::input

namespace rex::input {

namespace {

// The SDK's own controller driver. It reads no controller here: every device answer is "not connected".
class SdkControllerDriver final : public InputDriver {
 public:
  // Enumerates nothing, so with this driver alone every user gets no device.
  uint32_t Setup() override { return 0; }
  void EnumerateDevices(std::vector<DeviceInfo>&) override {}
  uint32_t GetDeviceState(DeviceId, X_INPUT_STATE*) override { return kDeviceNotConnected; }
  uint32_t GetDeviceCapabilities(DeviceId, uint32_t, X_INPUT_CAPABILITIES*) override { return kDeviceNotConnected; }
  uint32_t SetDeviceVibration(DeviceId, X_INPUT_VIBRATION*) override { return kDeviceNotConnected; }
  uint32_t GetDeviceKeystroke(DeviceId, uint32_t, X_INPUT_KEYSTROKE*) override { return kDeviceNotConnected; }
};

}  // namespace

uint32_t WithProcessInputSystem(const std::function<uint32_t(InputSystem&)>& f) {
  // The shared lock is held while f runs, so a destructor waits until f returns; with no system
  // the answer is not-connected.
  std::shared_lock lock(g_process_mutex);
  return g_process_system ? f(*g_process_system) : kDeviceNotConnected;
}

std::unique_ptr<system::IInputSystem> CreateInputSystemWithSdkDriver(bool tool_mode) {
  auto system = std::make_unique<InputSystem>(tool_mode);
  // When the input_backend flag is "none" the system has no driver and so no poll thread.
  if (cvar::GetFlagByName("input_backend") != "none") system->AddDriver(std::make_unique<SdkControllerDriver>());
  return system;
}

}  // namespace rex::input
