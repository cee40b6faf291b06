// What kind of controller a device is (guitar, drum kit, gamepad, ...), and the records that describe a
// controller and its raw state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zq6plat {

enum class DeviceKind : uint8_t {
  kGamepad = 0,
  kGuitar = 1,
  kDrumKit = 2,
  kWheel = 3,
  kArcadeStick = 4,
  kFlightStick = 5,
  kDancePad = 6,
  kArcadePad = 7,
};

// What a classification rests on. kGuitarMap is never produced by Classify: the input core sets it when
// a saved guitar map turns a device into a guitar.
enum class Evidence : uint8_t {
  kSdlType = 0,
  kUsbId = 1,
  kName = 2,
  kDefault = 3,
  kGuitarMap = 4,
};

// The input of Classify. name is not owned and need not be zero-terminated.
struct DeviceIdentity {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string_view name;
  uint8_t sdl_type = 0;  // SDL_JoystickType, 1 to 9; 0 for anything else
};

struct DeviceClass {
  DeviceKind kind = DeviceKind::kGamepad;
  uint8_t subtype = 1;  // XInput device subtype the game is told
  Evidence evidence = Evidence::kDefault;
  const char* reason = "";  // static text, never freed
};

// A known instrument controller, recognised by its USB ids; kind is kGuitar or kDrumKit.
struct UsbDevice {
  uint16_t vendor;
  uint16_t product;
  DeviceKind kind;
  const char* name;
};

// A lower-case keyword that marks a device name as a kind of controller.
struct NameRule {
  const char* keyword;
  DeviceKind kind;
};

extern const std::array<UsbDevice, 27> kUsbTable;
extern const std::array<NameRule, 15> kNameRules;

// Sorts a device by, in this order: its SDL joystick type, its USB ids, keywords in its name; a device
// none of them decides is a gamepad. Pure, callable from any thread.
DeviceClass Classify(const DeviceIdentity& identity);

const char* KindName(DeviceKind kind);        // "?" past the last kind
const char* EvidenceName(Evidence evidence);  // "?" past the last evidence

// One opened controller as the input core describes it.
struct DeviceInfo {
  uint64_t serial = 0;       // from 1 upward in the order devices are opened, never reused
  uint32_t joystick_id = 0;  // SDL joystick instance id
  std::string name;
  std::string guid;  // SDL GUID text
  std::string path;  // SDL device path
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  DeviceKind kind = DeviceKind::kGamepad;
  uint8_t subtype = 1;
  Evidence evidence = Evidence::kDefault;
  const char* reason = "";
  bool raw = false;         // opened as a plain joystick and read with the raw layout
  bool guitar_map = false;  // read through a guitar map
  bool wireless = false;
  bool navigation = false;  // has start, back and the four d-pad directions
  bool rumble = false;
};

// One raw reading of an SDL joystick; entries beyond the counts are 0.
struct RawJoystick {
  uint64_t buttons = 0;            // bit i set while button i is down
  std::array<uint8_t, 4> hats{};   // SDL hat bits: up 1, right 2, down 4, left 8
  std::array<int16_t, 16> axes{};  // -32768..32767
  int32_t button_count = 0;        // at most 64
  int32_t hat_count = 0;           // at most 4
  int32_t axis_count = 0;          // at most 16

  bool operator==(const RawJoystick&) const = default;
};

}  // namespace zq6plat
