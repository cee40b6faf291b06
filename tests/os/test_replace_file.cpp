// Replacing a file's content as one step: links, permissions, refusals and what a failure leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/zq6os.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  fs::path Path(const char* name) const { return dir_.path() / name; }
  size_t Entries() const {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++count;
    return count;
  }
  zq6test::TempDir dir_{"zq6-replace"};
};

TEST_F(ReplaceFile, WritesANewFileWithTheUsualPermissions) {
  const mode_t mask = umask(022);
  std::string reason;
  EXPECT_TRUE(zq6os::ReplaceFile(Path("new.toml").string(), "a = 1\n", &reason)) << reason;
  umask(mask);
  EXPECT_EQ(zq6test::ReadWhole(Path("new.toml")), "a = 1\n");
  EXPECT_EQ(fs::status(Path("new.toml")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(ReplaceFile, KeepsTheOldPermissionsAndEmptiesAFileOnRequest) {
  std::ofstream(Path("f")) << "old";
  fs::permissions(Path("f"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(zq6os::ReplaceFile(Path("f").string(), ""));
  EXPECT_EQ(zq6test::ReadWhole(Path("f")), "");
  EXPECT_EQ(fs::status(Path("f")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReplaceFile, FollowsLinkChainsAndKeepsTheLinks) {
  fs::create_directory(Path("sub"));
  std::ofstream(Path("sub") / "target") << "old";
  fs::create_symlink("sub/target", Path("first"));
  fs::create_symlink("first", Path("second"));
  EXPECT_TRUE(zq6os::ReplaceFile(Path("second").string(), "new"));
  EXPECT_TRUE(fs::is_symlink(Path("first")));
  EXPECT_TRUE(fs::is_symlink(Path("second")));
  EXPECT_EQ(zq6test::ReadWhole(Path("sub") / "target"), "new");

  // A dangling link names the file to create.
  fs::create_symlink("sub/made", Path("dangling"));
  EXPECT_TRUE(zq6os::ReplaceFile(Path("dangling").string(), "made"));
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(zq6test::ReadWhole(Path("sub") / "made"), "made");
}

TEST_F(ReplaceFile, RefusesWhatItCannotReplaceAndLeavesNothingBehind) {
  fs::create_directory(Path("folder"));
  fs::create_symlink("loop", Path("loop"));
  struct Case {
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {{Path("folder"), "Is a directory"},
                        {Path("missing") / "f", "No such file or directory"},
                        {Path("loop"), "Too many levels of symbolic links"},
                        {"", "no file named"}};
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(zq6os::ReplaceFile(c.path.string(), "x", &reason)) << c.path;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
  }
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_EQ(Entries(), 2u);
}

}  // namespace
