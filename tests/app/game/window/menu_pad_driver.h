// Drives the options menu of a running zq6 with a virtual gamepad (REX_TEST_VIRTUAL_PADS through a
// PadScript) from a thread of the test, pacing every press by what the child printed: the menu's "MENU pad"
// and "MENU closed" lines (ZQ6_MENU_DEBUG) and the demo's "demo: PAD" lines (the pad-play scene).
//
// ImGui takes a frame's navigation at the next frame's start and repeats a direction held longer than its
// key-repeat delay (0.2 s of its clock), which a loaded machine can reach between a press and its release:
// Tap tells whether ImGui surely saw a press once, and SetCombo starts again from the tab's first control
// (a tab step there and back) until its steps were single ones.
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

#include "support/pad_script.h"
#include "support/time_scale.h"

namespace game_test {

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

// SDL's button numbers of the virtual gamepad, and the menu pad's navigation bits they give.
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
inline constexpr uint32_t kNavUp = 0x001, kNavDown = 0x002, kNavLeft = 0x004, kNavRight = 0x008,
                          kNavAccept = 0x010, kNavBack = 0x020;

// ImGui's repeat of a held direction (its key-repeat delay of 0.275 s times 0.72), less a margin.
inline constexpr double kRepeatAfter = 0.19;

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
  // START + BACK held until the menu draws its first frame, then released; the focus is then on the first
  // control of the first tab.
  bool Open() {
    const size_t from = out_.Size();
    if (!Write("press 0 6\npress 0 4\n")) return false;
    const auto first = WaitNav(from, [](const NavLine& n) { return n.frame == 1; });
    if (!first) return Fail("START + BACK did not open the menu");
    open_ = true;
    focus_known_ = 0;  // the pad's opening asks for the focus in the menu's first frame
    const size_t released = out_.Size();
    if (!Write("release 0 6\nrelease 0 4\n") || !WaitGameRead(released)) return Fail("START + BACK never released");
    return true;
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

  struct Press {
    NavLine down, up;
    // ImGui saw the press in frames down.frame + 1 .. up.frame, for less than its repeat delay: one step.
    bool once() const { return up.frame == down.frame + 1 || up.t - down.t < kRepeatAfter; }
  };
  // Presses and releases a navigating button, each once ImGui has been handed the last.
  std::optional<Press> Tap(PadButton button, uint32_t bit) {
    focus_known_.reset();
    const size_t from = out_.Size();
    if (!Write("press 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto down = WaitNav(from, [bit](const NavLine& n) { return (n.bits & bit) != 0; });
    if (!Write("release 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto up = down ? WaitNav(down->end, [](const NavLine& n) { return n.bits == 0; }) : std::nullopt;
    if (!up) {
      Fail("the menu never saw button " + std::to_string(button) + (down ? " released" : ""));
      return std::nullopt;
    }
    return Press{*down, *up};
  }
  // A shoulder button's tab step, until the menu shows `tab`; the frame that first drew it.
  std::optional<int> StepTab(PadButton button, int tab) {
    const size_t from = out_.Size();
    if (!Write("press 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto shown = WaitNav(from, [tab](const NavLine& n) { return n.tab == tab; });
    const size_t released = out_.Size();
    if (!Write("release 0 " + std::to_string(button) + "\n") || !shown || !WaitGameRead(released)) {
      Fail("no step to tab " + std::to_string(tab));
      return std::nullopt;
    }
    focus_known_.reset();
    return shown->frame;
  }
  // The focus on the first control of `tab` (the open one), as a tab change puts it: a step to the next
  // tab (the previous one for the last) and back. The frame `tab` came back in.
  std::optional<int> FocusFirstControl(int tab) {
    const bool last = tab == 3;
    if (!StepTab(last ? kPadL1 : kPadR1, last ? tab - 1 : tab + 1)) return std::nullopt;
    return StepTab(last ? kPadR1 : kPadL1, tab);
  }
  // `count` single steps of a direction after the focus was set in frame `focused` (it lands two frames
  // later); false when one may have been a repeat.
  bool Steps(PadButton button, uint32_t bit, int count, int focused) {
    for (int i = 0; i < count; ++i) {
      const std::optional<Press> press = Tap(button, bit);
      if (!press || !press->once() || press->down.frame < focused + 2) return false;
    }
    return true;
  }
  // On the open tab `tab`: the combo `down_steps` below its first control set to the entry `entry_steps`
  // from the one it shows (up when negative), tried again until `done` shows in the output.
  bool SetCombo(int tab, int down_steps, int entry_steps, const std::string& done, const std::string& what) {
    for (int attempt = 0; attempt < 8 && failure.empty(); ++attempt) {
      ++attempts;
      std::optional<int> focused = std::exchange(focus_known_, std::nullopt);
      if (!focused) focused = FocusFirstControl(tab);
      if (!focused) return false;
      if (!Steps(kPadDown, kNavDown, down_steps, *focused)) continue;
      if (!Tap(kPadA, kNavAccept)) return false;  // the combo's list opens on the shown entry
      if (!Steps(entry_steps < 0 ? kPadUp : kPadDown, entry_steps < 0 ? kNavUp : kNavDown, std::abs(entry_steps),
                 0)) {
        if (!Tap(kPadB, kNavBack)) return false;  // closed, nothing chosen
        continue;
      }
      const size_t from = out_.Size();
      if (!Tap(kPadA, kNavAccept)) return false;
      if (out_.WaitText(done, from, std::chrono::seconds(10))) return true;
    }
    return Fail(what + " was never set");
  }

 private:
  LiveOutput& out_;
  zq6test::PadScript& script_;
  std::function<void()> close_by_key_;
  bool open_ = false;
  std::optional<int> focus_known_;  // the frame that asked for the focus on the first control, nothing since
};

}  // namespace game_test
