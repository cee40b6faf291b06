// Drops a test's child process to an unprivileged user, for cases about what the host denies (a file
// without read permission): the test command runs as root, which reads every file.
#pragma once

#include <grp.h>
#include <unistd.h>

namespace zq6test {

// The user and group "nobody" conventionally has.
inline constexpr uid_t kUnprivilegedId = 65534;

// Run as root: leaves the supplementary groups and becomes user and group 65534 for good. Run as
// another user: nothing to do. False when the change failed. Call it only in a child process (InChild).
inline bool DropToUnprivilegedUser() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 &&
         setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) == 0 && geteuid() != 0;
}

}  // namespace zq6test
