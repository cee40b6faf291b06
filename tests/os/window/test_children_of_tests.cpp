// The children a test starts through the shared helpers end with it: a test process killed outright (a
// crash, the out-of-memory killer, a timeout's SIGKILL) leaves neither its own X server nor a program it
// runs behind, orphaned.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os/process.h"
#include "support/child_run.h"
#include "support/own_display.h"
#include "support/read_file.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

namespace {

// Set in the test process that the test starts and kills: the kind of child it starts.
constexpr const char* kKilledTestKind = "ZQ6_KILLED_TEST_KIND";

// A process that still runs: /proc lists it and it is no zombie (an orphan's end may stay uncollected
// where the process that adopts orphans reaps nothing).
bool Running(pid_t pid) {
  const std::string stat = zq6test::ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// The pid of this process's child running `program` (as /proc names it); 0 when there is none.
pid_t ChildRunning(const std::string& program) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = zq6test::ReadWhole(entry.path() / "stat");
    const size_t name_start = stat.find('('), name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos) continue;
    if (stat.substr(name_start + 1, name_end - name_start - 1) != program) continue;
    // After the name: the state, then the parent's pid.
    if (std::atol(stat.c_str() + name_end + 4) == getpid()) return pid_t(std::atol(stat.c_str()));
  }
  return 0;
}

// The killed test's part: starts its child, says the child's pid on a line "child pid N", and waits to be
// killed (the bound only keeps a test that nobody kills from running for ever).
void BeTheKilledTest(const std::string& kind) {
  const auto say = [](const std::string& pid) {
    std::printf("child pid %s\n", pid.c_str());
    std::fflush(stdout);
  };
  if (kind == "display") {
    zq6test::OwnDisplay display;
    ASSERT_TRUE(display.Start());
    say(std::to_string(ChildRunning("Xvfb")));
    std::this_thread::sleep_for(zq6test::Scaled(std::chrono::minutes(5)));
  } else {
    zq6os::SpawnOptions options;
    options.argv = {"sh", "-c", "echo \"pid $$\"; exec sleep 300"};
    zq6test::RunChild(options, std::chrono::seconds(300), [&](const std::string& output) {
      const size_t at = output.find("pid ");
      if (at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
      say(output.substr(at + 4, output.find('\n', at) - at - 4));
      return true;
    });
  }
  ADD_FAILURE() << "the test was not killed";
}

TEST(ChildrenOfTests, EndWhenTheTestIsKilled) {
  if (const char* kind = std::getenv(kKilledTestKind)) return BeTheKilledTest(kind);
  struct Case {
    const char* kind;
    const char* what;
  };
  for (const Case& c : {Case{"display", "the test's own X server (OwnDisplay)"},
                        Case{"run", "a program the test runs (RunChild)"}}) {
    SCOPED_TRACE(c.what);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    zq6os::SpawnOptions options;
    options.argv = zq6test::EndingWithTest({self, "--gtest_filter=ChildrenOfTests.EndWhenTheTestIsKilled"}, "KILL");
    options.env = {{kKilledTestKind, c.kind}};
    // Outside a group of its own, Kill reaches the test process alone, as the out-of-memory killer does.
    options.new_process_group = false;
    zq6os::Process test;
    std::string error;
    ASSERT_TRUE(test.Start(options, &error)) << error;

    std::string output;
    pid_t child = 0;
    const auto deadline = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(60));
    char buffer[4096];
    for (int32_t n; std::chrono::steady_clock::now() < deadline &&
                    (n = test.ReadOutput(buffer, sizeof buffer, 100)) >= 0;) {
      output.append(buffer, size_t(n));
      const size_t at = output.find("child pid ");
      if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
        child = pid_t(std::atol(output.c_str() + at + 10));
        break;
      }
    }
    test.Kill();
    int status = 0;
    while (!test.Poll(&status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(child, 0) << "the test process named no child:\n" << output;
    EXPECT_EQ(status, -SIGKILL) << output;

    EXPECT_TRUE(zq6test::WaitFor([&] { return !Running(child); }, std::chrono::seconds(30)))
        << "pid " << child << " ran on after its test was killed";
    if (Running(child)) kill(child, SIGTERM);  // a failing run leaves no orphan behind either
  }
}

}  // namespace
