#include "platform/guitar_classifier.h"

#include <cctype>
#include <iterator>

namespace zq6plat {

namespace {

struct KindRow {
  const char* name;
  uint8_t subtype;
};

constexpr KindRow kKinds[] = {
    {"Gamepad", 1},      {"Guitar", 6},       {"Drum kit", 8},  {"Wheel", 2},
    {"Arcade stick", 3}, {"Flight stick", 4}, {"Dance pad", 5}, {"Arcade pad", 19},
};
constexpr size_t kKindCount = std::size(kKinds);

constexpr const char* kEvidenceNames[] = {"sdl-type", "usb-id", "name", "default", "player's guitar map"};

// SDL joystick types 2 to 8 name the kind outright.
struct SdlTypeRow {
  DeviceKind kind;
  const char* reason;
};
constexpr uint8_t kFirstDecidingSdlType = 2;
constexpr SdlTypeRow kSdlTypes[] = {
    {DeviceKind::kWheel, "SDL_JOYSTICK_TYPE_WHEEL"},
    {DeviceKind::kArcadeStick, "SDL_JOYSTICK_TYPE_ARCADE_STICK"},
    {DeviceKind::kFlightStick, "SDL_JOYSTICK_TYPE_FLIGHT_STICK"},
    {DeviceKind::kDancePad, "SDL_JOYSTICK_TYPE_DANCE_PAD"},
    {DeviceKind::kGuitar, "SDL_JOYSTICK_TYPE_GUITAR"},
    {DeviceKind::kDrumKit, "SDL_JOYSTICK_TYPE_DRUM_KIT"},
    {DeviceKind::kArcadePad, "SDL_JOYSTICK_TYPE_ARCADE_PAD"},
};

uint8_t SubtypeOf(DeviceKind kind) {
  const auto k = static_cast<size_t>(kind);
  return k < kKindCount ? kKinds[k].subtype : kKinds[0].subtype;
}

DeviceClass Decide(DeviceKind kind, Evidence evidence, const char* reason) {
  return DeviceClass{kind, SubtypeOf(kind), evidence, reason};
}

bool ContainsIgnoringCase(std::string_view text, std::string_view keyword) {
  if (keyword.empty() || keyword.size() > text.size()) return false;
  for (size_t start = 0; start + keyword.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < keyword.size() && std::tolower(static_cast<unsigned char>(text[start + i])) ==
                                     std::tolower(static_cast<unsigned char>(keyword[i]))) {
      ++i;
    }
    if (i == keyword.size()) return true;
  }
  return false;
}

}  // namespace

const std::array<UsbDevice, 27> kUsbTable = {{
    {0x1430, 0x4748, DeviceKind::kGuitar, "Guitar Hero X-plorer guitar (Xbox 360)"},
    {0x1430, 0x4734, DeviceKind::kGuitar, "Guitar Hero World Tour guitar (Xbox 360)"},
    {0x1430, 0x474C, DeviceKind::kDrumKit, "Guitar Hero World Tour drum kit (Xbox 360)"},
    {0x1BAD, 0x0002, DeviceKind::kGuitar, "Rock Band guitar (Xbox 360)"},
    {0x1BAD, 0x0003, DeviceKind::kDrumKit, "Rock Band drum kit (Xbox 360)"},
    {0x1BAD, 0x0130, DeviceKind::kDrumKit, "ION Drum Rocker (Xbox 360)"},
    {0x1BAD, 0x0004, DeviceKind::kGuitar, "Rock Band guitar (Wii)"},
    {0x1BAD, 0x0005, DeviceKind::kDrumKit, "Rock Band drum kit (Wii)"},
    {0x1BAD, 0x3010, DeviceKind::kGuitar, "Rock Band 2 guitar (Wii)"},
    {0x1BAD, 0x3110, DeviceKind::kDrumKit, "Rock Band 2 drum kit (Wii)"},
    {0x1BAD, 0x3430, DeviceKind::kGuitar, "Rock Band 3 Mustang Pro guitar (Wii)"},
    {0x12BA, 0x0100, DeviceKind::kGuitar, "Guitar Hero guitar (PS3)"},
    {0x12BA, 0x0120, DeviceKind::kDrumKit, "Guitar Hero World Tour drum kit (PS3)"},
    {0x12BA, 0x0200, DeviceKind::kGuitar, "Rock Band guitar (PS3)"},
    {0x12BA, 0x0210, DeviceKind::kDrumKit, "Rock Band drum kit (PS3)"},
    {0x12BA, 0x2430, DeviceKind::kGuitar, "Rock Band 3 Mustang Pro guitar (PS3)"},
    {0x12BA, 0x074B, DeviceKind::kGuitar, "Guitar Hero Live guitar (PS3)"},
    {0x1430, 0x070B, DeviceKind::kGuitar, "Guitar Hero Live guitar (Xbox 360)"},
    {0x0E6F, 0x0170, DeviceKind::kGuitar, "PDP Rock Band 4 Jaguar guitar (Xbox One)"},
    {0x0E6F, 0x0171, DeviceKind::kDrumKit, "PDP Rock Band 4 drum kit (Xbox One)"},
    {0x0E6F, 0x0173, DeviceKind::kGuitar, "PDP Rock Band 4 Jaguar guitar (PS4)"},
    {0x0E6F, 0x0174, DeviceKind::kDrumKit, "PDP Rock Band 4 drum kit (PS4)"},
    {0x0738, 0x4161, DeviceKind::kGuitar, "Mad Catz Rock Band 4 Stratocaster (Xbox One)"},
    {0x0738, 0x4262, DeviceKind::kDrumKit, "Mad Catz Rock Band 4 drum kit (Xbox One)"},
    {0x0738, 0x8261, DeviceKind::kGuitar, "Mad Catz Rock Band 4 Stratocaster (PS4)"},
    {0x0738, 0x8262, DeviceKind::kDrumKit, "Mad Catz Rock Band 4 drum kit (PS4)"},
    {0x1209, 0x2882, DeviceKind::kGuitar, "Santroller guitar"},
}};

// Drum kits come first: their names often carry a guitar game's name too ("Guitar Hero Drums").
const std::array<NameRule, 15> kNameRules = {{
    {"drum", DeviceKind::kDrumKit},
    {"guitar", DeviceKind::kGuitar},
    {"stratocaster", DeviceKind::kGuitar},
    {"les paul", DeviceKind::kGuitar},
    {"x-plorer", DeviceKind::kGuitar},
    {"rock band", DeviceKind::kGuitar},
    {"wheel", DeviceKind::kWheel},
    {"dance", DeviceKind::kDancePad},
    {"ddr", DeviceKind::kDancePad},
    {"flight", DeviceKind::kFlightStick},
    {"hotas", DeviceKind::kFlightStick},
    {"yoke", DeviceKind::kFlightStick},
    {"fightpad", DeviceKind::kArcadePad},
    {"fight pad", DeviceKind::kArcadePad},
    {"arcade", DeviceKind::kArcadeStick},
}};

DeviceClass Classify(const DeviceIdentity& identity) {
  const uint8_t type = identity.sdl_type;
  if (type >= kFirstDecidingSdlType && type < kFirstDecidingSdlType + std::size(kSdlTypes)) {
    const SdlTypeRow& row = kSdlTypes[type - kFirstDecidingSdlType];
    return Decide(row.kind, Evidence::kSdlType, row.reason);
  }
  for (const UsbDevice& row : kUsbTable) {
    if (row.vendor == identity.vendor && row.product == identity.product) {
      return Decide(row.kind, Evidence::kUsbId, row.name);
    }
  }
  for (const NameRule& rule : kNameRules) {
    if (ContainsIgnoringCase(identity.name, rule.keyword))
      return Decide(rule.kind, Evidence::kName, rule.keyword);
  }
  return Decide(DeviceKind::kGamepad, Evidence::kDefault, "no instrument evidence");
}

const char* KindName(DeviceKind kind) {
  const auto k = static_cast<size_t>(kind);
  return k < kKindCount ? kKinds[k].name : "?";
}

const char* EvidenceName(Evidence evidence) {
  const auto e = static_cast<size_t>(evidence);
  return e < std::size(kEvidenceNames) ? kEvidenceNames[e] : "?";
}

}  // namespace zq6plat
