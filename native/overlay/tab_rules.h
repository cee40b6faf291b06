// The rules of the options menu's GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs that need no ImGui: the
// saves folder as shown, the report's "Saved" line, the players table's rows, the key capture's outcome,
// the installed-packs heading and when the list is read again. The tabs' drawing code asks these; tests
// check them from tables.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/menu_rules.h"
#include "platform/controllers.h"
#include "platform/keyboard.h"

namespace zq6menu {

// ---- the tabs' tables ----

inline constexpr Choice kModes[] = {{"Normal - logos and intro video (any button skips the logos)", "normal"},
                                    {"Skip straight to the main menu", "menu"}};
inline constexpr Choice kWho[] = {{"Automatic - player 1, only when no controller is connected", "auto"},
                                  {"Off", "off"},
                                  {"Player 1", "1"},
                                  {"Player 2", "2"},
                                  {"Player 3", "3"},
                                  {"Player 4", "4"}};
inline constexpr Choice kStyle[] = {{"With strum keys (strum like a real guitar)", "pick"},
                                    {"Frets only (pressing a fret strums)", "frets_only"}};

// ---- GAME ----

// The path with its beginning replaced by "~" when `home` is not empty and the path begins with exactly
// those characters; otherwise the path in full.
std::string ShownPath(const std::string& path, const std::string& home);
// "Saved: <path>" and, when a screenshot was written, "  (and a screenshot next to it)".
std::string SavedLine(const std::string& path, bool screenshot);

// ---- CONTROLLERS ----

// The players table: for player p (1 to 4) the last snapshot row whose player number is p, or none.
std::array<std::optional<Zq6ControllerRow>, 4> PlayerRows(const std::vector<Zq6ControllerRow>& snapshot);

// The keys the overlay's own binds use by default: a capture refuses them. F9 is one of them while the
// screenshot bind exists (`screenshot_bind`): a fret on it would save a picture at every press.
bool ReservedKey(const std::string& key, bool screenshot_bind);

// What a key pressed during a capture does to the ten key flags (`values`, in the order of
// kZq6KeyActions; `row` is the captured action).
struct KeyCaptureOutcome {
  std::vector<std::pair<size_t, std::string>> writes;  // (action, value), in the order to write them
  bool message_changed = false;
  std::string message;        // the key message when message_changed
  bool capture_ends = false;
};
// "" changes nothing; a reserved key (ReservedKey) keeps the capture with its message; "Escape" ends it
// without a change; any other key K: every other action that used K takes the captured action's old key
// (the last one's message stays: K was used for "<label>", which now uses <old>.), then the captured
// action takes K and the capture ends.
KeyCaptureOutcome KeyCaptureStep(size_t row, const std::string& key,
                                 const std::array<std::string, kZq6KeyActionCount>& values, bool screenshot_bind);

// ---- DOWNLOADABLE CONTENT ----

// "INSTALLED PACKS  (%zu installed, %d loaded now)", formatted into the tab's 96-byte buffer.
std::string PacksHeading(size_t installed, int loaded);
// The list is read again when an installation run marked it (`dirty`, already exchanged) or more than
// 3 seconds after the last listing; the first frame lists since the last time starts at the epoch.
bool PacksRefreshDue(bool dirty, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point listed);

}  // namespace zq6menu
