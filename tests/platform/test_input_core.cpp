// The input core over SDL's virtual joysticks: the gamepad path, the raw layout and the guitar-map path,
// packets, hot-plug, rumble, the polling schedule, the sequence lock and the lifecycle.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rex/testing/virtual_pads.h>

#include "platform/input_core.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace zq6plat {
namespace {

using rex::testing::VirtualPad;
using Clock = std::chrono::steady_clock;

// Shared by CaptureLog and LogLines under g_log_mutex, so a line logged from a thread other than
// the test's is stored and read whole.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

// Installed as options_.log in SetUp; each call stores one line, in arrival order.
void CaptureLog(const char* line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
}

// Returns a copy taken under the lock, so callers can walk the lines while more are still being
// appended.
std::vector<std::string> LogLines() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

// Counts lines that contain piece anywhere, not lines equal to it. A line counts once even if
// piece appears in it twice: for the lines "added: serial 1 'x'" and "added: serial 1 'y'", the
// piece "added: serial 1" gives 2.
size_t CountLines(const std::string& piece) {
  size_t n = 0;
  for (const std::string& line : LogLines()) n += line.find(piece) != std::string::npos;
  return n;
}

using zq6test::WaitFor;

// The tests below use axes 0 to 5 as left stick X and Y, right stick X and Y, then the left and
// right triggers.
VirtualPad Gamepad(const char* name = "Virtual Gamepad") {
  VirtualPad pad;
  pad.type = 1;
  pad.vendor = 0x1234;
  pad.product = 0x0001;
  pad.name = name;
  pad.buttons = 15;
  pad.axes = 6;
  return pad;
}

// Differs from Gamepad in product id, so the two get different SDL GUIDs. Type 6 keeps SDL from
// mapping it as a gamepad, so the core falls back to the raw layout.
VirtualPad Guitar(int axes = 3, int hats = 1) {
  VirtualPad pad;
  pad.type = 6;  // SDL's guitar type: not a gamepad
  pad.vendor = 0x1234;
  pad.product = 0x0002;
  pad.name = "Virtual Guitar";
  pad.buttons = 10;
  pad.axes = axes;
  pad.hats = hats;
  return pad;
}

class InputCoreTest : public ::testing::Test {
 protected:
  // Each test starts with an empty log and SDL started through InputCore::InitSdl with this test's
  // options_.
  void SetUp() override {
    {
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    // Set before InitSdl so that any line InitSdl logs is captured too.
    options_.log = &CaptureLog;
    ASSERT_TRUE(InputCore::InitSdl(options_)) << SDL_GetError();
  }
  void TearDown() override {
    // The core is destroyed before the pads it may hold open are detached and before SDL quits.
    core_.reset();
    for (uint32_t id : attached_) rex::testing::DetachVirtualPad(id);
    InputCore::QuitSdl();
  }

  // Every id is recorded for TearDown. An id of 0 fails the test but is still returned, so the
  // test's later reads fail on their own.
  uint32_t Attach(const VirtualPad& pad) {
    const uint32_t id = rex::testing::AttachVirtualPad(pad);
    EXPECT_NE(id, 0u) << SDL_GetError();
    attached_.push_back(id);
    return id;
  }

  // A core driven on the test's thread: every Cycle is one polling cycle.
  InputCore& StartHere() {
    // The core is returned even when the start failed; the EXPECT records the failure and the test
    // goes on.
    core_ = std::make_unique<InputCore>();
    EXPECT_TRUE(core_->StartOnCallingThread(options_));
    return *core_;
  }
  void Cycle() { core_->RunCycle(); }

  // The serial of the device with this SDL id, after one cycle; 0 when not open.
  uint64_t SerialOf(uint32_t id) {
    Cycle();
    // Devices lists only joysticks the core has opened, so a joystick it skipped, such as 'Mystery
    // Box' below, gives 0 here.
    for (const DeviceInfo& d : core_->Devices()) {
      if (d.joystick_id == id) return d.serial;
    }
    return 0;
  }

  Sample Read(uint64_t serial) {
    // The cycle lets the sample reflect virtual state set since the previous cycle; a failed Read
    // returns a default Sample.
    Cycle();
    Sample s;
    EXPECT_TRUE(core_->Read(serial, &s));
    return s;
  }

  // Passed to InitSdl, StartOnCallingThread and Start; tests change its fields before starting a
  // core.
  InputCore::Options options_;
  std::unique_ptr<InputCore> core_;
  std::vector<uint32_t> attached_;
};

TEST_F(InputCoreTest, GamepadButtonsReadAsXInputBits) {
  // SDL's 21 gamepad buttons: A, B, X, Y, back, guide, start, the thumbs, the shoulders, the d-pad, then
  // misc (guide-like), four paddles (Y, B, X, A) and the touchpad (guide-like).
  constexpr uint16_t kBits[21] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0020, 0x0400, 0x0010,
                                  0x0040, 0x0080, 0x0100, 0x0200, 0x0001, 0x0002, 0x0004,
                                  0x0008, 0x0400, 0x8000, 0x2000, 0x4000, 0x1000, 0x0400};
  // Runs the whole sweep twice, once with guide-like buttons reported and once without. Each pass
  // uses its own core and pad.
  for (const bool guide : {false, true}) {
    SCOPED_TRACE(guide ? "guide reported" : "guide off");
    options_.guide = guide;
    StartHere();
    VirtualPad pad = Gamepad();
    // 21 buttons, so every SDL gamepad button index from the table exists on the virtual joystick.
    pad.buttons = 21;
    const uint32_t id = Attach(pad);
    const uint64_t serial = SerialOf(id);
    ASSERT_NE(serial, 0u);
    // SDL 2's virtual gamepads have no touchpad: a button the gamepad lacks never counts.
    char* mapping = SDL_GetGamepadMappingForID(id);
    // The mapping string lists a touchpad entry only when the gamepad has one; a null mapping
    // counts as no touchpad.
    const bool touchpad = mapping && std::string(mapping).find(",touchpad:") != std::string::npos;
    SDL_free(mapping);
    for (int b = 0; b < 21; ++b) {
      rex::testing::SetVirtualButton(id, b, true);
      // Indices 5, 15 and 20 are guide, misc and touchpad, the guide-like ones in the table.
      const bool guide_like = b == 5 || b == 15 || b == 20;
      // With guide off, button 15 expects 0; with guide on, it expects 0x0400. Button 20 expects 0
      // in both passes whenever the mapping has no touchpad.
      const uint16_t expected = (guide_like && !guide) || (b == 20 && !touchpad) ? 0 : kBits[b];
      EXPECT_EQ(Read(serial).buttons, expected) << "button " << b;
      // Released before the next press, so each Read sees one button alone.
      rex::testing::SetVirtualButton(id, b, false);
    }
    // The core is destroyed before its pad is detached, so the second pass starts from no open
    // devices.
    core_.reset();
    rex::testing::DetachVirtualPad(id);
  }
}

TEST_F(InputCoreTest, GamepadSticksAndTriggers) {
  StartHere();
  const uint32_t id = Attach(Gamepad());
  const uint64_t serial = SerialOf(id);
  ASSERT_NE(serial, 0u);
  // SDL's Y grows downward and the sample's upward: axis 1 at -32768 reads 32767, and axis 3 at
  // 32767 reads -32768. Trigger axis 4 at 32767 reads 255, and axis 5 at -32768 reads 0.
  rex::testing::SetVirtualAxis(id, 0, -32768);
  rex::testing::SetVirtualAxis(id, 1, -32768);  // SDL's up
  rex::testing::SetVirtualAxis(id, 2, 1000);
  rex::testing::SetVirtualAxis(id, 3, 32767);  // SDL's down
  rex::testing::SetVirtualAxis(id, 4, 32767);
  rex::testing::SetVirtualAxis(id, 5, -32768);
  const Sample s = Read(serial);
  EXPECT_EQ(s.thumb_lx, -32768);
  EXPECT_EQ(s.thumb_ly, 32767);
  EXPECT_EQ(s.thumb_rx, 1000);
  EXPECT_EQ(s.thumb_ry, -32768);
  EXPECT_EQ(s.left_trigger, 255);
  EXPECT_EQ(s.right_trigger, 0);

  const std::vector<DeviceInfo> devices = core_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].kind, DeviceKind::kGamepad);
  EXPECT_TRUE(devices[0].navigation);
  EXPECT_FALSE(devices[0].raw || devices[0].guitar_map);
  EXPECT_EQ(devices[0].name, "Virtual Gamepad");
  // SDL_GUIDToString writes a 16-byte GUID as 32 hex characters.
  EXPECT_EQ(devices[0].guid.size(), 32u);
}

TEST_F(InputCoreTest, RawLayoutOfAnInstrumentSdlDoesNotMap) {
  StartHere();
  const uint32_t id = Attach(Guitar(/*axes=*/3, /*hats=*/1));
  const uint64_t serial = SerialOf(id);
  ASSERT_NE(serial, 0u);
  const DeviceInfo info = core_->Devices().at(0);
  EXPECT_TRUE(info.raw);
  EXPECT_EQ(info.kind, DeviceKind::kGuitar);
  EXPECT_EQ(info.subtype, 6);
  EXPECT_STREQ(info.reason, "SDL_JOYSTICK_TYPE_GUITAR");

  // With options_.guide at its default, button 5 adds nothing; button 0 gives 0x1000, hat up
  // 0x0001 and hat left 0x0004.
  rex::testing::SetVirtualButton(id, 0, true);
  rex::testing::SetVirtualButton(id, 5, true);  // guide-like: off
  rex::testing::SetVirtualHat(id, 0, SDL_HAT_UP | SDL_HAT_LEFT);
  rex::testing::SetVirtualAxis(id, 1, 100);
  rex::testing::SetVirtualAxis(id, 2, -5);
  const Sample s = Read(serial);
  EXPECT_EQ(s.buttons, 0x1000 | 0x0001 | 0x0004);
  // Raw Y axes are bitwise complemented: ~100 is -101, and -32768 maps to 32767 without leaving
  // int16 range, where negating -32768 would not.
  EXPECT_EQ(s.thumb_ly, ~int16_t(100));
  EXPECT_EQ(s.thumb_rx, -5);
  EXPECT_EQ(s.thumb_ry, -1) << "a missing Y axis reads as 0, complemented";
  EXPECT_EQ(s.left_trigger, 0);
  EXPECT_EQ(s.right_trigger, 0);
}

TEST_F(InputCoreTest, RawTriggersFromAxesFourAndFive) {
  StartHere();
  // Six axes, so axes 4 and 5 exist and act as triggers in the raw layout.
  const uint32_t id = Attach(Guitar(/*axes=*/6, /*hats=*/0));
  const uint64_t serial = SerialOf(id);
  rex::testing::SetVirtualAxis(id, 4, 32767);
  rex::testing::SetVirtualAxis(id, 5, 0);
  const Sample s = Read(serial);
  // The full axis range -32768..32767 maps onto 0..255: 32767 gives 255, and the midpoint 0 gives
  // 128.
  EXPECT_EQ(s.left_trigger, 255);
  EXPECT_EQ(s.right_trigger, 128);
}

TEST_F(InputCoreTest, GuitarMapTurnsAPlainJoystickIntoAGuitar) {
  VirtualPad plain;
  plain.type = 0;
  plain.name = "Plain Stick";
  plain.buttons = 8;
  plain.axes = 2;
  const uint32_t id = Attach(plain);
  // 32 hex characters plus the terminator.
  char guid[33] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
  zq6test::TempDir dir;
  options_.map_path = (dir.path() / "guitar_maps.ini").string();
  // The file is written before StartHere, and the "guitar maps: 1 in" line is checked right after
  // it. Its section is keyed by this joystick's GUID, and it maps green to b2, strum_down to b6,
  // whammy to a1 over -32768..32767, and guide to b7.
  std::ofstream(options_.map_path) << "[" << guid << "]\nname = Plain Stick\ngreen = b2\nstrum_down = b6\n"
                                   << "whammy = a1 -32768 32767\nguide = b7\n";
  StartHere();
  EXPECT_EQ(CountLines("guitar maps: 1 in " + options_.map_path), 1u);
  const uint64_t serial = SerialOf(id);
  ASSERT_NE(serial, 0u);
  const DeviceInfo info = core_->Devices().at(0);
  EXPECT_TRUE(info.guitar_map);
  EXPECT_EQ(info.kind, DeviceKind::kGuitar);
  EXPECT_EQ(info.evidence, Evidence::kGuitarMap);
  EXPECT_STREQ(info.reason, "guitar map");
  EXPECT_FALSE(info.navigation) << "the map gives start no source";
  EXPECT_EQ(CountLines(" [guitar map] -> Guitar (player's guitar map: guitar map)"), 1u);

  rex::testing::SetVirtualButton(id, 2, true);
  rex::testing::SetVirtualButton(id, 6, true);
  rex::testing::SetVirtualAxis(id, 1, 32767);
  const Sample s = Read(serial);
  // Green gives 0x1000 and strum_down gives the d-pad's 0x0002. Whammy on axis 1 at 32767 reads as
  // thumb_rx 32767, with thumb_ry expected at -32768.
  EXPECT_EQ(s.buttons, 0x1000 | 0x0002);
  EXPECT_EQ(s.thumb_rx, 32767);
  EXPECT_EQ(s.thumb_ry, -32768);
}

TEST_F(InputCoreTest, AJoystickWithoutInstrumentEvidenceIsReportedOnce) {
  StartHere();
  VirtualPad unknown;
  unknown.type = 0;
  unknown.name = "Mystery Box";
  const uint32_t id = Attach(unknown);
  // Three cycles here and a fourth inside SerialOf, yet the skip line is expected once and skipped
  // holds one entry. Vendor and product are left unset, and the log shows them as 0000:0000.
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(SerialOf(id), 0u);
  EXPECT_EQ(CountLines("not opened: 'Mystery Box' (0000:0000) is not a gamepad in SDL (no mapping), kind Gamepad"),
            1u);
  EXPECT_EQ(core_->Stats().skipped.size(), 1u);
}

TEST_F(InputCoreTest, PacketsCountChangesOnly) {
  StartHere();
  const uint32_t id = Attach(Gamepad());
  const uint64_t serial = SerialOf(id);
  // The first sample of a newly opened device is packet 1. Unchanged reads keep the packet, and
  // each change adds one: press gives 2, release gives 3. changes counts only those two later
  // transitions.
  EXPECT_EQ(Read(serial).packet, 1u);
  EXPECT_EQ(Read(serial).packet, 1u);
  rex::testing::SetVirtualButton(id, 0, true);
  EXPECT_EQ(Read(serial).packet, 2u);
  EXPECT_EQ(Read(serial).packet, 2u);
  rex::testing::SetVirtualButton(id, 0, false);
  const Sample s = Read(serial);
  EXPECT_EQ(s.packet, 3u);
  EXPECT_EQ(s.buttons, 0);
  EXPECT_EQ(core_->Stats().changes, 2u);
}

TEST_F(InputCoreTest, ReplugGivesANewSerialAndTheOldOneStopsReading) {
  StartHere();
  const uint32_t first = Attach(Gamepad());
  const uint64_t old_serial = SerialOf(first);
  // Serials start at 1 in a fresh core.
  ASSERT_EQ(old_serial, 1u);
  const uint64_t generation = core_->Generation();
  rex::testing::DetachVirtualPad(first);
  Cycle();
  Sample s;
  EXPECT_FALSE(core_->Read(old_serial, &s));
  // A removal raises Generation, and the old serial stops reading at once.
  EXPECT_GT(core_->Generation(), generation);
  EXPECT_EQ(CountLines("removed: Virtual Gamepad (id "), 1u);

  const uint32_t second = Attach(Gamepad());
  const uint64_t new_serial = SerialOf(second);
  // Serials are not reused: the replugged pad gets 2, and serial 1 still fails after it opens.
  EXPECT_EQ(new_serial, 2u);
  EXPECT_FALSE(core_->Read(old_serial, &s));
  EXPECT_TRUE(core_->Read(new_serial, &s));
  EXPECT_EQ(s.packet, 1u);
  EXPECT_EQ(core_->Stats().removed, 1u);
  EXPECT_EQ(core_->Stats().opened, 2u);
}

TEST_F(InputCoreTest, RumbleReachesTheDevice) {
  // Shared with the pad: SDL stops a running rumble with one more call when the device closes, after
  // this test's frame is gone.
  auto received = std::make_shared<std::atomic<uint32_t>>(0);
  VirtualPad pad = Gamepad();
  // low goes in the high 16 bits and high in the low: 0x1234 and 0xABCD give 0x1234ABCD.
  pad.rumble = [received](uint16_t low, uint16_t high) { *received = uint32_t(low) << 16 | high; };
  StartHere();
  const uint32_t id = Attach(pad);
  const uint64_t serial = SerialOf(id);
  EXPECT_TRUE(core_->Devices().at(0).rumble);
  core_->Rumble(serial, 0x1234, 0xABCD);
  // The serial check drops this request; only the first request reaches the pad.
  core_->Rumble(serial + 100, 1, 1);  // no such device: ignored
  // The check comes after a cycle, which the test takes as enough for the request to reach the
  // pad.
  Cycle();
  EXPECT_EQ(received->load(), 0x1234ABCDu);
}

TEST_F(InputCoreTest, WirelessComesFromConnectionOrBattery) {
  StartHere();
  const uint32_t a = Attach(Gamepad("A"));
  const uint32_t b = Attach(Gamepad("B"));
  Attach(Gamepad("C"));
  rex::testing::SetVirtualConnectionState(a, 2);  // wireless
  rex::testing::SetVirtualPowerState(b, 3);       // charging
  // One cycle opens all three. Devices is expected in attach order, so index 0 is A, 1 is B and 2
  // is C. A counts as wireless from its connection state and B from charging.
  Cycle();
  const std::vector<DeviceInfo> devices = core_->Devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0].wireless);
  EXPECT_TRUE(devices[1].wireless);
  EXPECT_FALSE(devices[2].wireless) << "a virtual device's power is unknown";
}

TEST_F(InputCoreTest, OddCountsAreCappedAndNeverReadPast) {
  StartHere();
  struct Case {
    int buttons, axes, hats;
  } cases[] = {{0, 0, 0}, {0, 255, 0}, {300, 2, 0}, {4, 2, 5}};
  for (const Case& c : cases) {
    VirtualPad pad = Guitar(c.axes, c.hats);
    pad.buttons = c.buttons;
    const uint32_t id = Attach(pad);
    const uint64_t serial = SerialOf(id);
    ASSERT_NE(serial, 0u) << c.buttons << " buttons, " << c.axes << " axes, " << c.hats << " hats";
    RawJoystick raw;
    // Reads SDL's joystick directly, without a core cycle, to check the raw counts after capping.
    ReadRawJoystick(SDL_GetJoystickFromID(id), &raw);
    EXPECT_EQ(raw.button_count, std::min(c.buttons, 64));
    EXPECT_EQ(raw.axis_count, std::min(c.axes, 16));
    EXPECT_EQ(raw.hat_count, std::min(c.hats, 4));
    Sample s;
    EXPECT_TRUE(core_->Read(serial, &s));
  }
}

TEST_F(InputCoreTest, ButtonsPastTheSixtyFourthAreNeverRead) {
  StartHere();
  VirtualPad pad = Guitar();
  pad.buttons = 100;
  const uint32_t id = Attach(pad);
  ASSERT_NE(SerialOf(id), 0u);
  // The first and the last button read; the ones past the cap, whose bits would wrap onto the first
  // ones, do not.
  for (const int b : {0, 63, 64, 65, 99}) ASSERT_TRUE(rex::testing::SetVirtualButton(id, b, true)) << b;
  // Updates SDL's state with the presses before SDL_GetJoystickButton and ReadRawJoystick read it
  // outside any core cycle.
  SDL_UpdateJoysticks();
  SDL_Joystick* joystick = SDL_GetJoystickFromID(id);
  ASSERT_TRUE(SDL_GetJoystickButton(joystick, 64)) << "SDL has the button past the cap";
  RawJoystick raw;
  ReadRawJoystick(joystick, &raw);
  EXPECT_EQ(raw.button_count, 64);
  // Only bits 0 and 63: buttons 64, 65 and 99 would have landed on bits 0, 1 and 35 if wrapped.
  EXPECT_EQ(raw.buttons, 1ull | 1ull << 63);
}

TEST_F(InputCoreTest, ReaderThreadStartsOnceAndStopsTwice) {
  InputCore core;
  const uint32_t id = Attach(Gamepad());
  EXPECT_TRUE(core.Start(options_));
  // A second Start still returns true; the single "added" line checked below shows the device was
  // scanned once.
  EXPECT_TRUE(core.Start(options_));
  ASSERT_EQ(core.Devices().size(), 1u) << "the first scan is done when Start returns";
  const uint64_t serial = core.Devices()[0].serial;
  rex::testing::SetVirtualButton(id, 3, true);
  Sample s;
  // The reader thread picks up the press on its own schedule, so the test polls. Button 3 is Y,
  // 0x8000.
  EXPECT_TRUE(WaitFor([&] { return core.Read(serial, &s) && s.buttons == 0x8000; }));
  EXPECT_EQ(CountLines("added: serial 1 'Virtual Gamepad'"), 1u) << "one thread, one scan of the device";
  core.Stop();
  core.Stop();
  // After Stop, no device is listed and old serials no longer read; a second Stop is expected to
  // be harmless.
  EXPECT_TRUE(core.Devices().empty());
  EXPECT_FALSE(core.Read(serial, &s));
}

TEST_F(InputCoreTest, StartNeedsSdl) {
  // With SDL quit, both ways of starting must fail. SDL is started again at the end so TearDown's
  // QuitSdl has something to quit.
  InputCore::QuitSdl();
  InputCore core;
  EXPECT_FALSE(core.Start(options_));
  EXPECT_FALSE(core.StartOnCallingThread(options_));
  ASSERT_TRUE(InputCore::InitSdl(options_));
}

TEST_F(InputCoreTest, AStalledCycleCountsOneOverrunAndTheScheduleRestarts) {
  constexpr int64_t kPeriodNs = 10'000'000;  // 100 Hz
  options_.poll_hz = 100;
  std::atomic<bool> stall{false};
  std::atomic<int64_t> stall_end{0}, next_update{0};
  VirtualPad pad = Gamepad();
  // Runs on each SDL update of the pad. Once stall is set, one call sleeps four periods and stamps
  // stall_end. The first call after that stamps next_update.
  pad.update = [&] {
    const int64_t now = int64_t(InputCore::NowNs());
    if (stall_end.load() && !next_update.load()) next_update = now;
    if (stall.exchange(false)) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(4 * kPeriodNs));
      stall_end = int64_t(InputCore::NowNs());
    }
  };
  Attach(pad);
  InputCore core;
  ASSERT_TRUE(core.Start(options_));
  ASSERT_TRUE(WaitFor([&] { return core.Stats().cycles > 3; }));
  const uint64_t overruns = core.Stats().overruns;
  stall = true;
  ASSERT_TRUE(WaitFor([&] { return next_update.load() != 0; }));
  core.Stop();
  // A loaded machine may add overruns of its own; the stall itself adds exactly one, not four.
  EXPECT_GE(core.Stats().overruns, overruns + 1);
  EXPECT_LE(core.Stats().overruns, overruns + 2);
  // Half a period between the end of the stall and the next update shows no cycles were run back
  // to back to make up the missed ones.
  EXPECT_GE(next_update - stall_end, kPeriodNs / 2) << "no catching up after the stall";
}

TEST_F(InputCoreTest, PollRateIsClamped) {
  // Over 250 ms at 10 Hz, about 2.5 cycles fit; the bound of 4 leaves slack for the window's
  // edges.
  options_.poll_hz = 0;  // read as 10 Hz
  InputCore core;
  ASSERT_TRUE(core.Start(options_));
  const uint64_t start = core.Stats().cycles;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_LE(core.Stats().cycles - start, 4u);
}

TEST_F(InputCoreTest, PollRateIsClampedAbove) {
  // 8000 Hz at most: a cycle every 125 us, however much faster the rate asked for. A loaded machine only
  // ever makes the cycles fewer, so the count over a measured time is an upper bound.
  options_.poll_hz = 1'000'000;
  InputCore core;
  ASSERT_TRUE(core.Start(options_));
  const Clock::time_point from = Clock::now();
  const uint64_t start = core.Stats().cycles;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t cycles = core.Stats().cycles - start;
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  core.Stop();
  // The +2 allows for cycles at the edges of the window: 200 ms at 8000 Hz allows 1600 plus 2.
  EXPECT_LE(double(cycles), 8000.0 * seconds + 2) << cycles << " cycles in " << seconds << " s";
}

TEST_F(InputCoreTest, UnplugWhileFourThreadsReadAndEventsArePumped) {
  InputCore core;
  ASSERT_TRUE(core.Start(options_));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Readers keep calling Devices and Read while devices come and go. Read(1) targets a serial
    // that may already be gone.
    readers.emplace_back([&] {
      Sample s;
      while (!done) {
        for (const DeviceInfo& d : core.Devices()) core.Read(d.serial, &s);
        core.Read(1, &s);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Alternates a guitar and a gamepad, twenty plug and unplug rounds in all.
    const uint32_t id = rex::testing::AttachVirtualPad(i % 2 ? Gamepad() : Guitar());
    rex::testing::SetVirtualButton(id, 1, true);
    // The 200 ms wait's result is ignored: a pad may be removed before the core ever opens it.
    WaitFor([&] { return !core.Devices().empty(); }, std::chrono::milliseconds(200));
    rex::testing::DetachVirtualPad(id);
    // Events are pumped on the test's thread while the reader thread polls too.
    SDL_UpdateJoysticks();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  // After the last unplug, the core must eventually list no device.
  EXPECT_TRUE(WaitFor([&] { return core.Devices().empty(); }));
}

TEST(InputCoreEntry, ReadersNeverSeeATornSample) {
  detail::Entry entry;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  // Every field is derived from n, so a read that mixes two writes fails to match the sample built
  // from its own packet.
  auto sample_of = [](uint32_t n) {
    Sample s;
    s.buttons = uint16_t(n);
    s.left_trigger = uint8_t(n);
    s.right_trigger = uint8_t(n);
    s.thumb_lx = int16_t(n);
    s.thumb_ly = int16_t(n);
    s.thumb_rx = int16_t(n);
    s.thumb_ry = int16_t(n);
    s.packet = n;
    s.time_ns = n;
    return s;
  };
  entry.Write(sample_of(0));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const Sample s = entry.Read();
        const uint32_t n = s.packet;
        // Compares the Pad part as a whole, plus time_ns, against the sample rebuilt from the
        // packet read.
        if (!(static_cast<const Pad&>(s) == static_cast<const Pad&>(sample_of(n))) || s.time_ns != n) ++torn;
        ++reads;
      }
    });
  }
  // Writes go on until the readers have read a while beside them: on a loaded machine they may start late.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // At least 199999 writes. Writing continues past that until the readers have made 20000 reads,
  // or 30 seconds pass.
  for (uint32_t n = 1; n < 200000 || (reads < 20000 && std::chrono::steady_clock::now() < give_up); ++n) {
    entry.Write(sample_of(n));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace zq6plat
