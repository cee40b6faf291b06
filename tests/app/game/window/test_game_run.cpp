// Whole runs of zq6 on the demo game module and its data folder, each on an X display of its own (Xvfb):
// what the program prints, the window it opens and how it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/other_client.h"
#include "support/text_search.h"
#include "support/time_scale.h"
#include "support/window_pixels.h"
#include "support/targets_picture.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using RunResult = zq6test::ChildRun;

constexpr const char* kTitle = "zq6 [rexglue-v0.10.0.24-dev.gbd833a2-Release]";

class GameRun : public Zq6Run {
 protected:
  // A shader pack of the current format: the native GPU is chosen and the overlay dialogs exist.
  std::string CurrentPackFolder() {
    const std::filesystem::path folder = home() / "pack";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "shaders.pak", std::ios::binary) << std::string("ZQ6SHDR1\x02\x00\x00\x00", 12);
    return folder.string();
  }
};

TEST_F(GameRun, DemoRunsToItsEndThroughTheOrderlyPath) {
  const RunResult run = RunZq6({}, {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectInOrder(run.output, {
                                "demo: zq6game_open",
                                "MODULE: ",
                                ": contract v1, 179 kernel imports, 916 overridden game functions\n",
                                "demo: done",  // the entry ran through the override table to its end
                                "Execution complete",
                            });
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("MESSAGEBOX")));
  EXPECT_THAT(run.output, Not(HasSubstr("hard-exiting")));
  // No pack under the run's own data folder: the SDK's renderer is used, and said so once.
  EXPECT_THAT(run.output, HasSubstr("GPU: native selected but there is no current shader cache (shaders.pak) in '" +
                                    (home() / "data" / "zq6" / "shaders").string() + "'"));
}

// Before the module launches, the native window is recorded for the renderer first, then the shader
// observer is installed, then the players are dealt, and the requested content is installed last (it may
// look at what the game has loaded).
TEST_F(GameRun, TheModuleLaunchIsPreparedInItsOrder) {
  const RunResult run = RunZq6({{"ZQ6_DEMO_FRAMES", "5"},
                                {"ZQ6_D3D_OBSERVE", (home() / "no-pack").string()},
                                {"ZQ6_CTRL_DEBUG", "1"}},
                               {DemoRoot(), PackArg(), "--install_content=" + (home() / "none.bin").string()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectInOrder(run.output, {"NATIVE WINDOW: ", "D3DOBS cannot open the shader cache ", "CTRLDBG user0 ", "DLC: "});
}

TEST_F(GameRun, WindowCarriesTheTitleWhileTheGameRuns) {
  std::string tree;
  const RunResult run = RunZq6({{"ZQ6_DEMO_RUN_SECONDS", "3"}}, {DemoRoot()}, [&](const std::string& output) {
    if (output.find("demo: done") == std::string::npos) return false;
    tree = display_.WindowTree();
    return true;
  });
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(tree, HasSubstr(std::string("\"") + kTitle + "\"")) << tree;
  EXPECT_THAT(run.output, HasSubstr("Execution complete"));
}

TEST_F(GameRun, QuitTestClosesTheWindowAndExitsWithZeroAtOnce) {
  // The quit comes while the game still runs: its checks are usually done by then, but on a loaded machine
  // they may not be, and the quit ends the run all the same.
  const auto seconds = [](int n) { return std::to_string(zq6test::Scaled(std::chrono::seconds(n)).count()); };
  const RunResult run = RunZq6({{"ZQ6_SHADER_CACHE", CurrentPackFolder()}, {"ZQ6_DEMO_RUN_SECONDS", seconds(60)},
                                {"ZQ6_TEST_QUIT", seconds(20)}},
                               {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectInOrder(run.output, {"QUIT test: asking the application to quit\n", "Window closing, shutting down...",
                             "Title terminated; hard-exiting process."});
  EXPECT_THAT(run.output, Not(HasSubstr("Execution complete")));  // the game was still running
  EXPECT_THAT(run.output, Not(HasSubstr("GPU: native selected")));
  EXPECT_LT(run.seconds, 40.0 * zq6test::TimeScale());
}

// Another X client takes the game's window away: it destroys the window or kills the game's connection
// (as xkill does), before the renderer has presented anything (right when the window is handed to the
// renderer, which starts only with the game's GPU scene) or while the game's frames are shown. Each ends
// the run as the window's close request does, with one line saying why, never through Xlib's handlers
// that end the process with status 1.
TEST_F(GameRun, AWindowTakenAwayByAnotherClientEndsTheRunAsItsCloseRequest) {
  struct Case {
    zq6test::TakenAway how;
    bool presented;  // after the game's frames show, else before the renderer starts
  };
  const Case cases[] = {{zq6test::TakenAway::kDestroyed, false},
                        {zq6test::TakenAway::kKilled, false},
                        {zq6test::TakenAway::kDestroyed, true},
                        {zq6test::TakenAway::kKilled, true}};
  // One connection for all the runs: with none left between two, the server would reset.
  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(zq6test::Name(c.how)) + (c.presented ? ", frames shown" : ", before the renderer"));
    bool taken = false;
    const RunResult run = RunZq6(
        {{"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "100000"}}, {DemoRoot(), PackArg()},
        zq6test::TakeAwayWhen(
            display, c.how, "NATIVE WINDOW: X11 surface", [display] { return zq6test::FindGameWindow(display); },
            c.presented ? std::function<bool(const zq6test::Pixels&)>(zq6test::ShowsQuadrants) : nullptr, &taken));
    zq6test::ExpectEndedAsClosed(run, c.how, taken);
    ExpectInOrder(run.output, {zq6test::NoticeOf(c.how), "Window closing, shutting down..."});
    if (!c.presented) {
      EXPECT_THAT(run.output, Not(HasSubstr("RENDER internal resolution")));
    }
  }
  XCloseDisplay(display);
}

// Output that nobody reads any more (its reader went away, as `| head` does): zq6's writes fail and the
// game runs on to its orderly end, not ended by SIGPIPE; the same holds for a write to an X connection
// that another client ended (above).
TEST_F(GameRun, OutputThatNobodyReadsLeavesTheRunToItsOrderlyEnd) {
  const std::filesystem::path wrapper = home() / "unread.sh";
  std::ofstream(wrapper) << "#!/bin/bash\n'" << ZQ6_PATH << "' \"$@\" 2>&1 | :\necho \"zq6 status ${PIPESTATUS[0]}\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  program_ = wrapper;
  const RunResult run = RunZq6({}, {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "zq6 status 0\n");
}

TEST_F(GameRun, ToastTestListsTheAchievementsAndShowsOne) {
  const RunResult run = RunZq6({{"ZQ6_SHADER_CACHE", CurrentPackFolder()}, {"ZQ6_DEMO_RUN_SECONDS", "4"},
                                {"ZQ6_TEST_TOAST", "2"}, {"ZQ6_TEST_TOAST_NAME", "Combo"}},
                               {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectInOrder(run.output, {
                                "TOAST test: 3 achievements known\n",
                                "TOAST test: #0 id=1 image=101 icon='ach_first_song' label='First Song'\n",
                                "TOAST test: #1 id=2 image=102 icon='ach_full_combo' label='Full Combo'\n",
                                "TOAST test: #2 id=3 image=103 icon='ach_encore' label='Encore'\n",
                                "TOAST test: showing #1 id=2 'Full Combo'\n",  // the first label holding "Combo"
                                "TOAST test: shown #1\n",
                                "Execution complete",
                            });
  EXPECT_THAT(run.output, Not(HasSubstr("shown #2")));
}

TEST_F(GameRun, ToastTestRepeatsTwelveTimesWhenAskedToRepeat) {
  const RunResult run = RunZq6({{"ZQ6_SHADER_CACHE", CurrentPackFolder()}, {"ZQ6_DEMO_RUN_SECONDS", "16"},
                                {"ZQ6_TEST_TOAST", "2"}, {"ZQ6_TEST_TOAST_EVERY", "1"}},
                               {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectInOrder(run.output, {"TOAST test: showing #0 id=1 'First Song'\n",  // no name asked for: the first
                             "TOAST test: shown #1\n", "TOAST test: shown #2\n", "TOAST test: shown #12\n",
                             "Execution complete"});
  EXPECT_THAT(run.output, Not(HasSubstr("shown #13")));
}

TEST_F(GameRun, MissingGameDataFolderEndsWithOneAndAMessageBox) {
  const std::string missing = (home() / "no-such-game").string();
  const RunResult run = RunZq6({}, {"--game_data_root=" + missing});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("MESSAGEBOX: --game_data_root does not exist: " + missing + "\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));
}

// With the SDK's graphics (no current shader cache), a GPU plugin that cannot be loaded is a start-up
// failure: one message box, status 1, the game never starts.
TEST_F(GameRun, AGpuPluginThatCannotLoadEndsWithOneAndAMessageBox) {
  const RunResult run = RunZq6({{"ZQ6_SHADER_CACHE", (home() / "no-pack").string()}},
                               {DemoRoot(), "--gpu_plugin=no-such-plugin"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("MESSAGEBOX: Failed to load GPU plugin 'no-such-plugin'. See log for details.\n"));
  const size_t box = run.output.find("MESSAGEBOX: ");
  EXPECT_EQ(run.output.find("MESSAGEBOX: ", box + 1), std::string::npos) << "one box:\n" << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));
}

// On SDL's dummy video driver the launcher's window has no surface, so the launcher ends at once with
// its message; the game module is never opened on the way.
TEST_F(GameRun, LauncherRequestNeverOpensTheGameModule) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--launcher=true"}, std::vector<std::string>{"--guitar-mapper"}}) {
    const RunResult run =
        RunZq6({{"ZQ6_GAME_MODULE", (home() / "missing.so").string()}, {"SDL_VIDEODRIVER", "dummy"}}, args);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("MODULE: ")));
    EXPECT_THAT(run.output, HasSubstr("LAUNCHER: no native window"));
  }
  const RunResult by_env = RunZq6(
      {{"ZQ6_GAME_MODULE", (home() / "missing.so").string()}, {"ZQ6_LAUNCHER", "1"}, {"SDL_VIDEODRIVER", "dummy"}}, {});
  EXPECT_THAT(by_env.output, Not(HasSubstr("MODULE: ")));
  EXPECT_THAT(by_env.output, HasSubstr("LAUNCHER: no native window"));
}

}  // namespace
}  // namespace game_test
