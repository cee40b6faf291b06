// The runtime stand-in's files over a data folder and a user folder of the test's own: the statuses of
// opens (one table, escapes included), reads, queries, seeks, closes, writes in a content folder.
#include <gtest/gtest.h>

#include <rex/ppc.h>
#include <rex/runtime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/guest_call.h"
#include "support/temp_dir.h"
#include "zq6_lists.h"

// Declares each import in ZQ6_IMPORT_LIST as an extern "C" function taking a PPCContext and a
// memory base, so tests can call __imp__NtCreateFile and the others directly.
#define DECLARE_EXPORT(slot, name, kind) extern "C" void __imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(DECLARE_EXPORT)
#undef DECLARE_EXPORT

namespace {

namespace fs = std::filesystem;

// Fixed offsets into the guest memory block g_, where the helpers lay out their arguments. A path
// copied to kNameBytes must stay under 0x400 bytes so it ends before kInfo.
constexpr uint32_t kHandleOut = 0x100, kIosb = 0x108, kOffset = 0x110, kAttributes = 0x120, kName = 0x130,
                   kNameBytes = 0x200, kInfo = 0x600, kRecord = 0x800, kRoot = 0x9C0, kBuffer = 0x1000;
// Access bits for opening files for reading and for writing.
constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000;

class RuntimeFiles : public testing::Test {
 protected:
  void SetUp() override {
    const auto write = [&](const fs::path& p, const std::string& bytes) {
      fs::create_directories((root_ / p).parent_path());
      std::ofstream(root_ / p, std::ios::binary) << bytes;
    };
    write("Data/MiXeD.bin", "0123456789");
    write("Data/Sub/Deep.txt", "deep");
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    // The link inside the data folder points at a file outside the root. Opening it is expected to
    // fail like a missing file.
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "Data/escape.bin");
    // The runtime's files stand over the folders it is built over.
    runtime_ = std::make_unique<rex::Runtime>(root_, dir_.path() / "user", fs::path(), fs::path(), fs::path());
  }

  // Guest memory is big-endian, so each 32-bit value is byte-swapped; 64-bit values store their
  // high word first.
  uint32_t Load32(uint32_t a) { return __builtin_bswap32(*reinterpret_cast<uint32_t*>(g_.data() + a)); }
  void Store32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(g_.data() + a, &v, 4);
  }
  void Store64(uint32_t a, uint64_t v) {
    Store32(a, uint32_t(v >> 32));
    Store32(a + 4, uint32_t(v));
  }
  uint64_t Load64(uint32_t a) { return uint64_t(Load32(a)) << 32 | Load32(a + 4); }

  uint32_t Call(PPCFunc* f, std::initializer_list<uint32_t> args) { return zq6test::CallGuest(f, g_.data(), args); }
  // Builds the name as a big-endian 16-bit length at kName followed by a pointer to the text. The
  // attributes block's second word points at that name, and the handle slot is cleared before the
  // call.
  uint32_t Open(const std::string& path, uint32_t access = kRead, uint32_t disposition = 1) {
    std::memcpy(g_.data() + kNameBytes, path.data(), path.size());
    g_[kName] = uint8_t(path.size() >> 8);
    g_[kName + 1] = uint8_t(path.size());
    Store32(kName + 4, kNameBytes);
    Store32(kAttributes + 4, kName);
    Store32(kHandleOut, 0);
    return Call(__imp__NtCreateFile, {kHandleOut, access, kAttributes, kIosb, 0, 0, 0, disposition});
  }
  // The byte offset is passed through a pointer to kOffset; data lands in kBuffer.
  uint32_t Read(uint32_t h, uint32_t n, uint64_t offset) {
    Store64(kOffset, offset);
    return Call(__imp__NtReadFile, {h, 0, 0, 0, kIosb, kBuffer, n, kOffset});
  }
  // The second word of the status block holds the number of bytes transferred.
  std::string Bytes() { return std::string(reinterpret_cast<char*>(g_.data() + kBuffer), Load32(kIosb + 4)); }

  zq6test::TempDir dir_{"zq6-sdk-files"};
  fs::path root_ = dir_.path() / "game";
  std::unique_ptr<rex::Runtime> runtime_;
  std::vector<uint8_t> g_ = std::vector<uint8_t>(0x10000, 0);
};

TEST_F(RuntimeFiles, OpensAnswerWithTheConsolesStatuses) {
  // The path continues past an embedded NUL with a "..\..\" escape. sizeof minus one keeps all of
  // it, and it must be refused with the same status as a plain ".." path.
  static constexpr char kNul[] = "game:\\Data\\MiXeD.bin\0\\..\\..\\secret.txt";
  const struct {
    std::string path;
    uint32_t access, disposition, status;
  } cases[] = {
      {"game:\\Data\\MiXeD.bin", kRead, 1, 0},
      {"GAME:\\data\\mixed.BIN", kRead, 1, 0},
      {"\\??\\d:\\Data\\MiXeD.bin", kRead, 1, 0},
      {"\\Device\\Cdrom0\\DATA\\sub\\deep.txt", kRead, 1, 0},
      {"game:\\Data\\MiXeD.bin", kRead, 3, 0},
      {"game:\\Data\\Sub", kRead, 1, 0},
      {"game:\\Data\\missing.bin", kRead, 1, 0xC0000034},
      {"game:\\Nope\\x", kRead, 1, 0xC000003A},
      {"cache:\\x", kRead, 1, 0xC000003A},
      {"game:\\..\\secret.txt", kRead, 1, 0xC0000033},
      {std::string(kNul, sizeof kNul - 1), kRead, 1, 0xC0000033},
      {"game:\\Data\\escape.bin", kRead, 1, 0xC0000034},
      {"game:\\Data\\MiXeD.bin", kRead | kWrite, 1, 0xC0000022},
      {"game:\\Data\\new.bin", kRead, 3, 0xC0000022},
      {"game:\\Data\\MiXeD.bin", kRead, 5, 0xC0000022},
  };
  // On success the handle must lie in the 0xF8 range and close cleanly. On failure the status
  // block must repeat the returned status. Afterwards no file may have been created by the refused
  // open.
  for (const auto& c : cases) {
    const uint32_t status = Open(c.path, c.access, c.disposition);
    EXPECT_EQ(status, c.status) << c.path;
    if (status == 0) {
      EXPECT_EQ(Load32(kHandleOut) & 0xFF000000, 0xF8000000u) << "the runtime's own range";
      EXPECT_EQ(Call(__imp__NtClose, {Load32(kHandleOut)}), 0u);
    } else {
      EXPECT_EQ(Load32(kIosb), c.status);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "Data/new.bin"));
}

TEST_F(RuntimeFiles, ReadsQueriesSeeksAndCloses) {
  ASSERT_EQ(Open("game:\\Data\\MiXeD.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  EXPECT_EQ(Read(h, 3, 2), 0u);
  EXPECT_EQ(Bytes(), "234");
  // This sentinel offset reads at the handle's own position. It gives "012", because the read at
  // offset 2 left the position at 0, and it moves the position to 3. The next read with no offset
  // pointer therefore gives "34".
  EXPECT_EQ(Read(h, 3, 0xFFFFFFFFFFFFFFFEull), 0u);
  EXPECT_EQ(Bytes(), "012") << "the own position is not moved by offset reads";
  EXPECT_EQ(Call(__imp__NtReadFile, {h, 0, 0, 0, kIosb, kBuffer, 2, 0}), 0u);
  EXPECT_EQ(Bytes(), "34");
  Store64(kInfo, 8);
  // Sets the position to 8, so a 5-byte read returns only "89". The following read, with no bytes
  // left, fails.
  EXPECT_EQ(Call(__imp__NtSetInformationFile, {h, kIosb, kInfo, 8, 14}), 0u);
  EXPECT_EQ(Read(h, 5, ~0ull), 0u);
  EXPECT_EQ(Bytes(), "89");
  EXPECT_EQ(Read(h, 5, ~0ull), 0xC0000011u);
  EXPECT_EQ(Read(h, 0, 99), 0u);
  EXPECT_EQ(Call(__imp__NtQueryInformationFile, {h, kIosb, kInfo, 24, 5}), 0u);
  EXPECT_EQ(Load64(kInfo + 8), 10u);
  EXPECT_EQ(Call(__imp__NtQueryInformationFile, {h, kIosb, kInfo, 56, 34}), 0u);
  EXPECT_EQ(Load32(kInfo + 48), 0x80u);
  // The same query with only 16 bytes of room is refused.
  EXPECT_EQ(Call(__imp__NtQueryInformationFile, {h, kIosb, kInfo, 16, 34}), 0xC0000004u);
  EXPECT_EQ(Call(__imp__NtQueryInformationFile, {h, kIosb, kInfo, 64, 4}), 0xC0000003u);
  EXPECT_EQ(Call(__imp__NtSetInformationFile, {h, kIosb, kInfo, 4, 14}), 0xC0000004u);
  EXPECT_EQ(Call(__imp__NtClose, {h}), 0u);
  EXPECT_EQ(Call(__imp__NtClose, {h}), 0xC0000008u);
  EXPECT_EQ(Read(h, 1, 0), 0xC0000008u);
  // Closing twice, or using a closed or foreign handle, gives the same status.
  EXPECT_EQ(Read(0x7E000000, 1, 0), 0xC0000008u) << "a native handle is not the runtime's";
  ASSERT_EQ(Open("game:\\Data\\Sub"), 0u);
  EXPECT_EQ(Read(Load32(kHandleOut), 1, 0), 0xC0000103u);
  // 0xFFFFFF00 plus 0x200 bytes crosses the 4 GiB limit.
  EXPECT_EQ(Call(__imp__NtReadFile, {Load32(kHandleOut), 0, 0, 0, kIosb, 0xFFFFFF00, 0x200, 0}), 0xC000000Du)
      << "a buffer past 4 GiB";
}

TEST_F(RuntimeFiles, AContentFolderIsMountedWrittenAndUnmounted) {
  // The record's word at +4 is 1 and its name at +0x108 is "slot". The created folder therefore
  // appears under user/content as 00000001/slot, and "save:" becomes a root for later opens.
  std::memcpy(g_.data() + kRoot, "save", 5);
  Store32(kRecord + 4, 1);
  std::memcpy(g_.data() + kRecord + 0x108, "slot", 5);
  ASSERT_EQ(Call(__imp__XamContentCreateEx, {0, kRoot, kRecord, 4, kInfo, 0, 0, 0}), 0u);
  EXPECT_EQ(Load32(kInfo), 1u) << "created";
  EXPECT_TRUE(fs::is_directory(dir_.path() / "user/content/00000000/00000001/slot"));
  ASSERT_EQ(Open("save:\\a.bin", kRead | kWrite, 2), 0u);
  const uint32_t h = Load32(kHandleOut);
  std::memcpy(g_.data() + kBuffer, "saved", 5);
  Store64(kOffset, 0);
  EXPECT_EQ(Call(__imp__NtWriteFile, {h, 0, 0, 0, kIosb, kBuffer, 5, kOffset}), 0u);
  std::memset(g_.data() + kBuffer, 0, 5);
  EXPECT_EQ(Read(h, 16, 0), 0u);
  EXPECT_EQ(Bytes(), "saved");
  Call(__imp__NtClose, {h});
  // Names in the content folder are matched without case, so "A.BIN" finds the file a.bin written
  // above.
  EXPECT_EQ(Open("save:\\A.BIN", kRead, 2), 0xC0000035u) << "FILE_CREATE of a file that exists";
  EXPECT_EQ(Open("save:\\..\\..\\x"), 0xC0000033u);
  // After XamContentClose the "save:" root no longer resolves.
  EXPECT_EQ(Call(__imp__XamContentClose, {kRoot, 0}), 0u);
  EXPECT_EQ(Open("save:\\a.bin"), 0xC000003Au);

  std::memcpy(g_.data() + kRecord + 0x108, "..", 3);
  // A content name of ".." or one holding a slash is refused with 87, and no folder is opened.
  EXPECT_EQ(Call(__imp__XamContentCreateEx, {0, kRoot, kRecord, 4, 0, 0, 0, 0}), 87u) << "a name that is a path";
  std::memcpy(g_.data() + kRecord + 0x108, "a/b", 4);
  EXPECT_EQ(Call(__imp__XamContentCreateEx, {0, kRoot, kRecord, 4, 0, 0, 0, 0}), 87u);
}

}  // namespace
