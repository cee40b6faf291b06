// Drives the options menu of a running zq6 with a virtual gamepad (REX_TEST_VIRTUAL_PADS through a
// PadScript) from a thread of the test, pacing every press by what the child printed: the menu's "MENU pad"
// lines (what each menu frame handed to ImGui), its "MENU nav" lines (where the focus went, menu_nav.h),
// "MENU closed" (ZQ6_MENU_DEBUG) and the demo's "demo: PAD" lines (the pad-play scene).
//
// ImGui takes a frame's navigation at the next frame's start and repeats a direction held longer than its
// key-repeat delay (0.2 s of its clock), which a slow frame can reach between a press and its release: a
// press is released as soon as a frame handed it over, and the walk to a control follows the focus, so
// that a repeated step is walked back whatever the frames' time.
//
// Use: RunZq6 with ZQ6_DEMO_SCENE=pad-play, ZQ6_MENU_DEBUG=1, REX_TEST_VIRTUAL_PADS=script.path() and a
// watch that hands the output to LiveOutput::Update; a thread runs Connect, Open, the steps and Close, then
// EndRun on a failure (or ends the scene with the right stick: "press 0 8"); after RunZq6, LiveOutput::Over
// and join the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "menu_nav.h"
#include "support/pad_script.h"
#include "support/time_scale.h"

namespace game_test {

// The environment of a run whose menu a MenuPadDriver drives: the pad-play scene, held until the run is
// ended, the virtual pads of `script` and the menu's diagnostic lines.
inline std::vector<std::pair<std::string, std::string>> PadPlayEnv(const zq6test::PadScript& script) {
  return {{"ZQ6_DEMO_SCENE", "pad-play"},
          {"ZQ6_DEMO_FRAMES", "1000000"},
          {"REX_TEST_VIRTUAL_PADS", script.path()},
          {"ZQ6_MENU_DEBUG", "1"}};
}

// The child's output as a driver thread sees it while the run goes on.
class LiveOutput {
 public:
  // The run's watch: hands each new state of the output over.
  bool Update(const std::string& output) {
    std::lock_guard lock(mutex_);
    output_ = output;
    changed_.notify_all();
    return over_;
  }
  // The run is over: waits end at once.
  void Over() {
    std::lock_guard lock(mutex_);
    over_ = true;
    changed_.notify_all();
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  // Waits until find gives a value for the output, for at most `limit`.
  template <typename T>
  std::optional<T> Wait(const std::function<std::optional<T>(const std::string&)>& find,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(limit);
    for (;;) {
      if (std::optional<T> found = find(output_)) return found;
      if (over_ || changed_.wait_until(lock, until) == std::cv_status::timeout) return find(output_);
    }
  }
  // Waits until `text` shows after byte `from`; the position after it.
  std::optional<size_t> WaitText(const std::string& text, size_t from,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    return Wait<size_t>(
        [&](const std::string& out) -> std::optional<size_t> {
          const size_t at = out.find(text, from);
          if (at == std::string::npos) return std::nullopt;
          return at + text.size();
        },
        limit);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool over_ = false;
};

// One "MENU pad" line: the navigation ImGui was handed in that menu frame, the open tab, ImGui's clock.
struct NavLine {
  uint32_t bits = 0;
  int tab = 0;
  int frame = 0;
  double t = 0;
  size_t end = 0;  // the output position after the line
};

// The first "MENU pad" line after `from` for which want holds.
inline std::optional<NavLine> FindNav(const std::string& out, size_t from,
                                      const std::function<bool(const NavLine&)>& want) {
  static const std::regex line(R"(MENU pad nav=([0-9a-f]{3}) x=-?\d y=-?\d tab=(-?\d) frame=(\d+) t=([0-9.]+)\n)");
  for (auto it = std::sregex_iterator(out.begin() + long(from), out.end(), line); it != std::sregex_iterator(); ++it) {
    NavLine nav{uint32_t(std::stoul((*it)[1], nullptr, 16)), std::stoi((*it)[2]), std::stoi((*it)[3]),
                std::stod((*it)[4]), from + size_t(it->position() + it->length())};
    if (want(nav)) return nav;
  }
  return std::nullopt;
}

// The menu pad's navigation bits of the pad's buttons.
inline constexpr uint32_t kNavUp = 0x001, kNavDown = 0x002, kNavLeft = 0x004, kNavRight = 0x008,
                          kNavAccept = 0x010, kNavBack = 0x020;

// The pad is the script's slot 0, the game's user 0.
class MenuPadDriver {
 public:
  MenuPadDriver(LiveOutput& out, zq6test::PadScript& script, std::function<void()> close_by_key)
      : out_(out), script_(script), close_by_key_(std::move(close_by_key)) {}

  // The first thing that did not come about, empty while all did.
  std::string failure;
  // Tries of SetCombo, the first ones included.
  int attempts = 0;

  bool Fail(const std::string& what) {
    if (failure.empty()) failure = what;
    return false;
  }
  LiveOutput& out() { return out_; }

  // Writes script lines once the child reads the script.
  bool Write(const std::string& lines) {
    for (const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(30));
         std::chrono::steady_clock::now() < until;) {
      if (script_.Write(lines)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail("the script pipe was never read");
  }
  std::optional<NavLine> WaitNav(size_t from, const std::function<bool(const NavLine&)>& want) {
    return out_.Wait<NavLine>([&](const std::string& out) { return FindNav(out, from, want); });
  }
  // The game read user 0's pad after `from` (a new packet: the line shows even while the menu blanks it).
  bool WaitGameRead(size_t from) { return out_.WaitText("demo: PAD u=0 r=0", from).has_value(); }

  // The pad plugged in and read by the game.
  bool Connect() {
    if (!out_.WaitText("INPUT native reader: dedicated SDL3 thread running", 0, std::chrono::seconds(60))) {
      return Fail("no pad reader");
    }
    const size_t from = out_.Size();
    if (!Write("attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n")) return false;
    const auto connected = out_.WaitText("CONTROLLER CONNECTED: Gamepad - Test Gamepad", from);
    if (!connected || !WaitGameRead(*connected)) return Fail("the game never read the pad");
    return true;
  }
  // START + BACK held until the menu draws its first frame, then released; the focus then lands on the
  // first control of the first tab.
  bool Open() {
    const size_t from = out_.Size();
    if (!Write("press 0 6\npress 0 4\n")) return false;
    const auto first = WaitNav(from, [](const NavLine& n) { return n.frame == 1; });
    if (!first) return Fail("START + BACK did not open the menu");
    open_ = true;
    const size_t released = out_.Size();
    if (!Write("release 0 6\nrelease 0 4\n") || !WaitGameRead(released)) return Fail("START + BACK never released");
    return Land(0, first->end);
  }
  // START + BACK held until the menu closed (they stay held); the position after "MENU closed".
  std::optional<size_t> Close() {
    const size_t from = out_.Size();
    if (!Write("press 0 6\npress 0 4\n")) return std::nullopt;
    const auto closed = out_.WaitText("MENU closed\n", from);
    if (!closed) {
      Fail("START + BACK did not close the menu");
      return std::nullopt;
    }
    open_ = false;
    return closed;
  }
  // After a failure: the menu closed by its key and the scene ended, so that the run ends.
  void EndRun() {
    if (open_) close_by_key_();
    Write("release 0 6\nrelease 0 4\npress 0 8\n");
  }

  // Presses and releases a navigating button, each once the menu handed the last to ImGui, and waits
  // until the focus settled: the focus lines up to then show every move the press gave (one, or more
  // when ImGui repeated it). The index of the focus line that showed it settled.
  std::optional<size_t> Tap(PadButton button, uint32_t bit) {
    const std::string key = HeldName(button);
    on_first_control_ = false;
    Scan();
    const size_t since = nav_.lines().size();
    const size_t from = out_.Size();
    if (!Write("press 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto down = WaitNav(from, [bit](const NavLine& n) { return (n.bits & bit) != 0; });
    if (!Write("release 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto up = down ? WaitNav(down->end, [](const NavLine& n) { return n.bits == 0; }) : std::nullopt;
    const auto settled = up ? out_.Wait<size_t>([&](const std::string& out) {
      nav_.Scan(out);
      return nav_.SettledAfter(since, key);
    })
                            : std::nullopt;
    if (!settled) {
      Fail("the menu never saw button " + std::to_string(button) + (down ? " released" : ""));
      return std::nullopt;
    }
    return settled;
  }
  // A shoulder button's tab step, until the menu shows `tab` and the game read the release (see
  // ShoulderStep); the output position after the line of the frame that first drew it.
  std::optional<size_t> StepTab(PadButton button, int tab) {
    ShoulderStep step(button, tab);
    const bool done = out_.Wait<bool>([&](const std::string& out) -> std::optional<bool> {
                            if (step(out, script_)) return true;
                            return std::nullopt;
                          }).has_value();
    if (!done) {
      Fail("no step to tab " + std::to_string(tab));
      return std::nullopt;
    }
    on_first_control_ = false;
    return step.drawn_end();
  }
  // The focus on the first control of `tab` (the open one), as a tab change puts it (TabSteps).
  bool FocusFirstControl(int tab) {
    std::optional<size_t> shown;
    for (int at = tab; const int to : TabSteps(tab, tab)) {
      if (!(shown = StepTab(Shoulder(at, to), to))) return false;
      at = to;
    }
    return Land(tab, *shown);
  }
  // Moves the focus to position `target` of the walk (below its first item when positive, above it when
  // negative), a press at a time; a step ImGui repeated is walked back. False when the focus was lost (a
  // new walk starts over) or did not get there within a bound of presses.
  bool Walk(int target) {
    for (int press = 0; press < 2 * std::abs(target) + 8; ++press) {
      nav_.Follow();
      if (nav_.lost()) return false;
      if (nav_.index() == target) return true;
      const bool down = nav_.index() < target;
      nav_.Moving(down ? 1 : -1);
      if (!Tap(down ? kPadDown : kPadUp, down ? kNavDown : kNavUp)) return false;
    }
    return false;
  }
  // On the open tab `tab`: the combo `down_steps` below its first control set to the entry `entry_steps`
  // from the one it shows (up when negative), until `done` shows in the output; the walk starts over
  // from the tab's first control when the focus got lost.
  bool SetCombo(int tab, int down_steps, int entry_steps, const std::string& done, const std::string& what) {
    for (int attempt = 0; attempt < 8 && failure.empty(); ++attempt) {
      ++attempts;
      if (!on_first_control_ && !FocusFirstControl(tab)) return false;
      on_first_control_ = false;  // a try that fails starts over from a new landing
      if (!Walk(down_steps)) continue;
      const uint32_t combo = nav_.Focus();
      const std::optional<size_t> opened = Tap(kPadA, kNavAccept);
      if (!opened) return false;
      // The combo's list opens on the shown entry, which takes the focus.
      const std::optional<uint32_t> shown = WaitFocusOff(combo, *opened);
      if (!shown) return Fail(what + ": its list never took the focus");
      nav_.Restart(*shown);
      if (!Walk(entry_steps)) {
        if (!Tap(kPadB, kNavBack)) return false;  // closed, nothing chosen
        continue;
      }
      const size_t from = out_.Size();
      if (!Tap(kPadA, kNavAccept)) return false;
      if (!out_.WaitText(done, from)) return Fail(what + " was chosen but never applied");
      return true;
    }
    return Fail(what + " was never set");
  }

 private:
  // Reads the focus lines printed so far.
  void Scan() {
    out_.Wait<bool>([&](const std::string& out) {
      nav_.Scan(out);
      return std::optional<bool>(true);
    });
  }
  // Waits for the focus to land on `tab` after output position `from`; a new walk starts there.
  bool Land(int tab, size_t from) {
    const auto landed = out_.Wait<uint32_t>([&](const std::string& out) -> std::optional<uint32_t> {
      nav_.Scan(out);
      for (const MenuNavLine& line : nav_.lines()) {
        if (line.landed && line.tab == tab && line.end > from) return line.focus;
      }
      return std::nullopt;
    });
    if (!landed) return Fail("the focus never landed on tab " + std::to_string(tab));
    nav_.Restart(*landed);
    on_first_control_ = true;
    return true;
  }
  // The first item other than `item` that the focus is on from focus line `at` on.
  std::optional<uint32_t> WaitFocusOff(uint32_t item, size_t at) {
    return out_.Wait<uint32_t>([&](const std::string& out) -> std::optional<uint32_t> {
      nav_.Scan(out);
      for (size_t i = at; i < nav_.lines().size(); ++i) {
        const MenuNavLine& line = nav_.lines()[i];
        if (!line.landed && line.focus != 0 && line.focus != item) return line.focus;
      }
      return std::nullopt;
    });
  }

  LiveOutput& out_;
  zq6test::PadScript& script_;
  std::function<void()> close_by_key_;
  bool open_ = false;
  MenuNav nav_;
  bool on_first_control_ = false;  // the focus landed on the open tab's first control, nothing moved it since
};

}  // namespace game_test
