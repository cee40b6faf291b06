// Runs a child program to its end for a test, gathering what it writes to standard output and standard
// error: `RunChild` on one pipe (as the host's own child processes run), `RunSplit` into two files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

extern char** environ;

namespace zq6test {

// `argv` run so that the child ends with the test that started it, however the test ends (a crash, the
// out-of-memory killer, a timeout's SIGKILL): setpriv asks the kernel for `signal` (a name: "KILL",
// "TERM") at the child once its parent is gone, and replaces itself with the program, which keeps the pid,
// the argument vector and the parent. Without it a server or a program run by a killed test runs on,
// orphaned. The signal comes when the *thread* that started the child ends: a long-lived child is started
// from a thread that outlives it (a test's own thread, which waits for it or stops it).
// setpriv is found on the PATH the test started with: a test may change its own PATH (to hide a program
// from the host it runs) before it starts a child.
inline const std::string kSetpriv = [] {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/setpriv";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string("setpriv");
}();

inline std::vector<std::string> EndingWithTest(std::vector<std::string> argv, const char* signal) {
  argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", signal, "--"});
  return argv;
}

struct ChildRun {
  int status = -1;  // the exit code, or minus the signal that ended the child
  std::string output;
  double seconds = 0;  // from the start until the child was collected
};

// Reads the child's output until every writer has closed the pipe; `watch`, when given, sees the output
// so far after each read until it returns true. A child still writing at the deadline (stretched on a
// slower build, Scaled) is terminated and the test fails; the child ends with the test (EndingWithTest).
inline ChildRun RunChild(const zq6os::SpawnOptions& options, std::chrono::seconds deadline,
                         std::function<bool(const std::string&)> watch = nullptr) {
  ChildRun run;
  zq6os::Process process;
  std::string error;
  zq6os::SpawnOptions tied = options;
  tied.argv = EndingWithTest(options.argv, "KILL");
  if (!process.Start(tied, &error)) {
    ADD_FAILURE() << "cannot start " << options.argv.front() << ": " << error;
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  deadline = Scaled(deadline);
  char buffer[4096];
  for (int32_t n; (n = process.ReadOutput(buffer, sizeof buffer, 100)) >= 0;) {
    run.output.append(buffer, size_t(n));
    if (watch && watch(run.output)) watch = nullptr;
    if (std::chrono::steady_clock::now() > start + deadline) {
      process.Terminate();
      ADD_FAILURE() << options.argv.front() << " did not end:\n" << run.output;
      break;
    }
  }
  while (!process.Poll(&run.status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int term_signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] (a path) with the environment changed by `env`, to its end, keeping its standard output
// and standard error apart (for tests that check each stream on its own); the child ends with the test
// (EndingWithTest).
inline ChildResult RunSplit(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = EndingWithTest(argv, "KILL");
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const TempDir dir("zq6-child");
  const std::string out_path = dir.path() / "out", err_path = dir.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ChildResult result;
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (waited == pid && WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadWhole(out_path);
  result.err = ReadWhole(err_path);
  return result;
}

}  // namespace zq6test
