// Guitar maps applied to raw joystick state, and the pieces maps are made with.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/guitar_map.h"

namespace zq6plat {

namespace {

constexpr int kMaxButtons = 64;
constexpr int kMaxHats = 4;
constexpr int kMaxAxes = 16;

// Clamps a count to 0..limit, so a negative count, as SDL can return on failure, reads as no
// controls.
int Capped(int count, int limit) { return std::clamp(count, 0, limit); }

// Equal ends are refused so AxisPosition never divides by zero.
bool AxisValid(const MapSource& s, const RawJoystick& raw) {
  return s.index < Capped(raw.axis_count, kMaxAxes) && s.axis_low != s.axis_high;
}

// Where the axis stands between its two ends, not clamped: 0 at axis_low, 1 at axis_high.
float AxisPosition(const MapSource& s, const RawJoystick& raw) {
  // The difference is taken in int, so it cannot overflow. Example: with ends 32767 and -32768, a
  // reading of 32767 gives 0 and -32768 gives 1; with ends -32768 and 32767, a reading of 0 gives
  // 32768 / 65535, about 0.5.
  return float(raw.axes[s.index] - s.axis_low) / float(s.axis_high - s.axis_low);
}

// Buttons and hats read 0 or 1 through SourceLevel. Axes use the unclamped position, so a reading
// past axis_high also counts; kNone never does.
bool DigitalActive(const MapSource& s, const RawJoystick& raw) {
  switch (s.kind) {
    case MapSource::kButton:
    case MapSource::kHat:
      return SourceLevel(s, raw) >= 0.5f;
    case MapSource::kAxis:
      return AxisValid(s, raw) && AxisPosition(s, raw) >= 0.5f;
    default:
      return false;
  }
}

// Maps level 0..1 onto -32768..32767 with rounding: 0 gives -32768, 1 gives 65535 - 32768 = 32767,
// 0.5 gives 32768 - 32768 = 0. An unset source reads like level 0.
int16_t AnalogValue(const MapSource& s, const RawJoystick& raw) {
  if (s.kind == MapSource::kNone) return -32768;
  const double level = SourceLevel(s, raw);
  return int16_t(int32_t(level * 65535.0 + 0.5) - 32768);
}

// A piece of only carriage returns makes find_last_not_of return npos, and npos + 1 wraps to 0, so
// the result is empty.
std::string_view TrimPiece(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  s.remove_prefix(first);
  return s.substr(0, s.find_last_not_of(" \t\r") + 1);
}

// A number as C strtol reads it from the start of text; false without a digit. `rest` gets what follows.
bool ReadNumber(std::string_view text, long* value, std::string_view* rest) {
  // strtol needs a terminated string and a string_view need not have one, so the number is read
  // from a copy and its end offset is mapped back into text.
  const std::string copy(text);
  char* end = nullptr;
  *value = std::strtol(copy.c_str(), &end, 10);
  if (end == copy.c_str()) return false;
  *rest = text.substr(size_t(end - copy.c_str()));
  return true;
}

// One SDL mapping value ("b3", "h0.4", "a2", "+a2", "-a2~") as a source; false when it breaks the rules.
bool ParseSdlValue(std::string_view value, MapOutput output, MapSource* out) {
  long n = 0;
  std::string_view rest;
  MapSource source;
  if (value.size() >= 2 && value[0] == 'b') {
    if (!ReadNumber(value.substr(1), &n, &rest) || n < 0 || n > 63) return false;
    source.kind = MapSource::kButton;
    source.index = uint8_t(n);
  } else if (value.size() >= 2 && value[0] == 'h') {
    long mask = 0;
    if (!ReadNumber(value.substr(1), &n, &rest) || n < 0 || n > 3) return false;
    // The mask may be 1..15, so it can hold several directions; SourceLevel then counts the hat as
    // active when any of those bits is set.
    if (rest.empty() || rest[0] != '.' || !ReadNumber(rest.substr(1), &mask, &rest) || mask < 1 || mask > 15) {
      return false;
    }
    source.kind = MapSource::kHat;
    source.index = uint8_t(n);
    source.hat_mask = uint8_t(mask);
  } else {
    char half = 0;
    // A leading + or - selects one half of the axis.
    if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
      half = value[0];
      value.remove_prefix(1);
    }
    if (value.size() < 2 || value[0] != 'a') return false;
    if (!ReadNumber(value.substr(1), &n, &rest) || n < 0 || n > 15) return false;
    source.kind = MapSource::kAxis;
    source.index = uint8_t(n);
    // Example: "+a2" gives 0..32767, "-a2" gives 0..-32768 so a full negative push reads 1, and
    // "a2" gives the full -32768..32767.
    source.axis_low = half ? 0 : -32768;
    source.axis_high = half == '-' ? -32768 : 32767;
    // A trailing ~ swaps the ends; for tilt it cancels with the swap below.
    if (!rest.empty() && rest[0] == '~') std::swap(source.axis_low, source.axis_high);
    // SDL's Y axes point down; tilt reads up.
    if (output == MapOutput::kTilt) std::swap(source.axis_low, source.axis_high);
  }
  *out = source;
  return true;
}

MapSource Button(uint8_t index) { return {MapSource::kButton, index, 0, 0, 0}; }
// Index stays 0; DetectSource sets the hat index afterwards.
MapSource HatDirection(uint8_t mask) { return {MapSource::kHat, 0, mask, 0, 0}; }
MapSource Axis(uint8_t index, int32_t low, int32_t high) { return {MapSource::kAxis, index, 0, low, high}; }

}  // namespace

// Each MapOutput appears once, so one SDL mapping can set all thirteen outputs; keys are compared
// exactly.
const std::array<SdlTarget, 13> kTargets = {{
    {"a", MapOutput::kGreen},
    {"b", MapOutput::kRed},
    {"y", MapOutput::kYellow},
    {"x", MapOutput::kBlue},
    {"leftshoulder", MapOutput::kOrange},
    {"dpup", MapOutput::kStrumUp},
    {"dpdown", MapOutput::kStrumDown},
    {"start", MapOutput::kStart},
    {"back", MapOutput::kBack},
    {"dpleft", MapOutput::kDpadLeft},
    {"dpright", MapOutput::kDpadRight},
    {"rightx", MapOutput::kWhammy},
    {"righty", MapOutput::kTilt},
}};

// Clearing first makes entries beyond the counts, and everything for a null joystick, read 0. The
// capped counts keep every array index in bounds and the button shift below 64.
void ReadRawJoystick(SDL_Joystick* joystick, RawJoystick* out) {
  *out = RawJoystick{};
  if (!joystick) return;
  out->button_count = Capped(SDL_GetNumJoystickButtons(joystick), kMaxButtons);
  out->hat_count = Capped(SDL_GetNumJoystickHats(joystick), kMaxHats);
  out->axis_count = Capped(SDL_GetNumJoystickAxes(joystick), kMaxAxes);
  for (int i = 0; i < out->button_count; ++i) {
    if (SDL_GetJoystickButton(joystick, i)) out->buttons |= uint64_t(1) << i;
  }
  for (int i = 0; i < out->hat_count; ++i) out->hats[i] = SDL_GetJoystickHat(joystick, i);
  for (int i = 0; i < out->axis_count; ++i) out->axes[i] = SDL_GetJoystickAxis(joystick, i);
}

float SourceLevel(const MapSource& s, const RawJoystick& raw) {
  switch (s.kind) {
    case MapSource::kButton:
      return s.index < Capped(raw.button_count, kMaxButtons) && (raw.buttons >> s.index & 1) ? 1.0f : 0.0f;
    case MapSource::kHat:
      // Any bit shared by the hat state and the mask counts, so a diagonal state satisfies both
      // its directions.
      return s.index < Capped(raw.hat_count, kMaxHats) && (raw.hats[s.index] & s.hat_mask) ? 1.0f : 0.0f;
    case MapSource::kAxis:
      return AxisValid(s, raw) ? std::clamp(AxisPosition(s, raw), 0.0f, 1.0f) : 0.0f;
    default:
      return 0.0f;
  }
}

Pad ApplyGuitarMap(const GuitarMap& map, const RawJoystick& raw) {
  Pad pad;
  // Stops at kDpadRight, relying on every digital output preceding kWhammy and kTilt in MapOutput.
  for (size_t i = 0; i <= size_t(MapOutput::kDpadRight); ++i) {
    if (DigitalActive(map.sources[i], raw)) pad.buttons |= kOutputs[i].bit;
  }
  pad.thumb_rx = AnalogValue(map.sources[size_t(MapOutput::kWhammy)], raw);
  pad.thumb_ry = AnalogValue(map.sources[size_t(MapOutput::kTilt)], raw);
  return pad;
}

// Priority is fixed, lowest index first within each: newly pressed buttons, then newly set hat
// directions, then axes. A button already held in before is not reported.
bool DetectSource(const RawJoystick& before, const RawJoystick& after, int32_t min_travel, MapSource* out) {
  const int buttons = Capped(after.button_count, kMaxButtons);
  for (int i = 0; i < buttons; ++i) {
    if ((after.buttons >> i & 1) && !(before.buttons >> i & 1)) {
      *out = Button(uint8_t(i));
      return true;
    }
  }
  const int hats = Capped(after.hat_count, kMaxHats);
  for (int h = 0; h < hats; ++h) {
    // Only bits set now and not before; directions go in kHatNames order, so a fresh up-right
    // diagonal reports up.
    const uint8_t pressed = after.hats[h] & ~before.hats[h];
    for (const HatName& direction : kHatNames) {
      if (pressed & direction.mask) {
        *out = HatDirection(direction.mask);
        out->index = uint8_t(h);
        return true;
      }
    }
  }
  if (min_travel <= 0) return false;
  int best = -1;
  // Starting at min_travel demands strictly more travel; on a tie the lower axis stays.
  int32_t best_travel = min_travel;
  const int axes = Capped(after.axis_count, kMaxAxes);
  for (int i = 0; i < axes; ++i) {
    // Computed in int32: the largest difference, 65535, does not fit int16.
    const int32_t travel = std::abs(int32_t(after.axes[i]) - before.axes[i]);
    if (travel > best_travel) {
      best = i;
      best_travel = travel;
    }
  }
  // The source runs from the before reading (level 0) to the after reading (level 1): before 0,
  // after 30000 gives range 0..30000.
  if (best < 0) return false;
  *out = Axis(uint8_t(best), before.axes[best], after.axes[best]);
  return true;
}

// Every sweep must begin here, since Update and Result measure travel from start and extreme.
void AxisCapture::Start(const RawJoystick& snapshot, Mode capture_mode, uint32_t ignore_mask) {
  start = snapshot;
  current = snapshot;
  for (size_t i = 0; i < extreme.size(); ++i) extreme[i] = snapshot.axes[i];
  mode = capture_mode;
  ignore = ignore_mask;
  best = -1;
  reported = 0;
}

// Travel from the start value: the live reading in kCurrent mode, the farthest seen in kExtreme
// mode.
int32_t AxisCapture::Distance(int axis) const {
  if (axis < 0 || axis >= kMaxAxes) return 0;
  const int32_t value = mode == Mode::kCurrent ? current.axes[axis] : extreme[axis];
  return std::abs(value - start.axes[axis]);
}

bool AxisCapture::Update(const RawJoystick& snapshot) {
  current = snapshot;
  int candidate = best;
  const int axes = Capped(current.axis_count, kMaxAxes);
  for (int i = 0; i < axes; ++i) {
    if (ignore >> i & 1) continue;
    const int32_t value = current.axes[i];
    if (std::abs(value - start.axes[i]) > std::abs(extreme[i] - start.axes[i])) extreme[i] = value;
    // The first axis considered becomes the candidate uncompared, even with no travel; Result
    // filters that by min_travel.
    if (candidate < 0) {
      candidate = i;
      continue;
    }
    // The reported axis gets a 2500 lead: with best at 10000 travel, an axis at 12000 does not
    // take over, one at 12600 does.
    const int32_t candidate_distance = Distance(candidate) + (candidate == best ? kHysteresis : 0);
    if (Distance(i) > candidate_distance) candidate = i;
  }
  // No axis was considered: all ignored, or the snapshot has none.
  if (candidate < 0) return false;
  // In kCurrent mode the same axis still counts as changed once its value moves more than
  // kHysteresis from the last reported one.
  const bool moved = mode == Mode::kCurrent && std::abs(current.axes[candidate] - reported) > kHysteresis;
  if (candidate == best && !moved) return false;
  best = candidate;
  reported = current.axes[candidate];
  return true;
}

// Example: start 0 and extreme -32768 give low 0 and high -32768, so a full negative push reads 1.
bool AxisCapture::Result(int32_t min_travel, MapSource* out) const {
  if (best < 0 || Distance(best) <= min_travel) return false;
  *out = Axis(uint8_t(best), start.axes[best], mode == Mode::kCurrent ? current.axes[best] : extreme[best]);
  return true;
}

// The first two pieces, GUID and name, are skipped. Pieces with no colon, an empty value, a key
// not in kTargets or a refused value are skipped; a later piece for the same output overrides an
// earlier one, and outputs not named keep what map held.
bool MapFromSdlMapping(std::string_view mapping, GuitarMap* map) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t comma = mapping.find(',', start);
    pieces.push_back(TrimPiece(mapping.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 3) return false;
  bool any = false;
  for (size_t i = 2; i < pieces.size(); ++i) {
    const size_t colon = pieces[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = pieces[i].substr(0, colon);
    const std::string_view value = pieces[i].substr(colon + 1);
    if (value.empty()) continue;
    const auto target = std::find_if(kTargets.begin(), kTargets.end(), [&](const SdlTarget& t) { return key == t.key; });
    if (target == kTargets.end()) continue;
    MapSource source;
    if (!ParseSdlValue(value, target->output, &source)) continue;
    map->sources[size_t(target->output)] = source;
    any = true;
  }
  return any;
}

// Yellow takes button 3 and blue 2, matching kTargets' y and x. Tilt's axis 3 is inverted like
// ParseSdlValue's tilt, so a negative push reads 1. GUID, name and ids stay empty.
GuitarMap MapFromRawLayout(int hats) {
  GuitarMap map;
  auto set = [&map](MapOutput output, MapSource source) { map.sources[size_t(output)] = source; };
  const bool hat = hats > 0;
  set(MapOutput::kGreen, Button(0));
  set(MapOutput::kRed, Button(1));
  set(MapOutput::kYellow, Button(3));
  set(MapOutput::kBlue, Button(2));
  set(MapOutput::kOrange, Button(9));
  set(MapOutput::kStrumUp, hat ? HatDirection(1) : Button(11));
  set(MapOutput::kStrumDown, hat ? HatDirection(4) : Button(12));
  set(MapOutput::kStart, Button(6));
  set(MapOutput::kBack, Button(4));
  set(MapOutput::kDpadLeft, hat ? HatDirection(8) : Button(13));
  set(MapOutput::kDpadRight, hat ? HatDirection(2) : Button(14));
  set(MapOutput::kWhammy, Axis(2, -32768, 32767));
  set(MapOutput::kTilt, Axis(3, 32767, -32768));
  return map;
}

GuitarMap AutoGuitarMap(SDL_JoystickID id) {
  GuitarMap map;
  bool set = false;
  if (SDL_IsGamepad(id)) {
    if (char* text = SDL_GetGamepadMappingForID(id)) {
      set = MapFromSdlMapping(text, &map);
      SDL_free(text);
    }
  }
  if (!set) {
    SDL_Joystick* joystick = SDL_GetJoystickFromID(id);
    // With no joystick found the layout assumes one hat; a negative hat count counts as none.
    map = MapFromRawLayout(joystick ? std::max(SDL_GetNumJoystickHats(joystick), 0) : 1);
  }
  // 33 bytes hold the 32 hex characters SDL writes plus the terminator.
  char guid[33] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
  // Identity is filled in last because the raw-layout branch replaces the whole map.
  map.guid = guid;
  const char* name = SDL_GetJoystickNameForID(id);
  map.name = name ? name : "";
  map.vendor = SDL_GetJoystickVendorForID(id);
  map.product = SDL_GetJoystickProductForID(id);
  return map;
}

std::string DescribeSource(const MapSource& source) {
  char text[64];
  switch (source.kind) {
    case MapSource::kButton:
      std::snprintf(text, sizeof text, "button %u", unsigned(source.index));
      return text;
    case MapSource::kAxis:
      std::snprintf(text, sizeof text, "axis %u (%d to %d)", unsigned(source.index), int(source.axis_low),
                    int(source.axis_high));
      return text;
    case MapSource::kHat:
      for (const HatName& direction : kHatNames) {
        if (source.hat_mask == direction.mask) {
          std::snprintf(text, sizeof text, "hat %u %s", unsigned(source.index), direction.name);
          return text;
        }
      }
      // A mask that is not a single direction, possible from SDL mappings, prints without index or
      // direction.
      return "hat";
    default:
      return "not set";
  }
}

}  // namespace zq6plat
