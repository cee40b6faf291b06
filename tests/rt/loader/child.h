// Runs a program as a child process with a changed environment and collects what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zq6test {

// exit_status keeps -1 also when posix_spawn fails; out and err are still read from their files
// then.
struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline ChildResult RunChild(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // An inherited entry is kept only when its name, the text before the first '=', is not a key
    // of env, so a changed or removed variable drops out. For example, "HOME=/h" with {HOME:
    // nullopt} is left out, and with {HOME: "/x"} it becomes only "HOME=/x".
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn needs mutable char*, so argv is copied; env_text and argv_copy must outlive the
  // spawn.
  std::vector<std::string> argv_copy = argv;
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
  // args[0] is used as a path as it stands, with no PATH search.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    pid_t waited;
    do {
      // Retried on EINTR, so a signal does not leave exit_status at -1 while the child still runs.
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadWhole(out_path);
  result.err = ReadWhole(err_path);
  return result;
}

}  // namespace zq6test
