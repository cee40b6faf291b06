// Whole runs of zq6 with the FPS window and problem reports: the window over the game in the presented
// window's dumps, following show_fps while the game runs (the menu's checkbox), and problem reports of a
// real session (install record, pads, audio, slowdown log, session log, the game's picture), asked for
// from the menu's GAME tab, or by ZQ6_TEST_REPORT with the SDK's presenter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fps_window_dumps.h"
#include "support/pixels.h"
#include "support/png_read.h"
#include "menu_driver.h"
#include "support/pad_script.h"
#include "support/read_file.h"
#include "support/targets_picture.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = zq6test::Pixels::Rgb;

// The targets scene's quadrants, away from the FPS window's corner.
void ExpectQuadrants(const zq6test::Pixels& p, const std::string& what) {
  EXPECT_EQ(p.At(500, 300), (Rgb{255, 0, 0})) << what;
  EXPECT_EQ(p.At(960, 180), (Rgb{0, 255, 0})) << what;
  EXPECT_EQ(p.At(320, 540), (Rgb{0, 0, 255})) << what;
  EXPECT_EQ(p.At(960, 540), (Rgb{255, 255, 255})) << what;
}

class DemoFpsWindow : public Zq6Run {
 protected:
  zq6test::ChildRun Run(Env env, std::vector<std::string> args,
                        std::function<bool(const std::string&)> watch = nullptr) {
    // The targets scene unless the run names another.
    if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "ZQ6_DEMO_SCENE"; })) {
      env.emplace_back("ZQ6_DEMO_SCENE", "targets");
    }
    env.insert(env.end(), {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_RENDER_DUMP", (home() / "dump").string()},
                           {"ZQ6_RENDER_DUMP_FINAL", "1"}, {"ZQ6_RENDER_DUMP_MAX", "100"}});
    args.insert(args.begin(), {DemoRoot(), PackArg()});
    zq6test::ChildRun run = RunZq6(std::move(env), std::move(args), std::move(watch));
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
    return run;
  }
};

TEST_F(DemoFpsWindow, TheFlagShowsTheWindowOverTheGameAndNothingElseChanges) {
  struct Case {
    const char* flag;
    const char* vblank_hz;
    bool shown;
    std::vector<Rgb> colours;
  };
  const Case cases[] = {{"--show_fps=true", "60", true, kAnyFpsRate},
                        {"--show_fps=true", "40", true, {kFpsRed}},
                        {"--show_fps=false", "60", false, kAnyFpsRate}};
  for (const Case& c : cases) {
    // The rate shown is the mean of the newest 30 intervals, never above the paced rate: at 40 Hz it is red
    // from the first dump on.
    const zq6test::ChildRun run =
        Run({{"ZQ6_DEMO_FRAMES", "90"}, {"ZQ6_RENDER_DUMP_EVERY", "30"}, {"ZQ6_VBLANK_HZ", c.vblank_hz}}, {c.flag});
    const std::vector<Dump> dumps = Dumps(run.output);
    ASSERT_EQ(dumps.size(), 3u) << run.output;
    for (const Dump& dump : dumps) {
      const zq6test::Pixels p = zq6test::ReadPpm(dump.path);
      ASSERT_EQ(p.width, 1280u) << dump.path;
      EXPECT_EQ(ShowsFpsBox(p, c.colours), c.shown) << c.flag << " " << c.vblank_hz << " Hz " << dump.path;
      ExpectQuadrants(p, dump.path);
      if (!c.shown) {
        EXPECT_EQ(p.At(20, 20), (Rgb{255, 0, 0})) << dump.path;
      }
    }
  }
}

// Changes of show_fps while the game runs reach the window at the UI thread's next frame: the GAME tab's
// checkbox turns it on and then off again, each once the window shows the state before (the pad-play
// scene draws the targets picture and reads the pads the menu takes while open; the FPS window's corner
// is left of the panel). Then, in a second run, off and on again at once (ZQ6_TEST_SET at the aid's
// start, with no window yet) leave one window, which every later frame shows.
TEST_F(DemoFpsWindow, TheWindowFollowsTheFlagWhileTheGameRuns) {
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  zq6test::PadScript pads((home() / "pads.fifo").string());
  MenuDriver menu(pads, display_.name());
  constexpr size_t kShowFps = 1;  // the GAME tab's checkbox, down from its first control
  const auto fps_shown = [this](bool shown) {
    return [watch = WindowShows(display_.name(), [shown](const zq6test::Pixels& p) {
              return ShowsFpsBox(p) == shown && p.At(1200, 650) == Rgb{255, 255, 255};  // right of the panel
            })](const std::string&) mutable { return watch(); };
  };
  menu.WaitFor(kNativeReaderRunning)
      .Pads("attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n")
      .WaitFor("CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
      .Then(fps_shown(false), false)
      .Xdotool({"key", "F2"})
      .FocusLands()
      .NavTo(kShowFps)
      .Tap("A")
      .Then(fps_shown(true), false)
      .Tap("A")
      .Then(fps_shown(false), false)
      .Then([this](const std::string&) {
        EndTheRun();
        return true;
      });
  const zq6test::ChildRun run =
      Run({{"ZQ6_DEMO_SCENE", "pad-play"}, {"ZQ6_DEMO_FRAMES", "1000000"}, {"ZQ6_TEST_TAB_GAME", "1"},
           {"ZQ6_MENU_DEBUG", "1"}, {"REX_TEST_VIRTUAL_PADS", pads.path()}},
          {}, std::ref(menu));
  EXPECT_EQ(menu.reached(), menu.steps()) << "the run stopped at this step\n" << run.output;

  const zq6test::ChildRun at_once =
      Run({{"ZQ6_DEMO_FRAMES", "90"}, {"ZQ6_RENDER_DUMP_EVERY", "30"},
           {"ZQ6_TEST_SET", "show_fps=false@0;show_fps=true@0"}},
          {});
  ExpectInOrder(at_once.output, {"TESTSET show_fps=false@0\n", "TESTSET show_fps=true@0\n"});
  const std::vector<Dump> dumps = Dumps(at_once.output);
  ASSERT_FALSE(dumps.empty()) << at_once.output;
  EXPECT_TRUE(ShowsFpsBox(zq6test::ReadPpm(dumps.back().path))) << dumps.back().path;
}

// A report run as a user has it: the game installed in <prefix>/app with its install record in <prefix>,
// started from there, with a home folder, pads, sound and a slowdown log.
class DemoReport : public Zq6Run {
 protected:
  void SetUp() override {
    Zq6Run::SetUp();
    prefix_ = home() / "prefix";
    working_dir_ = prefix_ / "app";
    user_home_ = home() / "home" / "ab";
    std::filesystem::create_directories(working_dir_ / "logs");
    std::filesystem::create_directories(user_home_);
    std::ofstream(prefix_ / "install.json") << "{\n  \"version\": \"1.4.1\",\n  \"game_dir\": \"" << user_home_.string()
                                            << "/games/q2\"\n}";
    std::ofstream perf(working_dir_ / "logs" / "perf.log");
    for (int i = 1; i <= 50; ++i) perf << "slow frame " << i << ": 40.0 ms\n";
  }

  // The archive's members, extracted into a folder of their own; the names in `names`.
  std::filesystem::path Extract(const std::string& archive, std::vector<std::string>* names) {
    const std::filesystem::path out = home() / "extracted";
    EXPECT_EQ(std::system(("python3 -m zipfile -t '" + archive + "' >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("python3 -m zipfile -e '" + archive + "' '" + out.string() + "'").c_str()), 0);
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("unzip -tq '" + archive + "' >/dev/null").c_str()), 0);
    }
    for (const auto& entry : std::filesystem::directory_iterator(out)) names->push_back(entry.path().filename());
    std::sort(names->begin(), names->end());
    return out;
  }

  // The report is out (its line comes once the archive is written): the run's frames and hold may end.
  static bool ReportWritten(const std::string& output) {
    const size_t at = output.find("TEST_REPORT ");
    return at != std::string::npos && output.find('\n', at) != std::string::npos;
  }

  // The report line's archive path, its error text and its screenshot switch.
  static bool ReportLine(const std::string& output, std::string* archive, std::string* error, int* screenshot) {
    std::smatch m;
    static const std::regex kLine(R"(TEST_REPORT (\S*) (.*) screenshot=([01])\n)");
    if (!std::regex_search(output, m, kLine)) return false;
    *archive = m[1];
    *error = m[2];
    *screenshot = std::stoi(m[3]);
    return true;
  }

  // The pads attached and read, the scene on screen, then F2 opens the menu on the GAME tab
  // (ZQ6_TEST_TAB_GAME) and the navigation goes down to its "Save problem report" button.
  MenuDriver& ToTheReportButton(MenuDriver& menu, const std::string& attach, const std::string& connected) {
    constexpr size_t kSaveReport = 3;  // the GAME tab's control, down from its first
    return menu.WaitFor(kNativeReaderRunning)
        .Pads(attach)
        .WaitFor(connected)
        .Then([shown = QuadrantsShown(display_.name())](const std::string&) mutable { return shown(); }, false)
        .Xdotool({"key", "F2"})
        .FocusLands()
        .NavTo(kSaveReport);
  }

  std::filesystem::path prefix_;
  std::filesystem::path user_home_;
  zq6test::PadScript pads_{(home() / "pads.fifo").string()};
};

// The report is asked for from the menu's GAME tab once the window shows the scene, so that the frame rate
// has frames to count (a report at a fixed time could come before a loaded machine's first frames); the
// pad-play scene draws the targets picture and reads the pads, which the menu takes while open.
TEST_F(DemoReport, AReportOfARealSessionHoldsEachSourceWithTheHomeFolderMasked) {
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  MenuDriver menu(pads_, display_.name());
  ToTheReportButton(menu,
                    "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n"
                    "attach 1 gamepad 1234:5679 15 6 0 Other Gamepad\n",
                    "CONTROLLER CONNECTED: Gamepad - Other Gamepad")
      .Nav("right")  // the screenshot checkbox beside the button, on by default: off
      .Tap("A")
      .Nav("left")
      .Tap("A")
      .WaitForRegex({R"(MENU report: Saved: \S+\.zip)"})
      .Then([this](const std::string&) {
        EndTheRun();
        return true;
      });
  const zq6test::ChildRun run = RunZq6(
      {{"HOME", user_home_.string()}, {"ZQ6_DEMO_SCENE", "pad-play"}, {"ZQ6_DEMO_FRAMES", "1000000"},
       {"ZQ6_TEST_TAB_GAME", "1"}, {"ZQ6_MENU_DEBUG", "1"}, {"REX_TEST_VIRTUAL_PADS", pads_.path()},
       {"ZQ6_DEMO_AUDIO", "1"}, {"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", (home() / "audio.raw").string()},
       // Secrets of the environment never reach a report, also not through a flag nobody knows.
       {"API_TOKEN", "tok-5f1e0a"}, {"ACCESS_TOKEN", "acc-9b2c44"}, {"SECRET_KEY", "sec-77d0e1"},
       {"REX_CVAR_not_a_flag", "cvar-3a8f90"}},
      {DemoRoot(), PackArg(), "--log_level=debug"}, std::ref(menu));
  EXPECT_EQ(menu.reached(), menu.steps()) << "the run stopped at this step";
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  std::smatch saved;
  ASSERT_TRUE(std::regex_search(run.output, saved, std::regex(R"(MENU report: Saved: (\S+\.zip)(.*)\n)")))
      << run.output;
  const std::string archive = saved[1];
  EXPECT_EQ(std::filesystem::path(archive).parent_path(), working_dir_ / "logs");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(archive).filename().string(),
                               std::regex(R"(report-\d{8}-\d{6}\.zip)")))
      << archive;
  EXPECT_EQ(saved[2], "");  // no screenshot asked for

  std::vector<std::string> names;
  const std::filesystem::path out = Extract(archive, &names);
  const std::string stem = std::filesystem::path(archive).stem();
  ASSERT_EQ(names, std::vector<std::string>{stem + ".txt"});
  const std::string text = zq6test::ReadWhole(out / names[0]);

  ExpectInOrder(text, {"Velmora problem report\n", "Screenshot: not requested\n", "Attach the .zip",
                       "===== Install =====\n", "{\n  \"version\": \"1.4.1\",\n  \"game_dir\": \"~/games/q2\"\n}\n",
                       "===== System =====\n", "OS: ", "Kernel: ", "CPU: ", "RAM: ",
                       "===== Settings in use =====\n", "present_effect = bilinear\n", "show_fps = false\n",
                       "player 1: ", "player 2: ", "keyboard: ", "audio", "fps "});
  EXPECT_THAT(text, HasSubstr("Test Gamepad"));
  EXPECT_THAT(text, HasSubstr("Other Gamepad"));
  std::smatch fps;
  ASSERT_TRUE(std::regex_search(text, fps,
                                std::regex(R"(\nfps ([0-9.]+), frame [0-9.]+ ms, 1% low [0-9.]+, worst of the last 5 s [0-9.]+ ms\n)")))
      << text;
  // The game's frames are paced by the 60 Hz vertical blank: never faster, however fast the machine.
  EXPECT_GT(std::stod(fps[1]), 0.0);
  EXPECT_LT(std::stod(fps[1]), 70.0);
  // The slowdown log's last 40 lines, as the file held them then (the game may have added its own).
  ExpectInOrder(text, {"(logs/perf.log, last 40 lines)", "\n", "ms\n"});
  EXPECT_THAT(text, HasSubstr("slow frame 50: 40.0 ms\n"));
  EXPECT_THAT(text, Not(HasSubstr("slow frame 1: ")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(file: zq6_[^\n]*\.log, \d+ lines\n)"))) << text;
  // The home folder only as "~", though the debug log names paths under it.
  EXPECT_THAT(text, Not(HasSubstr(user_home_.string())));
  EXPECT_THAT(text, HasSubstr("~/"));
  for (const char* secret : {"tok-5f1e0a", "acc-9b2c44", "sec-77d0e1", "cvar-3a8f90"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(zq6test::ReadWhole(archive), Not(HasSubstr(secret)));
  }
}

// The report's picture: with the SDK's presenter, its capture of the guest output (a 2560 x 1440 test
// picture, halved); with the native GPU, the renderer's own picture of the game.
TEST_F(DemoReport, AReportWithAScreenshotHoldsTheGamesPicture) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
  };
  const Case cases[] = {
      {"sdk presenter",
       {"--gpu=sdk", "--gpu_plugin=test-sdlrenderer"},
       {{"REX_TEST_GUEST_OUTPUT", "2560x1440"}, {"ZQ6_DEMO_FRAMES", "60"}, {"ZQ6_TEST_REPORT", "2"}}},
      // The renderer's picture comes at a present: the report is asked for once the window shows the
      // scene, from the menu's GAME tab (the aid's fixed time could come before the renderer's first frame);
      // the pad-play scene draws the targets picture and reads the pads, which the menu takes while open.
      // With the FPS window on: the picture is the game's, without the overlay or the menu.
      {"native renderer",
       {PackArg(), "--show_fps=true"},
       {{"ZQ6_DEMO_SCENE", "pad-play"}, {"ZQ6_DEMO_FRAMES", "1000000"}, {"ZQ6_TEST_TAB_GAME", "1"},
        {"ZQ6_MENU_DEBUG", "1"}, {"REX_TEST_VIRTUAL_PADS", pads_.path()}}},
  };
  for (const Case& c : cases) {
    const bool native = c.args[0] != "--gpu=sdk";
    Env env = c.env;
    env.insert(env.end(), {{"HOME", user_home_.string()}, {"ZQ6_TEST_REPORT_SHOT", "1"},
                           {"ZQ6_DEMO_RUN_SECONDS", "3"}, {"ZQ6_VK_VALIDATION", "1"}});
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), DemoRoot());
    MenuDriver menu(pads_, display_.name());
    if (native) {
      deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
      ToTheReportButton(menu, "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n",
                        "CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n")
          .Tap("A")
          .WaitForRegex({R"(MENU report: Saved: \S+\.zip  )"})
          .Then([this](const std::string&) {
            EndTheRun();
            return true;
          });
    }
    const zq6test::ChildRun run =
        RunZq6(env, args, native ? std::function<bool(const std::string&)>(std::ref(menu)) : EndTheRunWhen(ReportWritten));
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR"))) << c.what;
    std::string archive, error;
    int screenshot = -1;
    if (native) {
      EXPECT_EQ(menu.reached(), menu.steps()) << "the run stopped at this step";
      std::smatch m;
      ASSERT_TRUE(std::regex_search(run.output, m, std::regex(R"(MENU report: Saved: (\S+\.zip)  (.*)\n)")))
          << run.output;
      archive = m[1];
      screenshot = m[2] == "(and a screenshot next to it)";
    } else {
      ASSERT_TRUE(ReportLine(run.output, &archive, &error, &screenshot)) << c.what << "\n" << run.output;
    }
    EXPECT_EQ(screenshot, 1) << c.what;
    std::vector<std::string> names;
    const std::filesystem::path out = Extract(archive, &names);
    const std::string stem = std::filesystem::path(archive).stem();
    ASSERT_EQ(names, (std::vector<std::string>{stem + ".png", stem + ".txt"})) << c.what;
    EXPECT_THAT(zq6test::ReadWhole(out / (stem + ".txt")),
                HasSubstr("Screenshot: " + stem + ".png (the game's picture only, no desktop)\n"));
    if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("pngcheck -q '" + (out / (stem + ".png")).string() + "' >/dev/null").c_str()), 0);
    }
    // 1280 x 720 either way: the test picture halved, the renderer's picture at its internal resolution.
    std::string png_error;
    const zq6test::Pixels picture = zq6test::ReadPng(out / (stem + ".png"), &png_error);
    ASSERT_EQ(picture.width, 1280u) << c.what << " " << png_error;
    ASSERT_EQ(picture.height, 720u) << c.what;
    if (c.args[0] == "--gpu=sdk") {
      // The test picture (red x mod 256, green y mod 256, blue 128), each pixel the 2 x 2 average.
      const auto average = [](uint32_t i) { return uint8_t((2 * uint8_t(2 * i) + 2 * uint8_t(2 * i + 1)) >> 2); };
      uint32_t wrong = 0;
      for (uint32_t y = 0; y < 720; ++y) {
        for (uint32_t x = 0; x < 1280; ++x) {
          if (!(picture.At(x, y) == Rgb{average(x), average(y), 128}) && wrong++ < 3) ADD_FAILURE() << x << "," << y;
        }
      }
      EXPECT_EQ(wrong, 0u);
    } else {
      ExpectQuadrants(picture, c.what);
      EXPECT_FALSE(ShowsFpsBox(picture)) << "the report's picture holds no overlay";
      EXPECT_EQ(picture.At(20, 20), (Rgb{255, 0, 0}));
    }
    std::filesystem::remove_all(out);
  }
}

}  // namespace
}  // namespace game_test
