// Guitar maps: for each of a guitar controller's thirteen controls, the raw button, hat direction or
// axis range of that one controller that drives it; kept in the text file "guitar_maps.ini".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <SDL3/SDL_joystick.h>

#include "platform/guitar_classifier.h"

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

// A file larger than this, or with more maps, is not a guitar-map file (real ones hold a few dozen maps,
// some kilobytes).
inline constexpr size_t kMaxMapFileBytes = 1 << 20;
inline constexpr size_t kMaxGuitarMaps = 1024;

enum class MapFileState : uint8_t {
  kLoaded,      // read (it may hold no map)
  kAbsent,      // no path, or no file there: a save may create it
  kUnreadable,  // there but not readable (permission, read error): a save must not replace it
  kRefused,     // not a regular file, or above kMaxMapFileBytes or kMaxGuitarMaps: nothing loaded, and a
                // save must not replace it
};

// An empty path, a missing file and an unreadable one give an empty list. A FIFO, device or folder in the
// file's place, a file above kMaxMapFileBytes and one with more than kMaxGuitarMaps maps are refused with
// one line on standard error and give an empty list too; `state` (may be null) tells the four apart, so
// that a writer never replaces a file whose maps it could not see. A GUID given to several maps is told
// once on standard error (the first of them is the one used).
std::vector<GuitarMap> LoadGuitarMaps(const std::string& path, MapFileState* state = nullptr);
// Replaces the file as one step, synced (zq6os::ReplaceFile; its folder is made when missing), so that
// a failed save leaves the previous file as it was. True when the new file is in place; otherwise `reason`,
// when given, says why, naming the file.
bool SaveGuitarMaps(const std::string& path, const std::vector<GuitarMap>& maps, std::string* reason = nullptr);

// The map of a controller: the first with this GUID; failing that, the first with these USB ids and this
// name (maps without USB ids never match by name). Null when none; valid until the list changes.
const GuitarMap* FindGuitarMap(const std::vector<GuitarMap>& maps, std::string_view guid, uint16_t vendor,
                               uint16_t product, std::string_view name);

// ---- applying maps and making them -----------------------------------------------------------------
// Free of shared state; SDL calls are made on the caller's thread.

// An XInput-style pad: the part of a published sample that a guitar map gives.
struct Pad {
  uint16_t buttons = 0;  // XInput bits
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t thumb_lx = 0;
  int16_t thumb_ly = 0;  // up positive
  int16_t thumb_rx = 0;
  int16_t thumb_ry = 0;

  bool operator==(const Pad&) const = default;
};

// A snapshot of the joystick; counts are capped at 64 buttons, 4 hats and 16 axes, and controls beyond
// them are never read. A null joystick leaves the snapshot cleared.
void ReadRawJoystick(SDL_Joystick* joystick, RawJoystick* out);

// 0.0 .. 1.0; a control beyond the snapshot's counts reads 0.
float SourceLevel(const MapSource& source, const RawJoystick& raw);

// Digital outputs set their kOutputs bit at level 0.5 or more (an axis past its high end counts too);
// whammy goes to the right stick X and tilt to right stick Y as -32768 .. 32767 (-32768 without a
// source); triggers and the left stick stay 0.
Pad ApplyGuitarMap(const GuitarMap& map, const RawJoystick& raw);

// The control the player moved between two snapshots: a button pressed, else a hat direction set (up,
// right, down, left), else (only with min_travel above 0) the axis that moved most, by more than
// min_travel. False, with `out` untouched, when none did.
bool DetectSource(const RawJoystick& before, const RawJoystick& after, int32_t min_travel, MapSource* out);

// Follows the axis with the largest travel since Start, while the player sweeps a control.
struct AxisCapture {
  enum class Mode : uint8_t { kExtreme = 0, kCurrent = 1 };
  // The reported axis keeps this lead against another, against flicker between two axes.
  static constexpr int32_t kHysteresis = 2500;

  RawJoystick start;
  RawJoystick current;
  std::array<int32_t, 16> extreme{};  // per axis, the value farthest from start seen so far
  Mode mode = Mode::kExtreme;
  uint32_t ignore = 0;  // bit i excludes axis i
  int32_t best = -1;
  int32_t reported = 0;  // the raw value of best when it was last reported

  void Start(const RawJoystick& snapshot, Mode capture_mode, uint32_t ignore_mask);
  int32_t Distance(int axis) const;
  // True when the reported axis or (mode current) its value changed.
  bool Update(const RawJoystick& snapshot);
  // The best axis as a source when it travelled more than min_travel.
  bool Result(int32_t min_travel, MapSource* out) const;
};

// SDL gamepad-mapping keys and the guitar outputs they drive.
struct SdlTarget {
  const char* key;
  MapOutput output;
};
extern const std::array<SdlTarget, 13> kTargets;

// Sets the sources an SDL mapping text ("GUID,name,key:value,...") gives; the map's GUID, name and
// ids stay. True when at least one output was set.
bool MapFromSdlMapping(std::string_view mapping, GuitarMap* map);
// The built-in raw layout (SDL's gamepad button numbers); strum and d-pad on hat 0 when there is one.
GuitarMap MapFromRawLayout(int hats);
// A complete map for a joystick: from SDL's mapping when it has a useful one, else the raw layout.
GuitarMap AutoGuitarMap(SDL_JoystickID id);

// "button 3", "axis 2 (-32768 to 32767)", "hat 0 up", "not set".
std::string DescribeSource(const MapSource& source);

}  // namespace zq6plat

// Where guitar_maps.ini lives: $ZQ6_GUITAR_MAPS when set and not empty, else config_dir +
// "/guitar_maps.ini"; "" (nothing to load) when config_dir is empty.
std::string Zq6GuitarMapPath(const std::string& config_dir);
