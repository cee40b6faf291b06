// The launcher's task slots: replacing the main task and starting the game through "launch".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher_fixture.h"

namespace launcher_test {
namespace {

using ::testing::HasSubstr;

class LauncherAppTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    app_ = std::make_unique<LauncherApp>(context_);
  }
  void TearDown() override { app_.reset(); }

  // A built game that is a script: it logs its arguments and what it was given, writes to both output
  // streams and ends with ZQ6FAKE_EXIT (0 when unset); with ZQ6FAKE_DEMO set it first writes the demo's
  // scene and frame switches ("unset" for one not set), with ZQ6FAKE_FOLDER the folder it runs in.
  void MakeFakeGame() {
    const fs::path app = prefix() / "app";
    fs::create_directories(app);
    std::ofstream(app / "zq6") << "#!/bin/sh\n"
                                  "[ -n \"$ZQ6FAKE_DEMO\" ] && "
                                  "echo \"scene=${ZQ6_DEMO_SCENE-unset} frames=${ZQ6_DEMO_FRAMES-unset}\"\n"
                                  "[ -n \"$ZQ6FAKE_FOLDER\" ] && echo \"game folder: $(pwd -P)\"\n"
                                  "echo \"game args: $*\"\n"
                                  "echo \"game stderr\" >&2\n"
                                  "[ -n \"$ZQ6FAKE_SLEEP\" ] && sleep \"$ZQ6FAKE_SLEEP\"\n"
                                  "exit ${ZQ6FAKE_EXIT:-0}\n";
    fs::permissions(app / "zq6", fs::perms::owner_all);
  }
  fs::path GameOutput() const { return prefix() / "app" / "logs" / "game-output.log"; }

  rex::ui::SDLWindowedAppContext context_;
  std::unique_ptr<LauncherApp> app_;
};

TEST_F(LauncherAppTest, StartTaskStartsTheNewChildBeforeTheOldOneIsStopped) {
  env_.Set("ZQ6INSTALL_DELAY_MS", "10000");
  app_->StartTask(Task::Kind::Build, {"install", "/g"});
  EXPECT_EQ(app_->task_title, "Building the game");
  EXPECT_EQ(app_->screen, 2);
  ASSERT_TRUE(WaitLines(*app_->task, 1));
  app_->screen = 0;

  app_->StartTask(Task::Kind::Update, {"update", "--apply"});
  EXPECT_EQ(app_->task_title, "Updating Velmora");
  EXPECT_EQ(app_->screen, 2);
  EXPECT_EQ(app_->task->kind, Task::Kind::Update);

  // The new installer logs its start once Python is up, maybe after the old one's SIGTERM.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Entries(InstallerLog(), "start").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto log = InstallerLog();
  const auto starts = Entries(log, "start");
  const auto terms = Entries(log, "sigterm");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].pid, starts[0].pid);
  // The old installer saw the new one already running when its SIGTERM came.
  const auto siblings = Entries(log, "siblings");
  ASSERT_EQ(siblings.size(), 1u);
  EXPECT_THAT(" " + siblings[0].value + " ", HasSubstr(" " + std::to_string(starts[1].pid) + " "));
}

TEST_F(LauncherAppTest, TaskTitles) {
  env_.Set("ZQ6_INSTALLER_CMD", "true");
  const std::pair<Task::Kind, const char*> titles[] = {{Task::Kind::Build, "Building the game"},
                                                       {Task::Kind::Rebuild, "Rebuilding the game"},
                                                       {Task::Kind::Update, "Updating Velmora"},
                                                       {Task::Kind::Report, "Saving a problem report"},
                                                       {Task::Kind::UpdateCheck, "Saving a problem report"}};
  for (const auto& [kind, title] : titles) {
    app_->StartTask(kind, {});
    EXPECT_EQ(app_->task_title, title);
  }
}

struct PlayCase {
  std::optional<std::string> game_args;
  std::vector<std::string> extra;
};

TEST_F(LauncherAppTest, PlayRunsLaunchBehindTheShellWrapper) {
  MakeFakeGame();
  // Selected the documented way, with the automatic Play on: none of it may reach the game.
  for (const char* name : {"ZQ6_LAUNCHER", "ZQ6_LAUNCHER_SCREEN", "ZQ6_TEST_LAUNCHER_PLAY", "ZQ6_TEST_MAPPER",
                           "ZQ6_TEST_MAPPER_ONLY"}) {
    env_.Set(name, "1");
  }
  const PlayCase cases[] = {{std::nullopt, {}}, {"", {}}, {"a  b", {"a", "b"}}};
  for (const PlayCase& c : cases) {
    fs::remove(log_path());
    env_.Set("ZQ6_LAUNCHER_GAME_ARGS", c.game_args);
    app_->flash = 0;
    app_->Play();
    EXPECT_EQ(app_->screen, 4);
    EXPECT_EQ(app_->flash, 1.0f);
    EXPECT_LE(app_->play_start, std::chrono::steady_clock::now());
    ASSERT_TRUE(WaitDone(*app_->play_task));
    EXPECT_EQ(app_->play_task->exit_code, 0) << TailText(*app_->play_task);
    EXPECT_TRUE(Tail(*app_->play_task).empty()) << TailText(*app_->play_task);

    // What the shell made "launch" from: the installer's words, "launch" and the extra words, its output
    // in the game log and its input from /dev/null.
    const auto log = InstallerLog();
    std::string expected_argv = std::string(PYTHON3) + "\t-m\tzq6install\tlaunch";
    for (const std::string& word : c.extra) expected_argv += "\t" + word;
    ASSERT_EQ(Entries(log, "argv").size(), 1u);
    EXPECT_EQ(Entries(log, "argv")[0].value, expected_argv);
    EXPECT_EQ(Entries(log, "stdin")[0].value, "/dev/null");
    EXPECT_EQ(Entries(log, "stdout")[0].value, GameOutput().string());
    std::vector<std::string> variables;
    for (const LogEntry& entry : Entries(log, "env")) variables.push_back(entry.value.substr(0, entry.value.find('=')));
    EXPECT_THAT(variables, ::testing::Contains("ZQ6_GAME_OUTPUT"));
    EXPECT_THAT(Entries(log, "env"), ::testing::Contains(::testing::Field(
                                         &LogEntry::value, "ZQ6_GAME_OUTPUT=" + GameOutput().string())));
    for (const char* name : {"ZQ6_LAUNCHER", "ZQ6_LAUNCHER_SCREEN", "ZQ6_TEST_LAUNCHER_PLAY", "ZQ6_TEST_MAPPER",
                             "ZQ6_TEST_MAPPER_ONLY"}) {
      EXPECT_THAT(variables, ::testing::Not(::testing::Contains(name)));
    }

    // The game's two streams, this run's only.
    std::string expected_output = "game args: --game_data_root=" + (prefix() / "app" / "game").string();
    for (const std::string& word : c.extra) expected_output += " " + word;
    EXPECT_EQ(zq6test::ReadWhole(GameOutput()), expected_output + "\ngame stderr\n");
  }
}

// Play starts the demo the way a player plays it, its pad-play scene held for an hour of frames, unless the
// launcher's environment names a scene: one it names, even empty (the demo's default run), is kept, and
// so is a frame count.
TEST_F(LauncherAppTest, PlayStartsThePlayedSceneUnlessTheEnvironmentNamesOne) {
  MakeFakeGame();
  env_.Set("ZQ6FAKE_DEMO", "1");
  struct Case {
    std::optional<std::string> scene, frames;
    const char* game_sees;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, "scene=pad-play frames=216000"},
                        {std::nullopt, "50", "scene=pad-play frames=50"},
                        {"", std::nullopt, "scene= frames=unset"},
                        {"gpu", std::nullopt, "scene=gpu frames=unset"},
                        {"gpu", "7", "scene=gpu frames=7"}};
  for (const Case& c : cases) {
    env_.Set("ZQ6_DEMO_SCENE", c.scene);
    env_.Set("ZQ6_DEMO_FRAMES", c.frames);
    app_->Play();
    ASSERT_TRUE(WaitDone(*app_->play_task));
    EXPECT_EQ(app_->play_task->exit_code, 0);
    const std::string output = zq6test::ReadWhole(GameOutput());
    EXPECT_EQ(output.substr(0, output.find('\n')), c.game_sees) << output;
  }
}

// The game runs in its own folder, the prefix's "app", whatever folder the launcher was started from; what
// was given relatively to the launcher's folder still names the same place there: the prefix, and the
// folders and files the extra words name (a list of packages too). Other words pass unchanged.
TEST_F(LauncherAppTest, TheGameRunsInItsOwnFolderAndRelativePathsStillNameTheirPlaces) {
  MakeFakeGame();
  env_.Set("ZQ6FAKE_FOLDER", "1");
  const fs::path here = scratch() / "launcher folder";
  fs::create_directories(here);
  const CurrentFolder cwd(here);
  const std::string at = fs::current_path().string();
  struct Case {
    std::string prefix;
    std::optional<std::string> game_args;
    std::string game_args_seen;
  };
  const Case cases[] = {
      {prefix().string(), std::nullopt, "--game_data_root=" + (prefix() / "app" / "game").string()},
      {"../prefix",
       "--user_data_root=saves --install_content=dlc/a.pkg;/packs/b.pkg --cache_root=/c --log_level=debug x/y",
       "--game_data_root=" + at + "/../prefix/app/game --user_data_root=" + at + "/saves --install_content=" + at +
           "/dlc/a.pkg;/packs/b.pkg --cache_root=/c --log_level=debug x/y"},
      {"../prefix", "--game_data_root=../game", "--game_data_root=" + at + "/../prefix/app/game --game_data_root=" + at +
                                                    "/../game"},
  };
  for (const Case& c : cases) {
    env_.Set("ZQ6_PREFIX", c.prefix);
    env_.Set("ZQ6_LAUNCHER_GAME_ARGS", c.game_args);
    app_->Play();
    ASSERT_TRUE(WaitDone(*app_->play_task));
    EXPECT_EQ(app_->play_task->exit_code, 0) << TailText(*app_->play_task);
    EXPECT_EQ(zq6test::ReadWhole(GameOutput()), "game folder: " + fs::canonical(prefix() / "app").string() +
                                                     "\ngame args: " + c.game_args_seen + "\ngame stderr\n")
        << c.prefix;
  }
  EXPECT_TRUE(fs::is_empty(here));
}

TEST_F(LauncherAppTest, AGameThatFailsGivesItsExitCode) {
  MakeFakeGame();
  env_.Set("ZQ6FAKE_EXIT", "3");
  app_->Play();
  ASSERT_TRUE(WaitDone(*app_->play_task));
  EXPECT_EQ(app_->play_task->exit_code, 3);
}

TEST_F(LauncherAppTest, PlayWithoutABuiltGameFailsInTheOutputLog) {
  app_->Play();
  ASSERT_TRUE(WaitDone(*app_->play_task));
  EXPECT_EQ(app_->play_task->exit_code, 1);
  EXPECT_THAT(zq6test::ReadWhole(GameOutput()), HasSubstr("error: the game is not built: "));
}

TEST_F(LauncherAppTest, APrefixWhereNoLogFolderCanBeMadeEndsTheGameWithAnError) {
  fs::create_directories(prefix());
  std::ofstream(prefix() / "app") << "a file where the app folder belongs";
  app_->Play();
  ASSERT_TRUE(WaitDone(*app_->play_task));
  EXPECT_NE(app_->play_task->exit_code, 0);
  EXPECT_FALSE(Tail(*app_->play_task).empty());  // the shell's complaint about its redirection
}

TEST_F(LauncherAppTest, ASecondPlayLeavesTheFirstGameRunningAndItIsReapedWhenItEnds) {
  MakeFakeGame();
  env_.Set("ZQ6FAKE_SLEEP", "2");
  app_->Play();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (Entries(InstallerLog(), "start").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Entries(InstallerLog(), "start").size(), 1u);
  const int first = Entries(InstallerLog(), "start")[0].pid;

  env_.Set("ZQ6FAKE_SLEEP", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  app_->Play();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(kill(first, 0), 0);  // still running: dropping a play task never stops its game
  ASSERT_TRUE(WaitDone(*app_->play_task));
  EXPECT_EQ(app_->play_task->exit_code, 0);
  // When the first game ends nobody watches it any more, yet it does not stay a zombie.
  EXPECT_TRUE(WaitGone(first));
}

}  // namespace
}  // namespace launcher_test
