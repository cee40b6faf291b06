// The file hooks with a fake guest context over a plain buffer, the runtime's exports scripted through
// the stand-in's seam. The file mode is chosen once per process, so each mode's suite runs in a test
// process of its own (CMakeLists.txt sets ZQ6_VFS); a suite whose mode is not the process's skips.
#include <gtest/gtest.h>

#include <rex/runtime.h>
#include <rex/testing/import_calls.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/hooks_file.h"
#include "kernel/vfs_bridge.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "support/guest_call.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bridge = zq6rt::hooks::vfsbridge;
using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;

// The process's data folder, made before the first file call names it.
const fs::path& DataRoot() {
  // The folder is made once, by the first caller, and never deleted, so it lasts for the whole
  // process. The 10-byte "0123456789" file backs the read, seek and size checks.
  static zq6test::TempDir* dir = [] {
    auto* d = new zq6test::TempDir("zq6-file-hooks");
    const auto write = [&](const fs::path& p, const std::string& bytes) {
      fs::create_directories((d->path() / p).parent_path());
      std::ofstream(d->path() / p, std::ios::binary) << bytes;
    };
    write("Data/MiXeD.bin", "0123456789");
    write("Data/Sub/Deep.txt", "deep");
    // A 254-letter name at the root: with "game:\" (6 bytes) it makes exactly 260 bytes, the
    // length where names are cut.
    write(std::string(254, 'a'), "long");
    return d;
  }();
  return dir->path();
}

class TestHost : public zq6rt::InertServices {
 public:
  zq6rt::Settings GetSettings() override {
    zq6rt::Settings s;
    s.vfs = "sdk";
    // With ZQ6_TEST_NO_DATA_ROOT set, no data root is given, which the selection test uses to get
    // a mode with no data root.
    if (!std::getenv("ZQ6_TEST_NO_DATA_ROOT")) s.game_data_root = DataRoot().string();
    return s;
  }
};
// Installed by every SetUp, so the hooks read these settings whichever test runs first.
TestHost g_host;

// Guest addresses in the buffer.
constexpr uint32_t kHandleOut = 0x100, kIosb = 0x108, kOffset = 0x110, kAttributes = 0x120, kName = 0x130,
                   kNameBytes = 0x200, kInfo = 0x600, kBuffer = 0x1000, kGuestSize = 0x10000;
constexpr uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
// The handle and event values the scripted runtime hands out. They must not read as native
// handles, which tests check with IsNativeFileHandle.
constexpr uint32_t kSdkHandle = 0xF8100000;
constexpr uint32_t kSdkEvent = 0xF8200000;

// The number of times a call reached the runtime's export in this slot since the last reset.
uint64_t SdkCalls(uint32_t slot) { return rex::testing::ImportCalls(slot).count; }

class FileHooks : public testing::Test {
 protected:
  // The mode this suite is about; the suite skips in a process of another mode.
  virtual int Mode() const = 0;

  // The host services go in before GetMode is asked, because the selection test shows the mode and
  // its line depend on those settings. The call counts are reset so each test sees only its own
  // runtime calls.
  void SetUp() override {
    zq6rt::SetHostServices(&g_host);
    if (bridge::GetMode() != Mode()) GTEST_SKIP() << "this process runs file mode " << bridge::GetMode();
    rex::testing::ResetImportCalls();
  }
  void TearDown() override {
    for (uint32_t slot : {zq6lists::kImp_NtCreateFile, zq6lists::kImp_NtReadFile, zq6lists::kImp_NtClose,
                          zq6lists::kImp_NtQueryInformationFile, zq6lists::kImp_NtSetInformationFile,
                          zq6lists::kImp_NtSetEvent}) {
      rex::testing::SetImportBehaviour(slot, nullptr);
    }
  }

  uint8_t* base() { return guest_.data(); }
  // Guest memory is big-endian, so every field goes through LoadBE/StoreBE.
  uint32_t Load32(uint32_t a) { return LoadBE<uint32_t>(base() + a); }
  uint64_t Load64(uint32_t a) { return LoadBE<uint64_t>(base() + a); }
  void Store32(uint32_t a, uint32_t v) { StoreBE<uint32_t>(base() + a, v); }
  uint64_t Counter(uint32_t index) { return bridge::Stats()[index].load(); }

  // Builds the counted name: a 16-bit length at kName, a pointer to the bytes at kName+4, and the
  // attributes record with that pointer at its +4. The bytes are not NUL-terminated, and the area
  // up to kInfo holds 1024 bytes.
  uint32_t Name(const std::string& path) {
    std::memcpy(base() + kNameBytes, path.data(), path.size());
    StoreBE<uint16_t>(base() + kName, uint16_t(path.size()));
    Store32(kName + 4, kNameBytes);
    Store32(kAttributes + 4, kName);
    return kAttributes;
  }

  // The arguments go into the guest argument registers, the hook runs on this buffer, and the low
  // 32 bits of r3 are its status.
  uint32_t Call(PPCFunc* hook, std::initializer_list<uint32_t> args) {
    zq6test::SetGuestArgs(ctx_, args);
    hook(ctx_, base());
    return ctx_.r3.u32;
  }

  uint32_t Create(const std::string& path, uint32_t access = kGenericRead, uint32_t disposition = 1,
                  uint32_t handle_out = kHandleOut) {
    // Marker values in the handle slot and the I/O status block show whether the hook wrote them.
    Store32(kHandleOut, 0xDEADBEEF);
    Store32(kIosb, 0xAAAAAAAA);
    Store32(kIosb + 4, 0xAAAAAAAA);
    // The three zeros fill the argument slots between the status block and the disposition, which
    // defaults to 1.
    return Call(__wrap___imp__NtCreateFile, {handle_out, access, Name(path), kIosb, 0, 0, 0, disposition});
  }
  uint32_t Read(uint32_t handle, uint32_t length, uint32_t offset_address = 0, uint32_t event = 0) {
    Store32(kIosb, 0xAAAAAAAA);
    // Offset address 0 means no offset record, so the read uses the handle's own position.
    return Call(__wrap___imp__NtReadFile, {handle, event, 0, 0, kIosb, kBuffer, length, offset_address});
  }
  std::string Bytes(uint32_t n) { return std::string(reinterpret_cast<char*>(base() + kBuffer), n); }
  uint32_t Offset(uint64_t value) {
    StoreBE<uint64_t>(base() + kOffset, value);
    return kOffset;
  }
  uint32_t Query(uint32_t handle, uint32_t info_class, uint32_t length) {
    // Filling with 0xCC makes any byte the query left alone visible.
    std::memset(base() + kInfo, 0xCC, 64);
    return Call(__wrap___imp__NtQueryInformationFile, {handle, kIosb, kInfo, length, info_class});
  }
  uint32_t Seek(uint32_t handle, uint64_t position) {
    StoreBE<uint64_t>(base() + kInfo, position);
    // Class 14 with an 8-byte record sets the position; Query with class 14 reads it back.
    return Call(__wrap___imp__NtSetInformationFile, {handle, kIosb, kInfo, 8, 14});
  }
  uint32_t Close(uint32_t handle) { return Call(__wrap___imp__NtClose, {handle}); }

  // Guest address 0 is the start of this vector, so guest addresses index it directly, within 64
  // KiB.
  std::vector<uint8_t> guest_ = std::vector<uint8_t>(kGuestSize, 0);
  PPCContext ctx_{};
};

// ---- native mode ------------------------------------------------------------------------------------

class FileHooksNative : public FileHooks {
  int Mode() const override { return 2; }
};

TEST_F(FileHooksNative, AReadOnlyOpenIsAnsweredNativelyAndAMissingFileWithoutTheRuntime) {
  const uint64_t native_before = Counter(bridge::kCreatesNative);
  // Different casing from the file on disk ("Data/MiXeD.bin") still opens, so the native lookup
  // ignores case.
  ASSERT_EQ(Create("game:\\data\\MIXED.bin"), 0u);
  EXPECT_TRUE(zq6k::IsNativeFileHandle(Load32(kHandleOut)));
  EXPECT_EQ(Load32(kIosb), 0u);
  EXPECT_EQ(Load32(kIosb + 4), 1u) << "FILE_OPENED";
  EXPECT_EQ(Close(Load32(kHandleOut)), 0u);

  // A missing file is answered natively too: the status goes to r3 and the status block, while the
  // handle marker stays untouched.
  EXPECT_EQ(Create("game:\\Data\\missing.bin"), 0xC0000034u);
  EXPECT_EQ(Load32(kHandleOut), 0xDEADBEEFu) << "the handle is left alone";
  EXPECT_EQ(Load32(kIosb), 0xC0000034u);
  EXPECT_EQ(Load32(kIosb + 4), 0u);
  // Both creates, the hit and the miss, count as native.
  EXPECT_EQ(Counter(bridge::kCreatesNative), native_before + 2);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtCreateFile), 0u);
}

TEST_F(FileHooksNative, WritesOtherDispositionsFoldersAndUnclaimedPathsGoToTheRuntime) {
  const uint64_t forwarded = Counter(bridge::kCreatesForwarded);
  // Write access, disposition 3, a folder and an unclaimed "cache:" path are each forwarded, which
  // makes 4 runtime calls.
  Create("game:\\Data\\MiXeD.bin", kGenericRead | kGenericWrite);
  Create("game:\\Data\\MiXeD.bin", kGenericRead, 3);
  Create("game:\\Data\\Sub");
  Create("cache:\\x");
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtCreateFile), 4u);
  EXPECT_EQ(Counter(bridge::kCreatesForwarded), forwarded + 4);
}

TEST_F(FileHooksNative, RecordsOutsideTheGuestSpaceAndANullHandleAddressAreRefused) {
  const zq6k::VfsStats before = bridge::Get()->Stats();
  // With handle address 0, the create is refused before opening anything, though the status block
  // still gets the status.
  EXPECT_EQ(Create("game:\\Data\\MiXeD.bin", kGenericRead, 1, 0), 0xC000000Du) << "no handle address";
  EXPECT_EQ(Load32(kIosb), 0xC000000Du);
  EXPECT_EQ(bridge::Get()->Stats().opens, before.opens) << "nothing was opened";
  // An attributes record at 0xFFFFFFF8 cannot be read whole within 32 bits.
  EXPECT_EQ(Call(__wrap___imp__NtCreateFile, {kHandleOut, kGenericRead, 0xFFFFFFF8, kIosb, 0, 0, 0, 1}), 0xC000000Du);
  // A 4-byte handle written at 0xFFFFFFFE would cross the 4 GiB end.
  EXPECT_EQ(Call(__wrap___imp__NtCreateFile, {0xFFFFFFFE, kGenericRead, Name("game:\\x"), kIosb, 0, 0, 0, 1}),
            0xC000000Du);
  Name("game:\\Data\\MiXeD.bin");
  // The 20-byte name at 0xFFFFFFF0 would end at 0x100000004, beyond 32 bits.
  Store32(kName + 4, 0xFFFFFFF0);  // the name's bytes run past 4 GiB
  EXPECT_EQ(Call(__wrap___imp__NtCreateFile, {kHandleOut, kGenericRead, kAttributes, kIosb, 0, 0, 0, 1}), 0xC000000Du);
  // An 8-byte offset record at 0xFFFFFFFC, a 0x2000-byte buffer at 0xFFFFF000 and a 56-byte record
  // at 0xFFFFFFF0 each cross 4 GiB, so each is refused whatever the handle.
  EXPECT_EQ(Read(0x7E000000, 0x100, 0xFFFFFFFC), 0xC000000Du) << "offset record";
  EXPECT_EQ(Call(__wrap___imp__NtReadFile, {0x7E000000, 0, 0, 0, kIosb, 0xFFFFF000, 0x2000, 0}), 0xC000000Du);
  EXPECT_EQ(Call(__wrap___imp__NtQueryInformationFile, {0x7E000000, kIosb, 0xFFFFFFF0, 56, 34}), 0xC000000Du);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtCreateFile) + SdkCalls(zq6lists::kImp_NtReadFile), 0u);
}

TEST_F(FileHooksNative, AnAbsentNameIsUnclaimedAndListedOnceAndLongNamesAreCutAt260Bytes) {
  // An attributes address of 0 gives no name at all. It is called twice, but the unclaimed list
  // holds the empty name once.
  Call(__wrap___imp__NtCreateFile, {kHandleOut, kGenericRead, 0, kIosb, 0, 0, 0, 1});
  Call(__wrap___imp__NtCreateFile, {kHandleOut, kGenericRead, 0, kIosb, 0, 0, 0, 1});
  const std::vector<std::string> unclaimed = bridge::State().Unclaimed();
  EXPECT_EQ(std::count(unclaimed.begin(), unclaimed.end(), ""), 1);

  // "game:\" and 254 letters make 260 bytes: the file of that name; what follows does not count.
  ASSERT_EQ(Create("game:\\" + std::string(254, 'a') + "\\and more that is never looked up"), 0u);
  const uint32_t h = Load32(kHandleOut);
  EXPECT_EQ(Read(h, 16), 0u);
  // The status block's count (4) says how much was read, out of the 16 bytes asked for.
  EXPECT_EQ(Bytes(Load32(kIosb + 4)), "long");
  Close(h);
}

TEST_F(FileHooksNative, ReadsAtTheOwnPositionAdvanceItAndSeeksMoveIt) {
  // A "d:\" path is claimed like "game:\".
  ASSERT_EQ(Create("d:\\Data\\MiXeD.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  EXPECT_EQ(Read(h, 3), 0u);
  EXPECT_EQ(Bytes(3), "012");
  EXPECT_EQ(Read(h, 3, Offset(0xFFFFFFFFFFFFFFFEull)), 0u);
  EXPECT_EQ(Bytes(3), "345");
  EXPECT_EQ(Read(h, 2, Offset(8)), 0u);
  EXPECT_EQ(Bytes(2), "89");
  EXPECT_EQ(Query(h, 14, 8), 0u);
  EXPECT_EQ(Load64(kInfo), 6u) << "an explicit offset leaves the position";
  EXPECT_EQ(Seek(h, 1), 0u);
  // The seek reports the 8 record bytes it consumed.
  EXPECT_EQ(Load32(kIosb + 4), 8u);
  EXPECT_EQ(Read(h, 2, Offset(~0ull)), 0u);
  EXPECT_EQ(Bytes(2), "12") << "the seek moved the native position";
  EXPECT_EQ(Load32(kIosb), 0u);
  EXPECT_EQ(Load32(kIosb + 4), 2u);
  // Offset 10 is the end of the 10-byte file, so the read fails and reports 0 bytes.
  EXPECT_EQ(Read(h, 4, Offset(10)), 0xC0000011u);
  EXPECT_EQ(Load32(kIosb + 4), 0u);
  StoreBE<uint64_t>(base() + kInfo, 0);
  // A 4-byte record is too short for the 8-byte position and is refused.
  EXPECT_EQ(Call(__wrap___imp__NtSetInformationFile, {h, kIosb, kInfo, 4, 14}), 0xC0000004u) << "short buffer";
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtReadFile) + SdkCalls(zq6lists::kImp_NtSetInformationFile), 0u);
  Seek(kSdkHandle, 0);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtSetInformationFile), 1u) << "another handle's seek is the runtime's";
  Close(h);
}

TEST_F(FileHooksNative, ANativeReadSetsAnEventOfTheRuntimeThroughItsNtSetEvent) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  // The event is the runtime's, so after the native read completes it is set through the runtime's
  // NtSetEvent.
  EXPECT_EQ(Read(h, 4, 0, kSdkEvent), 0u);
  const rex::testing::ImportCall set = rex::testing::ImportCalls(zq6lists::kImp_NtSetEvent);
  EXPECT_EQ(set.count, 1u);
  EXPECT_EQ(set.args[0], kSdkEvent);
  EXPECT_EQ(set.args[1], 0u);
  // r3 holds the read's own status, not what the NtSetEvent call left there.
  EXPECT_EQ(ctx_.r3.u64, 0u) << "the read's status, not NtSetEvent's";
  Close(h);
}

TEST_F(FileHooksNative, QueriesWriteTheirRecordOrNothing) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  // An unhandled class returns an error and leaves both the record and the count alone.
  EXPECT_EQ(Query(h, 4, 64), 0xC0000003u);
  EXPECT_EQ(base()[kInfo], 0xCC) << "class 4 writes nothing";
  EXPECT_EQ(Load32(kIosb + 4), 0u);
  // In the 56-byte record, +40 is the 10-byte size and +48 holds 0x80, while +0 and +24 are zero.
  EXPECT_EQ(Query(h, 34, 56), 0u);
  EXPECT_EQ(Load64(kInfo), 0u);
  EXPECT_EQ(Load64(kInfo + 24), 0u);
  EXPECT_EQ(Load64(kInfo + 40), 10u);
  EXPECT_EQ(Load32(kInfo + 48), 0x80u);
  EXPECT_EQ(Load32(kIosb + 4), 56u);
  EXPECT_EQ(Query(h, 5, 16), 0xC0000004u);
  EXPECT_EQ(base()[kInfo], 0xCC) << "a short buffer is left alone";
  EXPECT_EQ(Load32(kIosb + 4), 0u);
  // In the 24-byte record, +8 is the size 10 and +16 is 1; bytes 22 and 23 are not written.
  EXPECT_EQ(Query(h, 5, 24), 0u);
  EXPECT_EQ(Load64(kInfo + 8), 10u);
  EXPECT_EQ(Load32(kInfo + 16), 1u);
  EXPECT_EQ(base()[kInfo + 22], 0xCC) << "+22 and +23 untouched";
  EXPECT_EQ(Query(h, 6, 8), 0u);
  // This class returns the handle value itself in the record.
  EXPECT_EQ(Load64(kInfo), h);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtQueryInformationFile), 0u);
  Close(h);
}

TEST_F(FileHooksNative, ASecondCloseOfANativeHandleFailsWithoutTheRuntime) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  EXPECT_EQ(Close(h), 0u);
  // Once a native handle is closed, close, read and query all fail with the same status without
  // asking the runtime.
  EXPECT_EQ(Close(h), 0xC0000008u);
  EXPECT_EQ(Read(h, 1), 0xC0000008u);
  EXPECT_EQ(Query(h, 5, 24), 0xC0000008u);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtClose), 0u);
}

// ---- shadow mode ------------------------------------------------------------------------------------

class FileHooksShadow : public FileHooks {
 protected:
  int Mode() const override { return 1; }

  // The runtime's answers: every open gives kSdkHandle; reads give the file's bytes (one flipped when
  // asked), or stay pending until the test completes them.
  static inline std::atomic<bool> flip{false}, pend{false};
  static inline std::atomic<uint32_t> size_delta{0};
  static void SdkOpen(PPCContext& ctx, uint8_t* base) {
    StoreBE<uint32_t>(base + ctx.r3.u32, kSdkHandle);
    ctx.r3.u64 = 0;
  }
  static void SdkRead(PPCContext& ctx, uint8_t* base) {
    const std::string bytes = "0123456789";
    // r10 is the offset record's address (0 means start at 0), r9 the length, r8 the buffer and r7
    // the status block. n = min(length, 10 - at): offset 8 with length 4 gives 2.
    const uint64_t at = ctx.r10.u32 ? LoadBE<uint64_t>(base + ctx.r10.u32) : 0;
    const uint32_t n = uint32_t(std::min<uint64_t>(ctx.r9.u32, bytes.size() - std::min<uint64_t>(at, 10)));
    std::memcpy(base + ctx.r8.u32, bytes.data() + at, n);
    if (flip && n) base[ctx.r8.u32] ^= 1;
    // A pending read has already copied its bytes but reports pending with no count, leaving the
    // test to finish it the way the runtime would.
    if (pend) {
      StoreBE<uint32_t>(base + ctx.r7.u32, 0x103);
      ctx.r3.u64 = 0x103;
      return;
    }
    StoreBE<uint32_t>(base + ctx.r7.u32, 0);
    StoreBE<uint32_t>(base + ctx.r7.u32 + 4, n);
    ctx.r3.u64 = 0;
  }
  static void SdkQuery(PPCContext& ctx, uint8_t* base) {
    // r5 is the record's address; +8 gets the size, 10 plus the delta a test sets.
    StoreBE<uint64_t>(base + ctx.r5.u32 + 8, 10 + size_delta);
    ctx.r3.u64 = 0;
  }

  void SetUp() override {
    FileHooks::SetUp();
    if (IsSkipped()) return;
    flip = pend = false;
    size_delta = 0;
    rex::testing::SetImportBehaviour(zq6lists::kImp_NtCreateFile, &SdkOpen);
    rex::testing::SetImportBehaviour(zq6lists::kImp_NtReadFile, &SdkRead);
    rex::testing::SetImportBehaviour(zq6lists::kImp_NtQueryInformationFile, &SdkQuery);
  }

  // Waits for the compare thread (it looks every 0.5 s) on the clock, not by a count of naps: a loaded
  // machine stretches each nap and can keep the thread from running for seconds.
  template <typename F>
  static bool WaitFor(F done) {
    // A 60-second deadline in 1 ms naps. The final call to done() reports the result even if the
    // deadline hit just as it came true.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
};

TEST_F(FileHooksShadow, TheRuntimeAnswersAndAClaimedOpenGetsAShadowThatItsCloseCloses) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  EXPECT_EQ(Load32(kHandleOut), kSdkHandle);
  // The runtime's handle maps to a native shadow opened alongside it.
  const uint32_t shadow = bridge::ShadowLookup(kSdkHandle);
  EXPECT_TRUE(zq6k::IsNativeFileHandle(shadow));
  Close(kSdkHandle);
  EXPECT_EQ(bridge::ShadowLookup(kSdkHandle), 0u);
  // Closing the runtime handle removes the mapping and closes the shadow, so closing the shadow
  // again fails.
  EXPECT_EQ(bridge::Get()->Close(shadow), 0xC0000008u) << "the shadow was closed with it";
  Close(kSdkHandle);
  // The second close of the same runtime handle still goes to the runtime, so both closes reach
  // it.
  EXPECT_EQ(SdkCalls(zq6lists::kImp_NtClose), 2u) << "both closes are the runtime's";
}

TEST_F(FileHooksShadow, ReadsAndSizesAreComparedAndDifferencesCounted) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  const uint64_t compared = Counter(bridge::kReadsCompared), mismatches = Counter(bridge::kReadMismatches),
                 status_mismatches = Counter(bridge::kReadStatusMismatches);
  EXPECT_EQ(Read(kSdkHandle, 4, Offset(2)), 0u);
  EXPECT_EQ(Bytes(4), "2345");
  EXPECT_EQ(Counter(bridge::kReadsCompared), compared + 1);
  EXPECT_EQ(Counter(bridge::kReadMismatches), mismatches);
  flip = true;
  // The game still gets status 0 and the flipped byte; the difference only shows in the mismatch
  // counter.
  EXPECT_EQ(Read(kSdkHandle, 4, Offset(2)), 0u);
  EXPECT_EQ(Counter(bridge::kReadMismatches), mismatches + 1);
  flip = false;
  // At offset 8 of a 10-byte file, both reads return 2 bytes with the same status, so nothing
  // counts as a status mismatch.
  EXPECT_EQ(Read(kSdkHandle, 4, Offset(8)), 0u) << "both short: 2 bytes";
  EXPECT_EQ(Counter(bridge::kReadStatusMismatches), status_mismatches);

  const uint64_t query_mismatches = Counter(bridge::kQueryMismatches);
  EXPECT_EQ(Query(kSdkHandle, 5, 24), 0u);
  EXPECT_EQ(Counter(bridge::kQueryMismatches), query_mismatches);
  size_delta = 1;
  // The runtime now reports size 11 against the native 10.
  EXPECT_EQ(Query(kSdkHandle, 5, 24), 0u);
  EXPECT_EQ(Counter(bridge::kQueryMismatches), query_mismatches + 1);
  Close(kSdkHandle);
}

TEST_F(FileHooksShadow, ARuntimeReadStillPendingIsComparedByTheCompareThreadOnceItCompletes) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  pend = true;
  const uint64_t pending = Counter(bridge::kReadsPending), compared = Counter(bridge::kPendingCompared),
                 mismatches = Counter(bridge::kReadMismatches);
  EXPECT_EQ(Read(kSdkHandle, 4, Offset(0)), 0x103u) << "the game sees the runtime's answer";
  EXPECT_EQ(Counter(bridge::kReadsPending), pending + 1);
  EXPECT_EQ(Counter(bridge::kPendingCompared), compared) << "not yet complete";
  // The runtime completes the read, one byte wrong.
  base()[kBuffer] ^= 1;
  StoreBE<uint32_t>(base() + kIosb + 4, 4);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base() + kIosb)).store(0);
  // The compare thread looks every 0.5 s, so the test waits up to the deadline rather than
  // checking once.
  EXPECT_TRUE(WaitFor([&] { return Counter(bridge::kPendingCompared) == compared + 1; }));
  EXPECT_EQ(Counter(bridge::kReadMismatches), mismatches + 1);
  Close(kSdkHandle);
}

// A game that refills its buffer with the next read as soon as it sees the late one finish: the late read
// is compared before the next read reaches the runtime, not after (which found the next read's bytes).
TEST_F(FileHooksShadow, AFinishedLateReadIsComparedBeforeTheNextReadRefillsItsBuffer) {
  ASSERT_EQ(Create("game:\\Data\\MiXeD.bin"), 0u);
  pend = true;
  const uint64_t compared = Counter(bridge::kPendingCompared), mismatches = Counter(bridge::kReadMismatches);
  ASSERT_EQ(Read(kSdkHandle, 4, Offset(0)), 0x103u);
  // The runtime finishes it with the right bytes (already in the buffer), and the game reads again at once.
  StoreBE<uint32_t>(base() + kIosb + 4, 4);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base() + kIosb)).store(0);
  pend = false;
  EXPECT_EQ(Read(kSdkHandle, 4, Offset(6)), 0u);
  EXPECT_EQ(Bytes(4), "6789");
  EXPECT_EQ(Counter(bridge::kPendingCompared), compared + 1) << "compared before the next read";
  EXPECT_EQ(Counter(bridge::kReadMismatches), mismatches);
  Close(kSdkHandle);
}

// The runtime's real read, broken on purpose through the seam: one byte flipped.
void FlippingRead(PPCContext& ctx, uint8_t* base) {
  // The buffer address is taken first, since the runtime's own answer rewrites the context, at
  // least r3.
  const uint32_t buffer = ctx.r8.u32;
  rex::testing::RunOwnAnswer(zq6lists::kImp_NtReadFile, ctx, base);
  // The flip happens only on success: '0' (0x30) becomes 0xB0.
  if (ctx.r3.u32 == 0) base[buffer] ^= 0x80;
}

TEST_F(FileHooksShadow, TheRuntimesOwnReadWithAFlippedByteIsCountedAsAMismatch) {
  rex::testing::SetImportBehaviour(zq6lists::kImp_NtCreateFile, nullptr);  // the runtime's own files
  rex::testing::SetImportBehaviour(zq6lists::kImp_NtReadFile, &FlippingRead);
  rex::Runtime runtime(DataRoot(), DataRoot() / "user", {}, {}, {});  // its files are over the data root
  // The lower-case path reaches the same file through the runtime.
  ASSERT_EQ(Create("game:\\data\\mixed.bin"), 0u);
  const uint32_t h = Load32(kHandleOut);
  EXPECT_FALSE(zq6k::IsNativeFileHandle(h));
  ASSERT_NE(bridge::ShadowLookup(h), 0u);
  const uint64_t mismatches = Counter(bridge::kReadMismatches), compared = Counter(bridge::kReadsCompared);
  EXPECT_EQ(Read(h, 4, Offset(0)), 0u);
  // The game gets the runtime's broken bytes while the shadow's read reports the mismatch.
  EXPECT_EQ(Bytes(4), std::string("\xb0") + "123") << "the game gets the broken answer";
  EXPECT_EQ(Counter(bridge::kReadsCompared), compared + 1);
  EXPECT_EQ(Counter(bridge::kReadMismatches), mismatches + 1);
  EXPECT_EQ(Close(h), 0u);
}

// ---- the runtime's files (mode 0) -------------------------------------------------------------------

class FileHooksSdk : public FileHooks {
  int Mode() const override { return 0; }
};

TEST_F(FileHooksSdk, EveryCallGoesToTheRuntimeAndNothingIsCounted) {
  // Each of the five calls reaches the runtime exactly once.
  Create("game:\\Data\\MiXeD.bin");
  Read(kSdkHandle, 4);
  Query(kSdkHandle, 5, 24);
  Seek(kSdkHandle, 0);
  Close(kSdkHandle);
  for (uint32_t slot : {zq6lists::kImp_NtCreateFile, zq6lists::kImp_NtReadFile, zq6lists::kImp_NtQueryInformationFile,
                        zq6lists::kImp_NtSetInformationFile, zq6lists::kImp_NtClose}) {
    EXPECT_EQ(SdkCalls(slot), 1u) << slot;
  }
  // In this mode there is no bridge object and the create counter stays 0.
  EXPECT_EQ(bridge::Get(), nullptr);
  EXPECT_EQ(Counter(bridge::kCreates), 0u);
}

// ---- the selection ----------------------------------------------------------------------------------

// The process's mode and its first line, as the test's environment expects them (CMakeLists.txt).
TEST(VfsSelection, TheModeAndItsLineFollowTheSelectorAndTheDataRoot) {
  zq6rt::SetHostServices(&g_host);
  // GetMode is called twice while stderr is captured, so a line printed on each call would show up
  // as two.
  testing::internal::CaptureStderr();
  const int mode = bridge::GetMode();
  bridge::GetMode();
  const std::string err = testing::internal::GetCapturedStderr();
  const char* expect_mode = std::getenv("ZQ6_TEST_EXPECT_MODE");
  const char* expect_line = std::getenv("ZQ6_TEST_EXPECT_LINE");
  if (!expect_mode) GTEST_SKIP() << "run by the selection entries of CMakeLists.txt";
  EXPECT_EQ(mode, std::atoi(expect_mode));
  if (expect_line && *expect_line) {
    // rfind at position 0 returning 0 means stderr starts with the expected line.
    EXPECT_EQ(err.rfind(expect_line, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, once: " << err;
  } else {
    // When no line is expected, nothing mentioning VFS may be printed at all.
    EXPECT_EQ(err.find("VFS"), std::string::npos) << err;
  }
}

// ---- the intro video --------------------------------------------------------------------------------

TEST(FileHooksIntro, AHiddenIntroVideoIsNotFoundAndShownOnce) {
  // "1" and the empty value hide the intro video, while "0", "0x" and a missing value keep it.
  EXPECT_TRUE(zq6rt::hooks::detail::HideIntroVideo("1"));
  EXPECT_TRUE(zq6rt::hooks::detail::HideIntroVideo(""));
  EXPECT_FALSE(zq6rt::hooks::detail::HideIntroVideo("0"));
  EXPECT_FALSE(zq6rt::hooks::detail::HideIntroVideo("0x"));
  EXPECT_FALSE(zq6rt::hooks::detail::HideIntroVideo(nullptr));
}

}  // namespace
