// A mount table of the calling process's own, for tests of what a program does with a file that is a
// mount point (a single-file bind mount, as a container run gets with `-v ./zq6.toml:/app/zq6.toml`).
// Root gets it directly; another user through a user namespace of its own, where the system allows one.
// Mounts made in it vanish with the process, so it is entered only in a child (zq6test::InChild).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zq6test {

namespace own_mounts_detail {

inline bool WriteProcFile(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = std::strlen(text);
  const bool written = write(fd, text, length) == ssize_t(length);
  close(fd);
  return written;
}

// The steps of EnterOwnMounts with no allocation, so that a child forked from a process with threads may
// take them: 0, or the errno of the step that failed with `*step` naming it.
inline int Enter(const char** step) {
  if (unshare(CLONE_NEWNS) != 0) {
    // The same user and group inside, so that files keep their owner.
    char uid_map[48];
    char gid_map[48];
    std::snprintf(uid_map, sizeof uid_map, "%u %u 1", unsigned(getuid()), unsigned(getuid()));
    std::snprintf(gid_map, sizeof gid_map, "%u %u 1", unsigned(getgid()), unsigned(getgid()));
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *step = "no mount namespace of its own";
      return errno;
    }
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", uid_map) || !WriteProcFile("/proc/self/gid_map", gid_map)) {
      *step = "no user mapping in a namespace of its own";
      return errno;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *step = "cannot make the mounts private";
    return errno;
  }
  return 0;
}

}  // namespace own_mounts_detail

// Moves the calling process into a mount namespace of its own whose mounts propagate nowhere; false with
// the system's reason when it may not have one.
inline bool EnterOwnMounts(std::string* why) {
  const char* step = "";
  const int error = own_mounts_detail::Enter(&step);
  if (error != 0) *why = std::string(step) + ": " + std::strerror(error);
  return error == 0;
}

// Whether a child can have its own mounts; the reason when not (for GTEST_SKIP).
inline bool CanHaveOwnMounts(std::string* why) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *why = "no pipe";
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const char* step = "";
    const int error = own_mounts_detail::Enter(&step);
    if (error != 0) {
      (void)!write(pipe_fds[1], &error, sizeof error);
      (void)!write(pipe_fds[1], step, std::strlen(step));
    }
    _exit(error == 0 ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(got));
  close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    int error = 0;
    if (answer.size() >= sizeof error) std::memcpy(&error, answer.data(), sizeof error);
    *why = answer.size() > sizeof error ? answer.substr(sizeof error) + ": " + std::strerror(error)
                                        : "the probe for a mount namespace failed";
    return false;
  }
  return true;
}

// Binds the file `source` over the existing file `target` (in the caller's own mounts).
inline bool BindFile(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace zq6test
