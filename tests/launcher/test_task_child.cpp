// Tasks against the stand-in installer (and a few plain programs) as real children: how they end, what
// reaches them, and that dropping one returns in bounded time whatever the child does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "launcher/task.h"
#include "launcher_fixture.h"

namespace launcher_test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class TaskChild : public LauncherTest {};

struct EndCase {
  const char* name;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::vector<std::string> args;
  int code;
  std::string last_line;
};

TEST_F(TaskChild, EndsAsTheChildEnds) {
  const EndCase cases[] = {
      {"success", {}, {"update"}, 0, "Velmora 1.0.0 is up to date"},
      {"exit 3", {{"ZQ6INSTALL_FAULT", "exit:3"}}, {"update"}, 3, "exit 3"},
      {"crash", {{"ZQ6INSTALL_FAULT", "crash"}}, {"update", "--apply"}, -11, "killed by signal 11 Segmentation fault"},
      {"missing program", {{"ZQ6_INSTALLER_CMD", "/nonexistent/x"}}, {"update"}, -1,
       "could not start /nonexistent/x: No such file or directory"},
      {"default command without python3 on PATH",
       {{"ZQ6_INSTALLER_CMD", std::nullopt}, {"PATH", scratch().string()}},
       {"update"},
       -1,
       "could not start python3: No such file or directory"},
      {"a failure the installer reports", {}, {"install", "/nonexistent/copy"}, 1, "exit 1"},
  };
  for (const EndCase& c : cases) {
    zq6test::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Task task(Task::Kind::Build, c.args);
    ASSERT_TRUE(WaitDone(task)) << c.name;
    EXPECT_EQ(task.exit_code, c.code) << c.name << "\n" << TailText(task);
    ASSERT_FALSE(task.tail.empty()) << c.name;
    EXPECT_EQ(task.tail.back(), c.last_line) << c.name << "\n" << TailText(task);
  }
}

TEST_F(TaskChild, TheInstallerReportsWhatFailed) {
  Task task(Task::Kind::Build, {"install", "/nonexistent/copy"});
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.find_line("error: "), "error: game folder not found: /nonexistent/copy");
}

TEST_F(TaskChild, TerminateEndsTheInstallerWithSigterm) {
  env_.Set("ZQ6INSTALL_DELAY_MS", "10000");
  Task task(Task::Kind::Update, {"update", "--apply"});
  ASSERT_TRUE(WaitLines(task, 1));
  // Not marked cancelled: a cancelled task is killed 2 s on, and a loaded machine may take that long to
  // run the installer's handler (the escalation has its own test below).
  task.process.Terminate();
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.exit_code, -15) << TailText(task);
  EXPECT_EQ(task.tail.back(), "killed by signal 15 Terminated");
  EXPECT_EQ(Entries(InstallerLog(), "sigterm").size(), 1u) << zq6test::ReadWhole(log_path());
}

TEST_F(TaskChild, TheDefaultCommandFindsThePackageOnPythonPath) {
  env_.Set("ZQ6_INSTALLER_CMD", std::nullopt);
  env_.Set("APPDIR", scratch().string());  // no AppRun in it: falls through
  env_.Set("ZQ6INSTALL_NEW_VERSION", "1.4.2");
  Task task(Task::Kind::UpdateCheck, {"update"});
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.exit_code, 0) << TailText(task);
  // The update marker needs text after "available ".
  EXPECT_EQ(task.find_line(" is available "), "Velmora 1.4.2 is available (you have 1.0.0)");
}

TEST_F(TaskChild, AnAppRunInAppdirIsTheInstaller) {
  const fs::path app_run = scratch() / "AppRun";
  std::ofstream(app_run) << "#!/bin/sh\necho \"AppRun $*\"\nexec " << InstallerCommand() << " \"$@\"\n";
  fs::permissions(app_run, fs::perms::owner_all);
  env_.Set("APPDIR", scratch().string());
  env_.Set("ZQ6_INSTALLER_CMD", "/nonexistent/x");
  Task task(Task::Kind::UpdateCheck, {"update"});
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.exit_code, 0) << TailText(task);
  EXPECT_EQ(task.find_line("AppRun"), "AppRun update");
}

TEST_F(TaskChild, BlankInstallerCommandRunsTheDefault) {
  env_.Set("ZQ6_INSTALLER_CMD", "  \t ");
  Task task(Task::Kind::UpdateCheck, {"update"});
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.exit_code, 0) << TailText(task);
  EXPECT_EQ(task.find_line("Velmora"), "Velmora 1.0.0 is up to date");
}

TEST_F(TaskChild, BytesFromAPlainProgramBecomeLines) {
  // printf's format carries the escapes: a, CR, LF, b and no end byte.
  env_.Set("ZQ6_INSTALLER_CMD", "printf a\\r\\nb");
  Task task(Task::Kind::Build, {});
  ASSERT_TRUE(WaitDone(task));
  EXPECT_EQ(task.exit_code, 0);
  EXPECT_EQ(Tail(task), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TaskChild, GarbageIsStoredAndOnlyValidProgressIsRead) {
  env_.Set("ZQ6INSTALL_FAULT", "garbage");
  Task check(Task::Kind::UpdateCheck, {"update"});
  ASSERT_TRUE(WaitDone(check));
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.progress, 0.0f);  // none of the garbage is a progress line
  EXPECT_EQ(check.status, "");
  for (const std::string line : {"cr only one", "cr only two", "crlf line", "[-5%] x", "[4294967296%] x",
                                 "[99999999999999999999%] x", "[42%]", "Velmora 1.0.0 is up to date"}) {
    EXPECT_EQ(check.find_line(line.c_str()), line);
  }
  EXPECT_EQ(check.find_line("nul "), std::string("nul \0 inside", 12));
  EXPECT_EQ(check.find_line("not utf-8"), "not utf-8 \xff\xfe\xc3(");
  // The line of several MiB is stored cut to the cap; the lines after it are whole.
  EXPECT_EQ(check.find_line("LLLL"), std::string(LineSplitter::kMaxLine, 'L'));

  const fs::path copy = MakeGameCopy(scratch() / "game");
  Task build(Task::Kind::Build, {"install", copy.string()});
  ASSERT_TRUE(WaitDone(build));
  EXPECT_EQ(build.exit_code, 0) << TailText(build);
  EXPECT_EQ(build.progress, 1.0f);
  EXPECT_EQ(build.status, "Done: the game was built");
}

// Dropping returns in bounded time: SIGTERM, then SIGKILL about 2 s later, and a reader that stops
// waiting for a helper that holds the pipe.
constexpr auto kDropBound = std::chrono::seconds(5);

TEST_F(TaskChild, DroppingAFloodingInstallerReturnsAtOnce) {
  env_.Set("ZQ6INSTALL_FAULT", "flood");
  auto task = std::make_unique<Task>(Task::Kind::Build, std::vector<std::string>{"install", "/g"});
  ASSERT_TRUE(WaitLines(*task, 100));
  const auto start = Clock::now();
  task.reset();
  EXPECT_LT(Clock::now() - start, kDropBound);
  const auto log = InstallerLog();
  ASSERT_EQ(Entries(log, "sigterm").size(), 1u);
  EXPECT_TRUE(WaitGone(Entries(log, "start").at(0).pid));
}

TEST_F(TaskChild, DroppingAnInstallerThatIgnoresSigtermKillsAndReapsIt) {
  env_.Set("ZQ6INSTALL_FAULT", "hang");
  auto task = std::make_unique<Task>(Task::Kind::Rebuild, std::vector<std::string>{"install", "/g", "--rebuild"});
  ASSERT_TRUE(WaitLines(*task, 1));
  const auto start = Clock::now();
  task.reset();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kDropBound);
  EXPECT_GE(took, std::chrono::milliseconds(1500));  // it had its chance to end after SIGTERM
  const auto log = InstallerLog();
  EXPECT_EQ(Entries(log, "sigterm").size(), 1u);
  // Gone and collected: no zombie left in /proc.
  EXPECT_TRUE(WaitGone(Entries(log, "start").at(0).pid, std::chrono::seconds(5)));
}

TEST_F(TaskChild, AHelperHoldingThePipeDoesNotKeepTheTaskRunning) {
  env_.Set("ZQ6INSTALL_FAULT", "grandchild");
  Task task(Task::Kind::Report, {"report"});
  ASSERT_TRUE(WaitDone(task, std::chrono::seconds(20)));
  EXPECT_EQ(task.exit_code, 0) << TailText(task);
  EXPECT_THAT(task.find_line("Report saved to "), HasSubstr("/reports/zq6-report-"));
  const auto helpers = Entries(InstallerLog(), "helper");
  ASSERT_EQ(helpers.size(), 1u);
  const int helper = std::stoi(helpers[0].value);
  EXPECT_FALSE(Gone(helper));  // still holding the pipe, and the task is done all the same
  kill(helper, SIGKILL);
}

TEST_F(TaskChild, DroppingWhileAHelperHoldsThePipeReturnsAtOnce) {
  env_.Set("ZQ6INSTALL_FAULT", "grandchild");
  env_.Set("ZQ6INSTALL_DELAY_MS", "10000");
  auto task = std::make_unique<Task>(Task::Kind::Update, std::vector<std::string>{"update", "--apply"});
  ASSERT_TRUE(WaitLines(*task, 1));
  const auto start = Clock::now();
  task.reset();
  EXPECT_LT(Clock::now() - start, kDropBound);
  const auto log = InstallerLog();
  EXPECT_EQ(Entries(log, "sigterm").size(), 1u);
  for (const LogEntry& helper : Entries(log, "helper")) kill(std::stoi(helper.value), SIGKILL);
}

TEST_F(TaskChild, ACancelledTaskEscalatesLikeADroppedOne) {
  env_.Set("ZQ6INSTALL_FAULT", "hang");
  Task task(Task::Kind::Build, {"install", "/g"});
  ASSERT_TRUE(WaitLines(task, 1));
  task.cancelled = true;
  task.process.Terminate();
  ASSERT_TRUE(WaitDone(task, kDropBound));
  EXPECT_EQ(task.exit_code, -9);
  EXPECT_EQ(task.tail.back(), "killed by signal 9 Killed");
}

}  // namespace
}  // namespace launcher_test
