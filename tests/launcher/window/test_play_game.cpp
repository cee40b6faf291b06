// The launcher starting the real zq6 that the stand-in installer built into a prefix, on an X display of
// the test's own (Xvfb): the demo game runs to its end behind "launch" and the shell wrapper, and a new
// user's first Play makes the shader pack and plays on the native GPU.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher_fixture.h"
#include "support/child_run.h"
#include "support/own_display.h"
#include "support/targets_picture.h"
#include "support/text_search.h"
#include "support/wait_for.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using zq6test::ExpectInOrder;
using zq6test::Occurrences;

class PlayGame : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    ASSERT_TRUE(display_.Start());
    // The game's own folders lie in the test's folder, so that no settings of the machine count.
    env_.Set("DISPLAY", display_.name());
    env_.Set("HOME", (scratch() / "home").string());
    env_.Set("XDG_DATA_HOME", (scratch() / "home" / "data").string());
    env_.Set("SDL_AUDIODRIVER", "dummy");
    env_.Set("ZQ6_DEMO_RUN_SECONDS", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(Install(MakeGameCopy(scratch() / "game copy")));
    app_ = std::make_unique<LauncherApp>(context_);
  }

  // The stand-in installer builds the game from the copy into the prefix.
  void Install(const fs::path& copy) {
    zq6os::SpawnOptions install;
    install.argv = {PYTHON3, "-m", "zq6install", "install", copy.string()};
    const zq6test::ChildRun run = zq6test::RunChild(install, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.output;
    fs::remove(log_path());  // the log then holds the launches alone
  }

  void TearDown() override {
    app_.reset();
    display_.Stop();
  }

  fs::path GameOutput() const { return prefix() / "app" / "logs" / "game-output.log"; }

  zq6test::OwnDisplay display_;
  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<LauncherApp> app_;
};

TEST_F(PlayGame, TheInstalledCopyRunsTheDemoWithItsOwnSettingsAndLogs) {
  std::ofstream(prefix() / "app" / "zq6.toml") << "log_level = \"debug\"\n";
  zq6os::SpawnOptions game;
  game.argv = {(prefix() / "app" / "zq6").string(), "--game_data_root=" + (prefix() / "app" / "game").string()};
  const zq6test::ChildRun run = zq6test::RunChild(game, std::chrono::seconds(90));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Execution complete"));
  EXPECT_THAT(run.output, HasSubstr("Loaded config: zq6.toml"));
  ASSERT_TRUE(fs::is_directory(prefix() / "app" / "logs"));
  EXPECT_FALSE(fs::is_empty(prefix() / "app" / "logs"));

  game.argv.back() = "--game_data_root=" + (scratch() / "missing").string();
  const zq6test::ChildRun missing = zq6test::RunChild(game, std::chrono::seconds(90));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_THAT(missing.output, HasSubstr("--game_data_root does not exist: " + (scratch() / "missing").string()));
}

TEST_F(PlayGame, PlayRunsTheGameToItsEndAndItsOutputGoesToTheLog) {
  // Selected the documented way: the game must still start as the game.
  env_.Set("ZQ6_LAUNCHER", "1");
  for (int run = 0; run < 2; ++run) {
    app_->Play();
    ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
    const std::string output = zq6test::ReadWhole(GameOutput());
    EXPECT_EQ(app_->play_task->exit_code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Execution complete"));
    EXPECT_EQ(Occurrences(output, "demo: zq6game_open"), 1u) << "only the latest run:\n" << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("LAUNCHER: ")));
  }
}

// A setting changed the way the settings screen writes it (the launcher's settings file beside the
// built program) is read by the game started afterwards: its debug log names the file.
TEST_F(PlayGame, AGameStartedAfterASettingsChangeReadsTheFile) {
  env_.Set("ZQ6_LAUNCHER_GAME_ARGS", "--log_level=debug");
  app_->settings.Load();
  app_->settings.Set("render_resolution", "1080p", true);
  ASSERT_EQ(app_->settings.path, (prefix() / "app" / "zq6.toml").string());
  EXPECT_THAT(zq6test::ReadWhole(app_->settings.path), HasSubstr("render_resolution = \"1080p\"\n"));
  app_->Play();
  ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
  const std::string output = zq6test::ReadWhole(GameOutput());
  EXPECT_EQ(app_->play_task->exit_code, 0) << output;
  EXPECT_THAT(output, HasSubstr("[debug] Loaded config: zq6.toml\n"));
}

TEST_F(PlayGame, AMissingGameFolderEndsTheGameWithCode1) {
  fs::remove_all(prefix() / "app" / "game");
  app_->Play();
  ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
  EXPECT_EQ(app_->play_task->exit_code, 1);
  EXPECT_THAT(zq6test::ReadWhole(GameOutput()),
              HasSubstr("--game_data_root does not exist: " + (prefix() / "app" / "game").string()));
}

TEST_F(PlayGame, ASecondPlayLeavesTheFirstGameRunning) {
  env_.Set("ZQ6_DEMO_RUN_SECONDS", "6");
  app_->Play();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Entries(InstallerLog(), "start").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Entries(InstallerLog(), "start").size(), 1u);
  const int first = Entries(InstallerLog(), "start")[0].pid;

  env_.Set("ZQ6_DEMO_RUN_SECONDS", std::nullopt);
  app_->Play();
  EXPECT_EQ(kill(first, 0), 0);
  EXPECT_FALSE(app_->play_task->done);
  ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
  EXPECT_EQ(app_->play_task->exit_code, 0);
  // The first game ends on its own and is collected although nothing watches it.
  EXPECT_TRUE(WaitGone(first, std::chrono::seconds(90)));
}

// A problem report made in a game that the launcher started lands beside the game's output log, in the
// prefix's app/logs, and holds the install record of the prefix, whatever folder the launcher itself was
// started from; nothing is written into that folder.
TEST_F(PlayGame, AReportOfAGameStartedFromTheLauncherLandsBesideItsOutputLog) {
  const fs::path end = scratch() / "end";
  // The options menu, whose test aid writes the report, needs an overlay: the SDK's presenter gives one
  // without a shader pack.
  env_.Set("ZQ6_LAUNCHER_GAME_ARGS", "--gpu=sdk --gpu_plugin=test-sdlrenderer");
  env_.Set("ZQ6_TEST_REPORT", "2");
  env_.Set("ZQ6_DEMO_RUN_SECONDS", "600");
  env_.Set("ZQ6_DEMO_RUN_UNTIL", end.string());
  const fs::path here = scratch() / "launcher folder";
  fs::create_directories(here);
  const CurrentFolder cwd(here);

  app_->Play();
  const auto output = [&] { return zq6test::ReadWhole(GameOutput()); };
  const auto reported = [](const std::string& log) {
    const size_t at = log.find("TEST_REPORT ");
    return at != std::string::npos && log.find('\n', at) != std::string::npos;
  };
  EXPECT_TRUE(zq6test::WaitFor([&] { return app_->play_task->done || reported(output()); }, std::chrono::seconds(180)));
  std::ofstream{end};
  ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
  const std::string log = output();
  EXPECT_EQ(app_->play_task->exit_code, 0) << log;

  // The report: its ZIP in the game's log folder, written without an error.
  const std::string logs = fs::canonical(prefix() / "app" / "logs").string();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("TEST_REPORT (.*)/(report-[0-9]{8}-[0-9]{6})\\.zip  screenshot=0\n")))
      << log;
  EXPECT_EQ(m[1].str(), logs);
  const std::string stem = m[2];
  EXPECT_TRUE(fs::is_regular_file(prefix() / "app" / "logs" / (stem + ".zip")));
  const std::string text = zq6test::ReadWhole(prefix() / "app" / "logs" / (stem + ".txt"));
  EXPECT_THAT(text, HasSubstr("\n===== Install =====\n" + zq6test::ReadWhole(prefix() / "install.json") + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("(no install.json: a development build)")));
  // The launcher's own folder stays as it was.
  EXPECT_TRUE(fs::is_empty(here)) << fs::directory_iterator(here)->path();
}

// A new user's first Play, as the README tells it: a copy of the demo's data folder without its link,
// installed by the stand-in, then Play with no switch of the demo set. The installer placed the shader
// tools beside the game, so the first start makes the pack from the copy's gen/ folder and the game plays
// on the native GPU: its window shows the picture, and the game stays until it is ended.
TEST_F(PlayGame, AFreshInstallPlaysOnTheNativeGpuWithThePackMadeAtTheFirstStart) {
  for (const char* name : {"ZQ6_DEMO_SCENE", "ZQ6_DEMO_FRAMES", "ZQ6_GPU", "ZQ6_GPU_RENDERER", "ZQ6_SHADER_CACHE",
                           "ZQ6_SHADER_AUTOBUILD", "ZQ6_NATIVE_TOOLS", "ZQ6_SHADER_PE", "ZQ6PIPELINE_MODE"}) {
    env_.Set(name, std::nullopt);
  }
  const fs::path end = scratch() / "end";
  env_.Set("ZQ6_DEMO_RUN_UNTIL", end.string());
  const fs::path copy = scratch() / "demo copy";
  fs::copy(DEMO_GAME_DIR, copy, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  ASSERT_NO_FATAL_FAILURE(Install(copy));

  app_->Play();
  // The pack is made in the background while the game plays; two busy cores take two minutes for it. The
  // renderer reloads it once it is made, or, where the build was quicker than the renderer's start (a
  // slow, instrumented zq6), finds it there at its first frame.
  const auto output = [&] { return zq6test::ReadWhole(GameOutput()); };
  static const std::regex first_load("RENDER vulkan ready on .* \\([1-9][0-9]* shaders in the cache\\)\n");
  const auto reloaded = [](const std::string& log) {
    return log.find("RENDER shader cache reloaded: ") != std::string::npos;
  };
  const bool taken = zq6test::WaitFor(
      [&] {
        const std::string log = output();
        return app_->play_task->done || reloaded(log) || std::regex_search(log, first_load);
      },
      std::chrono::seconds(300));
  EXPECT_TRUE(taken);
  EXPECT_FALSE(app_->play_task->done) << "the game ended before its pack was made:\n" << output();

  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  zq6test::Pixels last;
  const bool shown = zq6test::WaitFor(
      [&] {
        const ::Window window = zq6test::FindGameWindow(display);
        last = window ? zq6test::WindowPixels(display, window) : zq6test::Pixels{};
        return zq6test::ShowsQuadrants(last);
      },
      std::chrono::seconds(30));
  XCloseDisplay(display);
  EXPECT_TRUE(shown) << "the game's window, " << last.width << " x " << last.height << ", never showed the picture";

  std::ofstream{end};
  ASSERT_TRUE(WaitDone(*app_->play_task, std::chrono::seconds(90)));
  const std::string log = output();
  EXPECT_EQ(app_->play_task->exit_code, 0) << log;
  if (reloaded(log)) {
    ExpectInOrder(log, {"SHADERS: no shaders.pak: making it from the game in the background (first start, about 15 s)\n",
                        "GPU native: zq6gpu executes the command stream", "demo: targets: front ", "demo: PAD u=0 ",
                        "SHADERS: shaders.pak made in ", "RENDER shader cache reloaded: ", "Execution complete"});
  } else {
    ExpectInOrder(log, {"SHADERS: no shaders.pak: making it from the game in the background (first start, about 15 s)\n",
                        "SHADERS: shaders.pak made in ", "RENDER vulkan ready on ", "Execution complete"});
  }
  EXPECT_THAT(log, Not(HasSubstr("using the SDK's renderer instead")));
  EXPECT_THAT(log, Not(HasSubstr("VULKAN ERROR")));
  // The pack is the one the build makes for the demo, in the new user's own data folder.
  EXPECT_EQ(zq6test::ReadWhole(scratch() / "home" / "data" / "zq6" / "shaders" / "shaders.pak"),
            zq6test::ReadWhole(fs::path(DEMO_GAME_DIR) / "shaders" / "shaders.pak"));
}

}  // namespace
}  // namespace launcher_test
