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
#include <cstring>
#include <string>

namespace zq6test {

namespace own_mounts_detail {

inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return written;
}

}  // namespace own_mounts_detail

// Moves the calling process into a mount namespace of its own whose mounts propagate nowhere; false with
// the system's reason when it may not have one.
inline bool EnterOwnMounts(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *why = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return false;
    }
    // The same user and group inside, so that files keep their owner.
    own_mounts_detail::WriteProcFile("/proc/self/setgroups", "deny");
    if (!own_mounts_detail::WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !own_mounts_detail::WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      *why = std::string("no user mapping in a namespace of its own: ") + std::strerror(errno);
      return false;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether a child can have its own mounts and bind a file there; the reason when not (for GTEST_SKIP).
inline bool CanHaveOwnMounts(std::string* why) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *why = "no pipe";
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string reason;
    const bool ok = EnterOwnMounts(&reason);
    if (!ok) (void)!write(pipe_fds[1], reason.data(), reason.size());
    _exit(ok ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string reason;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, size_t(got));
  close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = reason.empty() ? "the probe for a mount namespace failed" : reason;
    return false;
  }
  return true;
}

// Binds the file `source` over the existing file `target` (in the caller's own mounts).
inline bool BindFile(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace zq6test
