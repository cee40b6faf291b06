#include "platform/guitar_map.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "os/printable.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "platform/pad_buttons.h"

namespace zq6plat {

const std::array<MapOutputRow, kMapOutputCount> kOutputs = {{
    {"green", "Green fret", pad::kGreenFret},
    {"red", "Red fret", pad::kRedFret},
    {"yellow", "Yellow fret", pad::kYellowFret},
    {"blue", "Blue fret", pad::kBlueFret},
    {"orange", "Orange fret", pad::kOrangeFret},
    {"strum_up", "Strum up", pad::kStrumUp},
    {"strum_down", "Strum down", pad::kStrumDown},
    {"start", "Start", pad::kStart},
    {"back", "Select / brightstep", pad::kBack},
    {"dpad_left", "D-pad left", pad::kDpadLeft},
    {"dpad_right", "D-pad right", pad::kDpadRight},
    {"whammy", "Whammy bar", 0},
    {"tilt", "Tilt (brightstep)", 0},
}};

const std::array<HatName, 4> kHatNames = {{{"up", 1}, {"right", 2}, {"down", 4}, {"left", 8}}};

namespace {

constexpr std::string_view kHeader =
    "# Guitar mappings made by the Velmora launcher (Guitar mapping). One section per controller (its SDL "
    "GUID).\n";

constexpr long long kMaxButton = 63;
constexpr long long kMaxHat = 3;
constexpr long long kMaxAxis = 15;
constexpr long long kAxisMin = -32768;
constexpr long long kAxisMax = 32767;

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  s.remove_prefix(first);
  const size_t last = s.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// A GUID or name as one line of the file holds it: line breaks become blanks (a device name comes from
// the device itself, and a break in it would end the line early or even open a section for another
// controller), and blanks at either end go, since the reader cannot see them. The reader applies the same
// to what it reads, so what is saved is exactly what loads again.
std::string FileText(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return std::string(Trim(line));
}

// A decimal number as C strtoll reads it (leading blanks and a sign allowed, the rest left for the
// caller); false without a digit. On success p moves past the number.
bool ReadDecimal(const char*& p, long long& value) {
  char* end = nullptr;
  value = std::strtoll(p, &end, 10);
  if (end == p) return false;
  p = end;
  return true;
}

bool ReadHex(const char*& p, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(p, &end, 16);
  if (end == p) return false;
  p = end;
  return true;
}

const char* HatDirectionName(uint8_t mask) {
  for (const HatName& hat : kHatNames) {
    if (hat.mask == mask) return hat.name;
  }
  return nullptr;
}

MapSource MakeSource(uint8_t kind, long long index, uint8_t hat_mask = 0, long long low = 0,
                     long long high = 0) {
  return MapSource{kind, static_cast<uint8_t>(index), hat_mask, static_cast<int32_t>(low),
                   static_cast<int32_t>(high)};
}

std::optional<MapSource> ParseButton(const char* p) {
  long long index = 0;
  if (!ReadDecimal(p, index) || index < 0 || index > kMaxButton) return std::nullopt;
  return MakeSource(MapSource::kButton, index);
}

std::optional<MapSource> ParseHat(const char* p, const char* end) {
  long long index = 0;
  if (!ReadDecimal(p, index) || index < 0 || index > kMaxHat || *p != '.') return std::nullopt;
  const std::string_view direction(p + 1, end - (p + 1));
  for (const HatName& hat : kHatNames) {
    if (direction == hat.name) return MakeSource(MapSource::kHat, index, hat.mask);
  }
  return std::nullopt;
}

std::optional<MapSource> ParseAxis(const char* p) {
  long long index = 0, low = 0, high = 0;
  if (!ReadDecimal(p, index) || !ReadDecimal(p, low) || !ReadDecimal(p, high)) return std::nullopt;
  if (index < 0 || index > kMaxAxis || low == high) return std::nullopt;
  low = std::clamp(low, kAxisMin, kAxisMax);
  high = std::clamp(high, kAxisMin, kAxisMax);
  if (low == high) return std::nullopt;
  return MakeSource(MapSource::kAxis, index, 0, low, high);
}

// Nothing when the value breaks the rules.
std::optional<MapSource> ParseSource(const std::string& value) {
  if (value.empty() || value == "none") return MapSource{};
  const char* rest = value.c_str() + 1;
  switch (value[0]) {
    case 'b':
      return ParseButton(rest);
    case 'h':
      return ParseHat(rest, value.data() + value.size());
    case 'a':
      return ParseAxis(rest);
    default:
      return std::nullopt;
  }
}

void ParseIds(const std::string& value, GuitarMap& map) {
  const char* p = value.c_str();
  unsigned long vendor = 0, product = 0;
  if (!ReadHex(p, vendor) || *p != ':') return;
  ++p;
  if (!ReadHex(p, product)) return;
  map.vendor = static_cast<uint16_t>(vendor);
  map.product = static_cast<uint16_t>(product);
}

void ApplySetting(GuitarMap& map, std::string_view key, std::string_view value) {
  if (key == "ids") {
    ParseIds(std::string(value), map);
  } else if (key == "name") {
    map.name = FileText(value);
  } else {
    for (size_t i = 0; i < kMapOutputCount; ++i) {
      if (key == kOutputs[i].key) {
        if (const std::optional<MapSource> source = ParseSource(std::string(value))) map.sources[i] = *source;
        return;
      }
    }
  }
}

void ParseLine(std::string_view line, std::vector<GuitarMap>& maps) {
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  if (line.front() == '[' && line.back() == ']') {
    maps.emplace_back().guid = FileText(line.substr(1, line.size() - 2));
    return;
  }
  const size_t equals = line.find('=');
  if (maps.empty() || equals == std::string_view::npos) return;
  ApplySetting(maps.back(), Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
}

std::string SourceText(const MapSource& source) {
  char text[48];
  switch (source.kind) {
    case MapSource::kButton:
      snprintf(text, sizeof text, "b%u", source.index);
      return text;
    case MapSource::kAxis:
      snprintf(text, sizeof text, "a%u %d %d", source.index, source.axis_low, source.axis_high);
      return text;
    case MapSource::kHat: {
      const char* direction = HatDirectionName(source.hat_mask);
      if (direction == nullptr) return "none";
      snprintf(text, sizeof text, "h%u.%s", source.index, direction);
      return text;
    }
    default:
      return "none";
  }
}


}  // namespace

const char* MapOutputKey(MapOutput output) {
  const auto i = static_cast<size_t>(output);
  return i < kMapOutputCount ? kOutputs[i].key : "?";
}

const char* MapOutputLabel(MapOutput output) {
  const auto i = static_cast<size_t>(output);
  return i < kMapOutputCount ? kOutputs[i].label : "?";
}

std::vector<GuitarMap> ParseGuitarMaps(std::string_view text) {
  std::vector<GuitarMap> maps;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    ParseLine(Trim(text.substr(start, end - start)), maps);
    if (maps.size() > kMaxGuitarMaps) break;  // past the bound the file is refused: no need for more
    start = end + 1;
  }
  std::erase_if(maps, [](const GuitarMap& map) { return map.guid.empty(); });
  return maps;
}

std::string SerializeGuitarMaps(const std::vector<GuitarMap>& maps) {
  std::string text(kHeader);
  for (const GuitarMap& map : maps) {
    char ids[16];
    snprintf(ids, sizeof ids, "%04x:%04x", map.vendor, map.product);
    text += "\n[" + FileText(map.guid) + "]\n";
    text += "name = " + FileText(map.name) + "\n";
    text += "ids = " + std::string(ids) + "\n";
    for (size_t i = 0; i < kMapOutputCount; ++i) {
      if (map.sources[i].kind == MapSource::kNone) continue;
      text += std::string(kOutputs[i].key) + " = " + SourceText(map.sources[i]) + "\n";
    }
  }
  return text;
}

std::vector<GuitarMap> LoadGuitarMaps(const std::string& path, MapFileState* state) {
  MapFileState ignored;
  MapFileState& result = state ? *state : ignored;
  result = MapFileState::kAbsent;
  if (path.empty()) return {};
  // Neither a huge file nor an endless one (a device) is taken into memory, and a FIFO cannot hold the
  // thread: the safe open refuses them with their line.
  std::string text;
  if (!zq6os::ReadWholeFile(path, kMaxMapFileBytes, &text)) {
    if (errno == EFBIG || errno == EINVAL) {
      result = MapFileState::kRefused;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      result = MapFileState::kUnreadable;
    }
    return {};
  }
  std::vector<GuitarMap> maps = ParseGuitarMaps(text);
  if (maps.size() > kMaxGuitarMaps) {
    std::fprintf(stderr, "guitar maps: %s holds more than %zu maps: not loaded, and left as it is\n", path.c_str(),
                 kMaxGuitarMaps);
    result = MapFileState::kRefused;
    return {};
  }
  std::set<std::string_view> seen;
  std::set<std::string_view> told;
  for (const GuitarMap& map : maps) {
    if (!seen.insert(map.guid).second && told.insert(map.guid).second) {
      std::fprintf(stderr, "guitar maps: %s is given more than once in %s: the first is used\n",
                   zq6os::PrintableName(map.guid).c_str(), path.c_str());
    }
  }
  result = MapFileState::kLoaded;
  return maps;
}

bool SaveGuitarMaps(const std::string& path, const std::vector<GuitarMap>& maps, std::string* reason) {
  if (path.empty()) {
    if (reason) *reason = "no file named";
    return false;
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);

  // The user's file is replaced only by a complete one, synced as settings are: through a temporary of
  // this process's own, so that nothing another program left beside the file is followed or waited on.
  return zq6os::ReplaceFile(path, SerializeGuitarMaps(maps), reason);
}

const GuitarMap* FindGuitarMap(const std::vector<GuitarMap>& maps, std::string_view guid, uint16_t vendor,
                               uint16_t product, std::string_view name) {
  if (!guid.empty()) {
    for (const GuitarMap& map : maps) {
      if (map.guid == guid) return &map;
    }
  }
  // The file cannot keep blanks at the ends of a name, so they do not count here either.
  const std::string_view wanted = Trim(name);
  for (const GuitarMap& map : maps) {
    if (map.vendor == 0 && map.product == 0) continue;
    if (map.vendor == vendor && map.product == product && Trim(map.name) == wanted) return &map;
  }
  return nullptr;
}

}  // namespace zq6plat

std::string Zq6GuitarMapPath(const std::string& config_dir) {
  if (const char* env = zq6os::SwitchNonEmpty("ZQ6_GUITAR_MAPS")) return env;
  if (config_dir.empty()) return {};
  return config_dir + "/guitar_maps.ini";
}
