// Guitar maps: for each of a guitar controller's thirteen controls, the raw button, hat direction or
// axis range of that one controller that drives it; kept in the text file "guitar_maps.ini".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq6plat {

enum class MapOutput : uint8_t {
  kGreen = 0,
  kRed,
  kYellow,
  kBlue,
  kOrange,
  kStrumUp,
  kStrumDown,
  kStart,
  kBack,
  kDpadLeft,
  kDpadRight,
  kWhammy,  // analog: right stick X
  kTilt,    // analog: right stick Y
};
inline constexpr size_t kMapOutputCount = 13;

struct MapOutputRow {
  const char* key;    // in guitar_maps.ini
  const char* label;  // shown to the player
  uint16_t bit;       // XInput button bit a digital output sets; 0 for the analog ones
};

// One row per MapOutput, in its order: the order of GuitarMap::sources and of the file.
extern const std::array<MapOutputRow, kMapOutputCount> kOutputs;

struct HatName {
  const char* name;
  uint8_t mask;
};
extern const std::array<HatName, 4> kHatNames;  // "up" 1, "right" 2, "down" 4, "left" 8

// The source of one output. A value-initialised source is "none".
struct MapSource {
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kButton = 1;
  static constexpr uint8_t kHat = 2;
  static constexpr uint8_t kAxis = 3;

  uint8_t kind = kNone;
  uint8_t index = 0;      // button 0..63, hat 0..3, axis 0..15
  uint8_t hat_mask = 0;   // one hat direction; 0 for other kinds
  int32_t axis_low = 0;   // raw axis value read as 0; above axis_high inverts the axis
  int32_t axis_high = 0;  // raw axis value read as 1

  bool operator==(const MapSource&) const = default;
};

struct GuitarMap {
  std::string guid;  // SDL GUID text, the section name in the file
  std::string name;  // SDL joystick name
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::array<MapSource, kMapOutputCount> sources{};  // indexed by MapOutput

  bool operator==(const GuitarMap&) const = default;
};

// Static texts; "?" past the last output.
const char* MapOutputKey(MapOutput output);
const char* MapOutputLabel(MapOutput output);

// Reads the file's text; what it cannot read it skips.
std::vector<GuitarMap> ParseGuitarMaps(std::string_view text);
std::string SerializeGuitarMaps(const std::vector<GuitarMap>& maps);

// An empty path and a missing or unreadable file give an empty list.
std::vector<GuitarMap> LoadGuitarMaps(const std::string& path);
// Writes the whole file next to path (creating its folder when missing) and moves it over path, so that
// a failed save leaves the previous file as it was. True when the new file is in place.
bool SaveGuitarMaps(const std::string& path, const std::vector<GuitarMap>& maps);

// The map of a controller: the first with this GUID; failing that, the first with these USB ids and this
// name (maps without USB ids never match by name). Null when none; valid until the list changes.
const GuitarMap* FindGuitarMap(const std::vector<GuitarMap>& maps, std::string_view guid, uint16_t vendor,
                               uint16_t product, std::string_view name);

}  // namespace zq6plat

// Where guitar_maps.ini lives: $ZQ6_GUITAR_MAPS when set and not empty, else config_dir +
// "/guitar_maps.ini"; "" (nothing to load) when config_dir is empty.
std::string Zq6GuitarMapPath(const std::string& config_dir);
