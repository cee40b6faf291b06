// The draw path's debug filters: which draws a developer asked to see alone or to leave out.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/draw_state.h"

#include "os/switches.h"

namespace zq6render {

namespace {

// Returns the comma-separated items with empty ones dropped: "a,,b," gives {"a", "b"}, and a null
// pointer gives no items.
std::vector<std::string> SplitCommas(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item.push_back(*p);
    }
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Always 16 upper-case digits, zero-padded, so that a suffix compares against fixed-width text:
// 0xAB gives "00000000000000AB".
std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIX64, v);
  return text;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The window scissor is exactly 640 x 720: the rule the frame filters keep to unless strict.
bool HalfScreen(uint32_t tl, uint32_t br) {
  // Each scissor word holds x in bits 0-13 and y in bits 16-29; a reversed rectangle is rejected
  // before the unsigned subtraction could wrap.
  const uint32_t x0 = tl & 0x3FFF, y0 = (tl >> 16) & 0x3FFF, x1 = br & 0x3FFF, y1 = (br >> 16) & 0x3FFF;
  return x1 >= x0 && y1 >= y0 && x1 - x0 == 640 && y1 - y0 == 720;
}

}  // namespace

std::vector<OnlyRange> ParseOnlyRanges(const char* text) {
  std::vector<OnlyRange> out;
  for (const std::string& item : SplitCommas(text)) {
    unsigned long long frame = 0, first = 0, last = 0;
    int used = 0;
    // %n records how many characters were consumed, so trailing text such as "3:0-9x" fails; the
    // break drops that entry and every later one.
    if (std::sscanf(item.c_str(), "%llu:%llu-%llu%n", &frame, &first, &last, &used) != 3 ||
        size_t(used) != item.size()) {
      break;
    }
    out.push_back({frame, first, last});
  }
  return out;
}

std::vector<SkipEntry> ParseSkipList(const char* text) {
  std::vector<SkipEntry> out;
  for (const std::string& item : SplitCommas(text)) {
    const size_t colon = item.find(':');
    // An entry with no colon, or nothing after it, stops the parse. The kind is kept as written,
    // so "VS:ab" matches nothing in LeavesOut.
    if (colon == std::string::npos || colon + 1 == item.size()) break;
    out.push_back({item.substr(0, colon), Upper(item.substr(colon + 1))});
  }
  return out;
}

std::vector<OnlyVsEntry> ParseOnlyVs(const char* text) {
  std::vector<OnlyVsEntry> out;
  for (const std::string& item : SplitCommas(text)) {
    const size_t colon = item.find(':');
    if (colon == 0 || colon == std::string::npos) break;
    char* end = nullptr;
    const unsigned long long frame = std::strtoull(item.c_str(), &end, 10);
    // The frame must be decimal digits filling everything before the colon.
    if (end != item.c_str() + colon) break;
    OnlyVsEntry entry{frame, {}};
    size_t start = colon + 1;
    bool bad = false;
    // The loop uses <= so that a trailing '+' produces an empty part, which is rejected: "5:AB+"
    // ends the parse.
    while (start <= item.size()) {
      size_t plus = item.find('+', start);
      if (plus == std::string::npos) plus = item.size();
      std::string part = item.substr(start, plus - start);
      OnlyVsHash h;
      if (const size_t at = part.find('@'); at != std::string::npos) {
        unsigned first = 0, last = 0;
        if (std::sscanf(part.c_str() + at + 1, "%u-%u", &first, &last) != 2) {
          bad = true;
          break;
        }
        h.ranged = true;
        h.first = first;
        h.last = last;
        // Cutting at '@' leaves only the hash suffix once the range has been read.
        part.resize(at);
      }
      if (part.empty()) {
        bad = true;
        break;
      }
      h.suffix = Upper(part);
      entry.hashes.push_back(h);
      start = plus + 1;
    }
    // A bad entry ends the parse, but the entries already accepted are kept.
    if (bad || entry.hashes.empty()) break;
    out.push_back(std::move(entry));
  }
  return out;
}

DrawFilters DrawFilters::FromEnvironment() {
  const char* only = zq6os::SwitchText("ZQ6_RENDER_ONLY");
  std::vector<OnlyRange> ranges = ParseOnlyRanges(only);
  // Prints only when the variable is non-empty, even if it parsed to no ranges.
  if (only && *only) std::fprintf(stderr, "RENDER ZQ6_RENDER_ONLY: %zu range(s) from '%s'\n", ranges.size(), only);
  return DrawFilters(std::move(ranges), zq6os::SwitchSet("ZQ6_RENDER_ONLY_STRICT"),
                     ParseSkipList(zq6os::SwitchText("ZQ6_RENDER_SKIP")),
                     ParseOnlyVs(zq6os::SwitchText("ZQ6_RENDER_ONLY_VS")));
}

bool DrawFilters::LeavesOut(const FilterDraw& d) {
  if (d.clear_shader) return false;
  // The ONLY and ONLY_VS rules apply only to draws with the 640 x 720 scissor unless strict is
  // set; the skip list applies to every draw.
  const bool rule = strict_ || HalfScreen(d.scissor_tl, d.scissor_br);
  if (rule) {
    bool framed = false, inside = false;
    for (const OnlyRange& r : only_) {
      if (r.frame != d.frame) continue;
      framed = true;
      if (d.number >= r.first && d.number <= r.last) inside = true;
    }
    // A frame with no range listed keeps all of its draws.
    if (framed && !inside) return true;
  }
  if (!skip_.empty()) {
    const std::string vs = Hex16(d.vs_hash), ps = Hex16(d.ps_hash);
    char blend[9];
    // Blend is compared in full as 8 upper-case digits, whereas the hashes only need to match as a
    // suffix.
    std::snprintf(blend, sizeof blend, "%08X", d.blend);
    for (const SkipEntry& s : skip_) {
      if ((s.kind == "vs" && EndsWith(vs, s.value)) || (s.kind == "ps" && EndsWith(ps, s.value)) ||
          (s.kind == "blend" && s.value == blend)) {
        return true;
      }
    }
  }
  if (rule) {
    const std::string vs = Hex16(d.vs_hash);
    for (const OnlyVsEntry& e : only_vs_) {
      if (e.frame != d.frame) continue;
      bool drawn = false;
      for (const OnlyVsHash& h : e.hashes) {
        if (!EndsWith(vs, h.suffix)) continue;
        // Keyed by the pattern's address, so each pattern counts its own matches in the frame,
        // even those outside its range. With "@2-3", matches 2 and 3 are drawn; match 1 is drawn
        // only if another pattern allows it.
        const uint32_t n = ++vs_matches_[&h];
        if (!h.ranged || (n >= h.first && n <= h.last)) drawn = true;
      }
      // Every entry for this frame must let the draw through, so a draw that matches none of an
      // entry's hashes is left out.
      if (!drawn) return true;
    }
  }
  return false;
}

}  // namespace zq6render
