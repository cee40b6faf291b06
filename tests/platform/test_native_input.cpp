// The native input driver: its installation into the SDK's input-system factory, device ids, states,
// capabilities, vibration and keystrokes over virtual controllers, and the window-focus rule.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/runtime_config.h>
#include <rex/testing/virtual_pads.h>

#include "platform/input_core.h"
#include "platform/native_input.h"
#include "support/child_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace input = rex::input;
using rex::testing::VirtualPad;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kOwnBit = uint64_t(1) << 62;

using zq6test::WaitFor;

VirtualPad Gamepad() {
  VirtualPad pad;
  pad.type = 1;
  pad.name = "Driver Gamepad";
  return pad;
}

input::InputSystem* AsInputSystem(const std::unique_ptr<rex::system::IInputSystem>& system) {
  return dynamic_cast<input::InputSystem*>(system.get());
}

TEST(NativeInputInstall, SdkBackendReadsNoneOnlyWhileItsFactoryRuns) {
  const std::string before = rex::cvar::GetFlagByName("input_backend");
  ASSERT_NE(before, "none");
  EXPECT_EQ(AsInputSystem(rex::input::CreateDefaultInputSystem(false))->driver_count(), 1u)
      << "the SDK's own driver is there without the wrapper";

  rex::RuntimeConfig config;
  std::string seen;
  config.input_system_factory = [&seen](bool tool_mode) {
    seen = rex::cvar::GetFlagByName("input_backend");
    return rex::input::CreateDefaultInputSystem(tool_mode);
  };
  Zq6InstallNativeInput(config);
  const auto system = config.input_system_factory(false);
  EXPECT_EQ(seen, "none");
  EXPECT_EQ(rex::cvar::GetFlagByName("input_backend"), before);
  ASSERT_NE(AsInputSystem(system), nullptr);
  EXPECT_EQ(AsInputSystem(system)->driver_count(), 1u) << "the native driver alone";

  const auto tool = config.input_system_factory(true);
  EXPECT_EQ(AsInputSystem(tool)->driver_count(), 0u) << "no driver for the factory's true";
}

// A driver started without a window, over virtual devices.
class NativeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zq6plat::InputCore::Options options;
    ASSERT_TRUE(zq6plat::InputCore::InitSdl(options)) << SDL_GetError();  // keeps the pads' SDL alive
  }
  void TearDown() override {
    // The driver goes first, while SDL and the virtual pads it may have open still exist; only
    // then are the pads detached and SDL shut down.
    driver_.reset();
    for (uint32_t id : attached_) rex::testing::DetachVirtualPad(id);
    zq6plat::InputCore::QuitSdl();
  }

  uint32_t Attach(const VirtualPad& pad) {
    // The id is kept for TearDown, which detaches every pad a test attached.
    const uint32_t id = rex::testing::AttachVirtualPad(pad);
    EXPECT_NE(id, 0u);
    attached_.push_back(id);
    return id;
  }

  // Starts the driver and waits until it lists `count` devices; their ids in the driver's order.
  std::vector<input::DeviceId> Start(size_t count) {
    driver_ = Zq6CreateNativeInputDriver();
    // A null window starts the driver's core without one; before this call the driver lists
    // nothing, as NothingBeforeTheCoreStarts shows.
    driver_->OnWindowAvailable(nullptr);
    std::vector<input::DeviceInfo> devices;
    // Pads show up asynchronously after the core starts, so the list is re-read from empty until
    // it holds exactly count entries; more devices than count also fail the wait.
    EXPECT_TRUE(WaitFor([&] {
      devices.clear();
      driver_->EnumerateDevices(devices);
      return devices.size() == count;
    }));
    std::vector<input::DeviceId> ids;
    for (const input::DeviceInfo& d : devices) {
      EXPECT_TRUE(d.id & kOwnBit);
      EXPECT_EQ(d.detail.size(), 32u) << "the SDL GUID";
      ids.push_back(d.id);
    }
    return ids;
  }

  std::unique_ptr<input::InputDriver> driver_;
  std::vector<uint32_t> attached_;
};

TEST_F(NativeDriverTest, AnswersOnlyForItsOwnIds) {
  Attach(Gamepad());
  const std::vector<input::DeviceId> ids = Start(1);
  ASSERT_EQ(ids.size(), 1u);
  // The serial without bit 62 is the first foreign id below.
  const uint64_t serial = ids[0] & ~kOwnBit;
  input::X_INPUT_STATE state{};
  input::X_INPUT_CAPABILITIES caps{};
  input::X_INPUT_VIBRATION vibration{};
  input::X_INPUT_KEYSTROKE key{};
  // A listed id with an empty key queue answers kEmpty rather than not-connected, the contrast to
  // the foreign ids.
  EXPECT_EQ(driver_->GetDeviceState(ids[0], &state), input::kSuccess);
  EXPECT_EQ(driver_->GetDeviceKeystroke(ids[0], 0, &key), input::kEmpty);
  struct Case {
    const char* what;
    input::DeviceId id;
  } foreign[] = {{"no bit 62", serial}, {"serial 0", kOwnBit}, {"no such serial", kOwnBit | 77}};
  for (const Case& c : foreign) {
    EXPECT_EQ(driver_->GetDeviceState(c.id, &state), input::kDeviceNotConnected) << c.what;
    EXPECT_EQ(driver_->GetDeviceCapabilities(c.id, 0, &caps), input::kDeviceNotConnected) << c.what;
    EXPECT_EQ(driver_->SetDeviceVibration(c.id, &vibration), input::kDeviceNotConnected) << c.what;
    EXPECT_EQ(driver_->GetDeviceKeystroke(c.id, 0, &key), input::kDeviceNotConnected) << c.what;
    // A null capabilities pointer gives kBadArguments even for a foreign id, so the argument check
    // comes before the id lookup.
    EXPECT_EQ(driver_->GetDeviceCapabilities(c.id, 0, nullptr), input::kBadArguments) << c.what;
  }
}

TEST_F(NativeDriverTest, NothingBeforeTheCoreStarts) {
  Attach(Gamepad());
  // No OnWindowAvailable call: the core has not started, so even with a pad attached the list is
  // empty and a well-formed own id is not connected.
  driver_ = Zq6CreateNativeInputDriver();
  std::vector<input::DeviceInfo> devices;
  driver_->EnumerateDevices(devices);
  EXPECT_TRUE(devices.empty());
  input::X_INPUT_STATE state{};
  EXPECT_EQ(driver_->GetDeviceState(kOwnBit | 1, &state), input::kDeviceNotConnected);
}

TEST_F(NativeDriverTest, StatesKeepTheirPacketUntilThePadChanges) {
  const uint32_t pad = Attach(Gamepad());
  const std::vector<input::DeviceId> ids = Start(1);
  input::X_INPUT_STATE state{};
  ASSERT_EQ(driver_->GetDeviceState(ids[0], &state), input::kSuccess);
  const uint32_t first = state.packet_number;
  ASSERT_EQ(driver_->GetDeviceState(ids[0], &state), input::kSuccess);
  // Reading twice with no change on the pad must not bump the packet number; the uint32_t
  // conversion compares values of the big-endian field.
  EXPECT_EQ(uint32_t(state.packet_number), first);

  // Button 0 down and axis 1 at its minimum; the wait expects them as buttons 0x1000 and thumb_ly
  // 32767, so the driver turns axis 1's -32768 into the largest positive value.
  rex::testing::SetVirtualButton(pad, 0, true);
  rex::testing::SetVirtualAxis(pad, 1, -32768);
  EXPECT_TRUE(WaitFor([&] {
    driver_->GetDeviceState(ids[0], &state);
    return state.gamepad.buttons == 0x1000 && state.gamepad.thumb_ly == 32767;
  }));
  // The wait may span more than one change, so only an increase of the packet number is checked.
  EXPECT_GT(uint32_t(state.packet_number), first);
  // The record is big-endian, as the guest reads it.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&state);
  // The buttons word follows the 4-byte packet number, so 0x1000 stored high byte first puts 0x10
  // at byte 4 and 0x00 at byte 5.
  EXPECT_EQ(bytes[4], 0x10);
  EXPECT_EQ(bytes[5], 0x00);
}

TEST_F(NativeDriverTest, CapabilitiesFlagsFollowTheDevice) {
  zq6test::TempDir dir;
  const std::string maps = (dir.path() / "guitar_maps.ini").string();
  // ZQ6_GUITAR_MAPS points the driver at this test's own map file, set for the test's scope only.
  zq6test::ScopedEnv env("ZQ6_GUITAR_MAPS", maps);
  VirtualPad plain;
  plain.type = 0;
  plain.name = "Mapped Stick";
  plain.buttons = 8;
  plain.axes = 2;
  const uint32_t mapped = Attach(plain);
  char guid[33] = {};
  // The GUID is known only once the stick is attached, so the map section is written after Attach
  // and before Start.
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(mapped), guid, sizeof guid);
  std::ofstream(maps) << "[" << guid << "]\ngreen = b0\n";  // no start: no navigation
  const uint32_t wireless = Attach(Gamepad());
  rex::testing::SetVirtualConnectionState(wireless, 2);

  // The checks take ids[0] as the mapped stick and ids[1] as the gamepad, the order they were
  // attached; their sub-types and flags differ, following the mapping and the connection state set
  // above.
  const std::vector<input::DeviceId> ids = Start(2);
  input::X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(driver_->GetDeviceCapabilities(ids[0], 0, &caps), input::kSuccess);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.sub_type, 6);
  EXPECT_EQ(uint16_t(caps.flags), 0x0010);
  EXPECT_EQ(uint16_t(caps.gamepad.buttons), 0xF3FF);
  EXPECT_EQ(caps.gamepad.left_trigger, 0xFF);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_ry), -1);
  EXPECT_EQ(uint16_t(caps.vibration.right_motor_speed), 0xFFFF);
  ASSERT_EQ(driver_->GetDeviceCapabilities(ids[1], 0, &caps), input::kSuccess);
  EXPECT_EQ(caps.sub_type, 1);
  EXPECT_EQ(uint16_t(caps.flags), 0x0002);
}

TEST_F(NativeDriverTest, VibrationReachesAPresentPadOnly) {
  // Shared with the pad: SDL stops a running rumble with one more call when the device closes, which may
  // come after this test's frame is gone.
  auto received = std::make_shared<std::atomic<uint32_t>>(0);
  VirtualPad pad = Gamepad();
  // The callback puts low in the top 16 bits and high in the bottom, so 0x4000 on the left motor
  // and 0x0200 on the right arriving unchanged read as 0x40000200.
  pad.rumble = [received](uint16_t low, uint16_t high) { *received = uint32_t(low) << 16 | high; };
  const uint32_t id = Attach(pad);
  const std::vector<input::DeviceId> ids = Start(1);
  input::X_INPUT_VIBRATION vibration{};
  vibration.left_motor_speed = 0x4000;
  vibration.right_motor_speed = 0x0200;
  EXPECT_EQ(driver_->SetDeviceVibration(ids[0], &vibration), input::kSuccess);
  EXPECT_TRUE(WaitFor([&] { return received->load() == 0x40000200u; }));
  // A null vibration is bad arguments even for a present pad.
  EXPECT_EQ(driver_->SetDeviceVibration(ids[0], nullptr), input::kBadArguments);

  // The driver notices the unplug asynchronously, so state reads are retried until they report
  // not-connected before vibration is tried again.
  rex::testing::DetachVirtualPad(id);
  input::X_INPUT_STATE state{};
  EXPECT_TRUE(WaitFor([&] { return driver_->GetDeviceState(ids[0], &state) == input::kDeviceNotConnected; }));
  EXPECT_EQ(driver_->SetDeviceVibration(ids[0], &vibration), input::kDeviceNotConnected)
      << "an unplugged pad is not told it vibrates";
}

// The focus rule is decided once per process: each row runs in a child of its own.
constexpr const char* kFocusRowVariable = "ZQ6_TEST_FOCUS_ROW";

TEST(NativeInputFocus, Row) {
  const char* row = std::getenv(kFocusRowVariable);
  // Outside the Table's child the variable is absent and the test skips, so a normal run applies
  // no row.
  if (!row) GTEST_SKIP() << "runs as a child of NativeInputFocus.Table";
  zq6plat::InputCore::Options options;
  ASSERT_TRUE(zq6plat::InputCore::InitSdl(options));
  const uint32_t pad = rex::testing::AttachVirtualPad(Gamepad());
  input::InputSystem system(false);
  bool focused = true;
  // The system asks this callback whether the window is active; it answers true until the button
  // is seen, so the first state read reports focus gained.
  system.SetActiveCallback([&focused] { return focused; });
  auto owned = Zq6CreateNativeInputDriver();
  input::InputDriver* driver = owned.get();
  driver->OnWindowAvailable(nullptr);
  // The system takes ownership; the raw driver pointer stays valid while system lives, which
  // covers every use below.
  system.AddDriver(std::move(owned));
  std::vector<input::DeviceInfo> devices;
  ASSERT_TRUE(WaitFor([&] {
    devices.clear();
    driver->EnumerateDevices(devices);
    return !devices.empty();
  }));
  rex::testing::SetVirtualButton(pad, 0, true);
  input::X_INPUT_STATE state{};
  ASSERT_TRUE(WaitFor([&] {
    driver->GetDeviceState(devices[0].id, &state);
    return state.gamepad.buttons == 0x1000;
  }));
  const uint32_t before = state.packet_number;
  // Focus changes only now, right before the one read whose result is printed; lost rows read with
  // the callback returning false.
  focused = std::string(row) == "focused";
  ASSERT_EQ(driver->GetDeviceState(devices[0].id, &state), input::kSuccess);
  // live says whether button 0 still shows; packet+ is how far this read moved the packet number.
  // In the table, the row that ignores the pad shows live=0 and packet+1, the cleared state
  // counting as a change.
  std::printf("ROW live=%d packet+%u\n", state.gamepad.buttons == 0x1000, uint32_t(state.packet_number) - before);
  // The parent reads this line from the child's output, so it is flushed before the pad is
  // detached and the process ends.
  std::fflush(stdout);
  rex::testing::DetachVirtualPad(pad);
}

TEST(NativeInputFocus, Table) {
  struct Case {
    const char* row;          // focus while the state is read
    const char* require;      // ZQ6_INPUT_REQUIRE_FOCUS
    const char* ignore;       // ZQ6_INPUT_IGNORE_FOCUS
    const char* result;       // live and packet change
    const char* focus_lines;  // what the focus lines say
  } cases[] = {
      {"focused", nullptr, nullptr, "ROW live=1 packet+0", "gained (the pad is still read)"},
      {"lost", nullptr, nullptr, "ROW live=1 packet+0", "lost (the pad is still read)"},
      {"focused", "1", nullptr, "ROW live=1 packet+0", "gained (the pad is still read)"},
      {"lost", "1", nullptr, "ROW live=0 packet+1", "lost (the pad is ignored until it is back)"},
      {"lost", "1", "1", "ROW live=1 packet+0", "lost (the pad is still read)"},
  };
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the size minus one leave one in place. The
  // path re-runs this same test binary.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const Case& c : cases) {
    zq6os::SpawnOptions options;
    options.argv = {self, "--gtest_filter=NativeInputFocus.Row"};
    options.env = {{kFocusRowVariable, c.row}};
    if (c.require) options.env.emplace_back("ZQ6_INPUT_REQUIRE_FOCUS", c.require);
    if (c.ignore) options.env.emplace_back("ZQ6_INPUT_IGNORE_FOCUS", c.ignore);
    // The parent's own values of these two variables never reach a row; rows that give a value
    // still get it through env, as the rows with require set show.
    options.unset_env = {"ZQ6_INPUT_REQUIRE_FOCUS", "ZQ6_INPUT_IGNORE_FOCUS"};
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(60));
    SCOPED_TRACE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(c.result), std::string::npos) << c.row;
    // Every row starts focused, so the gained line prints on the first state read; the next check
    // finds no second gained line after it.
    const size_t gained = run.output.find("INPUT window focus gained (the pad is still read)\n");
    EXPECT_NE(gained, std::string::npos) << "the first state read prints once";
    EXPECT_EQ(run.output.find("INPUT window focus gained", gained + 1), std::string::npos);
    // For lost rows the lost line must carry the focus_lines wording, which says whether the pad
    // is still read.
    if (std::string(c.row) == "lost") {
      EXPECT_NE(run.output.find(std::string("INPUT window focus ") + c.focus_lines), std::string::npos);
    }
  }
}

}  // namespace
