// Replacing a file's content as one step: links, permissions, refusals and what a failure leaves; a
// user's file that they protected, or whose folder takes no new file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "os/zq6os.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"
#include "support/own_mounts.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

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

// A user's file: the user's own protection holds, and a folder closed to new files still lets a writable
// file be saved, in place. Permission bits bind only an ordinary user (root passes them), so both run as
// one.
TEST_F(ReplaceFile, AUserFileTheUserMayNotWriteIsKeptWithItsBits) {
  std::ofstream(Path("zq6.toml")) << "msaa = \"on\"\n";
  zq6test::AsUnprivileged(dir_.path(), [&] {
    fs::permissions(Path("zq6.toml"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string reason;
    REQUIRE(!zq6os::ReplaceFile(Path("zq6.toml").string(), "msaa = \"off\"\n", &reason, {.user_file = true}));
    REQUIRE(reason == "cannot write " + Path("zq6.toml").string() + ": Permission denied");
    REQUIRE(zq6test::ReadWhole(Path("zq6.toml")) == "msaa = \"on\"\n");
    REQUIRE((fs::status(Path("zq6.toml")).permissions() & fs::perms::all) ==
            (fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read));
    REQUIRE(Entries() == 1);
    // Through a link, the target's protection is the one that holds.
    fs::create_symlink("zq6.toml", Path("link"));
    REQUIRE(!zq6os::ReplaceFile(Path("link").string(), "x", &reason, {.user_file = true}));
    REQUIRE(zq6test::ReadWhole(Path("zq6.toml")) == "msaa = \"on\"\n");
    return 0;
  });
}

TEST_F(ReplaceFile, InAFolderClosedToNewFilesAWritableUserFileIsRewrittenInPlace) {
  std::ofstream(Path("zq6.toml")) << "msaa = \"on\"\nvsync = true\n";
  zq6test::AsUnprivileged(dir_.path(), [&] {
    const fs::perms open = fs::status(dir_.path()).permissions();
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    struct stat before {};
    REQUIRE(stat(Path("zq6.toml").c_str(), &before) == 0);
    std::string reason;
    // An ordinary replace cannot make its temporary file here.
    REQUIRE(!zq6os::ReplaceFile(Path("zq6.toml").string(), "x\n", &reason));
    REQUIRE(reason.rfind("cannot create a file beside ", 0) == 0);
    // Shorter, then longer than what the file held: exactly the new text each time, in the same file.
    for (const std::string& text : {std::string("msaa = \"off\"\n"), std::string(5000, 'k') + "\n"}) {
      REQUIRE(zq6os::ReplaceFile(Path("zq6.toml").string(), text, &reason, {.user_file = true}));
      REQUIRE(zq6test::ReadWhole(Path("zq6.toml")) == text);
    }
    struct stat after {};
    REQUIRE(stat(Path("zq6.toml").c_str(), &after) == 0 && after.st_ino == before.st_ino);
    REQUIRE(Entries() == 1);
    // A new file still needs the folder.
    REQUIRE(!zq6os::ReplaceFile(Path("new.toml").string(), "x\n", &reason, {.user_file = true}));
    REQUIRE(reason.rfind("cannot create a file beside ", 0) == 0);
    fs::permissions(dir_.path(), open);
    return 0;
  });
}

// A rewrite in place killed at any one of its system calls leaves the old content or the new text
// followed by blank lines, never the new text followed by the end of the old one. Run as an ordinary user
// (root passes the folder's permissions); the old file spans several pages, as a large one does.
TEST_F(ReplaceFile, AnInPlaceRewriteKilledAtAnySystemCallLeavesOldOrNewWithBlankLines) {
  std::string old_text;
  for (int i = 0; old_text.size() < 3 * 4096; ++i) old_text += "key_" + std::to_string(i) + " = \"an old value\"\n";
  const std::string text = "key_0 = \"new\"\n";
  const fs::path file = Path("zq6.toml");
  std::ofstream(file) << old_text;
  const bool root = geteuid() == 0;
  if (root && !zq6test::ClosedAncestor(dir_.path()).empty()) GTEST_SKIP() << "the test's folder is closed to others";
  if (root) {
    ASSERT_EQ(lchown(dir_.path().c_str(), zq6test::kUnprivilegedId, zq6test::kUnprivilegedId), 0);
    ASSERT_EQ(lchown(file.c_str(), zq6test::kUnprivilegedId, zq6test::kUnprivilegedId), 0);
  }
  const fs::perms open = fs::status(dir_.path()).permissions();
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  bool ended = false;
  for (int call = 1; call < 10000 && !ended && !HasFailure(); ++call) {
    SCOPED_TRACE("killed at system call " + std::to_string(call));
    std::ofstream(file) << old_text;
    int code = -1;
    const zq6test::CallEnding ending = zq6test::RunKilledAtCall(
        call, [] { return zq6test::DropToUnprivilegedUser() ? 0 : 1; },
        [&] { return zq6os::ReplaceFile(file.string(), text, nullptr, {.user_file = true}) ? 0 : 1; }, &code);
    if (ending == zq6test::CallEnding::kUntraceable) {
      fs::permissions(dir_.path(), open);
      GTEST_SKIP() << "no child process can be traced here";
    }
    ended = ending == zq6test::CallEnding::kEnded;
    const std::string left = zq6test::ReadWhole(file);
    if (ended) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(left, text);
    } else if (left != old_text) {
      EXPECT_EQ(left.substr(0, text.size()), text);
      EXPECT_EQ(left.find_first_not_of('\n', text.size()), std::string::npos);
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(Entries(), 1u);
  fs::permissions(dir_.path(), open);
}

// A rewrite in place that fails part-way (beyond the file-size limit) leaves the old content whole.
TEST_F(ReplaceFile, AnInPlaceRewriteThatFailsPutsTheOldContentBack) {
  const std::string old_text = "msaa = \"on\"\nvsync = true\n";
  std::ofstream(Path("zq6.toml")) << old_text;
  zq6test::AsUnprivileged(dir_.path(), [&] {
    const fs::perms open = fs::status(dir_.path()).permissions();
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    REQUIRE(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    std::string reason;
    REQUIRE(!zq6os::ReplaceFile(Path("zq6.toml").string(), std::string(200, 'k'), &reason, {.user_file = true}));
    REQUIRE(reason == "cannot write " + Path("zq6.toml").string() + ": File too large");
    REQUIRE(zq6test::ReadWhole(Path("zq6.toml")) == old_text);
    fs::permissions(dir_.path(), open);
    return 0;
  });
}

// A file mounted in its own right (a settings file bound into a container): no rename can replace it, so
// a user's file is written where it stands, whole at every step as in a closed folder, and the file
// behind the mount gets the text.
TEST_F(ReplaceFile, AUserFileThatIsAMountPointOfItsOwnIsRewrittenInPlace) {
  std::string why;
  if (!zq6test::CanHaveOwnMounts(&why)) GTEST_SKIP() << why;
  std::ofstream(Path("host.toml")) << "msaa = \"on\"\nvsync = true\n";
  std::ofstream(Path("zq6.toml")) << "";
  zq6test::InChild([&] {
    std::string reason;
    REQUIRE(zq6test::EnterOwnMounts(&reason));
    REQUIRE(zq6test::BindFile(Path("host.toml").string(), Path("zq6.toml").string()));
    REQUIRE(!zq6os::ReplaceFile(Path("zq6.toml").string(), "x\n", &reason));
    REQUIRE(reason.find("cannot rename ") == 0 && reason.ends_with(": Device or resource busy"));
    for (const std::string& text : {std::string("msaa = \"off\"\n"), std::string(9000, 'k') + "\n"}) {
      REQUIRE(zq6os::ReplaceFile(Path("zq6.toml").string(), text, &reason, {.user_file = true}));
      REQUIRE(zq6test::ReadWhole(Path("host.toml")) == text);
      REQUIRE(zq6test::ReadWhole(Path("zq6.toml")) == text);
    }
    REQUIRE(Entries() == 2);
    return 0;
  });
}

// A text longer than the file's readers take would leave a file the next reader refuses: refused, and
// the file kept.
TEST_F(ReplaceFile, ATextLargerThanItsReadersTakeIsRefusedAndTheFileKept) {
  std::ofstream(Path("zq6.toml")) << "a = 1\n";
  std::string reason;
  EXPECT_FALSE(zq6os::ReplaceFile(Path("zq6.toml").string(), std::string(101, 'k'), &reason, {.max_bytes = 100}));
  EXPECT_EQ(reason, Path("zq6.toml").string() + " would hold 101 bytes, more than the 100 it may have");
  EXPECT_EQ(zq6test::ReadWhole(Path("zq6.toml")), "a = 1\n");
  EXPECT_EQ(Entries(), 1u);
  EXPECT_TRUE(zq6os::ReplaceFile(Path("zq6.toml").string(), std::string(100, 'k'), &reason, {.max_bytes = 100}));
  EXPECT_EQ(zq6test::ReadWhole(Path("zq6.toml")), std::string(100, 'k'));
}

}  // namespace
