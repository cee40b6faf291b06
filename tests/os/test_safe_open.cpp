// The safe opens: what stands in a file's place (a FIFO, a folder, a device, a huge or empty file) is
// refused at once with one line naming it, and left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/zq6os.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SafeOpen : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }
  zq6test::TempDir dir_{"zq6-safe-open"};
};

// Makes the hostile thing at path; true when it could be made here.
bool MakeHostile(const std::string& path, const std::string& what) {
  if (what == "fifo") return mkfifo(path.c_str(), 0600) == 0;
  if (what == "folder") return mkdir(path.c_str(), 0700) == 0;
  if (what == "zero") return symlink("/dev/zero", path.c_str()) == 0;
  if (what == "sparse") {
    std::ofstream(path).close();
    return truncate(path.c_str(), 3ll << 30) == 0;
  }
  if (what == "empty") return std::ofstream(path).good();
  return false;
}

TEST_F(SafeOpen, ReadersRefuseWhatIsNotARegularFileAtOnce) {
  const struct {
    const char* what;
    const char* says;  // after the path; nullptr when the file opens
  } cases[] = {{"fifo", " is a FIFO, not a regular file"},
               {"folder", " is a folder, not a regular file"},
               {"zero", " is a character device, not a regular file"},
               {"sparse", " holds 3221225472 bytes, more than the 1048576 it may have"},
               {"empty", nullptr}};
  for (const auto& c : cases) {
    const std::string path = Path(c.what);
    ASSERT_TRUE(MakeHostile(path, c.what)) << c.what;
    const auto start = Clock::now();
    testing::internal::CaptureStderr();
    std::string text = "old", reason;
    const bool read = zq6os::ReadWholeFile(path, 1 << 20, &text, &reason);
    const int error = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the caller that asked for the reason tells it";
    // Without a reason asked for, the open tells it.
    testing::internal::CaptureStderr();
    zq6os::ReadWholeFile(path, 1 << 20, &text);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_TRUE(text.empty()) << c.what;
    if (!c.says) {
      EXPECT_TRUE(read) << reason;
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_FALSE(read) << c.what;
    EXPECT_EQ(reason, path + c.says);
    EXPECT_EQ(said, "FILE refused: " + path + c.says + "\n");
    EXPECT_EQ(error, std::string(c.what) == "sparse" ? EFBIG : EINVAL) << c.what;
  }
  // Left as they were.
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  EXPECT_TRUE(fs::is_directory(Path("folder")));
  EXPECT_TRUE(fs::is_symlink(Path("zero")));
  EXPECT_EQ(fs::file_size(Path("sparse")), 3ull << 30);
}

TEST_F(SafeOpen, AMissingFileIsNoRefusal) {
  testing::internal::CaptureStderr();
  std::string text, reason;
  EXPECT_FALSE(zq6os::ReadWholeFile(Path("missing"), 100, &text, &reason));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reason, "cannot open " + Path("missing") + ": No such file or directory");
}

TEST_F(SafeOpen, ReadsAFileUpToItsBoundAndTheDescriptorBlocksAgain) {
  std::ofstream(Path("f")) << std::string(100, 'x');
  std::string text;
  EXPECT_TRUE(zq6os::ReadWholeFile(Path("f"), 100, &text));
  EXPECT_EQ(text, std::string(100, 'x'));
  EXPECT_FALSE(zq6os::ReadWholeFile(Path("f"), 99, &text));
  EXPECT_EQ(errno, EFBIG);

  const int fd = zq6os::OpenForReading(Path("f"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// A FIFO with a reader opens for writing at once, and without one the open would fail: both refused;
// a device opened for writing is refused before anything reaches it, a folder too.
TEST_F(SafeOpen, WritersRefuseFifosDevicesAndFoldersUntouched) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", Path("null").c_str()), 0);
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"fifo", "a FIFO"}, {"null", "a character device"}, {"folder", "a folder"}};
  for (const char* mode : {"w", "a", "wb"}) {
    for (const auto& c : cases) {
      std::string reason;
      EXPECT_EQ(zq6os::OpenStream(Path(c.name), mode, &reason), nullptr) << c.name;
      EXPECT_EQ(errno, EINVAL);
      testing::internal::CaptureStderr();
      EXPECT_EQ(zq6os::OpenStream(Path(c.name), mode), nullptr) << c.name;
      const std::string said = testing::internal::GetCapturedStderr();
      const std::string line = Path(c.name) + " is " + c.kind + ", not a regular file";
      EXPECT_EQ(reason, line) << mode;
      EXPECT_EQ(said, "FILE refused: " + line + "\n") << mode;
    }
  }
  close(reader);
  testing::internal::CaptureStderr();
  EXPECT_LT(zq6os::OpenForWriting(Path("fifo"), O_WRONLY | O_CREAT | O_TRUNC), 0);  // no reader now
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FILE refused: " + Path("fifo") + " is a FIFO, not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
}

TEST_F(SafeOpen, WritersEmptyAppendAndCreateRegularFiles) {
  std::ofstream(Path("f")) << "old";
  FILE* file = zq6os::OpenStream(Path("f"), "a");
  ASSERT_NE(file, nullptr);
  std::fputs("+more", file);
  std::fclose(file);
  EXPECT_EQ(zq6test::ReadWhole(Path("f")), "old+more");
  file = zq6os::OpenStream(Path("f"), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("new", file);
  std::fclose(file);
  EXPECT_EQ(zq6test::ReadWhole(Path("f")), "new");
  const int fd = zq6os::OpenForWriting(Path("made"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(fs::status(Path("made")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_LT(zq6os::OpenForWriting(Path("made"), O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  EXPECT_EQ(errno, EEXIST);
}

// A replace killed mid-write leaves its temporary file: the next replace removes those of writers that are
// gone, and keeps a live process's (this one's and another's) and files that only look alike.
TEST_F(SafeOpen, ReplaceRemovesOnlyStaleTemporaries) {
  std::ofstream(Path("zq6.toml")) << "a = 1\n";
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);  // gone, and its id not yet reused within this test
  const std::string stale = Path("zq6.toml") + ".tmp-" + std::to_string(child) + "-3";
  const std::string mine = Path("zq6.toml") + ".tmp-" + std::to_string(getpid()) + "-900";
  const std::string live = Path("zq6.toml") + ".tmp-1-0";  // init lives as long as the machine
  const std::string alike[] = {Path("zq6.toml") + ".tmp-" + std::to_string(child) + "-x",
                               Path("zq6.toml") + ".tmp-" + std::to_string(child),
                               Path("other.toml") + ".tmp-" + std::to_string(child) + "-1"};
  for (const std::string& name : {stale, mine, live}) std::ofstream(name) << "cut";
  for (const std::string& name : alike) std::ofstream(name) << "cut";
  std::string reason;
  ASSERT_TRUE(zq6os::ReplaceFile(Path("zq6.toml"), "a = 2\n", &reason)) << reason;
  EXPECT_EQ(zq6test::ReadWhole(Path("zq6.toml")), "a = 2\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(live));
  for (const std::string& name : alike) EXPECT_TRUE(fs::exists(name)) << name;
}

// The readability probe of a replace no longer waits for a FIFO's writer: refused, left in place.
TEST_F(SafeOpen, ReplaceRefusesAFifoAtOnce) {
  ASSERT_EQ(mkfifo(Path("zq6.toml").c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  std::string reason;
  EXPECT_FALSE(zq6os::ReplaceFile(Path("zq6.toml"), "a = 2\n", &reason));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reason, Path("zq6.toml") + " is a FIFO, not a regular file");
  EXPECT_TRUE(fs::is_fifo(Path("zq6.toml")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
