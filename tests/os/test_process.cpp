#include "os/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the test machine may have two cores and run many tests at once.
constexpr auto kDeadline = 30s;

zq6os::SpawnOptions Shell(const std::string& script) {
  zq6os::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// Reads until the end of the output; false when the deadline came first.
bool ReadToEnd(zq6os::Process& process, std::string* output = nullptr, Clock::duration deadline = kDeadline) {
  const auto until = Clock::now() + deadline;
  char buffer[4096];
  while (Clock::now() < until) {
    const int32_t count = process.ReadOutput(buffer, sizeof buffer, 100);
    if (count < 0) return true;
    if (output) output->append(buffer, count);
  }
  return false;
}

// Polls until the child is collected; false when the deadline came first.
bool WaitForEnd(zq6os::Process& process, int* code, std::string* text = nullptr) {
  const auto until = Clock::now() + kDeadline;
  while (Clock::now() < until) {
    if (process.Poll(code, text)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A Process that never leaves its child behind, even when a test stops early.
struct ScopedProcess : zq6os::Process {
  ~ScopedProcess() {
    if (!running()) return;
    Terminate();
    int code = 0;
    WaitForEnd(*this, &code);
  }
};

struct Outcome {
  std::string output;
  int code = 0;
  std::string text;
};

Outcome RunToEnd(zq6os::Process& process) {
  Outcome outcome;
  EXPECT_TRUE(ReadToEnd(process, &outcome.output));
  EXPECT_TRUE(WaitForEnd(process, &outcome.code, &outcome.text));
  return outcome;
}

std::map<std::string, std::vector<std::string>> ParseEnvironment(const std::string& listing) {
  std::map<std::string, std::vector<std::string>> values;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    values[line.substr(0, eq)].push_back(eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return values;
}

// ---------------------------------------------------------------------------------------------------

enum class Action { kNone, kStart, kStartThenTerminate };

struct OutcomeCase {
  const char* name;
  Action action;
  std::vector<std::string> argv;
  bool starts;
  int code;
  std::string text;  // Poll's text, or Start's error text when the start fails
};

TEST(ProcessTest, OutcomesOfAChild) {
  const OutcomeCase cases[] = {
      {"exit status", Action::kStart, {"/bin/sh", "-c", "exit 3"}, true, 3, "exit 3"},
      {"success", Action::kStart, {"sh", "-c", "true"}, true, 0, "exit 0"},
      {"status is one byte", Action::kStart, {"/bin/sh", "-c", "exit 258"}, true, 2, "exit 2"},
      {"terminated", Action::kStartThenTerminate, {"/bin/sh", "-c", "exec sleep 60"}, true, -15,
       "killed by signal 15 Terminated"},
      {"killed by itself", Action::kStart, {"/bin/sh", "-c", "kill -KILL $$"}, true, -9,
       "killed by signal 9 Killed"},
      {"missing program", Action::kStart, {"zq6-no-such-program"}, false, 0, std::strerror(ENOENT)},
      {"missing program by path", Action::kStart, {"/nonexistent/zq6"}, false, 0, std::strerror(ENOENT)},
      {"not a program", Action::kStart, {"/dev/null"}, false, 0, std::strerror(EACCES)},
      {"no program given", Action::kStart, {}, false, 0, std::strerror(EINVAL)},
      {"never started", Action::kNone, {}, false, 0, ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcess process;
    if (c.action != Action::kNone) {
      zq6os::SpawnOptions options;
      options.argv = c.argv;
      std::string error = "untouched";
      ASSERT_EQ(process.Start(options, &error), c.starts) << error;
      if (!c.starts) {
        EXPECT_EQ(error, c.text);
      }
    }
    if (c.action == Action::kStartThenTerminate) process.Terminate();

    if (!c.starts) {
      // No child: nothing runs, nothing to read, Poll answers at once and writes nothing.
      EXPECT_FALSE(process.running());
      char byte;
      EXPECT_EQ(process.ReadOutput(&byte, 1, 0), -1);
      process.Terminate();
      int code = 12345;
      std::string text = "untouched";
      EXPECT_TRUE(process.Poll(&code, &text));
      EXPECT_EQ(code, 12345);
      EXPECT_EQ(text, "untouched");
      continue;
    }
    const Outcome outcome = RunToEnd(process);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_FALSE(process.running());
    // Collected once; later calls repeat the answer, and Terminate no longer signals anything.
    process.Terminate();
    int code = 12345;
    std::string text;
    EXPECT_TRUE(process.Poll(&code, &text));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ProcessTest, PollWritesNothingWhileTheChildRuns) {
  ScopedProcess process;
  ASSERT_TRUE(process.Start(Shell("exec sleep 60")));
  EXPECT_TRUE(process.running());
  int code = 12345;
  EXPECT_FALSE(process.Poll(&code));
  EXPECT_EQ(code, 12345);
  process.Terminate();
  const Outcome outcome = RunToEnd(process);
  EXPECT_EQ(outcome.code, -SIGTERM);
}

TEST(ProcessTest, FailedWaitIsNeverSuccess) {
  // With SIGCHLD ignored the system collects the child itself, so waitpid can only fail.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  ScopedProcess process;
  const bool started = process.Start(Shell("exit 0"));
  Outcome outcome;
  if (started) outcome = RunToEnd(process);
  sigaction(SIGCHLD, &old, nullptr);

  ASSERT_TRUE(started);
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.text, std::string("wait failed: ") + std::strerror(ECHILD));
  EXPECT_FALSE(process.running());
}

TEST(ProcessTest, EnvironmentPrecedence) {
  zq6test::ScopedEnv env;
  for (const char* name : {"ZQ6T_KEEP", "ZQ6T_REPLACED", "ZQ6T_REMOVED", "ZQ6T_BOTH"}) env.Set(name, "host");
  env.Set("ZQ6T_REMOVEDX", "host");  // shares a prefix with a removed name
  env.Set("LD_LIBRARY_PATH", "/nonexistent/zq6-lib");
  env.Set("LD_PRELOAD", "/nonexistent/zq6-preload.so");

  zq6os::SpawnOptions options;
  options.argv = {"env"};  // lists its environment in order, as it was handed over
  options.env = {{"ZQ6T_REPLACED", "mine"}, {"ZQ6T_BOTH", "from pairs"}, {"ZQ6T_NEW", "a=b"}};
  options.unset_env = {"ZQ6T_REMOVED", "ZQ6T_BOTH", "LD_LIBRARY_PATH", "LD_PRELOAD"};
  ScopedProcess process;
  ASSERT_TRUE(process.Start(options));
  const Outcome outcome = RunToEnd(process);
  EXPECT_EQ(outcome.code, 0) << outcome.output;

  const auto values = ParseEnvironment(outcome.output);
  using Values = std::vector<std::string>;
  EXPECT_EQ(values.at("ZQ6T_KEEP"), Values{"host"});
  EXPECT_EQ(values.at("ZQ6T_REMOVEDX"), Values{"host"});
  EXPECT_EQ(values.at("ZQ6T_REPLACED"), Values{"mine"});
  EXPECT_EQ(values.at("ZQ6T_BOTH"), Values{"from pairs"});
  EXPECT_EQ(values.at("ZQ6T_NEW"), Values{"a=b"});
  for (const char* absent : {"ZQ6T_REMOVED", "LD_LIBRARY_PATH", "LD_PRELOAD"}) {
    EXPECT_EQ(values.count(absent), 0u) << absent;
  }
  EXPECT_TRUE(values.count("PATH"));
  // The pairs come last, in their order.
  EXPECT_TRUE(outcome.output.ends_with("ZQ6T_REPLACED=mine\nZQ6T_BOTH=from pairs\nZQ6T_NEW=a=b\n"))
      << outcome.output;
}

TEST(ProcessTest, OutputAndErrorShareOneStream) {
  struct StreamCase {
    const char* name;
    const char* script;
    std::string expected;
  };
  const StreamCase cases[] = {
      {"interleaved in write order", "echo out1; echo err1 >&2; printf out2; printf err2 >&2; echo",
       "out1\nerr1\nout2err2\n"},
      // Far beyond the pipe's capacity: the child waits for the reader and nothing is lost.
      {"larger than the pipe", "head -c 300000 /dev/zero | tr '\\0' x; echo end >&2",
       std::string(300000, 'x') + "end\n"},
      {"nothing written", "true", ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedProcess process;
    ASSERT_TRUE(process.Start(Shell(c.script)));
    const Outcome outcome = RunToEnd(process);
    EXPECT_EQ(outcome.output, c.expected);
    EXPECT_EQ(outcome.code, 0);
  }
}

TEST(ProcessTest, ReadOutputWaitsAtMostItsTimeout) {
  ScopedProcess process;
  ASSERT_TRUE(process.Start(Shell("exec sleep 60")));
  char buffer[64];
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(process.ReadOutput(buffer, sizeof buffer, 100), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, kDeadline);
  }
  EXPECT_EQ(process.ReadOutput(buffer, sizeof buffer, 0), 0);
  process.Terminate();
  EXPECT_TRUE(ReadToEnd(process));
  EXPECT_EQ(process.ReadOutput(buffer, sizeof buffer, 100), -1);  // the end stays the end
  int code = 0;
  EXPECT_TRUE(WaitForEnd(process, &code));
  EXPECT_EQ(code, -SIGTERM);
}

TEST(ProcessTest, ReadOutputFillsAtMostTheBuffer) {
  ScopedProcess process;
  ASSERT_TRUE(process.Start(Shell("printf abcdef")));
  char buffer[4];
  ASSERT_EQ(process.ReadOutput(buffer, sizeof buffer, 30000), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  std::string rest;
  EXPECT_TRUE(ReadToEnd(process, &rest));
  EXPECT_EQ(rest, "ef");
  int code = -1;
  EXPECT_TRUE(WaitForEnd(process, &code));
  EXPECT_EQ(code, 0);
}

TEST(ProcessTest, TerminateEndsTheWholeGroup) {
  ScopedProcess process;
  // The shell reports its own pid (the group's id) and that of a grandchild, then waits for it.
  ASSERT_TRUE(process.Start(Shell("sleep 60 & echo $$ $!; wait")));
  std::string first_line;
  const auto until = Clock::now() + kDeadline;
  char buffer[64];
  while (first_line.find('\n') == std::string::npos && Clock::now() < until) {
    const int32_t count = process.ReadOutput(buffer, sizeof buffer, 100);
    ASSERT_GE(count, 0);
    first_line.append(buffer, count);
  }
  pid_t group = 0, grandchild = 0;
  ASSERT_EQ(std::sscanf(first_line.c_str(), "%d %d", &group, &grandchild), 2) << first_line;

  process.Terminate();
  // The grandchild holds the pipe too: the output ends only once it has ended as well.
  const bool output_ended = ReadToEnd(process);
  if (!output_ended) kill(-group, SIGKILL);
  EXPECT_TRUE(output_ended);
  int code = 0;
  std::string text;
  EXPECT_TRUE(WaitForEnd(process, &code, &text));
  EXPECT_EQ(code, -SIGTERM) << text;
}

TEST(ProcessTest, TerminateReachesAChildOutsideAGroupOfItsOwn) {
  zq6os::SpawnOptions options = Shell("exec sleep 60");
  options.new_process_group = false;
  ScopedProcess process;
  ASSERT_TRUE(process.Start(options));
  process.Terminate();
  const Outcome outcome = RunToEnd(process);
  EXPECT_EQ(outcome.code, -SIGTERM);
}

TEST(ProcessTest, TerminateFromAnotherThreadWhileTheOwnerPolls) {
  ScopedProcess process;
  ASSERT_TRUE(process.Start(Shell("exec sleep 60")));
  Outcome outcome;
  std::thread owner([&] { outcome = RunToEnd(process); });
  // As a teardown does: ask, signal, and keep signalling while the owner may be collecting the child.
  for (int i = 0; i < 1000 && process.running(); ++i) {
    process.Terminate();
    std::this_thread::sleep_for(1ms);
  }
  owner.join();
  EXPECT_EQ(outcome.code, -SIGTERM);
  EXPECT_FALSE(process.running());
}

TEST(ProcessTest, ChildStartsWithDefaultSignalState) {
  // The starting thread blocks one signal and ignores others; none of that reaches the child.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  struct sigaction ignore{}, old_term{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_term);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  ScopedProcess status_reader, sleeper;
  const bool started = status_reader.Start(Shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status")) &&
                       sleeper.Start(Shell("exec sleep 60"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(started);

  const std::string status = RunToEnd(status_reader).output;
  unsigned long long blocked_in_child = ~0ull, ignored_in_child = ~0ull;
  ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked_in_child, &ignored_in_child), 2)
      << status;
  EXPECT_EQ(blocked_in_child, 0u);
  // Bit n-1 stands for signal n; signals 32 and 33 belong to the C library's threads, which keeps them.
  constexpr unsigned long long kLibraryOwned = 3ull << 31;
  EXPECT_EQ(ignored_in_child & ~kLibraryOwned, 0u) << status;
  sleeper.Terminate();
  EXPECT_EQ(RunToEnd(sleeper).code, -SIGTERM);
}

TEST(ProcessTest, ConcurrentStartDoesNotKeepAReaderWaiting) {
  // One thread keeps starting long-lived children while this one runs short ones: a long-lived child
  // that inherited a short child's pipe would hold its output open for a minute.
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<ScopedProcess>> sleepers;
  std::thread starter([&] {
    while (!done && sleepers.size() < 150) {
      auto sleeper = std::make_unique<ScopedProcess>();
      if (sleeper->Start(Shell("exec sleep 60"))) sleepers.push_back(std::move(sleeper));
    }
  });
  bool every_output_ended = true;
  for (int i = 0; i < 25 && every_output_ended; ++i) {
    ScopedProcess quick;
    if (!quick.Start(Shell("echo quick"))) {
      ADD_FAILURE() << "start failed";
      break;
    }
    every_output_ended = ReadToEnd(quick, nullptr, 10s);
  }
  done = true;
  starter.join();
  for (auto& sleeper : sleepers) sleeper->Terminate();
  sleepers.clear();
  EXPECT_TRUE(every_output_ended);
}

// ---------------------------------------------------------------------------------------------------

class OpenWithDesktopTest : public ::testing::Test {
 protected:
  // A fake opener placed first on PATH: records its arguments and environment, then talks and exits.
  void InstallFakeOpener() {
    const std::filesystem::path opener = bin_.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$#\" \"$1\" \"${LD_PRELOAD-unset}\" \"${LD_LIBRARY_PATH-unset}\" > '"
                          << log_.string() << ".part'\n"
                          << "mv '" << log_.string() << ".part' '" << log_.string() << "'\n"
                          << "echo opened; echo noise >&2\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  // Children of this process that are still an opener (running, or ended but not collected).
  static int OpenerChildren() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t close = line.rfind(')');
      if (close == std::string::npos || line.find("(xdg-open)") == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid()) ++count;
    }
    return count;
  }

  zq6test::TempDir bin_{"zq6-process"};
  zq6test::TempDir out_{"zq6-process"};
  std::filesystem::path log_ = out_.path() / "opened.txt";
};

TEST_F(OpenWithDesktopTest, HandsThePathOverVerbatimAndReapsTheOpener) {
  InstallFakeOpener();
  zq6test::ScopedEnv env;
  env.Set("PATH", bin_.path().string() + ":" + getenv("PATH"));
  env.Set("LD_LIBRARY_PATH", "/nonexistent/zq6-lib");
  env.Set("LD_PRELOAD", "/nonexistent/zq6-preload.so");
  // Does not exist, and would do harm if it ever went through a shell.
  const std::string target = out_.path().string() + "/no such dir/it's \"odd\"; $(touch pwned) `touch pwned2`";

  ASSERT_TRUE(zq6os::OpenWithDesktop(target));
  const auto until = Clock::now() + kDeadline;
  while (!std::filesystem::exists(log_) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  std::ifstream log(log_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", target, "unset", "unset"}));

  while (OpenerChildren() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(OpenerChildren(), 0) << "the opener was not collected";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(OpenWithDesktopTest, FailsWithoutAnOpenerOnPath) {
  zq6test::ScopedEnv env;
  env.Set("PATH", bin_.path().string());  // an empty folder
  EXPECT_FALSE(zq6os::OpenWithDesktop("/tmp"));
}

}  // namespace
