// The native file system over a folder tree of its own: how guest paths resolve (one table, the escapes
// included), handles, reads at both kinds of position, records and counters, and a close racing a read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/vfs/vfs.h"
#include "support/in_child.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
namespace st = zq6k::status;
using zq6k::Vfs;

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Whether the descriptor `fd` of this process is open on `file` (a closed number may be reused for another).
bool OpenOn(int fd, const fs::path& file) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error) == file;
}

// root/           the data folder, mounted as "game:", "d:" and "\Device\Cdrom0"
//   Data/MiXeD.bin "mixed"   Data/Sub/Deep.txt "deep"   Data/Case/Same.bin, SAME.bin
//   Data/escape.bin -> ../../outside.txt   Empty/   File.txt (a file, used as a folder on the way)
// outside.txt      beside root: must never be read
class VfsTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    Write(root_ / "Data/MiXeD.bin", "mixed");
    Write(root_ / "Data/Sub/Deep.txt", "deep");
    Write(root_ / "Data/Case/Same.bin", "lower");
    Write(root_ / "Data/Case/SAME.bin", "UPPER");
    Write(root_ / "File.txt", "0123456789");
    fs::create_directories(root_ / "Empty");
    Write(dir_.path() / "outside.txt", "secret");
    fs::create_symlink("../../outside.txt", root_ / "Data/escape.bin");
    fs::create_symlink("Sub/Deep.txt", root_ / "Data/inside.lnk");
    vfs_.Mount("d:", root_);
    vfs_.Mount("game:", root_);
    vfs_.Mount("\\Device\\Cdrom0", root_);
  }

  // The file a guest path opens, read whole; the status when it does not open.
  std::string OpenRead(const std::string& guest, uint32_t* status) {
    uint32_t handle = 0;
    *status = vfs_.Open(guest, &handle);
    if (*status != 0) return {};
    std::string bytes(64, '\0');
    uint32_t n = 0;
    vfs_.Read(handle, 0, bytes.data(), 64, &n);
    bytes.resize(n);
    vfs_.Close(handle);
    return bytes;
  }

  zq6test::TempDir dir_{"zq6-vfs"};
  fs::path root_;
  Vfs vfs_;
};

struct PathCase {
  std::string guest;
  uint32_t status;
  std::string bytes;  // what the opened file holds (for a file)
};

TEST_F(VfsTree, GuestPathsResolveUnderTheirMountOrFailWithAStatus) {
  const std::string nul_inside("game:\\Data\\MiXeD.bin\0/../../outside.txt", 39);
  const std::vector<PathCase> cases = {
      {"game:\\Data\\MiXeD.bin", 0, "mixed"},
      {"GAME:\\data\\mixed.BIN", 0, "mixed"},
      {"d:\\DATA\\sub\\deep.TXT", 0, "deep"},
      {"\\??\\d:\\Data\\MiXeD.bin", 0, "mixed"},
      {"//?/D:/data/mixed.bin", 0, "mixed"},
      {"??\\d:\\Data\\MiXeD.bin", 0, "mixed"},
      {"\\Device\\Cdrom0\\Data\\Sub\\Deep.txt", 0, "deep"},
      {"\\device\\CDROM0\\data\\sub\\deep.txt", 0, "deep"},
      {"game:\\\\Data\\.\\\\Sub\\.\\Deep.txt", 0, "deep"},
      {"game:\\Data\\Sub\\..\\MiXeD.bin", 0, "mixed"},
      {"game:\\Data\\Case\\Same.bin", 0, "lower"},
      {"game:\\Data\\Case\\SAME.bin", 0, "UPPER"},
      {"game:\\Data\\inside.lnk", 0, "deep"},
      {"game:\\Data\\missing.bin", st::kNameNotFound, ""},
      {"game:\\Nope\\MiXeD.bin", st::kPathNotFound, ""},
      {"game:\\File.txt\\x", st::kPathNotFound, ""},
      {"gamex:\\Data\\MiXeD.bin", st::kPathNotFound, ""},
      {"game:Data\\MiXeD.bin", st::kPathNotFound, ""},
      {"cache:\\x", st::kPathNotFound, ""},
      {"", st::kPathNotFound, ""},
      {"game:\\..\\outside.txt", st::kPathNotFound, ""},
      {"game:\\Data\\..\\..\\outside.txt", st::kPathNotFound, ""},
      {"game:\\Data\\escape.bin", st::kNameNotFound, ""},
      {nul_inside, st::kNameInvalid, ""},
      {"game:\\/etc/hostname", st::kPathNotFound, ""},
      {"\\etc\\hostname", st::kPathNotFound, ""},
      {"game:\\Data\\" + std::string(300, 'a'), st::kNameNotFound, ""},
      {"game:\\Data\\\xff\xfe.bin", st::kNameNotFound, ""},
  };
  for (const PathCase& c : cases) {
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(OpenRead(c.guest, &status), c.bytes) << c.guest;
    EXPECT_EQ(status, c.status) << std::hex << c.guest;
  }
  const zq6k::VfsStats stats = vfs_.Stats();
  EXPECT_EQ(stats.bytes, 0u + 5 * 6 + 4 * 5 + 5 + 5) << "no byte of the outside file was read";
}

TEST_F(VfsTree, AMountPrefixAloneIsTheMountRoot) {
  for (const char* guest : {"game:", "game:\\", "GAME:/", "\\??\\d:", "\\Device\\Cdrom0\\"}) {
    uint32_t status = 1;
    const auto host = vfs_.Resolve(guest, &status);
    ASSERT_TRUE(host) << guest;
    EXPECT_EQ(*host, root_) << guest;
    EXPECT_EQ(status, 0u);
  }
  EXPECT_TRUE(vfs_.Claims("game:\\a\\..\\b"));
  EXPECT_FALSE(vfs_.Claims("game:\\..\\x"));
  EXPECT_FALSE(vfs_.Claims("game:x"));
}

TEST_F(VfsTree, TheExactCaseNeedsNoListingAndAnotherCaseUsesTheCachedOne) {
  uint32_t status = 0;
  ASSERT_TRUE(vfs_.Resolve("game:\\data\\mixed.bin", &status)) << "lists Data";
  Write(root_ / "Data/Later.bin", "later");
  EXPECT_TRUE(vfs_.Resolve("game:\\Data\\Later.bin", &status)) << "exact case, made after the listing";
  EXPECT_FALSE(vfs_.Resolve("game:\\Data\\later.bin", &status)) << "the listing is never refreshed";
  EXPECT_EQ(status, st::kNameNotFound);

  // Two names that differ only in case: another case finds the one listed last.
  const auto host = vfs_.Resolve("game:\\Data\\Case\\same.BIN", &status);
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->filename() == "Same.bin" || host->filename() == "SAME.bin");
}

TEST_F(VfsTree, HandlesCountUpByFourAndAreNeverReused) {
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(vfs_.Open("game:\\Data\\MiXeD.bin", &a), 0u);
  ASSERT_EQ(vfs_.Open("game:\\data\\mixed.bin", &b), 0u);
  EXPECT_EQ(a, 0x7E000000u);
  EXPECT_EQ(b, 0x7E000004u);
  EXPECT_EQ(vfs_.Close(a), 0u);
  EXPECT_EQ(vfs_.Close(a), st::kInvalidHandle);
  uint32_t n = 0;
  char byte;
  EXPECT_EQ(vfs_.Read(a, 0, &byte, 1, &n), st::kInvalidHandle);
  zq6k::FileInfo info;
  EXPECT_EQ(vfs_.Info(a, &info), st::kInvalidHandle);
  EXPECT_EQ(vfs_.SetPosition(a, 1), st::kInvalidHandle);
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &c), 0u);
  EXPECT_EQ(c, 0x7E000008u);

  // One record for both opens of MiXeD.bin, keeping the first guest path.
  const std::vector<zq6k::FileRecord> files = vfs_.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "game:\\Data\\MiXeD.bin");
  EXPECT_EQ(files[0].opens, 2u);
  EXPECT_EQ(files[0].size, 5u);
  EXPECT_EQ(files[1].path, "game:\\File.txt");
}

TEST_F(VfsTree, OnlyIssuedHandlesAnswerAndTheTableGrowsPastItsFirstThousand) {
  uint32_t first = 0, second = 0;
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &first), 0u);
  vfs_.SetNextIndexForTest(1023);  // the next two opens straddle the first block of slots and the second
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &second), 0u);
  uint32_t third = 0;
  ASSERT_EQ(vfs_.Open("game:\\Data\\MiXeD.bin", &third), 0u);
  EXPECT_EQ(second, 0x7E000000u + 4 * 1023);
  EXPECT_EQ(third, 0x7E000000u + 4 * 1024);
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(vfs_.Read(third, 0, buf, 8, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "mixed");
  EXPECT_EQ(vfs_.Read(second, 0, buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "0123");

  // Never issued: beside issued ones, skipped over, in a block no open reached, or not a multiple of four.
  for (const uint32_t h : {first + 4, second - 4, third + 4, 0x7E000000u + 4 * 5000, first + 1, third + 2,
                           zq6k::kFileHandleLast - 3}) {
    EXPECT_EQ(vfs_.Read(h, 0, buf, 1, &n), st::kInvalidHandle) << std::hex << h;
    zq6k::FileInfo info;
    EXPECT_EQ(vfs_.Info(h, &info), st::kInvalidHandle) << std::hex << h;
    EXPECT_EQ(vfs_.SetPosition(h, 1), st::kInvalidHandle) << std::hex << h;
    EXPECT_EQ(vfs_.Close(h), st::kInvalidHandle) << std::hex << h;
  }
  EXPECT_EQ(vfs_.Stats().closes, 0u);
}

TEST_F(VfsTree, TheLastHandleOfTheRangeIsIssuedAndThenOpensFail) {
  vfs_.SetNextIndexForTest(zq6k::kFileHandleCount - 1);
  uint32_t h = 0;
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &h), 0u);
  EXPECT_EQ(h, 0x7EFFFFFCu);
  EXPECT_TRUE(zq6k::IsNativeFileHandle(h));
  h = 0;
  EXPECT_EQ(vfs_.Open("game:\\File.txt", &h), st::kInsufficientResources);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(vfs_.Stats().open_failures, 1u);
}

TEST_F(VfsTree, ReadsAtTheOwnPositionAdvanceItAndExplicitOffsetsDoNot) {
  uint32_t h = 0;
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &h), 0u);
  char buf[16] = {};
  uint32_t n = 0;
  EXPECT_EQ(vfs_.Read(h, zq6k::kOwnPosition, buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "0123");
  EXPECT_EQ(vfs_.Read(h, 7, buf, 2, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "78");
  EXPECT_EQ(vfs_.Read(h, zq6k::kOwnPosition, buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "4567") << "the explicit read left the position at 4";
  EXPECT_EQ(vfs_.Read(h, zq6k::kOwnPosition, buf, 16, &n), 0u) << "a read across the end is short";
  EXPECT_EQ(std::string(buf, n), "89");
  EXPECT_EQ(vfs_.Read(h, zq6k::kOwnPosition, buf, 4, &n), st::kEndOfFile);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vfs_.Read(h, 10, buf, 1, &n), st::kEndOfFile) << "exactly at the size";
  EXPECT_EQ(vfs_.Read(h, 99, buf, 0, &n), 0u) << "length 0 anywhere";
  EXPECT_EQ(vfs_.SetPosition(h, 3), 0u);
  EXPECT_EQ(vfs_.Read(h, zq6k::kOwnPosition, buf, 2, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "34");
  zq6k::FileInfo info;
  ASSERT_EQ(vfs_.Info(h, &info), 0u);
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.position, 5u);
  EXPECT_FALSE(info.directory);

  const zq6k::VfsStats stats = vfs_.Stats();
  EXPECT_EQ(stats.reads, 8u);
  EXPECT_EQ(stats.eof_reads, 2u);
  EXPECT_EQ(stats.bytes, 14u);
  const zq6k::FileRecord record = vfs_.Files().at(0);
  EXPECT_EQ(record.reads, 5u) << "reads that returned bytes; length 0 and the end are not counted";
  EXPECT_EQ(record.bytes, 14u);
}

// A file's counters are the sums over all its opens, closed ones included; the totals over all files.
TEST_F(VfsTree, EachFilesCountersSumItsOpensAndOutliveTheirHandles) {
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(vfs_.Open("game:\\Data\\MiXeD.bin", &a), 0u);
  ASSERT_EQ(vfs_.Open("d:\\data\\mixed.bin", &b), 0u);
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &c), 0u);
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(vfs_.Read(a, 0, buf, 3, &n), 0u);
  EXPECT_EQ(vfs_.Read(b, zq6k::kOwnPosition, buf, 2, &n), 0u);
  EXPECT_EQ(vfs_.Read(b, zq6k::kOwnPosition, buf, 16, &n), 0u);
  EXPECT_EQ(vfs_.Read(b, zq6k::kOwnPosition, buf, 1, &n), st::kEndOfFile);
  EXPECT_EQ(vfs_.Read(c, 4, buf, 16, &n), 0u);
  EXPECT_EQ(vfs_.Read(c, 0, buf, 0, &n), 0u);
  EXPECT_EQ(vfs_.Close(a), 0u);
  EXPECT_EQ(vfs_.Close(c), 0u);

  const std::vector<zq6k::FileRecord> files = vfs_.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "game:\\Data\\MiXeD.bin");
  EXPECT_EQ(files[0].opens, 2u);
  EXPECT_EQ(files[0].reads, 3u);
  EXPECT_EQ(files[0].bytes, 3u + 2u + 3u);
  EXPECT_EQ(files[1].opens, 1u);
  EXPECT_EQ(files[1].reads, 1u);
  EXPECT_EQ(files[1].bytes, 6u);
  const zq6k::VfsStats stats = vfs_.Stats();
  EXPECT_EQ(stats.opens, 3u);
  EXPECT_EQ(stats.reads, 6u);
  EXPECT_EQ(stats.eof_reads, 1u);
  EXPECT_EQ(stats.bytes, 14u);
  EXPECT_EQ(stats.closes, 2u);
}

TEST_F(VfsTree, AFolderOpensButDoesNotRead) {
  uint32_t h = 0;
  ASSERT_EQ(vfs_.Open("game:\\empty", &h), 0u);
  zq6k::FileInfo info;
  ASSERT_EQ(vfs_.Info(h, &info), 0u);
  EXPECT_TRUE(info.directory);
  char byte;
  uint32_t n = 0;
  EXPECT_EQ(vfs_.Read(h, 0, &byte, 1, &n), st::kFileIsDirectory);
  EXPECT_EQ(vfs_.Stats().reads, 0u);
}

// As an unprivileged user (root reads every file): in a child that drops to one when run as root.
TEST_F(VfsTree, AFileTheHostDeniesAnswersAccessDenied) {
  Write(root_ / "Locked.bin", "x");
  fs::permissions(root_ / "Locked.bin", fs::perms::none);
  zq6test::InChild([&] {
    REQUIRE(zq6test::DropToUnprivilegedUser());
    uint32_t h = 0;
    REQUIRE(vfs_.Open("game:\\Locked.bin", &h) == st::kAccessDenied);
    REQUIRE(vfs_.Open("game:\\File.txt", &h) == 0);
    return 0;
  });
}

// What is neither a file nor a folder is no game data: a FIFO answers "not found" at once (it never
// holds the open waiting for a writer), and a folder symlink leading out of the folder opens nothing.
TEST_F(VfsTree, AFifoOrAFolderLinkLeadingOutIsNotFound) {
  ASSERT_EQ(mkfifo((root_ / "Data/pipe.bin").c_str(), 0644), 0);
  fs::create_directories(dir_.path() / "elsewhere");
  Write(dir_.path() / "elsewhere/secret.bin", "secret");
  fs::create_directory_symlink("../../elsewhere", root_ / "Data/out");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / "Data/absolute");
  const std::vector<PathCase> cases = {
      {"game:\\Data\\pipe.bin", st::kNameNotFound, ""},
      {"game:\\Data\\out\\secret.bin", st::kPathNotFound, ""},
      {"game:\\Data\\absolute\\secret.bin", st::kPathNotFound, ""},
      {"game:\\Data\\out", st::kNameNotFound, ""},
  };
  for (const PathCase& c : cases) {
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(OpenRead(c.guest, &status), c.bytes) << c.guest;
    EXPECT_EQ(status, c.status) << std::hex << c.guest;
  }
  EXPECT_EQ(vfs_.Stats().bytes, 0u);
}

TEST_F(VfsTree, AMissingMountRootResolvesNothing) {
  Vfs vfs;
  vfs.Mount("game:", dir_.path() / "absent");
  uint32_t status = 0, h = 0;
  EXPECT_FALSE(vfs.Resolve("game:\\x", &status));
  EXPECT_EQ(status, st::kPathNotFound);
  EXPECT_EQ(vfs.Open("game:", &h), st::kPathNotFound);
}

// A close takes the handle out at once, while an operation still holds the file (as a read on another
// thread does); the descriptor closes when the last holder lets go, and only then.
TEST_F(VfsTree, AClosedHandleIsGoneAtOnceAndItsDescriptorClosesWithTheLastHolder) {
  uint32_t h = 0;
  ASSERT_EQ(vfs_.Open("game:\\File.txt", &h), 0u);
  int fd = -1;
  {
    const Vfs::Hold reading = vfs_.Find(h);
    ASSERT_TRUE(reading);
    fd = reading->fd;
    ASSERT_TRUE(OpenOn(fd, root_ / "File.txt"));
    EXPECT_EQ(vfs_.Close(h), 0u);
    char byte;
    uint32_t n = 0;
    EXPECT_EQ(vfs_.Read(h, 0, &byte, 1, &n), st::kInvalidHandle);
    zq6k::FileInfo info;
    EXPECT_EQ(vfs_.Info(h, &info), st::kInvalidHandle);
    EXPECT_FALSE(vfs_.Find(h));
    EXPECT_EQ(vfs_.Close(h), st::kInvalidHandle);
    EXPECT_TRUE(OpenOn(fd, root_ / "File.txt")) << "closed under an operation in progress";
  }
  EXPECT_FALSE(OpenOn(fd, root_ / "File.txt")) << "left open after its last holder";

  ASSERT_EQ(vfs_.Open("game:\\File.txt", &h), 0u);
  fd = vfs_.Find(h)->fd;
  EXPECT_EQ(vfs_.Close(h), 0u);
  EXPECT_FALSE(OpenOn(fd, root_ / "File.txt")) << "a close with nothing in progress closes at once";
  EXPECT_EQ(vfs_.Stats().closes, 2u);
}

TEST_F(VfsTree, ACloseDuringAReadNeverClosesTheDescriptorUnderIt) {
  // A read that found its handle finishes with every byte, whenever the close comes; otherwise it finds
  // the handle gone. An I/O error would mean the descriptor was closed under the read.
  const std::string big(1 << 20, 'z');
  Write(root_ / "Big.bin", big);
  std::vector<char> buf(big.size());
  for (int round = 0; round < 100; ++round) {
    uint32_t h = 0;
    ASSERT_EQ(vfs_.Open("game:\\Big.bin", &h), 0u);
    const int fd = vfs_.Find(h)->fd;
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      EXPECT_EQ(vfs_.Close(h), 0u);
    });
    go = true;
    uint32_t n = 0;
    const uint32_t status = vfs_.Read(h, 0, buf.data(), uint32_t(buf.size()), &n);
    closer.join();
    if (status == 0) {
      EXPECT_EQ(n, big.size());
      EXPECT_EQ(std::string(buf.data(), n), big);
    } else {
      EXPECT_EQ(status, st::kInvalidHandle);
    }
    EXPECT_FALSE(OpenOn(fd, root_ / "Big.bin")) << "round " << round << ": the descriptor outlived both";
  }
}

}  // namespace
