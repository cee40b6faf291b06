// Player assignment: the deal, the notices, the snapshot, the pad services over the SDK input system,
// the on-screen notice, and the retiring of it all when the runtime destroys the input system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/ui/imgui_compat.h>

#include "platform/controllers.h"
#include "platform/keyboard.h"
#include "platform/menu_pad.h"

namespace {

namespace input = rex::input;
using input::DeviceId;
using input::DeviceInfo;
using Ids = std::vector<DeviceId>;

// Subtype numbers as the devices report them. The deal counts 6, 7 and 11 as guitars but not 8, as
// the "every guitar subtype counts" case shows.
constexpr uint8_t kGamepad = 1, kGuitar = 6, kGuitarAlt = 7, kBass = 11, kDrums = 8;

// Builds a DeviceInfo for the tests. A non-keyboard device with no name is named "Pad <id>", so
// Dev(3, kGuitar) is "Pad 3", while a keyboard-or-mouse device keeps its empty name.
DeviceInfo Dev(DeviceId id, uint8_t subtype, std::string name = "", uint32_t order = 0, bool kbm = false) {
  DeviceInfo d;
  d.id = id;
  d.order = order;
  d.name = name.empty() && !kbm ? "Pad " + std::to_string(id) : name;
  d.subtype = subtype;
  d.keyboard_or_mouse = kbm;
  return d;
}

// The cases show how Zq6DealDevices deals. It sorts by order, with ties kept in the SDK's order,
// and puts guitar subtypes first when asked. It skips the keyboard player's slot and gives at most
// one controller to each of four players. When asked it swaps players 1 and 2, and only after that
// does it add keyboard-or-mouse devices to player 1.
TEST(ControllerDeal, DealsAsTheFlagsSay) {
  struct Case {
    const char* what;
    std::vector<DeviceInfo> devices;
    bool guitars_first;
    std::string keyboard;
    bool swap;
    // Device ids for players 1 to 4. Player 1's list may also hold keyboard-or-mouse devices after
    // its controller.
    std::array<Ids, 4> users;
    // The keyboard player's 0-based index, or -1 for none.
    int32_t slot;
  };
  // "auto" gives the keyboard player 1 only when no controller is present, and keyboard-or-mouse
  // devices do not count as controllers for that. A fixed keyboard player pushes later devices one
  // player on, so with five pads and keyboard 2 the last two pads go to nobody. A swap with one
  // device leaves player 1 empty.
  const Case cases[] = {
      {"gamepad then guitar, guitars first", {Dev(1, kGamepad), Dev(2, kGuitar)}, true, "auto", false,
       {Ids{2}, Ids{1}, Ids{}, Ids{}}, -1},
      {"gamepad then guitar, in order", {Dev(1, kGamepad), Dev(2, kGuitar)}, false, "auto", false,
       {Ids{1}, Ids{2}, Ids{}, Ids{}}, -1},
      {"every guitar subtype counts", {Dev(1, kDrums), Dev(2, kBass), Dev(3, kGuitarAlt)}, true, "off", false,
       {Ids{2}, Ids{3}, Ids{1}, Ids{}}, -1},
      {"auto without devices", {}, true, "auto", false, {}, 0},
      {"auto with one device", {Dev(1, kGamepad)}, true, "auto", false, {Ids{1}, Ids{}, Ids{}, Ids{}}, -1},
      {"keyboard 2 with three devices", {Dev(1, kGamepad), Dev(2, kGamepad), Dev(3, kGamepad)}, true, "2", false,
       {Ids{1}, Ids{}, Ids{2}, Ids{3}}, 1},
      {"keyboard 2 with five devices", {Dev(1, 1), Dev(2, 1), Dev(3, 1), Dev(4, 1), Dev(5, 1)}, true, "2", false,
       {Ids{1}, Ids{}, Ids{2}, Ids{3}}, 1},
      {"five devices, no keyboard: the fifth plays for nobody",
       {Dev(1, 1), Dev(2, 1), Dev(3, 1), Dev(4, 1), Dev(5, 1)}, true, "off", false,
       {Ids{1}, Ids{2}, Ids{3}, Ids{4}}, -1},
      {"keyboard 1 with four devices", {Dev(1, 1), Dev(2, 1), Dev(3, 1), Dev(4, 1)}, true, "1", false,
       {Ids{}, Ids{1}, Ids{2}, Ids{3}}, 0},
      {"swap with one device", {Dev(1, kGamepad)}, true, "off", true, {Ids{}, Ids{1}, Ids{}, Ids{}}, -1},
      {"swap with two devices", {Dev(1, kGamepad), Dev(2, kGamepad)}, true, "off", true,
       {Ids{2}, Ids{1}, Ids{}, Ids{}}, -1},
      {"keyboard-or-mouse devices go to player 1, after the swap",
       {Dev(9, 0, "None", 0, true), Dev(1, kGamepad), Dev(2, kGamepad)}, true, "off", true,
       {Ids{2, 9}, Ids{1}, Ids{}, Ids{}}, -1},
      {"a keyboard-or-mouse device alone leaves auto at player 1", {Dev(9, 0, "None", 0, true)}, true, "auto",
       false, {Ids{9}, Ids{}, Ids{}, Ids{}}, 0},
      {"smaller order number first", {Dev(1, 1, "", 5), Dev(2, 1, "", 3), Dev(3, kGuitar, "", 9)}, false, "off",
       false, {Ids{2}, Ids{1}, Ids{3}, Ids{}}, -1},
      {"guitars first, then by order", {Dev(1, 1, "", 5), Dev(2, 1, "", 3), Dev(3, kGuitar, "", 9)}, true, "off",
       false, {Ids{3}, Ids{2}, Ids{1}, Ids{}}, -1},
      {"an equal order keeps the SDK's order", {Dev(7, 1, "", 2), Dev(3, 1, "", 2), Dev(5, 1, "", 2)}, true,
       "off", false, {Ids{7}, Ids{3}, Ids{5}, Ids{}}, -1},
  };
  // deal.users is indexed 0 to 3 for players 1 to 4.
  for (const Case& c : cases) {
    const Zq6Deal deal = Zq6DealDevices(c.devices, c.guitars_first, c.keyboard, c.swap);
    for (size_t u = 0; u < 4; ++u) EXPECT_EQ(deal.users[u], c.users[u]) << c.what << ", player " << u + 1;
    EXPECT_EQ(deal.keyboard_slot, c.slot) << c.what;
  }
}

// guitar is set for a player dealt a controller with a guitar subtype, here the bass going first
// to player 1. real is set for any player dealt a controller. Keyboard-or-mouse device 9 sets
// neither flag, even with a guitar subtype.
TEST(ControllerDeal, GuitarAndRealFlagsPerPlayer) {
  const Zq6Deal deal =
      Zq6DealDevices({Dev(9, kGuitar, "Keys", 0, true), Dev(1, kGamepad), Dev(2, kBass)}, true, "off", false);
  EXPECT_EQ(deal.guitar, (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(deal.real, (std::array<bool, 4>{true, true, false, false}));
  const Zq6Deal keyboard_only = Zq6DealDevices({Dev(9, kGuitar, "Keys", 0, true)}, true, "auto", false);
  EXPECT_EQ(keyboard_only.guitar, (std::array<bool, 4>{})) << "a keyboard-or-mouse device is not a guitar";
  EXPECT_EQ(keyboard_only.real, (std::array<bool, 4>{}));
}

// Each text is tried with both values of the second argument, which changes the result only for
// "auto". "5" and a number too big for any integer type give 3. "0" and "-3" give 0. "2abc" gives
// 1. Text that starts with no digit gives 0, and empty or "off" gives -1.
TEST(ControllerDeal, KeyboardSlotTexts) {
  const std::pair<const char*, int32_t> cases[] = {
      {"", -1}, {"off", -1}, {"1", 0}, {"4", 3}, {"0", 0}, {"5", 3}, {"-3", 0},
      {"2abc", 1}, {"x", 0}, {"99999999999999999999", 3}, {"\xff\xfe", 0},
  };
  for (const auto& [text, slot] : cases) {
    EXPECT_EQ(Zq6KeyboardSlotFromText(text, true), slot) << text;
    EXPECT_EQ(Zq6KeyboardSlotFromText(text, false), slot) << text;
  }
  // "auto" gives 0 with false and -1 with true. This matches the deal, where auto gives the
  // keyboard player 1 with no devices and no slot with one device.
  EXPECT_EQ(Zq6KeyboardSlotFromText("auto", false), 0);
  EXPECT_EQ(Zq6KeyboardSlotFromText("auto", true), -1);
}

// The flag itself accepts fewer texts than the parser reads. These four are refused, and the
// stored value stays as it was.
TEST(ControllerDeal, TheFlagRegistryRefusesOtherKeyboardPlayers) {
  const std::string before = rex::cvar::GetFlagByName("keyboard_player");
  for (const char* bad : {"0", "5", "2abc", "x"}) {
    EXPECT_FALSE(rex::cvar::SetFlagByName("keyboard_player", bad)) << bad;
    EXPECT_EQ(rex::cvar::GetFlagByName("keyboard_player"), before) << bad;
  }
}

// The text comes from the subtype alone, and numbers not listed, such as 0 and 9, read
// "Controller". A keyboard-or-mouse device reads "Keyboard / mouse" whatever its subtype.
TEST(ControllerDeal, KindTexts) {
  const std::pair<uint8_t, const char*> cases[] = {
      {1, "Gamepad"},      {2, "Wheel"},     {3, "Arcade stick"},       {4, "Flight stick"},
      {5, "Dance pad"},    {6, "Guitar"},    {7, "Guitar (alternate)"}, {8, "Drum kit"},
      {11, "Bass guitar"}, {19, "Arcade pad"}, {0, "Controller"},       {9, "Controller"},
  };
  for (const auto& [subtype, text] : cases) EXPECT_EQ(Zq6DeviceKindText(Dev(1, subtype)), text) << int(subtype);
  EXPECT_EQ(Zq6DeviceKindText(Dev(1, kGamepad, "K", 0, true)), "Keyboard / mouse");
}

// Flags as the assignment reads them, restored afterwards.
class AssignmentTest : public ::testing::Test {
 protected:
  // Saves the text of the two flags these tests change, so TearDown can put it back. Flags are
  // process-wide and would otherwise carry into the next test.
  void SetUp() override {
    for (const char* flag : {"keyboard_player", "controller_guitars_first"}) {
      saved_.emplace_back(flag, rex::cvar::GetFlagByName(flag));
    }
  }
  void TearDown() override {
    for (const auto& [flag, value] : saved_) rex::cvar::SetFlagByName(flag, value);
    // The keyboard slot is stored apart from the flags, so it is reset on its own.
    Zq6SetKeyboardSlot(-1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// OnDevicesChanged compares lists by id, so the same pad back under id 2 counts as one new
// connection and one removal. TakeNotices returns the queue in order and empties it.
TEST_F(AssignmentTest, AReplugUnderANewIdGivesOneRemovedAndOneConnected) {
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
  Zq6Assignment assignment;
  assignment.OnDevicesChanged({Dev(1, kGamepad, "Pad A"), Dev(9, 0, "None", 0, true)});
  // A connected notice reads "CONNECTED: <kind text> - <name>", then the player tag after two
  // spaces.
  EXPECT_EQ(assignment.TakeNotices(), (std::vector<std::string>{"CONNECTED: Gamepad - Pad A  [player 1]"}))
      << "a keyboard-or-mouse device gives no notice";
  assignment.OnDevicesChanged({Dev(2, kGamepad, "Pad A")});
  // The new id's connection comes before the old id's removal. The removal carries no player tag,
  // and the keyboard-or-mouse device that left gives no notice either.
  EXPECT_EQ(assignment.TakeNotices(),
            (std::vector<std::string>{"CONNECTED: Gamepad - Pad A  [player 1]", "REMOVED: Gamepad - Pad A"}));
  EXPECT_TRUE(assignment.TakeNotices().empty());
  assignment.OnDevicesChanged({Dev(2, kGamepad, "Pad A")});
  EXPECT_TRUE(assignment.TakeNotices().empty()) << "the same list again";
}

TEST_F(AssignmentTest, PlayerTagsWhenNamesRepeatOrAreEmpty) {
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
  // Guitars-first off so that the deal keeps the list order: the two pads are players 1 and 2 and
  // the guitar is player 3.
  ASSERT_TRUE(rex::cvar::SetFlagByName("controller_guitars_first", "false"));
  Zq6Assignment assignment;
  DeviceInfo nameless = Dev(3, kGuitar);
  // Dev named it "Pad 3", so the name is cleared here to make it truly empty.
  nameless.name.clear();
  assignment.OnDevicesChanged({Dev(1, kGamepad, "Twin"), Dev(2, kGamepad, "Twin"), nameless});
  // The expected texts fix the tags exactly as they come out for two pads that share a name. The
  // nameless guitar's notice keeps " - " with nothing after it.
  EXPECT_EQ(assignment.TakeNotices(), (std::vector<std::string>{
                                          "CONNECTED: Gamepad - Twin  [player 1]  [player 2]  [player 3]",
                                          "CONNECTED: Gamepad - Twin  [player 1]  [player 2]  [player 3]",
                                          "CONNECTED: Guitar -   [player 3]",
                                      }));
}

// With the keyboard on player 2, the snapshot lists the dealt devices and leaves out the
// keyboard-or-mouse device named "None". It ends with a "Keyboard" row for that player with
// subtype 7. The last field is true for the bass and the keyboard row and false for the mouse.
TEST_F(AssignmentTest, SnapshotLeavesOutNoneAndAddsTheKeyboard) {
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "2"));
  Zq6Assignment assignment;
  assignment.OnDevicesChanged({Dev(9, 0, "None", 0, true), Dev(8, 0, "Mouse", 0, true), Dev(1, kBass, "Bass")});
  EXPECT_EQ(assignment.Snapshot(), (std::vector<Zq6ControllerRow>{
                                       {1, "Bass", "Bass guitar", kBass, true},
                                       {1, "Mouse", "Keyboard / mouse", 0, false},
                                       {2, "Keyboard", "Keyboard", 7, true},
                                   }));
  // DevicesForUser keeps the "None" device that the snapshot hides: the bass first, then the
  // keyboard-or-mouse devices in list order. Players past 3, including the wrapped uint32_t(-1),
  // give an empty list.
  EXPECT_EQ(assignment.DevicesForUser(0), (Ids{1, 9, 8}));
  EXPECT_TRUE(assignment.DevicesForUser(4).empty());
  EXPECT_TRUE(assignment.DevicesForUser(uint32_t(-1)).empty());

  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
  // Reassign deals again with the flags as they are now. With no keyboard slot, the keyboard row
  // is gone.
  assignment.Reassign();
  EXPECT_EQ(assignment.Snapshot().size(), 2u) << "no keyboard row without a slot";
  // After the swap the bass is player 2, while the keyboard-or-mouse devices stay with player 1,
  // as in the deal.
  assignment.SwapPlayers12();
  EXPECT_TRUE(assignment.players12_swapped());
  EXPECT_EQ(assignment.DevicesForUser(1), (Ids{1}));
  EXPECT_EQ(assignment.DevicesForUser(0), (Ids{9, 8}));
}

// A driver with one device whose answers the test sets.
class ScriptedDriver final : public input::InputDriver {
 public:
  // The one id this driver answers for.
  static constexpr DeviceId kId = 77;
  uint32_t Setup() override { return 0; }
  // Clearing present drops the device from the next enumeration. The subtype is read here, so a
  // change to it shows only after RefreshDevices.
  void EnumerateDevices(std::vector<DeviceInfo>& devices) override {
    if (present) devices.push_back(Dev(kId, uint8_t(subtype.load()), "Scripted"));
  }
  uint32_t GetDeviceState(DeviceId id, input::X_INPUT_STATE* state) override {
    // With answer false, state reads fail for a device that is still enumerated, like a pad lost
    // between refreshes.
    if (id != kId || !present || !answer) return input::kDeviceNotConnected;
    state->packet_number = packet.load();
    state->gamepad.buttons = buttons.load();
    // Fixed, distinct values, so each copied field can be told apart at the other end.
    state->gamepad.left_trigger = 200;
    state->gamepad.right_trigger = 100;
    state->gamepad.thumb_lx = stick_x.load();
    state->gamepad.thumb_ly = -1234;
    state->gamepad.thumb_rx = 555;
    state->gamepad.thumb_ry = -555;
    return input::kSuccess;
  }
  // Answers with fixed capabilities whatever the flags argument. The reported subtype comes from
  // the same atomic as the enumeration.
  uint32_t GetDeviceCapabilities(DeviceId id, uint32_t, input::X_INPUT_CAPABILITIES* caps) override {
    if (id != kId || !present) return input::kDeviceNotConnected;
    caps->type = 1;
    caps->sub_type = uint8_t(subtype.load());
    caps->flags = 0x0010;
    caps->gamepad.buttons = 0xF3FF;
    caps->gamepad.left_trigger = 0xFF;
    caps->gamepad.thumb_ry = -1;
    caps->vibration.left_motor_speed = 0xFFFF;
    caps->vibration.right_motor_speed = 0x1234;
    return input::kSuccess;
  }
  uint32_t SetDeviceVibration(DeviceId, input::X_INPUT_VIBRATION*) override { return input::kDeviceNotConnected; }
  uint32_t GetDeviceKeystroke(DeviceId, uint32_t, input::X_INPUT_KEYSTROKE*) override {
    return input::kDeviceNotConnected;
  }
  // Atomic because the pad services may call the driver from threads other than the one that sets
  // these.
  std::atomic<bool> present{true}, answer{true};
  std::atomic<int> subtype{kGamepad};
  std::atomic<uint32_t> packet{41};
  std::atomic<uint16_t> buttons{0};
  std::atomic<int16_t> stick_x{0};
};

// One input system with the scripted driver, refreshed before the assignment is installed so the
// scripted pad is already listed. The keyboard is off, so the pad is player 1.
class PadServices : public AssignmentTest {
 protected:
  void SetUp() override {
    AssignmentTest::SetUp();
    Zq6MenuPadResetForTest();
    ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
    system_ = std::make_unique<input::InputSystem>(false);
    auto driver = std::make_unique<ScriptedDriver>();
    driver_ = driver.get();
    system_->AddDriver(std::move(driver));
    system_->RefreshDevices();
    // Hooks the assignment into this system. The pad services and flag callbacks work through it
    // until the system is destroyed.
    Zq6InstallControllerAssignmentInto(system_.get());
  }
  void TearDown() override {
    // The input system goes first, which retires the assignment, and only then are the menu pad
    // and the flags reset.
    system_.reset();
    Zq6MenuPadResetForTest();
    AssignmentTest::TearDown();
  }
  std::unique_ptr<input::InputSystem> system_;
  ScriptedDriver* driver_ = nullptr;
};

// Only player 1 has a device. Zq6PadGetState returns 0 for it, and kPadNotConnected for the other
// players and for an index past 3.
TEST_F(PadServices, StatesAndCapabilitiesInHostOrder) {
  ASSERT_TRUE(Zq6PadSourceAvailable());
  ASSERT_NE(Zq6GetAssignment(), nullptr);
  EXPECT_TRUE(Zq6UserHasRealDevice(0));
  EXPECT_FALSE(Zq6UserIsGuitar(0));
  EXPECT_FALSE(Zq6UserHasRealDevice(1));
  EXPECT_FALSE(Zq6UserHasRealDevice(7));

  driver_->buttons = 0x1010;
  zq6rt::PadState pad;
  ASSERT_EQ(Zq6PadGetState(0, &pad), 0u);
  // The packet is checked only as non-zero, not against the driver's 41, because the services hand
  // each player a number of their own, as PlayerPackets shows.
  EXPECT_NE(pad.packet, 0u);
  EXPECT_EQ(pad.buttons, 0x1010);
  EXPECT_EQ(pad.left_trigger, 200);
  EXPECT_EQ(pad.right_trigger, 100);
  EXPECT_EQ(pad.thumb_ly, -1234);
  EXPECT_EQ(pad.thumb_rx, 555);
  EXPECT_EQ(pad.thumb_ry, -555);
  EXPECT_EQ(Zq6PadGetState(0, nullptr), 0u) << "no output record is fine";
  EXPECT_EQ(Zq6PadGetState(1, &pad), zq6rt::kPadNotConnected);
  EXPECT_EQ(Zq6PadGetState(4, &pad), zq6rt::kPadNotConnected);

  zq6rt::PadCaps caps;
  // The caller's 99 shows that the capabilities copy does not touch the packet field. The
  // vibration motor speeds land in left_motor and right_motor.
  caps.gamepad.packet = 99;
  ASSERT_EQ(Zq6PadGetCapabilities(0, 0, &caps), 0u);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.sub_type, kGamepad);
  EXPECT_EQ(caps.flags, 0x0010);
  EXPECT_EQ(caps.gamepad.buttons, 0xF3FF);
  EXPECT_EQ(caps.gamepad.left_trigger, 0xFF);
  EXPECT_EQ(caps.gamepad.thumb_ry, -1);
  EXPECT_EQ(caps.gamepad.packet, 99u) << "left as the caller had it";
  EXPECT_EQ(caps.left_motor, 0xFFFF);
  EXPECT_EQ(caps.right_motor, 0x1234);
  // Player 3 has no device, so capabilities fail the same way state does.
  EXPECT_EQ(Zq6PadGetCapabilities(2, 0, &caps), zq6rt::kPadNotConnected);
}

// While the menu is open, the game reads an all-zero pad under the packet number it last saw. The
// menu pad reads the real state instead: the held buttons give Up and Accept, and the stick at
// 30000 gives nav_x 1.
TEST_F(PadServices, WhileTheMenuCapturesThePadIsBlankButItsPacketStays) {
  driver_->buttons = 0x1001;
  driver_->stick_x = 30000;
  zq6rt::PadState pad;
  ASSERT_EQ(Zq6PadGetState(0, &pad), 0u);
  const uint32_t packet = pad.packet;
  Zq6MenuPadSetOpen(true);
  // Set to all ones first, so the zeroes checked below must have been written by the read.
  pad.buttons = 0xFFFF;
  ASSERT_EQ(Zq6PadGetState(0, &pad), 0u);
  EXPECT_EQ(pad.packet, packet);
  EXPECT_EQ(pad.buttons, 0);
  EXPECT_EQ(pad.left_trigger + pad.right_trigger, 0);
  EXPECT_EQ(pad.thumb_lx | pad.thumb_ly | pad.thumb_rx | pad.thumb_ry, 0);
  const Zq6MenuNav nav = Zq6MenuPadNavForTest();
  EXPECT_EQ(nav.bits, kZq6NavUp | kZq6NavAccept) << "the menu pad saw the real state";
  EXPECT_EQ(nav.nav_x, 1);
}

TEST_F(PadServices, APadLostWhileHeldReleasesTheMenuNavigation) {
  driver_->buttons = 0x1002;
  Zq6MenuPadSetOpen(true);
  ASSERT_EQ(Zq6PadGetState(0, nullptr), 0u);
  // The read that fails once answer goes false must clear the navigation that this read set.
  ASSERT_EQ(Zq6MenuPadNavForTest().bits, kZq6NavDown | kZq6NavAccept);
  driver_->answer = false;
  EXPECT_EQ(Zq6PadGetState(0, nullptr), zq6rt::kPadNotConnected);
  EXPECT_EQ(Zq6MenuPadNavForTest().bits, 0u) << "no endless scrolling after the unplug";
}

// The same id with a new subtype updates the guitar flag on the next refresh but adds no notice.
// The only notice queued is the one from installation, which still names a gamepad.
TEST_F(PadServices, TheGuitarFlagFollowsTheDevice) {
  driver_->subtype = kGuitar;
  system_->RefreshDevices();
  EXPECT_TRUE(Zq6UserIsGuitar(0));
  EXPECT_EQ(Zq6GetAssignment()->TakeNotices(),
            (std::vector<std::string>{"CONNECTED: Gamepad - Scripted  [player 1]"}))
      << "an unchanged id is not a new device";
}

TEST_F(PadServices, AKeyboardFlagChangeDealsAgain) {
  EXPECT_EQ(Zq6KeyboardSlot(), -1);
  // Setting the flag runs the callback registered at installation, which deals again at once. The
  // keyboard takes player 1 and the scripted pad moves to player 2.
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "1"));
  EXPECT_EQ(Zq6KeyboardSlot(), 0);
  EXPECT_EQ(Zq6GetAssignment()->DevicesForUser(1), (Ids{ScriptedDriver::kId}));
  EXPECT_FALSE(Zq6UserHasRealDevice(0));
  EXPECT_TRUE(Zq6UserHasRealDevice(1));
}

TEST_F(PadServices, TheSdksKeyboardDeviceGoesToPlayerOneButNotIntoTheSnapshot) {
  // With auto and a controller present, the keyboard gets no slot. The SDK's keyboard and mouse
  // devices still join player 1, and the snapshot hides the one named "None".
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "auto"));
  system_->AddSyntheticDevice(Dev(500, 0, "None", 0, true));
  system_->AddSyntheticDevice(Dev(501, 0, "Mouse", 0, true));
  system_->RefreshDevices();
  Zq6Assignment* assignment = Zq6GetAssignment();
  ASSERT_NE(assignment, nullptr);
  EXPECT_EQ(assignment->DevicesForUser(0), (Ids{ScriptedDriver::kId, 500, 501}));
  EXPECT_EQ(assignment->Snapshot(), (std::vector<Zq6ControllerRow>{
                                        {1, "Scripted", "Gamepad", kGamepad, false},
                                        {1, "Mouse", "Keyboard / mouse", 0, false},
                                    }))
      << "auto gives the keyboard no slot beside a controller";
  // Once the controller is gone only keyboard-or-mouse devices remain, so auto gives the keyboard
  // player 1 and the snapshot ends with its row.
  driver_->present = false;
  system_->RefreshDevices();
  EXPECT_EQ(Zq6KeyboardSlot(), 0) << "the keyboard devices are no controllers";
  EXPECT_EQ(assignment->Snapshot().back(), (Zq6ControllerRow{1, "Keyboard", "Keyboard", 7, true}));
  // Both notices are still queued because this test takes none, and the keyboard-or-mouse devices
  // added none.
  EXPECT_EQ(assignment->TakeNotices(), (std::vector<std::string>{"CONNECTED: Gamepad - Scripted  [player 1]",
                                                                 "REMOVED: Gamepad - Scripted"}));
}

TEST_F(PadServices, AfterTheRuntimeDestroyedTheInputSystemNothingIsThere) {
  // Destroying the input system retires the assignment. The accessors report no source and no
  // devices, and pad reads fail as not connected.
  system_.reset();
  EXPECT_EQ(Zq6GetAssignment(), nullptr);
  EXPECT_FALSE(Zq6PadSourceAvailable());
  EXPECT_FALSE(Zq6UserHasRealDevice(0));
  zq6rt::PadState pad;
  EXPECT_EQ(Zq6PadGetState(0, &pad), zq6rt::kPadNotConnected);
  zq6rt::PadCaps caps;
  EXPECT_EQ(Zq6PadGetCapabilities(0, 0, &caps), zq6rt::kPadNotConnected);
  // The flag callbacks registered at installation stay; they find no assignment.
  EXPECT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "3"));
  EXPECT_TRUE(rex::cvar::SetFlagByName("kb_green", "Q"));
  EXPECT_TRUE(rex::cvar::ResetToDefault("kb_green"));
}

// Four guest threads read state, capabilities and the guitar flag in a loop while the input system
// is destroyed under them. The test waits for 1000 reads before the reset and 1000 after it, so
// reads are known to run on both sides.
TEST_F(PadServices, GuestThreadsStillReadingWhileTheInputSystemGoes) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> guests;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so each thread keeps its own player index.
    guests.emplace_back([&, t] {
      zq6rt::PadState pad;
      zq6rt::PadCaps caps;
      while (!stop) {
        Zq6PadGetState(uint32_t(t), &pad);
        Zq6PadGetCapabilities(uint32_t(t), 0, &caps);
        Zq6UserIsGuitar(uint32_t(t));
        ++reads;
        // Readers that never pause hold the services' lock by turns without a gap on a machine with
        // fewer cores than readers, and the input system's end waits for one.
        std::this_thread::yield();
      }
    });
  }
  while (reads < 1000) std::this_thread::yield();
  system_.reset();  // the sanitizers catch any reach into the freed assignment or drivers
  const int after = reads;
  while (reads < after + 1000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : guests) t.join();
  // After the reset, a read with no output record reports no pad.
  EXPECT_EQ(Zq6PadGetState(0, nullptr), zq6rt::kPadNotConnected);
}

// Several devices, each with its own packet number and buttons, plugged and unplugged by the test.
class RackDriver final : public input::InputDriver {
 public:
  // Each device's own packet number and buttons, as a real pad would report them.
  struct Pad {
    uint8_t subtype;
    uint32_t packet;
    uint16_t buttons;
  };
  uint32_t Setup() override { return 0; }
  void EnumerateDevices(std::vector<DeviceInfo>& devices) override {
    std::lock_guard lock(mutex);
    // Every device is listed with order 0, so the deal falls back to the SDK's order, which here
    // is id order.
    for (const auto& [id, pad] : pads) devices.push_back(Dev(id, pad.subtype));
  }
  uint32_t GetDeviceState(DeviceId id, input::X_INPUT_STATE* state) override {
    std::lock_guard lock(mutex);
    const auto pad = pads.find(id);
    // An unplugged id fails the same way a lost pad does.
    if (pad == pads.end()) return input::kDeviceNotConnected;
    state->packet_number = pad->second.packet;
    state->gamepad.buttons = pad->second.buttons;
    return input::kSuccess;
  }
  uint32_t GetDeviceCapabilities(DeviceId, uint32_t, input::X_INPUT_CAPABILITIES*) override {
    return input::kDeviceNotConnected;
  }
  uint32_t SetDeviceVibration(DeviceId, input::X_INPUT_VIBRATION*) override { return input::kDeviceNotConnected; }
  uint32_t GetDeviceKeystroke(DeviceId, uint32_t, input::X_INPUT_KEYSTROKE*) override {
    return input::kDeviceNotConnected;
  }
  std::mutex mutex;
  std::map<DeviceId, Pad> pads;  // enumerated in id order
};

// What the game reads of one player: its packet number and buttons.
struct Read {
  uint32_t packet;
  uint16_t buttons;
};

// Guitars first and keyboard off, with no devices until a test plugs them in.
class PlayerPackets : public AssignmentTest {
 protected:
  void SetUp() override {
    AssignmentTest::SetUp();
    ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
    ASSERT_TRUE(rex::cvar::SetFlagByName("controller_guitars_first", "true"));
    system_ = std::make_unique<input::InputSystem>(false);
    auto rack = std::make_unique<RackDriver>();
    rack_ = rack.get();
    system_->AddDriver(std::move(rack));
    Zq6InstallControllerAssignmentInto(system_.get());
  }
  void TearDown() override {
    system_.reset();
    AssignmentTest::TearDown();
  }
  // The lock is released before RefreshDevices because the refresh enumerates through the driver,
  // which takes the same mutex, and std::mutex is not recursive.
  void Plug(DeviceId id, RackDriver::Pad pad) {
    {
      std::lock_guard lock(rack_->mutex);
      rack_->pads[id] = pad;
    }
    system_->RefreshDevices();
  }
  void Unplug(DeviceId id) {
    {
      std::lock_guard lock(rack_->mutex);
      rack_->pads.erase(id);
    }
    system_->RefreshDevices();
  }
  // Changes the buttons and bumps the device's own packet, as a pad does on any change. No refresh
  // is needed, because state is read live.
  void Press(DeviceId id, uint16_t buttons) {
    std::lock_guard lock(rack_->mutex);
    RackDriver::Pad& pad = rack_->pads.at(id);
    pad.buttons = buttons;
    ++pad.packet;
  }
  // Reads a player through the pad services and expects that player to have a device.
  Read Player(uint32_t user) {
    zq6rt::PadState pad;
    EXPECT_EQ(Zq6PadGetState(user, &pad), 0u) << "player " << user + 1;
    return {pad.packet, pad.buttons};
  }
  std::unique_ptr<input::InputSystem> system_;
  RackDriver* rack_ = nullptr;
};

// Both pads start at packet 4. When the guitar arrives, pad one moves to player 2. If the services
// passed pad one's own 4 through, player 2's number would not change from pad two's 4.
TEST_F(PlayerPackets, APlayerHandedAnotherDeviceAtTheSameNumberSeesANewOne) {
  constexpr DeviceId kPadOne = 1, kPadTwo = 2, kGuitarPad = 3;
  Plug(kPadOne, {kGamepad, 4, 0x4000});  // X held
  Plug(kPadTwo, {kGamepad, 4, 0x2000});  // B held
  const Read before = Player(1);
  ASSERT_EQ(before.buttons, 0x2000);
  EXPECT_EQ(Player(1).packet, before.packet) << "nothing changed, the same number";

  Plug(kGuitarPad, {kGuitar, 1, 0});  // guitars first: pad one moves on to player 2
  const Read after = Player(1);
  ASSERT_EQ(after.buttons, 0x4000);
  EXPECT_GT(after.packet, before.packet) << "the game would never see X";
}

// Player 1's number must rise at every step, though the devices' own numbers go 7, 3, 4, 1 and
// then back to pad two's 4.
TEST_F(PlayerPackets, ANumberNeverGoesBackThroughUnplugsAndReplugs) {
  constexpr DeviceId kPadOne = 1, kPadTwo = 2, kGuitarPad = 3;
  Plug(kPadOne, {kGamepad, 7, 0});
  Plug(kPadTwo, {kGamepad, 3, 0});
  uint32_t last = 0;
  // Player 1 through every step: each one changes its device or its state.
  const auto step = [&](const char* what) {
    const Read read = Player(0);
    EXPECT_GT(read.packet, last) << what;
    last = read.packet;
  };
  step("pad one, at its own number 7");
  Unplug(kPadOne);
  step("pad two, at its own number 3");
  Press(kPadTwo, 0x1000);
  step("pad two pressed A");
  Plug(kGuitarPad, {kGuitar, 1, 0});
  step("the guitar first, at its own number 1");
  Unplug(kGuitarPad);
  step("pad two again, at the number it had");
  // The swap deals again at once and moves pad two to player 2, leaving player 1 empty. Plugging
  // pad one back deals pad two to player 1 again, and its number must still go past the last one.
  Zq6GetAssignment()->SwapPlayers12();
  Plug(kPadOne, {kGamepad, 7, 0});
  step("pad two, after the swap and pad one's return");
  EXPECT_EQ(Player(0).packet, last) << "nothing changed, the same number";
}

// 2000 flips in all from four threads. Every flip must take effect exactly once for the players to
// end unswapped, with pad 1 back at player 1.
TEST_F(PlayerPackets, SwapsAtOnceAreEachOneFlip) {
  Plug(1, {kGamepad, 1, 0});
  Plug(2, {kGamepad, 1, 0});
  Zq6Assignment* assignment = Zq6GetAssignment();
  ASSERT_NE(assignment, nullptr);
  // An even number of swaps from four threads at once: the players end as they began.
  std::vector<std::thread> swappers;
  for (int t = 0; t < 4; ++t) {
    swappers.emplace_back([assignment] {
      for (int i = 0; i < 500; ++i) assignment->SwapPlayers12();
    });
  }
  for (std::thread& t : swappers) t.join();
  EXPECT_FALSE(assignment->players12_swapped());
  EXPECT_EQ(assignment->DevicesForUser(0), (Ids{1}));
}

// The notice drawn into a bare ImGui context (no backend) at a chosen time since it was made.
class NoticeDraw : public ::testing::Test {
 protected:
  // A bare ImGui context for drawing without a renderer: no ini file, a 1000 x 500 display, and a
  // built font atlas, which NewFrame requires.
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 500);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Only builds the atlas; the pixels are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  struct Seen {
    int alpha = -1;  // the highest alpha of the colour's vertices, -1 when none
    // min starts huge and max tiny, so the first vertex of a colour sets both.
    ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
  };
  // The vertices of the foreground list by colour (without alpha) after one frame at time t.
  std::map<uint32_t, Seen> DrawAt(zq6plat::NoticeDialog& dialog, double t) {
    // The dialog's clock returns now_, so setting it moves the dialog's time.
    now_ = t;
    ImGui::NewFrame();
    dialog.OnDraw(ImGui::GetIO());
    ImGui::Render();
    std::map<uint32_t, Seen> seen;
    for (const ImDrawVert& v : ImGui::GetForegroundDrawList()->VtxBuffer) {
      // ImGui packs alpha in the top byte. Masking it groups a fading colour's vertices under one
      // key, and the colour constants in the tests use the same packed byte order.
      Seen& s = seen[v.col & 0x00FFFFFF];
      s.alpha = std::max(s.alpha, int(v.col >> 24));
      s.min = ImVec2(std::min(s.min.x, v.pos.x), std::min(s.min.y, v.pos.y));
      s.max = ImVec2(std::max(s.max.x, v.pos.x), std::max(s.max.y, v.pos.y));
    }
    return seen;
  }
  ImGuiContext* context_ = nullptr;
  double now_ = 100.0;
};

// A notice shows fully for 6 s, fades over the seventh second (half at 6.5 s), and asks to close
// at 7 s.
TEST_F(NoticeDraw, ShowsSevenSecondsFadingInTheLastOne) {
  constexpr uint32_t kPanel = 0x05050A, kBorder = 0x191CCD, kText = 0x40D4FF;
  // No first argument is passed, and the lambda stands in for the clock.
  zq6plat::NoticeDialog dialog(nullptr, {"CONNECTED: Gamepad - A  [player 1]", "REMOVED: Guitar - Much Longer Name"},
                               [this] { return now_; });
  const double start = now_;
  auto seen = DrawAt(dialog, start);
  EXPECT_EQ(seen[kPanel].alpha, 235);
  EXPECT_EQ(seen[kBorder].alpha, 255);
  EXPECT_EQ(seen[kText].alpha, 255);
  // Text is drawn at 1.25 times the font size, and the panel fits the widest line.
  const float size = ImGui::GetFontSize() * 1.25f;
  const float widest =
      ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, "REMOVED: Guitar - Much Longer Name").x;
  // The panel's top is 12% down the display: 60 on this 500-high one.
  const float top = 0.12f * 500;
  EXPECT_NEAR(seen[kPanel].min.x, 16.0f, 1.0f);
  EXPECT_NEAR(seen[kPanel].min.y, top, 1.0f);
  // The panel starts 16 from the left with 10 of padding on each side of the text, so its right
  // edge is 36 + widest. Its height is two lines of size + 4, plus 10 above and 10 below.
  EXPECT_NEAR(seen[kPanel].max.x, 36.0f + widest, 1.0f);
  EXPECT_NEAR(seen[kPanel].max.y, top + 2 * (size + 4) + 20, 1.0f);
  EXPECT_NEAR(seen[kBorder].max.x, 36.0f + widest + 1.0f, 1.5f) << "a border 2 wide around the panel";
  EXPECT_GE(seen[kText].min.x, 26.0f - 1.0f);
  EXPECT_GE(seen[kText].min.y, top + 10 - 1.0f);
  EXPECT_FALSE(dialog.close_pending());

  seen = DrawAt(dialog, start + 6.0);
  EXPECT_EQ(seen[kText].alpha, 255) << "no fade before 6 s";
  seen = DrawAt(dialog, start + 6.5);
  EXPECT_EQ(seen[kPanel].alpha, 117) << "235 x 0.5, truncated";
  EXPECT_EQ(seen[kBorder].alpha, 127);
  EXPECT_EQ(seen[kText].alpha, 127);
  EXPECT_FALSE(dialog.close_pending());

  seen = DrawAt(dialog, start + 7.0);
  EXPECT_TRUE(dialog.close_pending());
  // An alpha of -1 means no vertex of that colour was drawn.
  EXPECT_LE(seen[kPanel].alpha, 0) << "nothing visible once closed";
  EXPECT_LE(seen[kText].alpha, 0);
}

// While the options menu is open a notice keeps off its area; with no room beside it the notice waits,
// and its seven seconds start when the menu has closed.
TEST_F(NoticeDraw, KeepsOffTheOpenMenuOrWaitsForItToClose) {
  constexpr uint32_t kPanel = 0x05050A, kText = 0x40D4FF;
  const std::string text = "CONNECTED: Gamepad - Second Gamepad  [player 2]";
  zq6plat::NoticeDialog dialog(nullptr, {text}, [this] { return now_; });
  Zq6MenuPadSetOpen(true);
  // A menu 500 wide in the middle of the 1000 x 500 display: the notice goes to the column on its right,
  // wrapped.
  Zq6MenuPadSetArea({250, 15, 750, 485});
  // 758 is the menu's right edge plus the same 8 gap that PlaceNotice keeps below.
  auto seen = DrawAt(dialog, now_);
  EXPECT_EQ(seen[kText].alpha, 255);
  EXPECT_GE(seen[kPanel].min.x, 758.0f - 0.5f);
  EXPECT_LE(seen[kPanel].max.x, 1000.0f);
  EXPECT_GT(seen[kPanel].max.y - seen[kPanel].min.y, ImGui::GetFontSize() * 1.25f * 2) << "two lines or more";
  EXPECT_GE(seen[kText].min.x, 758.0f);

  // A menu 800 wide leaves no column: nothing shows, for as long as the menu stays.
  Zq6MenuPadSetArea({100, 15, 900, 485});
  // Nothing shows at 1 s or at 30 s, and no close is asked for, so the seven seconds have not
  // started.
  const double opened = now_;
  seen = DrawAt(dialog, opened + 1.0);
  EXPECT_LE(seen[kText].alpha, 0);
  seen = DrawAt(dialog, opened + 30.0);
  EXPECT_LE(seen[kText].alpha, 0);
  EXPECT_FALSE(dialog.close_pending());

  // Closing the menu clears its area. The next frame shows the notice in full at its usual place,
  // and its seven seconds count from there.
  Zq6MenuPadSetOpen(false);
  EXPECT_FALSE(Zq6MenuPadArea().has_value()) << "a closed menu has no area";
  const double closed = opened + 31.0;
  seen = DrawAt(dialog, closed);
  EXPECT_EQ(seen[kText].alpha, 255);
  EXPECT_NEAR(seen[kPanel].min.x, 16.0f, 1.0f) << "at its usual place";
  EXPECT_NEAR(seen[kPanel].min.y, 0.12f * 500, 1.0f);
  seen = DrawAt(dialog, closed + 6.5);
  EXPECT_EQ(seen[kText].alpha, 127);
  DrawAt(dialog, closed + 7.0);
  EXPECT_TRUE(dialog.close_pending());
}

// Where a notice panel of a 400-wide text goes. The stand-in text wraps into lines of the wrap width, 20
// high (the real font's measure is the drawer's).
TEST(PlaceNotice, UsualPlaceUnlessTheMenuIsThere) {
  const auto panel = [](float wrap) {
    const float lines = wrap > 0 ? std::ceil(400.0f / wrap) : 1.0f;
    return ImVec2((wrap > 0 ? std::min(400.0f, wrap) : 400.0f) + 20.0f, lines * 24.0f + 20.0f);
  };
  struct Case {
    const char* what;
    float width, height;
    std::optional<Zq6MenuArea> menu;
    // An empty place means the notice must wait. wrap is 0 when unwrapped, and otherwise the text
    // width allowed in a side column.
    std::optional<zq6plat::NoticePlace> place;
  } const cases[] = {
      {"no menu", 1280, 720, std::nullopt, zq6plat::NoticePlace{16, 86.4f, 0}},
      {"a short menu clear of it", 1280, 720, Zq6MenuArea{280, 200, 1000, 520}, zq6plat::NoticePlace{16, 86.4f, 0}},
      {"below a menu that covers it", 1280, 720, Zq6MenuArea{280, 60, 1000, 400}, zq6plat::NoticePlace{16, 408, 0}},
      {"above a menu down to the bottom", 1280, 720, Zq6MenuArea{280, 100, 1000, 712},
       zq6plat::NoticePlace{16, 48, 0}},
      {"the right column is wider", 1280, 720, Zq6MenuArea{280, 22, 1000, 698}, zq6plat::NoticePlace{1008, 86.4f, 244}},
      {"the left column is wider", 1280, 720, Zq6MenuArea{300, 22, 1020, 698}, zq6plat::NoticePlace{16, 86.4f, 256}},
      {"a column too narrow at 800x600", 800, 600, Zq6MenuArea{40, 18, 760, 582}, std::nullopt},
      {"a menu wider than the display", 640, 400, Zq6MenuArea{-40, 12, 680, 388}, std::nullopt},
      {"the wrapped text too tall for the column", 1280, 60, Zq6MenuArea{280, 4, 1000, 56}, std::nullopt},
  };
  // Worked cases on 1280 x 720. The usual spot is x 16, y 0.12 x 720 = 86.4. A menu from y 60 to
  // 400 covers it, so the notice sits 8 below at 408. A menu from y 100 to 712 leaves no room
  // below, so it goes above at 100 - 8 - 44 = 48. A menu from y 200 is clear of a panel that ends
  // at 130.4. With full-height menus, x 1008 is 8 past a menu ending at 1000, and the wider column
  // wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // PlaceNotice gets the display size, the menu's area when it is open, and the measure, and
    // returns no place when no spot fits.
    const std::optional<zq6plat::NoticePlace> place = zq6plat::PlaceNotice(c.width, c.height, c.menu, panel);
    // ASSERT so an empty optional is never dereferenced below.
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (!place) continue;
    EXPECT_NEAR(place->x, c.place->x, 0.01f);
    EXPECT_NEAR(place->y, c.place->y, 0.01f);
    EXPECT_NEAR(place->wrap, c.place->wrap, 0.01f);
  }
}

}  // namespace
