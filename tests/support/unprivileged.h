// Runs test code as a user without privileges, for cases about permissions that root would bypass (a file
// without read permission, a folder that cannot be entered): the test command runs as root.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/in_child.h"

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

// The first folder above `path` that other users cannot pass through, or an empty path.
inline std::filesystem::path ClosedAncestor(const std::filesystem::path& path) {
  for (std::filesystem::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return folder;
    if (folder == folder.root_path()) break;
  }
  return {};
}

// Runs `body` as an unprivileged user: as root in a child (InChild) that hands `folder` and everything in
// it to that user first; as any other user, right here. The body returns 0 for success and reports with
// REQUIRE (in_child.h). Skips the calling test when the folder cannot be reached by that user.
inline void AsUnprivileged(const std::filesystem::path& folder, const std::function<int()>& body) {
  if (geteuid() != 0) {
    EXPECT_EQ(body(), 0);
    return;
  }
  if (const std::filesystem::path closed = ClosedAncestor(folder); !closed.empty()) {
    GTEST_SKIP() << closed.string() << " is closed to other users, so user " << kUnprivilegedId
                 << " cannot reach the test's folder";
  }
  InChild([&] {
    REQUIRE(lchown(folder.c_str(), kUnprivilegedId, kUnprivilegedId) == 0);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      REQUIRE(lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) == 0);
    }
    REQUIRE(!error);
    REQUIRE(DropToUnprivilegedUser());
    REQUIRE(geteuid() == kUnprivilegedId);
    return body();
  });
}

}  // namespace zq6test
