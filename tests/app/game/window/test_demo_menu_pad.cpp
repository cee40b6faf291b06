// A whole run of the options menu driven by a virtual gamepad (REX_TEST_VIRTUAL_PADS) over the demo's
// pad-play scene: START + BACK held opens it, the D-pad and A set "Vertical sync" and "Render resolution",
// the right shoulder steps to GAME, the footer's Save writes the zq6.toml beside a copy of zq6, START + BACK
// close it and the pad reaches the game again; the next run starts from that file. Every press is paced
// by the menu's "MENU pad" lines (menu_pad_driver.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "menu_pad_driver.h"
#include "support/pad_script.h"
#include "support/read_file.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The run's steps after the pad is in.
class MenuRun {
 public:
  MenuRun(MenuPadDriver& pad, std::function<void()> press_f9) : pad_(pad), press_f9_(std::move(press_f9)) {}

  bool Drive(const fs::path& settings) {
    return pad_.Connect() && pad_.Open() && SetVerticalSync() && SetRenderResolution() && Screenshot() &&
           SaveFromGame(settings) && CloseAndPlay();
  }

  std::string shot;  // the F9 picture's path

 private:
  // "Vertical sync", just below the first control, from "Smooth" (mailbox) up to "On" (fifo).
  bool SetVerticalSync() { return pad_.SetCombo(0, 1, -1, "present fifo\n", "Vertical sync"); }
  // "Render resolution", below "Vertical sync" and "Window size" (the window is windowed), from 720p two
  // entries down to 1080p.
  bool SetRenderResolution() {
    return pad_.SetCombo(0, 3, 2, "RENDER option: internal resolution 1920x1080 (scale 1.500)\n", "Render resolution");
  }
  bool Screenshot() {
    const size_t from = pad_.out().Size();
    press_f9_();
    const auto saved = pad_.out().Wait<std::string>([from](const std::string& out) -> std::optional<std::string> {
      const size_t at = out.find("SCREENSHOT saved ", from);
      const size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      return out.substr(at + 17, end - at - 17);
    }, std::chrono::seconds(90));  // the picture comes at a present after the switch to 1080p: slow on lavapipe
    if (!saved) return pad_.Fail("no screenshot");
    shot = *saved;
    return true;
  }
  // GAME with the right shoulder; then down to the footer and left to its first button (both stop at the
  // window's edge, so a repeat does no harm), and A.
  bool SaveFromGame(const fs::path& settings) {
    if (!pad_.StepTab(kPadR1, 1)) return false;
    for (int i = 0; i < 14; ++i) {
      if (!pad_.Tap(kPadDown, kNavDown)) return false;
    }
    for (int i = 0; i < 5; ++i) {
      if (!pad_.Tap(kPadLeft, kNavLeft)) return false;
    }
    if (!pad_.Tap(kPadA, kNavAccept)) return false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::error_code error;
      if (fs::file_size(settings, error) > 0 && !error) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pad_.Fail("Save wrote no settings file");
  }
  // START + BACK held again close the menu; then A, with them still held, reaches the game; then the
  // right stick ends the scene.
  bool CloseAndPlay() {
    const std::optional<size_t> closed = pad_.Close();
    if (!closed || !pad_.Write("press 0 0\n")) return false;
    if (!pad_.out().WaitText(" btn=1030 ", *closed)) return pad_.Fail("A never reached the game");
    return pad_.Write("release 0 0\nrelease 0 4\nrelease 0 6\npress 0 8\n");
  }

  MenuPadDriver& pad_;
  std::function<void()> press_f9_;
};

class DemoMenuPad : public Zq6Run {
 protected:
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
  const fs::path folder = UseACopyOfZq6();
  const fs::path settings = folder / "zq6.toml";
  const fs::path runtime = home() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  deadline_ = 240s;

  zq6test::PadScript script((home() / "pads.fifo").string());
  LiveOutput live;
  MenuPadDriver pad(live, script, [this] { Key("F2"); });
  MenuRun steps(pad, [this] { Key("F9"); });
  bool driven = false;
  std::thread drive([&] {
    driven = steps.Drive(settings);
    if (!driven) pad.EndRun();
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
  ASSERT_TRUE(driven) << pad.failure << "\n" << out;
  EXPECT_EQ(run.status, 0) << out;
  ExpectDemoPassed(out);
  EXPECT_THAT(out, Not(HasSubstr("VULKAN ERROR:")));
  RecordProperty("combo_attempts", pad.attempts);

  // Vertical sync, then render resolution, each printed and reaching the renderer.
  const std::string gfx = "GFX render options: ";
  const std::string tail = ", msaa on, anisotropy 0x (0 = as the game sets), present ";
  ExpectInOrder(out, {gfx + "720p" + tail + "fifo\n", gfx + "1080p" + tail + "fifo\n",
                      "RENDER option: internal resolution 1920x1080 (scale 1.500)\n"});
  // The renderer's own line may come before the menu's: another thread.
  ExpectInOrder(out, {"present mode 1 on ", "present mode 2 on "});
  EXPECT_EQ(zq6test::ReadWhole(runtime / "zq6_render.txt"), "1920x1080 MSAA on\n");
  EXPECT_EQ(PngSize(steps.shot), std::make_pair(1920u, 1080u)) << steps.shot;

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
  const zq6test::ChildRun next = RunZq6({{"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "10"}, {"ZQ6_DUMP_CVARS", "1"}},
                                        {DemoRoot(), PackArg()});
  EXPECT_EQ(next.status, 0) << next.output;
  ExpectDemoPassed(next.output);
  EXPECT_THAT(next.output, HasSubstr("CVAR [ZQ6] kb_green = \\ (default A) -- "));
  EXPECT_THAT(next.output, HasSubstr(gfx + "1080p" + tail + "fifo\n"));
  EXPECT_EQ(zq6test::ReadWhole(settings), text);
}

}  // namespace
}  // namespace game_test
