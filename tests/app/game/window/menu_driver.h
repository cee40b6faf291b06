// Drives a zq6 child through the options menu as a player would: a virtual gamepad (slot 0 of the pad
// script) moves and presses, xdotool types. Each step acts once what the child printed so far allows,
// never after a fixed time: the menu's ZQ6_MENU_DEBUG lines ("MENU nav focus=<id> held=<keys>", read by
// menu_nav.h) tell which item the navigation is on and which pad keys ImGui holds in each frame, so that a
// move is one press seen and then one release seen, and a move that repeated (a slow frame while the key
// was held) is simply walked back.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "menu_nav.h"
#include "support/child_run.h"
#include "support/pad_script.h"

namespace game_test {

class MenuDriver {
 public:
  using Step = std::function<bool(const std::string& output)>;

  MenuDriver(zq6test::PadScript& pads, std::string display) : pads_(pads), display_(std::move(display)) {}

  // The watch of a run: runs the steps in order; true once the last is done (the pad script then ends).
  bool operator()(const std::string& output) {
    nav_.Scan(output);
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
  // The right shoulder's step to the next tab, until the menu draws `tab` (see ShoulderStep). The focus
  // then lands on the tab's first control (FocusLands); a later F2 opens a new menu on GRAPHICS.
  MenuDriver& NextTab(int tab) {
    return Then([this, step = ShoulderStep(kPadR1, tab)](const std::string& out) mutable { return step(out, pads_); });
  }
  // The menu (re)opened on a tab: the navigation lands on the tab's first control ("MENU nav landed"),
  // which becomes position 0.
  MenuDriver& FocusLands(bool skipping_others = false) {
    return Then([this, skipping_others](const std::string&) {
      while (const std::optional<MenuNavLine> landing = nav_.TakeLanding()) {
        if (!first_) {
          first_ = landing->focus;
          first_tab_ = landing->tab;
        }
        if (skipping_others && landing->focus != *first_) continue;
        EXPECT_EQ(landing->focus, *first_) << "the focus landed elsewhere than before";
        nav_.Place(*first_);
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
  // is walked back. ImGui drops the focus for a frame when a slow frame repeats a move that scrolled the
  // menu: the walk then moves up until it meets an item it knows, which places those it passed. Should
  // the navigation stay lost (or a move end at the edge short of the target), the menu is closed and
  // opened again (on GRAPHICS: the shoulders step back to the tab) and the walk starts afresh from the
  // tab's first control.
  MenuDriver& NavTo(size_t index) {
    return Then([this, index, phase = 0, key = std::string(), since = size_t(0), from = uint32_t(0),
                 at = size_t(0), regaining = 0, reopened = 0, tab = 0, route = std::vector<int>(),
                 shoulder = std::optional<ShoulderStep>()](const std::string& out) mutable {
      // A press of `direction`, released once ImGui holds it (phase 1).
      const auto press = [&](const std::string& direction) {
        key = direction;
        nav_.Moving(key == "up" ? -1 : 1);
        if (!pads_.Write(Button(key, true))) return false;
        since = nav_.lines().size();
        from = nav_.Focus();
        phase = 1;
        return true;
      };
      if (phase == 1) {  // pressed: release once ImGui holds it
        if (!nav_.HeldSince(since, key, true) || !pads_.Write(Button(key, false))) return false;
        phase = 2;
      }
      if (phase == 2) {  // released: the move (or moves) are in the lines once the focus settled
        if (!nav_.SettledAfter(since, key)) return false;
        nav_.Follow();
        if (nav_.lost() && nav_.Focus() != 0 && regaining < 6) {
          ++regaining;
          press("up");
          return false;
        }
        if (nav_.lost() || nav_.Focus() == from) {
          if (reopened == 3) {
            ADD_FAILURE() << "the navigation keeps losing its place";
            phase = 6;  // the run ends at its bound
            return false;
          }
          ++reopened;
          RunXdotool({"key", "F2"});
          at = out.size();
          phase = 3;
        } else {
          phase = 0;
        }
      }
      if (phase == 6) return false;
      if (phase == 3) {  // closed: open again
        if (out.find("MENU closed\n", at) == std::string::npos) return false;
        nav_.SkipRead();
        RunXdotool({"key", "F2"});
        tab = 0;
        route = TabSteps(0, first_tab_);
        phase = 5;
      }
      while (phase == 5) {  // a new menu is on GRAPHICS: a shoulder at a time along the route to the walk's tab
        if (!shoulder) {
          if (route.empty()) {
            phase = 4;
            break;
          }
          shoulder = ShoulderStep(Shoulder(tab, route.front()), route.front());
          route.erase(route.begin());
        }
        if (!(*shoulder)(out, pads_)) return false;
        tab = shoulder->tab();
        shoulder.reset();
      }
      if (phase == 4) {  // the focus lands on the first control again
        std::optional<MenuNavLine> landing;
        while ((landing = nav_.TakeLanding()) && first_ != landing->focus) {
        }
        if (!landing) return false;
        nav_.Place(landing->focus);
        phase = 0;
      }
      nav_.Follow();
      if (nav_.index() == int(index)) return true;
      press(nav_.index() < int(index) ? "down" : "up");
      return false;
    });
  }
  // One move sideways ("left", "right") to the control beside the current one (a new position when it
  // was not seen before).
  MenuDriver& Nav(const std::string& key) {
    Tap(key);
    return Then(
        [this](const std::string&) {
          nav_.Moving(1);
          nav_.Follow();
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
        since = nav_.lines().size();
        phase = 1;
      }
      if (phase == 1) {
        if (!nav_.HeldSince(since, key, true)) return false;
        if (!pads_.Write(Button(key, false))) return false;
        since = nav_.lines().size();
        phase = 2;
      }
      return nav_.HeldSince(since, key, false) && nav_.KeysFree();
    });
  }

  size_t index() const { return size_t(nav_.index()); }

 private:
  struct Entry {
    Step run;
    bool acts;
  };

  // The pad script's line for a key of slot 0 (a gamepad: SDL's button numbers).
  static std::string Button(const std::string& key, bool down) {
    int button = -1;
    for (PadButton each : {kPadA, kPadB, kPadUp, kPadDown, kPadLeft, kPadRight}) {
      if (HeldName(each) == key) button = each;
    }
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

  zq6test::PadScript& pads_;
  std::string display_;
  std::vector<Entry> steps_;
  size_t at_ = 0;
  size_t mark_ = 0;  // where the last acting step began
  bool started_ = false;
  MenuNav nav_;
  std::optional<uint32_t> first_;  // the control the focus first landed on: position 0
  int first_tab_ = 0;              // and its tab
};

}  // namespace game_test
