// What a task makes of the installer's output: the progress lines, the kept lines and their limits, and
// the splitting of the byte stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/task.h"
#include "launcher_fixture.h"

namespace launcher_test {
namespace {

using std::string_literals::operator""s;

// A task whose program cannot start: done at once, with no reader, so lines can be fed to it directly.
std::unique_ptr<Task> FedTask() {
  zq6test::ScopedEnv env("ZQ6_INSTALLER_CMD", "/nonexistent/x");
  auto task = std::make_unique<Task>(Task::Kind::Build, std::vector<std::string>{});
  EXPECT_TRUE(task->done);
  EXPECT_FALSE(task->reader.joinable());
  std::lock_guard lock(task->mutex);
  task->tail.clear();
  return task;
}

struct ProgressCase {
  std::string line;
  bool progress_line;
  float progress;
  std::string status;
};

TEST(TaskLines, ProgressLinesSetProgressAndStatus) {
  const ProgressCase cases[] = {
      {"[42%] Compiling 58/109", true, 0.42f, "Compiling 58/109"},
      {"[150%] done", true, 1.0f, "done"},
      {"[42%]Compiling", true, 0.42f, "Compiling"},
      {"[0%] Looking for the game", true, 0.0f, "Looking for the game"},
      {"[100%]   \t Done", true, 1.0f, "Done"},
      {"[007%] x", true, 0.07f, "x"},
      {"[4294967295%] x", true, 1.0f, "x"},
      {"[42%] " + std::string(600, 's'), true, 0.42f, std::string(511, 's')},
      {"[42%] before\0after"s, true, 0.42f, "before"},
      {"[42%]", false, 0, ""},
      {"[42%]    ", false, 0, ""},
      {"Step [42%] x", false, 0, ""},
      {" [42%] x", false, 0, ""},
      {"[42] x", false, 0, ""},
      {"[%] x", false, 0, ""},
      {"[42%] \0x"s, false, 0, ""},
      // Only plain digits that fit in 32 bits: what sscanf would read as a huge or wrapped number is text.
      {"[-5%] x", false, 0, ""},
      {"[+5%] x", false, 0, ""},
      {"[ 5%] x", false, 0, ""},
      {"[4294967296%] x", false, 0, ""},
      {"[99999999999999999999%] x", false, 0, ""},
  };
  for (const ProgressCase& c : cases) {
    auto task = FedTask();
    task->Line(c.line);
    std::lock_guard lock(task->mutex);
    EXPECT_FLOAT_EQ(task->progress, c.progress) << c.line;
    EXPECT_EQ(task->status, c.status) << c.line;
    // Every line is stored whole, a progress line with its percentage.
    ASSERT_EQ(task->tail.size(), 1u) << c.line;
    EXPECT_EQ(task->tail.back(), c.line);
    EXPECT_EQ(task->log.back(), c.line);
    (void)c.progress_line;
  }
}

TEST(TaskLines, AProgressLineOfTextLeavesTheLastProgress) {
  auto task = FedTask();
  task->Line("[42%] Compiling 58/109");
  task->Line("[-5%] x");
  task->Line("");
  EXPECT_FLOAT_EQ(task->progress, 0.42f);
  EXPECT_EQ(task->status, "Compiling 58/109");
  EXPECT_EQ(task->log.size(), 2u);  // the empty line is dropped
}

TEST(TaskLines, TailKeeps200AndLogDropsItsFirst1000PastThe4000th) {
  auto task = FedTask();
  for (int i = 1; i <= 4001; ++i) task->Line("line " + std::to_string(i) + ";");
  EXPECT_EQ(task->tail.size(), 200u);
  EXPECT_EQ(task->tail.front(), "line 3802;");
  EXPECT_EQ(task->log.size(), 3001u);
  EXPECT_EQ(task->log.front(), "line 1001;");
  EXPECT_EQ(task->find_line("line 1000;"), "");
  EXPECT_EQ(task->find_line("line 1001;"), "line 1001;");
  EXPECT_EQ(task->find_line("line 4"), "line 4001;");  // the newest match
  EXPECT_EQ(task->find_line(""), "line 4001;");
  EXPECT_EQ(task->find_line("absent"), "");
}

TEST(TaskLines, FinishAddsTheMessageOnlyForAFailure) {
  auto task = FedTask();
  task->Line("last");
  task->Finish(0, "exit 0");
  EXPECT_EQ(task->tail.back(), "last");
  EXPECT_EQ(task->exit_code, 0);
  task->Finish(3, "exit 3");
  EXPECT_EQ(task->tail.back(), "exit 3");
  EXPECT_EQ(task->find_line("exit 3"), "");  // not searchable
  EXPECT_EQ(task->exit_code, 3);
}

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto deliver = [&](const std::string& line) {
    if (!line.empty()) lines.push_back(line);
  };
  for (const std::string& chunk : chunks) splitter.Feed(chunk, deliver);
  splitter.Flush(deliver);
  return lines;
}

TEST(LineSplitter, EndsLinesAtLineFeedsAndCarriageReturns) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Split({"a\r\nb"}), (Lines{"a", "b"}));
  EXPECT_EQ(Split({"a\r", "\n", "b"}), (Lines{"a", "b"}));
  EXPECT_EQ(Split({"one\rtwo\rthree\n"}), (Lines{"one", "two", "three"}));
  EXPECT_EQ(Split({"par", "tial", " line"}), (Lines{"partial line"}));
  EXPECT_EQ(Split({"nul \0 in"s, "side\n"}), (Lines{"nul \0 inside"s}));
  EXPECT_EQ(Split({"\n\n\r\r"}), Lines{});
}

TEST(LineSplitter, CutsALineAtTheCapAndDropsTheRestUpToItsEnd) {
  using Lines = std::vector<std::string>;
  const size_t cap = LineSplitter::kMaxLine;
  const std::string huge(3 * cap + 7, 'L');
  // In one piece, in small pieces, and with its end byte in the same piece.
  EXPECT_EQ(Split({huge + "\nnext\n"}), (Lines{std::string(cap, 'L'), "next"}));
  std::vector<std::string> pieces;
  for (size_t at = 0; at < huge.size(); at += 1000) pieces.push_back(huge.substr(at, 1000));
  pieces.push_back("\rnext");
  EXPECT_EQ(Split(pieces), (Lines{std::string(cap, 'L'), "next"}));
  EXPECT_EQ(Split({std::string(cap, 'x') + "\nafter"}), (Lines{std::string(cap, 'x'), "after"}));
  EXPECT_EQ(Split({huge}), (Lines{std::string(cap, 'L')}));
}

TEST(TaskCommand, FindsTheInstallerTheThreeWays) {
  zq6test::TempDir dir{"zq6-appdir"};
  zq6test::ScopedEnv env;
  env.Set("APPDIR", std::nullopt);
  env.Set("ZQ6_INSTALLER_CMD", std::nullopt);
  using Words = std::vector<std::string>;
  EXPECT_EQ(TaskArguments(Task::Kind::UpdateCheck, {"update"}), (Words{"python3", "-m", "zq6install", "update"}));

  env.Set("ZQ6_INSTALLER_CMD", "  /opt/tool/run   --quiet ");
  EXPECT_EQ(TaskArguments(Task::Kind::Build, {"install", "/g"}), (Words{"/opt/tool/run", "--quiet", "install", "/g"}));
  env.Set("ZQ6_INSTALLER_CMD", "a\tb\nc\vd\fe\rf");
  EXPECT_EQ(TaskArguments(Task::Kind::Report, {}), (Words{"a", "b", "c", "d", "e", "f"}));
  // White space only names no program: the default command, not the sub-command's word from PATH.
  for (const char* blank : {" ", " \t\n "}) {
    env.Set("ZQ6_INSTALLER_CMD", blank);
    EXPECT_EQ(TaskArguments(Task::Kind::UpdateCheck, {"update"}), (Words{"python3", "-m", "zq6install", "update"}));
  }

  // APPDIR without AppRun falls through; with one (of any kind) it is the command alone.
  env.Set("ZQ6_INSTALLER_CMD", "/opt/tool/run");
  env.Set("APPDIR", dir.path().string());
  EXPECT_EQ(TaskArguments(Task::Kind::UpdateCheck, {"update"}), (Words{"/opt/tool/run", "update"}));
  fs::create_directory(dir.path() / "AppRun");
  EXPECT_EQ(TaskArguments(Task::Kind::UpdateCheck, {"update"}), (Words{(dir.path() / "AppRun").string(), "update"}));
  env.Set("APPDIR", "");
  EXPECT_EQ(TaskArguments(Task::Kind::UpdateCheck, {"update"}), (Words{"/opt/tool/run", "update"}));
}

TEST(TaskCommand, PlayPutsTheShellWrapperFirst) {
  zq6test::ScopedEnv env;
  env.Set("APPDIR", std::nullopt);
  env.Set("ZQ6_INSTALLER_CMD", "inst --x");
  const std::string script = R"(exec "$0" "$@" >"$ZQ6_GAME_OUTPUT" 2>&1 </dev/null)";
  EXPECT_EQ(script.size(), 50u);
  EXPECT_EQ(TaskArguments(Task::Kind::Play, {"launch", "a", "b"}),
            (std::vector<std::string>{"/bin/sh", "-c", script, "inst", "--x", "launch", "a", "b"}));
}

}  // namespace
}  // namespace launcher_test
