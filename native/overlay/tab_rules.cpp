/*
 * Stateless helpers behind the GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs: each takes its
 * inputs by value or const reference and returns a result, so calls need no order.
 */
#include "overlay/tab_rules.h"

#include <cstdio>

namespace zq6menu {

std::string ShownPath(const std::string& path, const std::string& home) {
  // A plain character prefix match: with home "/home/a", "/home/a/saves" becomes "~/saves".
  if (home.empty() || path.compare(0, home.size(), home) != 0) return path;
  return "~" + path.substr(home.size());
}

std::string SavedLine(const std::string& path, bool screenshot) {
  return "Saved: " + path + (screenshot ? "  (and a screenshot next to it)" : "");
}

std::array<std::optional<Zq6ControllerRow>, 4> PlayerRows(const std::vector<Zq6ControllerRow>& snapshot) {
  std::array<std::optional<Zq6ControllerRow>, 4> rows;
  for (const Zq6ControllerRow& row : snapshot) {
    // Rows with a player outside 1..4 are dropped; a later row for the same player overwrites an
    // earlier one.
    if (row.player >= 1 && row.player <= 4) rows[row.player - 1] = row;
  }
  return rows;
}

bool ReservedKey(const std::string& key, bool screenshot_bind) {
  return key == "`" || key == "F2" || key == "F3" || key == "F4" || key == "F7" || (screenshot_bind && key == "F9");
}

KeyCaptureOutcome KeyCaptureStep(size_t row, const std::string& key,
                                 const std::array<std::string, kZq6KeyActionCount>& values, bool screenshot_bind) {
  KeyCaptureOutcome out;
  if (key.empty() || row >= kZq6KeyActionCount) return out;
  if (ReservedKey(key, screenshot_bind)) {
    out.message_changed = true;
    out.message = key + " is reserved for the game's own menus; pick another key.";
    return out;
  }
  out.capture_ends = true;
  if (key == "Escape") return out;
  // The captured action's key before the change goes to every action that held K: with row 0 "A"
  // and row 3 "S", pressing S yields writes (3,"A") then (0,"S").
  const std::string old = values[row];
  out.message_changed = true;
  for (size_t i = 0; i < kZq6KeyActionCount; ++i) {
    if (i == row || values[i] != key) continue;
    out.writes.emplace_back(i, old);
    // Each duplicate rewrites the message, so only the last one's remains.
    out.message = key + " was used for \"" + kZq6KeyActions[i].label + "\", which now uses " + old + ".";
  }
  out.writes.emplace_back(row, key);
  return out;
}

std::string PacksHeading(size_t installed, int loaded) {
  char heading[96];
  // snprintf cuts the heading to 95 characters if the counts are very long.
  std::snprintf(heading, sizeof heading, "INSTALLED PACKS  (%zu installed, %d loaded now)", installed, loaded);
  return heading;
}

bool PacksRefreshDue(bool dirty, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point listed) {
  // A `listed` at the epoch is long past, so the first call is due.
  return dirty || now - listed > std::chrono::seconds(3);
}

}  // namespace zq6menu
