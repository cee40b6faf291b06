// Drives a zq6 child through the options menu as a player would: a virtual gamepad (slot 0 of the pad
// script) moves and presses, xdotool types. Each step acts once what the child printed so far allows,
// never after a fixed time: the menu's ZQ6_MENU_DEBUG lines ("MENU nav focus=<id> held=<keys>") tell
// which item the navigation is on and which pad keys ImGui holds in each frame, so that a move is one
// press seen and then one release seen, and a move that repeated (a slow frame while the key was held)
// is simply walked back.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/child_run.h"
#include "support/pad_script.h"

namespace game_test {

class MenuDriver {
 public:
  using Step = std::function<bool(const std::string& output)>;

  MenuDriver(zq6test::PadScript& pads, std::string display) : pads_(pads), display_(std::move(display)) {}

  // The watch of a run: runs the steps in order; true once the last is done (the pad script then ends).
  bool operator()(const std::string& output) {
    Scan(output);
    while (at_ < steps_.size()) {
      if (!started_) {
        started_ = true;
        if (steps_[at_].acts) mark_ = output.size();
      }
      if (!steps_[at_].run(output)) return false;
      ++at_;
      started_ = false;
    }
    pads_.Close();
    return true;
  }
  // How many steps were done, for the failure message.
  size_t reached() const { return at_; }
  size_t steps() const { return steps_.size(); }

  // Any step of the test's own; one that acts (rather than only waits) moves the point from which later
  // waits look to where it began.
  MenuDriver& Then(Step step, bool acts = true) {
    steps_.push_back({std::move(step), acts});
    return *this;
  }
  // Waits for a text printed since the last acting step began (what it did shows after that).
  MenuDriver& WaitFor(std::string text) {
    return Then([this, text](const std::string& out) { return out.find(text, mark_) != std::string::npos; },
                false);
  }
  // Waits until each pattern matched since the last acting step began (in any order).
  MenuDriver& WaitForRegex(const std::vector<std::string>& patterns) {
    std::vector<std::regex> res(patterns.begin(), patterns.end());
    return Then(
        [this, res](const std::string& out) {
          for (const std::regex& re : res) {
            if (!std::regex_search(out.begin() + long(mark_), out.end(), re)) return false;
          }
          return true;
        },
        false);
  }
  // Lines for the pad script.
  MenuDriver& Pads(std::string lines) {
    return Then([this, lines](const std::string&) { return pads_.Write(lines); });
  }
  // xdotool with these arguments, on the child's display.
  MenuDriver& Xdotool(std::vector<std::string> args) {
    return Then([this, args](const std::string&) {
      RunXdotool(args);
      return true;
    });
  }
  // F2 closes the menu: the game reads the pads again once "MENU closed" shows (a button already held
  // then is not the game's until it is released).
  MenuDriver& CloseWithF2() { return Xdotool({"key", "F2"}).WaitFor("MENU closed\n"); }
  // The right shoulder's step to the next tab: held until the menu draws `tab`, then released. The focus
  // then lands on the tab's first control (FocusLands); a later F2 opens a new menu on GRAPHICS.
  MenuDriver& NextTab(int tab) {
    return Pads("press 0 10\n")
        .WaitForRegex({R"(MENU pad nav=[0-9a-f]{3} x=-?\d y=-?\d tab=)" + std::to_string(tab) + " "})
        .Pads("release 0 10\n");
  }
  // The menu (re)opened on a tab: the navigation lands on the tab's first control ("MENU nav landed"),
  // which becomes position 0.
  MenuDriver& FocusLands(bool skipping_others = false) {
    return Then([this, skipping_others](const std::string&) {
      for (; consumed_ < lines_.size(); ++consumed_) {
        if (!lines_[consumed_].landed) continue;
        const uint32_t focus = lines_[consumed_].focus;
        if (ids_.empty()) ids_.push_back(focus);
        if (skipping_others && focus != ids_[0]) continue;
        EXPECT_EQ(focus, ids_[0]) << "the focus landed elsewhere than before";
        index_ = 0;
        lost_ = false;
        ++consumed_;
        return true;
      }
      return false;
    }, false);
  }
  // After steps through tabs: the navigation lands again on the control it first landed on (landings on
  // the tabs passed through on the way are skipped).
  MenuDriver& FocusLandsAgain() { return FocusLands(true); }
  // Moves the navigation down or up to the control at position `index` (counted from the tab's first
  // control, down the tab: each move down reaches the next one). A held direction that ImGui repeated
  // is walked back. Should the navigation lose its item (ImGui dropped the focus, or a move ended at the
  // edge short of the target), the menu is closed and opened again and the walk starts afresh from the
  // tab's first control.
  MenuDriver& NavTo(size_t index) {
    return Then([this, index, phase = 0, key = std::string(), since = size_t(0), from = uint32_t(0),
                 at = size_t(0), reopened = 0](const std::string& out) mutable {
      if (phase == 1) {  // pressed: release once ImGui holds it
        if (!HeldSince(since, key, true) || !pads_.Write(Button(key, false))) return false;
        since = lines_.size();
        phase = 2;
      }
      if (phase == 2) {  // released: the move (or moves) are in the lines once ImGui lets go
        if (!HeldSince(since, key, false)) return false;
        Follow();
        if (lost_ || Focus() == from) {
          EXPECT_LT(reopened, 3) << "the navigation keeps losing its place";
          if (reopened++ == 3) return false;
          RunXdotool({"key", "F2"});
          at = out.size();
          phase = 3;
        } else {
          phase = 0;
        }
      }
      if (phase == 3) {  // closed: open again
        if (out.find("MENU closed\n", at) == std::string::npos) return false;
        consumed_ = lines_.size();
        RunXdotool({"key", "F2"});
        phase = 4;
      }
      if (phase == 4) {  // the focus lands on the first control again
        for (; consumed_ < lines_.size(); ++consumed_) {
          if (lines_[consumed_].landed && lines_[consumed_].focus == ids_[0]) break;
        }
        if (consumed_ == lines_.size()) return false;
        ++consumed_;
        index_ = 0;
        lost_ = false;
        phase = 0;
      }
      Follow();
      if (index_ == index) return true;
      key = index_ < index ? "down" : "up";
      if (!pads_.Write(Button(key, true))) return false;
      since = lines_.size();
      from = Focus();
      phase = 1;
      return false;
    });
  }
  // One move sideways ("left", "right") to the control beside the current one (a new position when it
  // was not seen before).
  MenuDriver& Nav(const std::string& key) {
    Tap(key);
    return Then(
        [this](const std::string&) {
          Follow();
          return true;
        },
        false);
  }
  // One press of a pad key ("A", "B"): down until ImGui holds it, then up until it lets go of it and of
  // the keyboard (a held item takes the keyboard's keys, F2 included, until a frame after).
  MenuDriver& Tap(const std::string& key) {
    return Then([this, key, phase = 0, since = size_t(0)](const std::string&) mutable {
      if (phase == 0) {
        if (!pads_.Write(Button(key, true))) return false;
        since = lines_.size();
        phase = 1;
      }
      if (phase == 1) {
        if (!HeldSince(since, key, true)) return false;
        if (!pads_.Write(Button(key, false))) return false;
        since = lines_.size();
        phase = 2;
      }
      return HeldSince(since, key, false) && KeysFree();
    });
  }

  size_t index() const { return index_; }

 private:
  struct Entry {
    Step run;
    bool acts;
  };
  struct NavLine {
    uint32_t focus;
    std::string held;     // ",A,down," form
    bool landed = false;      // the focus handed to a tab's first control
    bool keys_free = false;   // ImGui left the keyboard to the game and the overlay's own keys
  };

  // The pad script's line for a key of slot 0 (a gamepad: SDL's button numbers).
  static std::string Button(const std::string& key, bool down) {
    const int button = key == "A"       ? 0
                       : key == "B"     ? 1
                       : key == "up"    ? 11
                       : key == "down"  ? 12
                       : key == "left"  ? 13
                       : key == "right" ? 14
                                        : -1;
    EXPECT_GE(button, 0) << key;
    return std::string(down ? "press" : "release") + " 0 " + std::to_string(button) + "\n";
  }

  void RunXdotool(const std::vector<std::string>& args) const {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display_}};
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.output;
  }
  // The item the navigation is on, as the last nav line says.
  uint32_t Focus() const {
    for (size_t i = lines_.size(); i-- > 0;) {
      if (!lines_[i].landed) return lines_[i].focus;
    }
    return 0;
  }
  // Whether the last nav line says ImGui leaves the keyboard alone.
  bool KeysFree() const {
    for (size_t i = lines_.size(); i-- > 0;) {
      if (!lines_[i].landed) return lines_[i].keys_free;
    }
    return false;
  }
  // Whether a nav line from `since` on shows the key held (or, with held false, not held).
  bool HeldSince(size_t since, const std::string& key, bool held) const {
    for (size_t i = since; i < lines_.size(); ++i) {
      if (!lines_[i].landed && (lines_[i].held.find("," + key + ",") != std::string::npos) == held) return true;
    }
    return false;
  }

  // Takes the new nav lines' focus changes into the positions: a known control gives its position, a
  // new one is the next after the last known (moves down discover them in order).
  void Follow() {
    for (; consumed_ < lines_.size(); ++consumed_) {
      const uint32_t focus = lines_[consumed_].focus;
      if (ids_.empty() || lines_[consumed_].landed) continue;
      if (focus == 0) {  // ImGui dropped the focus: what comes next is not the next position
        lost_ = true;
        continue;
      }
      if (lost_) continue;
      size_t at = 0;
      while (at < ids_.size() && ids_[at] != focus) ++at;
      if (at == ids_.size()) ids_.push_back(focus);
      index_ = at;
    }
  }

  void Scan(const std::string& out) {
    static const std::regex kLine(R"(MENU nav focus=([0-9a-f]{8}) held=([a-zA-Z,]*) keys=(menu|game))");
    static const std::regex kLanded(R"(MENU nav landed focus=([0-9a-f]{8}))");
    for (size_t end; (end = out.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      std::smatch m;
      const std::string line = out.substr(scanned_, end - scanned_);
      if (std::regex_match(line, m, kLine)) {
        lines_.push_back({uint32_t(std::stoul(m[1], nullptr, 16)), "," + m[2].str() + ",", false, m[3] == "game"});
      } else if (std::regex_match(line, m, kLanded)) {
        lines_.push_back({uint32_t(std::stoul(m[1], nullptr, 16)), ",", true, false});
      }
    }
  }

  zq6test::PadScript& pads_;
  std::string display_;
  std::vector<Entry> steps_;
  size_t at_ = 0;
  size_t mark_ = 0;  // where the last acting step began
  bool started_ = false;
  size_t scanned_ = 0;
  std::vector<NavLine> lines_;
  size_t consumed_ = 0;
  std::vector<uint32_t> ids_;
  size_t index_ = 0;
  bool lost_ = false;  // the navigation lost its item: positions mean nothing until the menu opens again
};

}  // namespace game_test
