// Where the options menu's navigation is, as its ZQ6_MENU_DEBUG lines tell it, and how a shoulder steps
// between its tabs, for the drivers of the menu's window tests (menu_driver.h, menu_pad_driver.h): "MENU nav focus=<id> held=<keys> keys=<menu|game>
// frame=<n>" in each menu frame it changes and again two frames after (the item ImGui's navigation is on,
// the pad keys it reads in that frame, whether it leaves the keyboard to the game) and "MENU nav landed
// focus=<id> tab=<n>" once a tab's first control took the focus.
//
// ImGui moves the focus one item a frame while a direction is held, and repeats a direction held past its
// key-repeat delay: a slow frame between a press and its release can give a step more. So a driver does
// not count its presses; it follows the focus. An item first reached while moving down (or sideways) is
// placed below the lowest position seen, one first reached while moving up above the highest, and an item
// seen before keeps its position: a repeated step shows as a position past the one wanted, to walk back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/pad_script.h"

namespace game_test {

struct MenuNavLine {
  uint32_t focus = 0;
  std::string held;        // ",A,down," form
  bool landed = false;     // the focus handed to a tab's first control
  int tab = -1;            // the tab it landed on
  bool keys_free = false;  // ImGui left the keyboard to the game and the overlay's own keys
  int frame = 0;           // the menu's frame (0 on a landing)
  size_t end = 0;          // the output position after the line
};

// SDL's button numbers of the virtual gamepad (the pad script's), and the names the focus lines give the
// navigating ones while ImGui holds them.
enum PadButton {
  kPadA = 0,
  kPadB = 1,
  kPadBack = 4,
  kPadStart = 6,
  kPadRightStick = 8,
  kPadL1 = 9,
  kPadR1 = 10,
  kPadUp = 11,
  kPadDown = 12,
  kPadLeft = 13,
  kPadRight = 14,
};
inline std::string HeldName(PadButton button) {
  switch (button) {
    case kPadA: return "A";
    case kPadB: return "B";
    case kPadUp: return "up";
    case kPadDown: return "down";
    case kPadLeft: return "left";
    case kPadRight: return "right";
    default: return "";
  }
}

// The menu's tabs: GRAPHICS, GAME, CONTROLLERS, DOWNLOADABLE CONTENT.
inline constexpr int kMenuTabs = 4;

// The shoulder that steps from tab `from` to its neighbour `to`.
inline PadButton Shoulder(int from, int to) { return to > from ? kPadR1 : kPadL1; }

// The tabs a shoulder steps to, one at a time, from the open tab `from` so that the focus lands on the
// first control of tab `to`. The menu hands the focus to a tab's first control only when the tab changes:
// to land on the open tab, a step to its neighbour (the next one, the previous one for the last tab) and
// back.
inline std::vector<int> TabSteps(int from, int to) {
  std::vector<int> tabs;
  if (from == to) {
    const int neighbour = from + 1 < kMenuTabs ? from + 1 : from - 1;
    return {neighbour, from};
  }
  for (int tab = from; tab != to;) tabs.push_back(tab += to > tab ? 1 : -1);
  return tabs;
}

// A shoulder's step to the next or previous tab: held until the menu draws `tab`, then released, and done
// once the game has read the release. The menu pad counts a press when the game's read of the pads finds
// the shoulder down after a read that found it up: a press that follows before a read saw the release
// would be lost in a slow frame of the game. Each change of the pad gives a "demo: PAD" line (blank while
// the menu is open): the press's and the release's, which may also come after the release was sent.
// Called with the output so far until it says true.
class ShoulderStep {
 public:
  ShoulderStep(PadButton button, int tab) : button_(button), tab_(tab) {}
  int tab() const { return tab_; }

  // The output position after the line of the first frame that drew `tab` (once it did).
  size_t drawn_end() const { return drawn_end_; }

  bool operator()(const std::string& out, zq6test::PadScript& pads) {
    if (phase_ == 0) {
      pressed_at_ = out.size();
      if (!pads.Write("press 0 " + std::to_string(button_) + "\n")) return false;
      phase_ = 1;
    }
    if (phase_ == 1) {
      static const std::regex kTab(R"(MENU pad nav=[0-9a-f]{3} x=-?\d y=-?\d tab=(\d+) [^\n]*\n)");
      for (auto it = std::sregex_iterator(out.begin() + long(pressed_at_), out.end(), kTab);
           !drawn_end_ && it != std::sregex_iterator(); ++it) {
        if (std::stoi((*it)[1]) == tab_) drawn_end_ = pressed_at_ + size_t(it->position() + it->length());
      }
      if (!drawn_end_) return false;
      released_at_ = out.size();
      if (!pads.Write("release 0 " + std::to_string(button_) + "\n")) return false;
      phase_ = 2;
    }
    return Reads(out, pressed_at_) >= 2 && Reads(out, released_at_) >= 1;
  }

 private:
  // The game's reads that found a change, from output position `from` on.
  static size_t Reads(const std::string& out, size_t from) {
    size_t n = 0;
    for (size_t at = out.find("demo: PAD u=", from); at != std::string::npos; at = out.find("demo: PAD u=", at + 1)) {
      ++n;
    }
    return n;
  }

  PadButton button_;
  int tab_;
  int phase_ = 0;
  size_t pressed_at_ = 0, released_at_ = 0, drawn_end_ = 0;
};

class MenuNav {
 public:
  // Reads the complete lines of the output not read yet (the output only grows).
  void Scan(const std::string& out) {
    static const std::regex kLine(R"(MENU nav focus=([0-9a-f]{8}) held=([a-zA-Z,]*) keys=(menu|game) frame=(\d+))");
    static const std::regex kLanded(R"(MENU nav landed focus=([0-9a-f]{8}) tab=(\d+))");
    for (size_t end; (end = out.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::smatch m;
      const std::string line = out.substr(scanned_, end - scanned_);
      if (std::regex_match(line, m, kLine)) {
        lines_.push_back({uint32_t(std::stoul(m[1], nullptr, 16)), "," + m[2].str() + ",", false, -1, m[3] == "game",
                          std::stoi(m[4]), end + 1});
      } else if (std::regex_match(line, m, kLanded)) {
        lines_.push_back({uint32_t(std::stoul(m[1], nullptr, 16)), ",", true, std::stoi(m[2]), false, 0, end + 1});
      }
    }
  }
  const std::vector<MenuNavLine>& lines() const { return lines_; }

  // The item the navigation is on, as the last focus line says (0: none).
  uint32_t Focus() const {
    const MenuNavLine* line = LastFocusLine();
    return line ? line->focus : 0;
  }
  // Whether the last focus line says ImGui leaves the keyboard alone.
  bool KeysFree() const {
    const MenuNavLine* line = LastFocusLine();
    return line && line->keys_free;
  }
  // The first focus line from `since` on that shows the pad key ("A", "B", "up", "down", "left", "right")
  // held (or, with held false, not held).
  std::optional<size_t> HeldAt(size_t since, const std::string& key, bool held) const {
    for (size_t i = since; i < lines_.size(); ++i) {
      if (!lines_[i].landed && (lines_[i].held.find("," + key + ",") != std::string::npos) == held) return i;
    }
    return std::nullopt;
  }
  bool HeldSince(size_t since, const std::string& key, bool held) const { return HeldAt(since, key, held).has_value(); }
  // After a press of `key` from focus line `since` on, and its release: the index of the focus line where
  // the focus has settled. ImGui moves the focus at the start of the frame after the one that asked, a
  // move that wraps around a frame later still: the first line at least a frame after the one that first
  // showed the key released.
  std::optional<size_t> SettledAfter(size_t since, const std::string& key) const {
    const std::optional<size_t> held = HeldAt(since, key, true);
    const std::optional<size_t> released = held ? HeldAt(*held + 1, key, false) : std::nullopt;
    if (!released) return std::nullopt;
    for (size_t i = *released; i < lines_.size(); ++i) {
      if (!lines_[i].landed && lines_[i].frame > lines_[*released].frame) return i;
    }
    return std::nullopt;
  }

  // The next landing among the lines not taken into the positions yet, and the lines up to it taken
  // without being followed; nothing (and nothing taken) when there is none yet.
  std::optional<MenuNavLine> TakeLanding() {
    for (size_t i = consumed_; i < lines_.size(); ++i) {
      if (!lines_[i].landed) continue;
      consumed_ = i + 1;
      return lines_[i];
    }
    return std::nullopt;
  }
  // The lines read so far are not followed.
  void SkipRead() { consumed_ = lines_.size(); }

  // The navigation is on `item`: its position when it was seen before; with nothing seen, the walk's
  // first item, at position 0. Seen a second time, a first item keeps its position (a menu opened again
  // on the same tab lands where it did before).
  void Place(uint32_t item) {
    if (positions_.empty()) positions_[item] = 0;
    const auto known = positions_.find(item);
    if (known == positions_.end()) return Restart(item);
    index_ = known->second;
    lost_ = false;
    unplaced_.clear();
  }
  // A new walk from `origin`, at position 0, with no other item known (a tab's first control, a combo's
  // list opened on its shown entry); the lines read so far are not followed.
  void Restart(uint32_t origin) {
    positions_ = {{origin, 0}};
    low_ = high_ = index_ = 0;
    lost_ = false;
    unplaced_.clear();
    SkipRead();
  }
  // The direction of the moves that follow: up (-1), or down or sideways (+1); a new item is placed on
  // that side of those seen.
  void Moving(int direction) { direction_ = direction; }
  // Takes the new focus lines into the position.
  void Follow() {
    for (; consumed_ < lines_.size(); ++consumed_) {
      const MenuNavLine& line = lines_[consumed_];
      if (positions_.empty() || line.landed) continue;
      if (line.focus == 0) {  // ImGui dropped the focus: what comes next is not the next position
        lost_ = true;
        unplaced_.clear();
        continue;
      }
      if (lost_) {
        Regain(line.focus);
        continue;
      }
      const auto [at, added] = positions_.try_emplace(line.focus, direction_ < 0 ? low_ - 1 : high_ + 1);
      if (added) (direction_ < 0 ? low_ : high_) = at->second;
      index_ = at->second;
    }
  }
  int index() const { return index_; }
  // The navigation lost its item: positions mean nothing until it reaches an item seen before (and a move
  // up from where it went places the new items it passes on the way), or a new walk starts.
  bool lost() const { return lost_; }

 private:
  const MenuNavLine* LastFocusLine() const {
    for (size_t i = lines_.size(); i-- > 0;) {
      if (!lines_[i].landed) return &lines_[i];
    }
    return nullptr;
  }

  // After a loss, `item` shown: one seen before is the position again. Moving up, the new items shown
  // since the loss lie just below it, the first shown lowest (a move up passes each item, a move down
  // from where the focus dropped may have skipped one).
  void Regain(uint32_t item) {
    const auto known = positions_.find(item);
    if (known == positions_.end()) {
      if (unplaced_.empty() || unplaced_.back() != item) unplaced_.push_back(item);
      return;
    }
    if (direction_ < 0) {
      int at = known->second;
      for (auto it = unplaced_.rbegin(); it != unplaced_.rend(); ++it) positions_[*it] = ++at;
      high_ = std::max(high_, at);
    }
    unplaced_.clear();
    index_ = known->second;
    lost_ = false;
  }

  size_t scanned_ = 0;
  std::vector<MenuNavLine> lines_;
  size_t consumed_ = 0;  // the lines taken into the positions
  std::map<uint32_t, int> positions_;
  int low_ = 0, high_ = 0;  // the lowest and highest positions seen
  int index_ = 0;
  int direction_ = 1;
  bool lost_ = false;
  std::vector<uint32_t> unplaced_;  // new items shown since the loss, in order
};

}  // namespace game_test
