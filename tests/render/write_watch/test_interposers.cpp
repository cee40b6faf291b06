// File reads and protection changes into watched memory: the program's own read, pread, pread64,
// mprotect and fread release the watched pages first, for callers in the program and in libraries.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "render/write_watch.h"
#include "render/write_watch/watched_arena.h"
#include "support/temp_dir.h"

namespace {

using zq6render::WriteWatch;

constexpr uint32_t kFileSize = 0x10000;  // 16 pages, more than a stdio buffer

class InterposerTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = zq6test::WatchedBase();
    zq6test::ReleaseAll();
    pattern_.resize(kFileSize);
    for (uint32_t i = 0; i < kFileSize; ++i) pattern_[i] = static_cast<char>(i * 7 + i / 4096);
    path_ = (dir_.path() / "texture.bin").string();
    std::ofstream(path_, std::ios::binary).write(pattern_.data(), kFileSize);
  }
  void TearDown() override { zq6test::ReleaseAll(); }

  uint8_t* base_ = nullptr;
  zq6test::TempDir dir_;
  std::string path_;
  std::vector<char> pattern_;
};

using Reader = std::function<long(const std::string& path, void* destination, size_t size)>;

long WithDescriptor(const std::string& path, const std::function<long(int)>& body) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const long got = body(fd);
  close(fd);
  return got;
}

long ReadAll(const std::string& path, void* to, size_t size) {
  return WithDescriptor(path, [&](int fd) { return static_cast<long>(read(fd, to, size)); });
}
long PreadAll(const std::string& path, void* to, size_t size) {
  return WithDescriptor(path, [&](int fd) { return static_cast<long>(pread(fd, to, size, 0)); });
}
long FreadAll(const std::string& path, void* to, size_t size) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (!file) return -1L;
  const size_t got = fread(to, 1, size, file);
  fclose(file);
  return static_cast<long>(got);
}

TEST_F(InterposerTest, FileReadsIntoWatchedPagesSucceedAndRelease) {
  const struct {
    const char* how;
    Reader reader;
  } cases[] = {
      {"read", ReadAll},
      {"pread", PreadAll},
      {"pread64", [](const std::string& path, void* to, size_t size) {
         return WithDescriptor(path, [&](int fd) { return static_cast<long>(pread64(fd, to, size, 0)); });
       }},
      {"fread larger than the stdio buffer", FreadAll},
      // The C++ library reads a large request straight into the buffer with its own call of read: a
      // library reaches the program's definition only because the executable exports it.
      {"read called by a library (std::ifstream)", [](const std::string& path, void* to, size_t size) {
         std::ifstream in(path, std::ios::binary);
         in.read(static_cast<char*>(to), static_cast<std::streamsize>(size));
         return in ? static_cast<long>(in.gcount()) : -1L;
       }},
  };
  uint32_t physical = 0x900000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(WriteWatch::Arm(physical, kFileSize));
    const uint32_t epoch = WriteWatch::Epoch();
    const auto before = WriteWatch::GetStats();
    EXPECT_EQ(c.reader(path_, base_ + 0xA0000000 + physical, kFileSize), long{kFileSize});
    const auto after = WriteWatch::GetStats();
    EXPECT_EQ(std::memcmp(base_ + zq6k::mem::kPhysicalViewOffset + physical, pattern_.data(), kFileSize), 0);
    EXPECT_EQ(after.touches, before.touches + kFileSize / 0x1000);
    EXPECT_EQ(after.faults, before.faults);
    EXPECT_TRUE(WriteWatch::Written(physical, 0x1000, epoch));
    EXPECT_TRUE(WriteWatch::Written(physical + kFileSize - 0x1000, 0x1000, epoch));
    physical += kFileSize;
  }
}

// A buffer that begins below the guest views: only the part inside them is released.
TEST_F(InterposerTest, BufferStraddlingTheStartOfTheViews) {
  ASSERT_TRUE(WriteWatch::Arm(0, 0x2000));
  const uint32_t epoch = WriteWatch::Epoch();
  const uint64_t touches = WriteWatch::GetStats().touches;
  const long got = WithDescriptor(path_, [&](int fd) { return static_cast<long>(pread(fd, base_ + 0x7EFFF000, 0x2000, 0)); });
  EXPECT_EQ(got, 0x2000);
  EXPECT_EQ(WriteWatch::GetStats().touches, touches + 1);
  EXPECT_TRUE(WriteWatch::Written(0, 0x1000, epoch));
  EXPECT_FALSE(WriteWatch::Written(0x1000, 0x1000, epoch));
  EXPECT_EQ(std::memcmp(base_ + zq6k::mem::kPhysicalViewOffset, pattern_.data() + 0x1000, 0x1000), 0);
}

// A protection change by anybody ends the watch of the pages it covers, recorded as a write.
TEST_F(InterposerTest, ProtectionChangeReleases) {
  ASSERT_TRUE(WriteWatch::Arm(0xA00000, 0x3000));
  const uint32_t epoch = WriteWatch::Epoch();
  const auto before = WriteWatch::GetStats();
  ASSERT_EQ(mprotect(base_ + 0xC0A01000, 0x1000, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(WriteWatch::GetStats().touches, before.touches + 1);
  EXPECT_TRUE(WriteWatch::Written(0xA01000, 0x1000, epoch));
  EXPECT_FALSE(WriteWatch::Written(0xA00000, 0x1000, epoch));
  EXPECT_FALSE(WriteWatch::Written(0xA02000, 0x1000, epoch));
  zq6test::GuestStore(0xA0A01000, 1);
  zq6test::GuestStore(0xE0A00000, 1);
  EXPECT_EQ(WriteWatch::GetStats().faults, before.faults);
}

// File reads race a thread that arms their destination again and again, as the texture cache does each
// frame: no read may meet a page armed while its system call runs (it would fail with EFAULT), and
// every read delivers the whole file. Meanwhile the arming of those pages is refused, not lost: it
// succeeds once no read is in flight.
TEST_F(InterposerTest, ReadsNeverFailWhileTheirPagesAreArmedAgain) {
  constexpr uint32_t kBig = 4 << 20;
  constexpr uint32_t kPhysical = 0x1000000;
  std::vector<char> big(kBig);
  for (uint32_t i = 0; i < kBig; ++i) big[i] = static_cast<char>(i * 13 + i / 4096);
  const std::string path = (dir_.path() / "big.bin").string();
  std::ofstream(path, std::ios::binary).write(big.data(), kBig);
  uint8_t* to = base_ + 0xA0000000 + kPhysical;
  const struct {
    const char* how;
    Reader reader;
  } cases[] = {{"pread", PreadAll}, {"read", ReadAll}, {"fread", FreadAll}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> arms{0};
    std::thread armer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        WriteWatch::Arm(kPhysical, kBig);
        arms.fetch_add(1, std::memory_order_relaxed);
      }
    });
    int failed = 0;
    for (int i = 0; i < 60; ++i) {
      if (c.reader(path, to, kBig) != long{kBig}) ++failed;
    }
    stop.store(true);
    armer.join();
    EXPECT_EQ(failed, 0) << "of 60 reads, with " << arms.load() << " arms meanwhile";
    EXPECT_EQ(std::memcmp(base_ + zq6k::mem::kPhysicalViewOffset + kPhysical, big.data(), kBig), 0);
    EXPECT_TRUE(WriteWatch::Arm(kPhysical, kBig)) << "no read in flight";
    zq6test::ReleaseAll();
  }
}

// Buffers outside the guest views pass straight through.
TEST_F(InterposerTest, OtherBuffersAreUntouched) {
  ASSERT_TRUE(WriteWatch::Arm(0xB00000, 0x1000));
  const auto before = WriteWatch::GetStats();
  std::vector<char> buffer(kFileSize);
  EXPECT_EQ(WithDescriptor(path_, [&](int fd) { return static_cast<long>(read(fd, buffer.data(), kFileSize)); }),
            long{kFileSize});
  // The host-only view lies beyond the guest views: reading into it neither faults nor releases.
  EXPECT_EQ(WithDescriptor(path_, [&](int fd) {
              return static_cast<long>(pread(fd, base_ + zq6k::mem::kPhysicalViewOffset + 0xB00000, 0x1000, 0));
            }),
            0x1000L);
  EXPECT_EQ(WriteWatch::GetStats().touches, before.touches);
  EXPECT_FALSE(WriteWatch::Written(0xB00000, 0x1000, WriteWatch::Epoch()));
  // Errors come back as the C library's.
  errno = 0;
  EXPECT_EQ(read(-1, buffer.data(), 1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
