// A whole run of the options menu driven by a virtual gamepad (REX_TEST_VIRTUAL_PADS) over the demo's
// pad-play scene: START + BACK held opens it, the D-pad and A set "Vertical sync" and "Render resolution",
// the right shoulder steps to GAME, the footer's Save writes the zq6.toml beside a copy of zq6, START + BACK
// close it and the pad reaches the game again; the next run starts from that file.
//
// A driver thread paces every press by the menu's "MENU pad" lines (ZQ6_MENU_DEBUG): ImGui takes a frame's
// navigation at the next frame's start and repeats a direction held longer than its key-repeat delay
// (0.2 s of its clock), which a loaded machine can reach between a press and its release. A move counts
// only when the lines prove ImGui saw the direction for less than that; otherwise the driver puts the focus
// back on a known control (a tab step there and back) and tries again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "support/pad_script.h"
#include "support/read_file.h"
#include "zq6_run.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The child's output as the driver thread sees it while the run goes on.
class LiveOutput {
 public:
  // The run's watch: hands each new state of the output over.
  bool Update(const std::string& output) {
    std::lock_guard lock(mutex_);
    output_ = output;
    changed_.notify_all();
    return over_;
  }
  // The run is over (or the driver is done): waits end at once.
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
                        std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<T> found = find(output_)) return found;
      if (over_ || changed_.wait_until(lock, until) == std::cv_status::timeout) return find(output_);
    }
  }
  // Waits until `text` shows after byte `from`; the position after it.
  std::optional<size_t> WaitText(const std::string& text, size_t from, std::chrono::seconds limit = 30s) {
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
std::optional<NavLine> FindNav(const std::string& out, size_t from, const std::function<bool(const NavLine&)>& want) {
  static const std::regex line(R"(MENU pad nav=([0-9a-f]{3}) x=-?\d y=-?\d tab=(-?\d) frame=(\d+) t=([0-9.]+)\n)");
  for (auto it = std::sregex_iterator(out.begin() + long(from), out.end(), line); it != std::sregex_iterator(); ++it) {
    NavLine nav{uint32_t(std::stoul((*it)[1], nullptr, 16)), std::stoi((*it)[2]), std::stoi((*it)[3]),
                std::stod((*it)[4]), from + size_t(it->position() + it->length())};
    if (want(nav)) return nav;
  }
  return std::nullopt;
}

// SDL's button numbers of the virtual gamepad, and the menu pad's navigation bits they give.
enum Button { kA = 0, kB = 1, kBack = 4, kStart = 6, kRightStick = 8, kL1 = 9, kR1 = 10, kUp = 11, kDown = 12, kLeft = 13 };
constexpr uint32_t kNavUp = 0x001, kNavDown = 0x002, kNavLeft = 0x004, kNavAccept = 0x010, kNavBack = 0x020;

// ImGui's repeat of a held direction (its key-repeat delay of 0.275 s times 0.72), less a margin.
constexpr double kRepeatAfter = 0.19;

class PadDriver {
 public:
  PadDriver(LiveOutput& out, zq6test::PadScript& script, std::function<void()> close_by_key)
      : out_(out), script_(script), close_by_key_(std::move(close_by_key)) {}

  // The steps of the run; false (with `failure` set) when one did not come about.
  bool Drive(const fs::path& settings) {
    return Connect() && Open() && SetVerticalSync() && SetRenderResolution() && Screenshot() && SaveFromGame(settings) &&
           CloseAndPlay();
  }
  // After a failure: the menu closed by its key and the scene ended, so that the run ends.
  void EndRun() {
    if (open_) close_by_key_();
    Write("release 0 6\nrelease 0 4\npress 0 8\n");
  }

  std::string failure;
  std::string shot;  // the F9 picture's path
  int attempts = 0;  // tries of the two combos, the first ones included

 private:
  bool Fail(const std::string& what) {
    if (failure.empty()) failure = what;
    return false;
  }
  // Writes script lines once the child reads the script.
  bool Write(const std::string& lines) {
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (script_.Write(lines)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Fail("the script pipe was never read");
  }
  std::optional<NavLine> WaitNav(size_t from, const std::function<bool(const NavLine&)>& want) {
    return out_.Wait<NavLine>([&](const std::string& out) { return FindNav(out, from, want); });
  }
  // The game read user 0's pad after `from` (a new packet: the line shows even while the menu blanks it).
  bool WaitGameRead(size_t from) { return out_.WaitText("demo: PAD u=0 r=0", from).has_value(); }

  struct Press {
    NavLine down, up;
    // ImGui saw the press in frames down.frame + 1 .. up.frame, for less than its repeat delay: one step.
    bool once() const { return up.frame == down.frame + 1 || up.t - down.t < kRepeatAfter; }
  };
  // Presses and releases a navigating button, each once ImGui has been handed the last.
  std::optional<Press> Tap(Button button, uint32_t bit) {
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
  std::optional<int> StepTab(Button button, int tab) {
    const size_t from = out_.Size();
    if (!Write("press 0 " + std::to_string(button) + "\n")) return std::nullopt;
    const auto shown = WaitNav(from, [tab](const NavLine& n) { return n.tab == tab; });
    const size_t released = out_.Size();
    if (!Write("release 0 " + std::to_string(button) + "\n") || !shown || !WaitGameRead(released)) {
      Fail("no step to tab " + std::to_string(tab));
      return std::nullopt;
    }
    return shown->frame;
  }
  // The focus on the first GRAPHICS control, as a tab change puts it: the frame GRAPHICS came back in.
  std::optional<int> FocusFirstGraphicsControl() {
    if (!StepTab(kR1, 1)) return std::nullopt;
    return StepTab(kL1, 0);
  }
  // `count` single steps of a direction after the focus was set in frame `focused` (it lands two frames
  // later); false when one may have been a repeat.
  bool Steps(Button button, uint32_t bit, int count, int focused) {
    for (int i = 0; i < count; ++i) {
      const std::optional<Press> press = Tap(button, bit);
      if (!press || !press->once() || press->down.frame < focused + 2) return false;
    }
    return true;
  }
  // Sets the combo `down_steps` below the first GRAPHICS control to the entry `entry_steps` from the shown
  // one (up when negative), until `done` shows.
  bool SetCombo(int down_steps, int entry_steps, const std::string& done, const std::string& what) {
    for (int attempt = 0; attempt < 8 && failure.empty(); ++attempt) {
      ++attempts;
      std::optional<int> focused = std::exchange(focus_known_, std::nullopt);
      if (!focused) focused = FocusFirstGraphicsControl();
      if (!focused) return false;
      if (!Steps(kDown, kNavDown, down_steps, *focused)) continue;
      if (!Tap(kA, kNavAccept)) return false;  // the combo's list opens on the shown entry
      if (!Steps(entry_steps < 0 ? kUp : kDown, entry_steps < 0 ? kNavUp : kNavDown, std::abs(entry_steps), 0)) {
        if (!Tap(kB, kNavBack)) return false;  // closed, nothing chosen
        continue;
      }
      const size_t from = out_.Size();
      if (!Tap(kA, kNavAccept)) return false;
      if (out_.WaitText(done, from, 10s)) return true;
    }
    return Fail(what + " was never set");
  }

  bool Connect() {
    if (!out_.WaitText("INPUT native reader: dedicated SDL3 thread running", 0, 60s)) return Fail("no pad reader");
    const size_t from = out_.Size();
    if (!Write("attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n")) return false;
    const auto connected = out_.WaitText("CONTROLLER CONNECTED: Gamepad - Test Gamepad", from);
    if (!connected || !WaitGameRead(*connected)) return Fail("the game never read the pad");
    return true;
  }
  bool Open() {
    const size_t from = out_.Size();
    if (!Write("press 0 6\npress 0 4\n")) return false;
    const auto first = WaitNav(from, [](const NavLine& n) { return n.frame == 1; });
    if (!first) return Fail("START + BACK did not open the menu");
    open_ = true;
    focus_known_ = 0;  // the pad's opening puts the focus on the first control in the menu's first frame
    const size_t released = out_.Size();
    if (!Write("release 0 6\nrelease 0 4\n") || !WaitGameRead(released)) return Fail("START + BACK never released");
    return true;
  }
  // "Vertical sync", just below the first control, from "Smooth" (mailbox) up to "On" (fifo).
  bool SetVerticalSync() {
    return SetCombo(1, -1, "present fifo\n", "Vertical sync");
  }
  // "Render resolution", below "Vertical sync" and "Window size" (the window is windowed), from 720p two
  // entries down to 1080p.
  bool SetRenderResolution() {
    return SetCombo(3, 2, "RENDER option: internal resolution 1920x1080 (scale 1.500)\n", "Render resolution");
  }
  bool Screenshot() {
    const size_t from = out_.Size();
    press_f9_();
    const auto saved = out_.Wait<std::string>([from](const std::string& out) -> std::optional<std::string> {
      const size_t at = out.find("SCREENSHOT saved ", from);
      const size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      return out.substr(at + 17, end - at - 17);
    });
    if (!saved) return Fail("no screenshot");
    shot = *saved;
    return true;
  }
  // GAME with the right shoulder; then down to the footer and left to its first button (both stop at the
  // window's edge, so a repeat does no harm), and A.
  bool SaveFromGame(const fs::path& settings) {
    if (!StepTab(kR1, 1)) return false;
    for (int i = 0; i < 14; ++i) {
      if (!Tap(kDown, kNavDown)) return false;
    }
    for (int i = 0; i < 5; ++i) {
      if (!Tap(kLeft, kNavLeft)) return false;
    }
    if (!Tap(kA, kNavAccept)) return false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::error_code error;
      if (fs::file_size(settings, error) > 0 && !error) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Fail("Save wrote no settings file");
  }
  // START + BACK held again close the menu; then A, with them still held, reaches the game.
  bool CloseAndPlay() {
    const size_t from = out_.Size();
    if (!Write("press 0 6\npress 0 4\n")) return false;
    const auto closed = out_.WaitText("MENU closed\n", from);
    if (!closed) return Fail("START + BACK did not close the menu");
    open_ = false;
    if (!Write("press 0 0\n")) return false;
    if (!out_.WaitText(" btn=1030 ", *closed)) return Fail("A never reached the game");
    return Write("release 0 0\nrelease 0 4\nrelease 0 6\npress 0 8\n");
  }

 public:
  std::function<void()> press_f9_;

 private:
  LiveOutput& out_;
  zq6test::PadScript& script_;
  std::function<void()> close_by_key_;
  bool open_ = false;
  std::optional<int> focus_known_;  // the frame that put the focus on the first control, when nothing moved it
};

class DemoMenuPad : public Zq6Run {
 protected:
  // zq6 and its two libraries copied into a folder of the test's, so that the zq6.toml beside it is the
  // test's own.
  fs::path CopyZq6() {
    const fs::path folder = home() / "app";
    fs::create_directories(folder);
    const fs::path built = fs::path(ZQ6_PATH).parent_path();
    for (const char* file : {"zq6", "librexruntime.so", "libzq6game.so"}) fs::copy_file(built / file, folder / file);
    program_ = folder / "zq6";
    return folder;
  }
  void Key(const char* key) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool", "key", key};
    options.env = {{"DISPLAY", display_.name()}};
    EXPECT_EQ(zq6test::RunChild(options, std::chrono::seconds(10)).status, 0);
  }
};

// The width and height in a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
  const std::string bytes = zq6test::ReadWhole(path);
  if (bytes.size() < 24) return {0, 0};
  const auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(DemoMenuPad, APadOpensTheMenuSetsTwoOptionsSavesThemAndClosesIt) {
  const fs::path folder = CopyZq6();
  const fs::path settings = folder / "zq6.toml";
  const fs::path runtime = home() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  deadline_ = 150s;

  zq6test::PadScript script((home() / "pads.fifo").string());
  LiveOutput live;
  PadDriver driver(live, script, [this] { Key("F2"); });
  driver.press_f9_ = [this] { Key("F9"); };
  bool driven = false;
  std::thread drive([&] {
    driven = driver.Drive(settings);
    if (!driven) driver.EndRun();
    script.Close();
  });
  const zq6test::ChildRun run = RunZq6({{"ZQ6_VK_VALIDATION", "1"},
                                        {"XDG_RUNTIME_DIR", runtime.string()},
                                        {"ZQ6_DEMO_SCENE", "pad-play"},
                                        {"ZQ6_DEMO_FRAMES", "1000000"},
                                        {"REX_TEST_VIRTUAL_PADS", script.path()},
                                        {"ZQ6_MENU_DEBUG", "1"},
                                        {"ZQ6_TEST_SET", "kb_green=\\@0"}},
                                       {DemoRoot(), PackArg()}, [&](const std::string& out) { return live.Update(out); });
  live.Over();
  drive.join();
  const std::string& out = run.output;
  ASSERT_TRUE(driven) << driver.failure << "\n" << out;
  EXPECT_EQ(run.status, 0) << out;
  ExpectDemoPassed(out);
  EXPECT_THAT(out, Not(HasSubstr("VULKAN ERROR:")));
  RecordProperty("combo_attempts", driver.attempts);

  // Vertical sync, then render resolution, each printed and reaching the renderer.
  const std::string gfx = "GFX render options: ";
  const std::string tail = ", msaa on, anisotropy 0x (0 = as the game sets), present ";
  ExpectInOrder(out, {gfx + "720p" + tail + "fifo\n", "present mode 2 on ", gfx + "1080p" + tail + "fifo\n",
                      "RENDER option: internal resolution 1920x1080 (scale 1.500)\n"});
  EXPECT_EQ(zq6test::ReadWhole(runtime / "zq6_render.txt"), "1920x1080 MSAA on\n");
  EXPECT_EQ(PngSize(driver.shot), std::make_pair(1920u, 1080u)) << driver.shot;

  // Until START + BACK closed the menu the game saw no button of user 0's pad but those two (held to open
  // it), although A and the D-pad were pressed; then A with them.
  const size_t closed = out.find("MENU closed\n");
  ASSERT_NE(closed, std::string::npos);
  const std::regex pad_line(R"(demo: PAD u=0 r=0 pkt=\d+ btn=([0-9a-f]{4}))");
  int blank = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.begin() + long(closed), pad_line); it != std::sregex_iterator();
       ++it) {
    const uint32_t buttons = uint32_t(std::stoul((*it)[1], nullptr, 16));
    EXPECT_EQ(buttons & ~0x0030u, 0u) << (*it)[0];
    blank += buttons == 0;
  }
  EXPECT_GE(blank, 10);
  EXPECT_NE(out.find(" btn=1030 ", closed), std::string::npos);

  // The file Save wrote: the header, 18 quoted and 12 unquoted lines with the chosen values.
  const std::string text = zq6test::ReadWhole(settings);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31) << text;
  EXPECT_EQ(text.rfind("# ZQ6 graphics settings (written by the in-game menu, F2)\n", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("\nrender_resolution = \"1080p\"\n"));
  EXPECT_THAT(text, HasSubstr("\npresent_mode = \"fifo\"\n"));
  EXPECT_THAT(text, HasSubstr("\nkb_green = \"\\\\\"\n"));

  // The next start reads it.
  const zq6test::ChildRun next = RunZq6({{"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "60"}, {"ZQ6_DUMP_CVARS", "1"}},
                                        {DemoRoot(), PackArg()});
  EXPECT_EQ(next.status, 0) << next.output;
  ExpectDemoPassed(next.output);
  EXPECT_THAT(next.output, HasSubstr("CVAR [ZQ6] kb_green = \\ (default A) -- "));
  EXPECT_THAT(next.output, HasSubstr(gfx + "1080p" + tail + "fifo\n"));
  EXPECT_EQ(zq6test::ReadWhole(settings), text);
}

}  // namespace
}  // namespace game_test
