/*
 * Sorts a controller into a DeviceKind by trying evidence in a fixed order and keeping the first
 * that decides: an SDL joystick type from 2 to 8, then an exact vendor and product match in
 * kUsbTable, then a kNameRules keyword found in the name ignoring case, else gamepad. Each result
 * goes through Decide, which adds the subtype read from kKinds at the kind's numeric value.
 * KindName and EvidenceName also index tables by enum value, so kKinds must follow DeviceKind's
 * order and kEvidenceNames must follow Evidence's.
 */
#include "platform/guitar_classifier.h"

#include <cctype>
#include <iterator>

namespace zq6plat {

namespace {

// One row per DeviceKind; only the row's position in kKinds ties it to its kind.
struct KindRow {
  const char* name;
  uint8_t subtype;
};

// Indexed by DeviceKind value: kGuitar is 1, so it reads row 1, {"Guitar", 6}, and gets subtype 6.
// A new kind needs its row at the matching position.
constexpr KindRow kKinds[] = {
    {"Gamepad", 1},      {"Guitar", 6},       {"Drum kit", 8},  {"Wheel", 2},
    {"Arcade stick", 3}, {"Flight stick", 4}, {"Dance pad", 5}, {"Arcade pad", 19},
};
constexpr size_t kKindCount = std::size(kKinds);

// Indexed by Evidence value, kSdlType 0 through kGuitarMap 4.
constexpr const char* kEvidenceNames[] = {"sdl-type", "usb-id", "name", "default", "player's guitar map"};

// SDL joystick types 2 to 8 name the kind outright.
struct SdlTypeRow {
  DeviceKind kind;
  const char* reason;
};
// Row 0 of kSdlTypes stands for this type, so type t reads row t - 2.
constexpr uint8_t kFirstDecidingSdlType = 2;
// Seven rows for types 2 to 8: type 6 reads row 4, the guitar. Types 0, 1 and 9 have no row and
// leave the decision to the USB ids and the name.
constexpr SdlTypeRow kSdlTypes[] = {
    {DeviceKind::kWheel, "SDL_JOYSTICK_TYPE_WHEEL"},
    {DeviceKind::kArcadeStick, "SDL_JOYSTICK_TYPE_ARCADE_STICK"},
    {DeviceKind::kFlightStick, "SDL_JOYSTICK_TYPE_FLIGHT_STICK"},
    {DeviceKind::kDancePad, "SDL_JOYSTICK_TYPE_DANCE_PAD"},
    {DeviceKind::kGuitar, "SDL_JOYSTICK_TYPE_GUITAR"},
    {DeviceKind::kDrumKit, "SDL_JOYSTICK_TYPE_DRUM_KIT"},
    {DeviceKind::kArcadePad, "SDL_JOYSTICK_TYPE_ARCADE_PAD"},
};

// A value past the table gets the gamepad row's subtype 1 instead of reading beyond kKinds.
uint8_t SubtypeOf(DeviceKind kind) {
  const auto k = static_cast<size_t>(kind);
  return k < kKindCount ? kKinds[k].subtype : kKinds[0].subtype;
}

// The result keeps reason as a pointer, so it must be static text; Classify passes only table
// strings and literals.
DeviceClass Decide(DeviceKind kind, Evidence evidence, const char* reason) {
  return DeviceClass{kind, SubtypeOf(kind), evidence, reason};
}

// Substring search trying each start position; both sides go through unsigned char before tolower,
// since a negative char there is undefined. An empty keyword never matches. Example: "Rock GUITAR"
// and "guitar" match at start 5.
bool ContainsIgnoringCase(std::string_view text, std::string_view keyword) {
  if (keyword.empty() || keyword.size() > text.size()) return false;
  // Cannot wrap: the check above keeps the keyword no longer than the text.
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
    {0x1430, 0x4748, DeviceKind::kGuitar, "wired guitar controller, vendor 1430"},
    {0x1430, 0x4734, DeviceKind::kGuitar, "wireless guitar, vendor 1430"},
    {0x1430, 0x474C, DeviceKind::kDrumKit, "wireless drum kit, vendor 1430"},
    {0x1BAD, 0x0002, DeviceKind::kGuitar, "guitar controller, vendor 1bad"},
    {0x1BAD, 0x0003, DeviceKind::kDrumKit, "drum kit, vendor 1bad"},
    {0x1BAD, 0x0130, DeviceKind::kDrumKit, "drum kit with cymbals, vendor 1bad"},
    {0x1BAD, 0x0004, DeviceKind::kGuitar, "guitar controller, vendor 1bad, product 0004"},
    {0x1BAD, 0x0005, DeviceKind::kDrumKit, "drum kit, vendor 1bad, product 0005"},
    {0x1BAD, 0x3010, DeviceKind::kGuitar, "guitar controller, vendor 1bad, product 3010"},
    {0x1BAD, 0x3110, DeviceKind::kDrumKit, "drum kit, vendor 1bad, product 3110"},
    {0x1BAD, 0x3430, DeviceKind::kGuitar, "guitar with strings, vendor 1bad"},
    {0x12BA, 0x0100, DeviceKind::kGuitar, "guitar controller, vendor 12ba"},
    {0x12BA, 0x0120, DeviceKind::kDrumKit, "drum kit, vendor 12ba"},
    {0x12BA, 0x0200, DeviceKind::kGuitar, "guitar controller, vendor 12ba, product 0200"},
    {0x12BA, 0x0210, DeviceKind::kDrumKit, "drum kit, vendor 12ba, product 0210"},
    {0x12BA, 0x2430, DeviceKind::kGuitar, "guitar with strings, vendor 12ba"},
    {0x12BA, 0x074B, DeviceKind::kGuitar, "six-fret guitar, vendor 12ba"},
    {0x1430, 0x070B, DeviceKind::kGuitar, "six-fret guitar, vendor 1430"},
    {0x0E6F, 0x0170, DeviceKind::kGuitar, "wireless guitar, vendor 0e6f"},
    {0x0E6F, 0x0171, DeviceKind::kDrumKit, "wireless drum kit, vendor 0e6f"},
    {0x0E6F, 0x0173, DeviceKind::kGuitar, "wireless guitar, vendor 0e6f, product 0173"},
    {0x0E6F, 0x0174, DeviceKind::kDrumKit, "wireless drum kit, vendor 0e6f, product 0174"},
    {0x0738, 0x4161, DeviceKind::kGuitar, "wireless guitar, vendor 0738"},
    {0x0738, 0x4262, DeviceKind::kDrumKit, "wireless drum kit, vendor 0738"},
    {0x0738, 0x8261, DeviceKind::kGuitar, "wireless guitar, vendor 0738, product 8261"},
    {0x0738, 0x8262, DeviceKind::kDrumKit, "wireless drum kit, vendor 0738, product 8262"},
    {0x1209, 0x2882, DeviceKind::kGuitar, "open-hardware guitar controller, vendor 1209"},
}};

// Drum kits come first: a kit's name often says what it plays along with ("guitar and drum set").
const std::array<NameRule, 15> kNameRules = {{
    {"drum", DeviceKind::kDrumKit},
    {"guitar", DeviceKind::kGuitar},
    {"fret", DeviceKind::kGuitar},
    {"strum", DeviceKind::kGuitar},
    {"whammy", DeviceKind::kGuitar},
    {"bass", DeviceKind::kGuitar},
    {"wheel", DeviceKind::kWheel},
    {"dance", DeviceKind::kDancePad},
    {"step pad", DeviceKind::kDancePad},
    {"flight", DeviceKind::kFlightStick},
    {"hotas", DeviceKind::kFlightStick},
    {"yoke", DeviceKind::kFlightStick},
    {"fight pad", DeviceKind::kArcadePad},
    {"arcade pad", DeviceKind::kArcadePad},
    {"arcade", DeviceKind::kArcadeStick},
}};

DeviceClass Classify(const DeviceIdentity& identity) {
  const uint8_t type = identity.sdl_type;
  // Accepts 2 up to 8, since 2 + 7 rows is exclusive; type 9 fails the upper test and falls
  // through.
  if (type >= kFirstDecidingSdlType && type < kFirstDecidingSdlType + std::size(kSdlTypes)) {
    const SdlTypeRow& row = kSdlTypes[type - kFirstDecidingSdlType];
    return Decide(row.kind, Evidence::kSdlType, row.reason);
  }
  // First row matching both ids wins; its description becomes the reason.
  for (const UsbDevice& row : kUsbTable) {
    if (row.vendor == identity.vendor && row.product == identity.product) {
      return Decide(row.kind, Evidence::kUsbId, row.name);
    }
  }
  // Rules go in table order, not by position in the name: "Guitar and drum set" hits "drum" first
  // and becomes a drum kit, and "arcade pad" is tried before the shorter "arcade". The keyword
  // itself becomes the reason.
  for (const NameRule& rule : kNameRules) {
    if (ContainsIgnoringCase(identity.name, rule.keyword))
      return Decide(rule.kind, Evidence::kName, rule.keyword);
  }
  // Also reached for an empty name.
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
