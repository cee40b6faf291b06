// The stand-in SDK's input system and its pad exports: drivers asked in turn for a user's devices,
// devices dealt one per user without an assignment, the window announced once, and the guest records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <rex/input/input_system.h>
#include <rex/ppc.h>

#include "support/wait_for.h"
#include "zq6_lists.h"

// Declares every export in ZQ6_IMPORT_LIST as an extern "C" host function named __imp__ plus its
// name; slot and kind are unused.
#define DECLARE_EXPORT(slot, name, kind) extern "C" void __imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(DECLARE_EXPORT)
#undef DECLARE_EXPORT

namespace {

namespace input = rex::input;

// Answers for the ids it lists; buttons = the id's low bits.
class FakeDriver : public input::InputDriver {
 public:
  explicit FakeDriver(std::vector<input::DeviceId> ids) : ids_(std::move(ids)) {}
  // Counts each Setup call and returns 0 through the comma operator.
  uint32_t Setup() override { return ++setups, 0; }
  void EnumerateDevices(std::vector<input::DeviceInfo>& devices) override {
    for (input::DeviceId id : ids_) devices.push_back({id, 0, "fake", "", 1, false});
  }
  uint32_t GetDeviceState(input::DeviceId id, input::X_INPUT_STATE* state) override {
    // Ids the driver does not list report not connected, so the system can go on to another
    // driver.
    if (!Owns(id)) return input::kDeviceNotConnected;
    state->packet_number = 7;
    // The id's low 16 bits become the buttons, which tells the tests which device answered.
    state->gamepad.buttons = uint16_t(id);
    return 0;
  }
  uint32_t GetDeviceCapabilities(input::DeviceId id, uint32_t, input::X_INPUT_CAPABILITIES* caps) override {
    if (!Owns(id)) return input::kDeviceNotConnected;
    caps->type = 1;
    caps->flags = uint16_t(id);
    return 0;
  }
  uint32_t SetDeviceVibration(input::DeviceId, input::X_INPUT_VIBRATION*) override { return 0; }
  uint32_t GetDeviceKeystroke(input::DeviceId, uint32_t, input::X_INPUT_KEYSTROKE*) override { return 4306; }
  void OnWindowAvailable(rex::ui::Window*) override { ++windows; }
  bool Active() const { return is_active_callback_ && is_active_callback_(); }

  int setups = 0;
  int windows = 0;

 private:
  bool Owns(input::DeviceId id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  std::vector<input::DeviceId> ids_;
};

class Assignment : public input::DeviceAssignment {
 public:
  // Records only the size of the newest device list it was given.
  void OnDevicesChanged(const std::vector<input::DeviceInfo>& devices) override { seen = devices.size(); }
  // A user missing from by_user gets an empty list through map's operator[].
  std::vector<input::DeviceId> DevicesForUser(uint32_t user) override { return by_user[user]; }
  size_t seen = 0;
  std::map<uint32_t, std::vector<input::DeviceId>> by_user;
};

TEST(InputSystem, DealsDevicesOnePerUserAndAsksEachDriver) {
  input::InputSystem system(false);
  auto first = std::make_unique<FakeDriver>(std::vector<input::DeviceId>{0x11});
  auto second = std::make_unique<FakeDriver>(std::vector<input::DeviceId>{0x22, 0x33});
  FakeDriver* a = first.get();
  system.AddDriver(std::move(first));
  system.AddDriver(std::move(second));
  // AddDriver calls Setup once, before any refresh.
  EXPECT_EQ(a->setups, 1);
  system.RefreshDevices();
  ASSERT_EQ(system.Devices().size(), 3u);

  input::X_INPUT_STATE state{};
  for (uint32_t user = 0; user < 3; ++user) {
    ASSERT_EQ(system.GetState(user, &state), 0u) << user;
    // Without an assignment, user n gets the (n + 1)th device in driver order: 0x11, 0x22, 0x33,
    // which is 0x11 * (user + 1).
    EXPECT_EQ(uint16_t(state.gamepad.buttons), 0x11 * (user + 1));
  }
  EXPECT_EQ(system.GetState(3, &state), input::kDeviceNotConnected);
  EXPECT_EQ(system.GetState(4, &state), input::kDeviceNotConnected);

  auto assignment = std::make_unique<Assignment>();
  Assignment* assigned = assignment.get();
  assigned->by_user[0] = {0x99, 0x33};  // an unknown id first: the next one answers
  system.SetDeviceAssignment(std::move(assignment));
  // Installing an assignment passes it the current list of three devices right away.
  EXPECT_EQ(assigned->seen, 3u);
  ASSERT_EQ(system.GetState(0, &state), 0u);
  EXPECT_EQ(uint16_t(state.gamepad.buttons), 0x33);
  // User 1 is absent from by_user, so it has no device.
  EXPECT_EQ(system.GetState(1, &state), input::kDeviceNotConnected);

  EXPECT_FALSE(system.attached_window());
  bool active = false;
  system.SetActiveCallback([&active] { return active; });
  EXPECT_FALSE(a->Active());
  active = true;
  EXPECT_TRUE(a->Active()) << "drivers ask the input system";
}

// Lists its device only once plugged.
class PluggedDriver : public FakeDriver {
 public:
  explicit PluggedDriver(input::DeviceId id) : FakeDriver({id}) {}
  void EnumerateDevices(std::vector<input::DeviceInfo>& devices) override {
    if (plugged) FakeDriver::EnumerateDevices(devices);
  }
  std::atomic<bool> plugged{false};
};

// Holds its first list until released, then records every list's size in the order they arrive.
class HeldAssignment : public input::DeviceAssignment {
 public:
  void OnDevicesChanged(const std::vector<input::DeviceInfo>& devices) override {
    std::unique_lock lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }
    sizes_.push_back(devices.size());
  }
  std::vector<input::DeviceId> DevicesForUser(uint32_t) override { return {}; }

  void WaitEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::vector<size_t> sizes_;
};

// The list an assignment is given when it is installed may be overtaken by the poll's next one: the
// assignment must still hear the newest list last, or it keeps a device as gone that is there.
TEST(InputSystem, AnAssignmentHearsTheNewestDeviceListLast) {
  input::InputSystem system(false);
  auto driver = std::make_unique<PluggedDriver>(0x11);
  PluggedDriver* plug = driver.get();
  system.AddDriver(std::move(driver));  // the poll starts
  system.RefreshDevices();
  auto assignment = std::make_unique<HeldAssignment>();
  HeldAssignment* held = assignment.get();
  // SetDeviceAssignment blocks inside the held first call, so it runs on its own thread.
  std::thread installer([&system, &assignment] { system.SetDeviceAssignment(std::move(assignment)); });
  held->WaitEntered();  // the empty list is on its way to the assignment
  // Plugging the pad makes the poll's next list hold one device.
  plug->plugged = true;
  // Unordered, the poll's list with the pad would arrive now, before the held one.
  zq6test::WaitFor([held] { return !held->sizes().empty(); }, std::chrono::milliseconds(300));
  held->Release();
  installer.join();
  ASSERT_TRUE(zq6test::WaitFor([held] { return held->sizes().size() >= 2; }));
  // Empty list first, then the list with the pad.
  EXPECT_EQ(held->sizes(), (std::vector<size_t>{0, 1}));
}

void CallExport(PPCFunc* f, PPCContext& ctx, uint8_t* base, uint32_t r3, uint32_t r4, uint32_t r5) {
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.r5.u64 = r5;
  f(ctx, base);
}

TEST(InputExports, AnswerFromTheNewestInputSystem) {
  // Guest memory is filled with 0xEE so that bytes the exports do not write can be detected.
  std::vector<uint8_t> guest(256, 0xEE);
  PPCContext ctx{};
  // Arguments: user 0, flags 1, state record at guest address 16, called before any input system
  // exists.
  CallExport(__imp__XamInputGetState, ctx, guest.data(), 0, 1, 16);
  const uint64_t without = ctx.r3.u64;
  {
    input::InputSystem system(false);
    system.AddDriver(std::make_unique<FakeDriver>(std::vector<input::DeviceId>{0x1234}));
    system.RefreshDevices();
    CallExport(__imp__XamInputGetState, ctx, guest.data(), 0, 1, 16);
    ASSERT_EQ(ctx.r3.u64, 0u);
    // Packet number 7 in the first big-endian word, then buttons 0x1234.
    const uint8_t expected[16] = {0, 0, 0, 7, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(guest.data() + 16, expected, 16), 0) << "big-endian in guest memory";

    // A record address of 0 gives bad arguments.
    CallExport(__imp__XamInputGetState, ctx, guest.data(), 0, 1, 0);
    EXPECT_EQ(ctx.r3.u64, input::kBadArguments);
    CallExport(__imp__XamInputGetState, ctx, guest.data(), 1, 1, 64);
    EXPECT_EQ(ctx.r3.u64, input::kDeviceNotConnected);
    EXPECT_EQ(guest[64], 0xEE) << "nothing written for a user without a pad";
    CallExport(__imp__XamInputGetState, ctx, guest.data(), 255, 1, 64);
    EXPECT_EQ(ctx.r3.u64, 0u) << "the any-user index reads user 0";
    // Bit 30 in the flags selects any user, so user 3 is read as user 0.
    CallExport(__imp__XamInputGetState, ctx, guest.data(), 3, 1u << 30 | 1, 64);
    EXPECT_EQ(ctx.r3.u64, 0u) << "the any-user flag reads user 0";

    // Capabilities record at 128: type 1 at byte 128, flags 0x1234 big-endian at bytes 130 and
    // 131.
    CallExport(__imp__XamInputGetCapabilities, ctx, guest.data(), 0, 1, 128);
    ASSERT_EQ(ctx.r3.u64, 0u);
    EXPECT_EQ(guest[128], 1);
    EXPECT_EQ(guest[130], 0x12);
    EXPECT_EQ(guest[131], 0x34);
    CallExport(__imp__XamInputGetCapabilities, ctx, guest.data(), 0, 1, 0);
    EXPECT_EQ(ctx.r3.u64, input::kBadArguments);
  }
  // With the input system destroyed, the export answers not connected again, as it did before the
  // system existed.
  CallExport(__imp__XamInputGetState, ctx, guest.data(), 0, 1, 16);
  EXPECT_EQ(ctx.r3.u64, input::kDeviceNotConnected) << "the input system went";
  EXPECT_EQ(without, input::kDeviceNotConnected);
}

}  // namespace
