// Device classification: SDL type first, then known USB ids, then name keywords, else gamepad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/guitar_classifier.h"

namespace zq6plat {
namespace {

// USB ids of one known drum kit and one known guitar from the table.
constexpr uint16_t kDrumVendor = 0x1BAD, kDrumProduct = 0x0003;
// A USB match needs both halves of a pair. The cases below pair these ids with other SDL types and
// names to show which source wins.
constexpr uint16_t kGuitarVendor = 0x12BA, kGuitarProduct = 0x0100;

// One row of the parameterized table: the four inputs that make a DeviceIdentity, then the
// DeviceClass fields expected back. what is only the label gtest prints for the case.
struct ClassifyCase {
  const char* what;
  uint16_t vendor;
  uint16_t product;
  // A view rather than a string, so one case can pass a view that ends before its bytes in memory
  // do.
  std::string_view name;
  // The raw SDL joystick type number. Values outside the enumeration, such as 200, must fall
  // through to the other sources just as the gamepad type does.
  uint8_t sdl_type;
  DeviceKind kind;
  // Not always equal to sdl_type. In the cases below, types 2 to 6 keep their number, the drum kit
  // type 7 gives 8, and the arcade pad type 8 gives 19.
  uint8_t subtype;
  Evidence evidence;
  // Compared as text, since Classify hands back a C string.
  std::string reason;
};

// gtest calls this overload when it names a parameter in a failure message, so a failing case
// shows its label instead of a byte dump of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.what; }

class ClassifyTable : public testing::TestWithParam<ClassifyCase> {};

// Every field is checked. A case that lands on the right kind through the wrong source therefore
// still fails on evidence or reason.
TEST_P(ClassifyTable, KindSubtypeEvidenceReason) {
  const ClassifyCase& c = GetParam();
  const DeviceClass got = Classify(DeviceIdentity{c.vendor, c.product, c.name, c.sdl_type});
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.subtype, c.subtype);
  EXPECT_EQ(got.evidence, c.evidence);
  // ASSERT so the test stops before it builds a std::string from a null pointer, which is
  // undefined behaviour.
  ASSERT_NE(got.reason, nullptr);
  EXPECT_EQ(std::string(got.reason), c.reason);
}

// A view of "dru" whose next bytes in memory still spell the rest of "drumkit". The case that uses
// it expects a gamepad, so Classify must stop at the view's size and not read on to a terminator.
const std::string_view kNotTerminated = std::string_view("drumkit").substr(0, 3);

// Several SDL-type cases carry the ids or the name of another kind, so they pass only if the type
// is read before the table and the keywords.
INSTANTIATE_TEST_SUITE_P(
    Devices, ClassifyTable,
    testing::Values(
        // The SDL type decides first, over the USB table and the name.
        ClassifyCase{"guitar type over a drum kit's ids", kDrumVendor, kDrumProduct, "Drum kit", 6,
                     DeviceKind::kGuitar, 6, Evidence::kSdlType, "SDL_JOYSTICK_TYPE_GUITAR"},
        ClassifyCase{"wheel type", 0, 0, "", 2, DeviceKind::kWheel, 2, Evidence::kSdlType,
                     "SDL_JOYSTICK_TYPE_WHEEL"},
        ClassifyCase{"arcade stick type", 0, 0, "", 3, DeviceKind::kArcadeStick, 3, Evidence::kSdlType,
                     "SDL_JOYSTICK_TYPE_ARCADE_STICK"},
        ClassifyCase{"flight stick type", 0, 0, "", 4, DeviceKind::kFlightStick, 4, Evidence::kSdlType,
                     "SDL_JOYSTICK_TYPE_FLIGHT_STICK"},
        ClassifyCase{"dance pad type", 0, 0, "guitar", 5, DeviceKind::kDancePad, 5, Evidence::kSdlType,
                     "SDL_JOYSTICK_TYPE_DANCE_PAD"},
        ClassifyCase{"drum kit type", kGuitarVendor, kGuitarProduct, "", 7, DeviceKind::kDrumKit, 8,
                     Evidence::kSdlType, "SDL_JOYSTICK_TYPE_DRUM_KIT"},
        ClassifyCase{"arcade pad type", 0, 0, "", 8, DeviceKind::kArcadePad, 19, Evidence::kSdlType,
                     "SDL_JOYSTICK_TYPE_ARCADE_PAD"},
        // Types 0, 1, 9 and unknown values leave the decision to the other sources.
        ClassifyCase{"gamepad type, no other evidence", 0x045E, 0x028E, "USB Gamepad", 1,
                     DeviceKind::kGamepad, 1, Evidence::kDefault, "no instrument evidence"},
        ClassifyCase{"throttle type, known guitar ids", kGuitarVendor, kGuitarProduct, "", 9,
                     DeviceKind::kGuitar, 6, Evidence::kUsbId, "guitar controller, vendor 12ba"},
        ClassifyCase{"unknown type, known drum ids", kDrumVendor, kDrumProduct, "", 0, DeviceKind::kDrumKit,
                     8, Evidence::kUsbId, "drum kit, vendor 1bad"},
        ClassifyCase{"type past the enumeration", 0, 0, "Racing Wheel", 200, DeviceKind::kWheel, 2,
                     Evidence::kName, "wheel"},
        ClassifyCase{"gamepad type, guitar in the name", 0, 0, "guitar", 1, DeviceKind::kGuitar, 6,
                     Evidence::kName, "guitar"},
        // Known ids come before the name; the ids must both match.
        ClassifyCase{"known ids over a wheel's name", kGuitarVendor, kGuitarProduct, "Wheel", 0,
                     DeviceKind::kGuitar, 6, Evidence::kUsbId, "guitar controller, vendor 12ba"},
        ClassifyCase{"vendor alone is not a match", kGuitarVendor, 0x9999, "", 0, DeviceKind::kGamepad, 1,
                     Evidence::kDefault, "no instrument evidence"},
        // Keywords: anywhere in the name, any case; rules in table order.
        ClassifyCase{"keyword in the middle, mixed case", 0, 0, "Maker 4 DrUmS Wireless", 0,
                     DeviceKind::kDrumKit, 8, Evidence::kName, "drum"},
        ClassifyCase{"drum rule before guitar rule", 0, 0, "Guitar Band Drums", 0, DeviceKind::kDrumKit, 8,
                     Evidence::kName, "drum"},
        ClassifyCase{"keyword at the very end", 0, 0, "Maker R29 Racing Force Wheel", 0,
                     DeviceKind::kWheel, 2, Evidence::kName, "wheel"},
        ClassifyCase{"keyword is the whole name", 0, 0, "DANCE", 0, DeviceKind::kDancePad, 5, Evidence::kName,
                     "dance"},
        ClassifyCase{"bytes above 127 in the name", 0, 0, "\xC3\xA9\xFF guitar \xFE", 0, DeviceKind::kGuitar,
                     6, Evidence::kName, "guitar"},
        ClassifyCase{"empty name", 0, 0, "", 0, DeviceKind::kGamepad, 1, Evidence::kDefault,
                     "no instrument evidence"},
        ClassifyCase{"name shorter than every keyword", 0, 0, "dru", 0, DeviceKind::kGamepad, 1,
                     Evidence::kDefault, "no instrument evidence"},
        ClassifyCase{"name view ends before the keyword does", 0, 0, kNotTerminated, 0, DeviceKind::kGamepad,
                     1, Evidence::kDefault, "no instrument evidence"},
        ClassifyCase{"keyword split by a blank", 0, 0, "gui tar", 0, DeviceKind::kGamepad, 1,
                     Evidence::kDefault, "no instrument evidence"}));

// KindName and EvidenceName give display text for each named value and "?" for other numbers,
// tried here with 8, 5 and 255.
TEST(Classify, NamesOfKindsAndEvidence) {
  const std::pair<DeviceKind, const char*> kinds[] = {{DeviceKind::kGamepad, "Gamepad"},
                                                      {DeviceKind::kGuitar, "Guitar"},
                                                      {DeviceKind::kDrumKit, "Drum kit"},
                                                      {DeviceKind::kWheel, "Wheel"},
                                                      {DeviceKind::kArcadeStick, "Arcade stick"},
                                                      {DeviceKind::kFlightStick, "Flight stick"},
                                                      {DeviceKind::kDancePad, "Dance pad"},
                                                      {DeviceKind::kArcadePad, "Arcade pad"},
                                                      {DeviceKind{8}, "?"},
                                                      {DeviceKind{255}, "?"}};
  // int(kind) labels a failure with the number, because gtest cannot print the enum by name.
  for (const auto& [kind, name] : kinds) EXPECT_STREQ(KindName(kind), name) << int(kind);

  const std::pair<Evidence, const char*> evidence[] = {{Evidence::kSdlType, "sdl-type"},
                                                       {Evidence::kUsbId, "usb-id"},
                                                       {Evidence::kName, "name"},
                                                       {Evidence::kDefault, "default"},
                                                       {Evidence::kGuitarMap, "player's guitar map"},
                                                       {Evidence{5}, "?"},
                                                       {Evidence{255}, "?"}};
  for (const auto& [e, name] : evidence) EXPECT_STREQ(EvidenceName(e), name) << int(e);
}

// Classifies each row's own ids with an empty name and type 0, so only the USB step can decide,
// and each row must come back as itself.
TEST(Classify, EveryKnownDeviceIsReachable) {
  std::set<std::pair<uint16_t, uint16_t>> ids;
  for (const UsbDevice& row : kUsbTable) {
    // Only guitar and drum kit rows are allowed: the two kinds whose subtypes the last check below
    // maps.
    EXPECT_TRUE(row.kind == DeviceKind::kGuitar || row.kind == DeviceKind::kDrumKit) << row.name;
    // set::insert reports false in second when the pair is already there, which marks a duplicate.
    EXPECT_TRUE(ids.insert({row.vendor, row.product}).second) << "duplicate ids of " << row.name;
    // A duplicate or a shadowed row would be classified by another row's name.
    const DeviceClass got = Classify(DeviceIdentity{row.vendor, row.product, "", 0});
    EXPECT_EQ(got.kind, row.kind) << row.name;
    EXPECT_EQ(got.evidence, Evidence::kUsbId) << row.name;
    EXPECT_EQ(got.reason, row.name);
    // Guitars report subtype 6 and drum kits 8, the same numbers the SDL-type cases give.
    EXPECT_EQ(got.subtype, row.kind == DeviceKind::kGuitar ? 6 : 8) << row.name;
  }
}

// Checks each entry of kNameRules on its own, then checks the order of the whole list.
TEST(Classify, NameRulesAreOrderedAndReachable) {
  std::vector<DeviceKind> kinds;
  for (const NameRule& rule : kNameRules) {
    kinds.push_back(rule.kind);
    const std::string keyword = rule.keyword;
    // An empty keyword would be found inside every name, so that rule would take every device.
    EXPECT_FALSE(keyword.empty());
    // Keywords must be stored in lower case. The lambda takes unsigned char so that isupper never
    // sees a negative value, which would be undefined.
    EXPECT_TRUE(std::none_of(keyword.begin(), keyword.end(), [](unsigned char c) { return std::isupper(c); }))
        << keyword;
    // An earlier keyword inside this one would hide it.
    const DeviceClass got = Classify(DeviceIdentity{0, 0, "Brand " + keyword + " 2", 0});
    EXPECT_EQ(got.kind, rule.kind) << keyword;
    EXPECT_EQ(got.evidence, Evidence::kName) << keyword;
    // The reason for a name match is the rule's keyword itself.
    EXPECT_EQ(got.reason, rule.keyword);
  }
  // The drum rule comes first, ahead of the guitar keywords. Comparing the whole list also fixes
  // the rule count at 15 and each kind's position.
  const std::vector<DeviceKind> expected = {
      DeviceKind::kDrumKit,   DeviceKind::kGuitar,      DeviceKind::kGuitar,      DeviceKind::kGuitar,
      DeviceKind::kGuitar,    DeviceKind::kGuitar,      DeviceKind::kWheel,       DeviceKind::kDancePad,
      DeviceKind::kDancePad,  DeviceKind::kFlightStick, DeviceKind::kFlightStick, DeviceKind::kFlightStick,
      DeviceKind::kArcadePad, DeviceKind::kArcadePad,   DeviceKind::kArcadeStick};
  EXPECT_EQ(kinds, expected);
}

}  // namespace
}  // namespace zq6plat
