// The SDK runtime as the application base relies on it: the executable-image header, set-up, image
// loading and the guest main thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <rex/kernel/crt.h>
#include <rex/memory.h>
#include <rex/runtime.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/xex_image.h>

#include "support/temp_dir.h"

namespace {

// Writes big-endian, most significant byte first. It grows the vector first, so a write past the
// end zero-fills the gap.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// An image with the given optional headers (key, value); data records go after the table, the image
// bytes after them.
struct ImageBuilder {
  // Key and value pairs. For record keys the value is the record's file offset, normally
  // DataOffset() plus its place in data.
  std::vector<std::pair<uint32_t, uint32_t>> headers;
  std::vector<uint8_t> data;  // placed right after the header table
  // Four marker bytes, so a test can find them at the image base after loading.
  std::vector<uint8_t> image = {'I', 'M', 'G', 0};

  // The table starts at 0x18 with 8 bytes per entry. Six headers, for example, put the data at
  // 0x18 + 48 = 0x48.
  uint32_t DataOffset() const { return uint32_t(0x18 + headers.size() * 8); }
  // Layout: magic at 0, image offset at 8, header count at 0x14, the table from 0x18, then data,
  // then image bytes. Fields not written stay zero, because the Put32 at 0x14 resizes the buffer
  // to 0x18.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> bytes;
    Put32(bytes, 0, rex::xex::kMagic);
    const uint32_t image_offset = DataOffset() + uint32_t(data.size());
    Put32(bytes, 8, image_offset);
    Put32(bytes, 0x14, uint32_t(headers.size()));
    for (size_t i = 0; i < headers.size(); ++i) {
      Put32(bytes, 0x18 + 8 * i, headers[i].first);
      Put32(bytes, 0x1C + 8 * i, headers[i].second);
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), image.begin(), image.end());
    return bytes;
  }
};

TEST(XexHeader, ReadsTheFieldsTheRuntimeUses) {
  ImageBuilder b;
  b.headers = {{rex::xex::kKeyEntryPoint, 0x82000100}, {rex::xex::kKeyImageBaseAddress, 0x82000000},
               {rex::xex::kKeyDefaultStackSize, 0x40000}, {0x00018002, 0x1234},  // a field not used
               {rex::xex::kKeyTlsInfo, 0}, {rex::xex::kKeyExecutionInfo, 0}};
  // The TLS record sits at the start of data and the execution-info record 16 bytes after it, so
  // these values are set once DataOffset is final.
  b.headers[4].second = b.DataOffset();
  b.headers[5].second = b.DataOffset() + 16;
  b.data.resize(16 + 24);
  std::vector<uint8_t> tls;
  // Four big-endian words, in the order the TLS fields are checked below.
  for (uint32_t v : {64u, 0x82100000u, 0x100u, 0x80u}) Put32(tls, tls.size(), v);
  std::copy(tls.begin(), tls.end(), b.data.begin());
  // Bytes 12 to 15 of the execution-info record form the title id, read big-endian.
  b.data[16 + 12] = 0x41;
  b.data[16 + 13] = 0x56;
  b.data[16 + 14] = 0x07;
  b.data[16 + 15] = 0xE6;
  const std::vector<uint8_t> file = b.Build();

  std::string error;
  const std::optional<rex::xex::Header> h = rex::xex::ParseHeader(file, &error);
  ASSERT_TRUE(h) << error;
  EXPECT_EQ(h->entry_point, 0x82000100u);
  EXPECT_EQ(h->image_base, 0x82000000u);
  EXPECT_EQ(h->default_stack_size, 0x40000u);
  EXPECT_EQ(h->title_id, 0x415607E6u);
  EXPECT_EQ(h->tls.slot_count, 64u);
  EXPECT_EQ(h->tls.raw_data_address, 0x82100000u);
  EXPECT_EQ(h->tls.data_size, 0x100u);
  EXPECT_EQ(h->tls.raw_data_size, 0x80u);
  // The image starts right after the data, so it is the last four bytes of the file.
  EXPECT_EQ(h->image_offset, file.size() - 4);
}

// The good file carries a single execution-info record. Each case breaks one property of it and
// must both fail and set a non-empty error.
TEST(XexHeader, RefusesFilesThatAreNotWholeImages) {
  ImageBuilder ok;
  ok.headers = {{rex::xex::kKeyExecutionInfo, 0}};
  ok.headers[0].second = ok.DataOffset();
  ok.data.resize(24);
  const std::vector<uint8_t> good = ok.Build();
  ASSERT_TRUE(rex::xex::ParseHeader(good, nullptr));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // 0x17 bytes is one short of the fixed 0x18-byte header.
  cases.push_back({"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 0x17)});
  std::vector<uint8_t> magic = good;
  magic[3] = '1';  // "XEX1"
  cases.push_back({"wrong magic", magic});
  std::vector<uint8_t> count = good;
  // 1000 entries of 8 bytes end far past the file.
  Put32(count, 0x14, 1000);
  cases.push_back({"table beyond the end", count});
  std::vector<uint8_t> record = good;
  // Eight bytes before the end cannot hold the 24-byte execution-info record.
  Put32(record, 0x1C, uint32_t(good.size()) - 8);
  cases.push_back({"execution info beyond the end", record});
  // Dropping the image bytes leaves the image offset equal to the file size.
  std::vector<uint8_t> no_image(good.begin(), good.end() - 4);
  cases.push_back({"no image bytes", no_image});
  std::vector<uint8_t> inside = good;
  Put32(inside, 8, 0x10);  // image bytes inside the header
  cases.push_back({"image offset inside the header", inside});

  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(rex::xex::ParseHeader(c.bytes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// What the entry saw when the main thread ran it; with a delay it is slow to return, as a game is.
struct EntryRun {
  // Atomic because the guest thread sets it while the test thread may read it before any wait.
  std::atomic<bool> ended{false};
  bool on_guest_thread = false;
  uint32_t r1 = 0, r13 = 0;
  uint8_t* base = nullptr;
  std::chrono::milliseconds delay{0};
};
// Global because Entry is reached only through a plain function pointer with no user data.
EntryRun g_entry;

// Runs as the guest function at 0x82000100 through kFunctions. Everything it records is written
// before the delay, so the test can read it once the thread has ended.
void Entry(PPCContext& ctx, uint8_t* base) {
  g_entry.on_guest_thread = rex::system::XThread::IsInThread();
  g_entry.r1 = ctx.r1.u32;
  g_entry.r13 = ctx.r13.u32;
  g_entry.base = base;
  std::this_thread::sleep_for(g_entry.delay);
  base[g_entry.r13] = 1;  // guest memory is still there however late the entry ends
  g_entry.ended = true;
}

// Maps the entry point set in SetUp to Entry; the runtime gets this table through image_.
constexpr rex::PPCFuncMapping kFunctions[] = {{0x82000100, &Entry}};

class RuntimeContract : public ::testing::Test {
 protected:
  // default.xex and sub/a.xex carry image base 0x82000000 and title id 7, from the low byte of the
  // big-endian id at bytes 12 to 15. nowhere.xex moves the base to 0x7F000000, which lies in no
  // heap. text.xex is not an image at all. g_entry is reset because it outlives each test.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "sub");
    ImageBuilder b;
    b.headers = {{rex::xex::kKeyImageBaseAddress, 0x82000000}, {rex::xex::kKeyExecutionInfo, 0}};
    b.headers[1].second = b.DataOffset();
    b.data.resize(24);
    b.data[15] = 0x07;  // title id 7
    for (const char* name : {"default.xex", "sub/a.xex"}) Write(name, b.Build());
    b.headers[0].second = 0x7F000000;  // where no guest memory is
    Write("nowhere.xex", b.Build());
    std::ofstream(root_ / "text.xex") << "not an executable image";
    g_entry.ended = false;
    g_entry.delay = std::chrono::milliseconds(0);
    image_.image_base = 0x82000000;
    image_.entry_point = 0x82000100;
    image_.functions = kFunctions;
    image_.function_count = 1;
  }
  void Write(const char* name, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps the bytes unchanged.
    std::ofstream(root_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Runs Setup exactly once. EXPECT rather than ASSERT, so a failed set-up is reported and the
  // runtime is still returned.
  std::unique_ptr<rex::Runtime> Make() {
    auto runtime = std::make_unique<rex::Runtime>(root_, root_ / "user", "", root_ / "cache", "");
    EXPECT_EQ(runtime->Setup(image_, rex::RuntimeConfig()), rex::kStatusSuccess);
    return runtime;
  }

  zq6test::TempDir dir_{"zq6-runtime"};
  const std::filesystem::path root_ = dir_.path();
  rex::PPCImageInfo image_{};
};

// Each case gets a fresh runtime. game: and d: map to the root, with the prefix matched regardless
// of case. Another drive or a bare name finds no file. The text file and the image based outside
// guest memory are refused as invalid format.
TEST_F(RuntimeContract, GuestPathsNameFilesUnderTheGameRoot) {
  struct Case {
    const char* guest;
    uint32_t status;
  };
  const Case cases[] = {
      {"game:\\default.xex", rex::kStatusSuccess}, {"d:\\sub\\a.xex", rex::kStatusSuccess},
      {"GAME:\\default.xex", rex::kStatusSuccess}, {"game:\\missing.xex", rex::kStatusNoSuchFile},
      {"hdd:\\default.xex", rex::kStatusNoSuchFile}, {"default.xex", rex::kStatusNoSuchFile},
      {"game:\\text.xex", rex::kStatusInvalidImageFormat}, {"game:\\nowhere.xex", rex::kStatusInvalidImageFormat},
  };
  for (const Case& c : cases) {
    std::unique_ptr<rex::Runtime> runtime = Make();
    EXPECT_EQ(runtime->LoadXexImage(c.guest), c.status) << c.guest;
  }
}

// PrepareModuleLaunch gives nothing before a load, a suspended thread after it, and nothing on a
// second call.
TEST_F(RuntimeContract, MainThreadOnlyAfterALoadAndOnce) {
  std::unique_ptr<rex::Runtime> runtime = Make();
  EXPECT_FALSE(runtime->PrepareModuleLaunch());
  ASSERT_EQ(runtime->LoadXexImage("game:\\default.xex"), rex::kStatusSuccess);
  EXPECT_EQ(runtime->kernel_state()->title_id(), 7u);
  EXPECT_EQ(std::memcmp(runtime->memory()->TranslateVirtual(0x82000000), "IMG", 4), 0)
      << "the image bytes lie at the image base";
  rex::memory::Heap::Region image;
  ASSERT_TRUE(runtime->memory()->LookupHeap(0x82000000)->Query(0x82000000, &image));
  EXPECT_TRUE(image.allocated && image.committed);
  rex::system::object_ref<rex::system::XThread> thread = runtime->PrepareModuleLaunch();
  ASSERT_TRUE(thread);
  EXPECT_FALSE(runtime->PrepareModuleLaunch());
  EXPECT_FALSE(g_entry.ended) << "the main thread waits for its resume";
  thread->Resume();
  // Wait returns once the entry has returned, so the fields it recorded can be read.
  thread->Wait(0, 0, 0, nullptr);
  ASSERT_TRUE(g_entry.ended);

  // The entry ran as a guest thread, on a guest stack of at least 64 KiB with r1 at its top and r13 at
  // the thread's processor block.
  EXPECT_TRUE(g_entry.on_guest_thread);
  EXPECT_EQ(g_entry.base, runtime->virtual_membase());
  rex::memory::Heap::Region stack;
  // r1 points one past the stack's top, so r1 - 1 finds the stack region, and that region ends
  // exactly at r1.
  ASSERT_TRUE(runtime->memory()->virtual_heap_64k().Query(g_entry.r1 - 1, &stack));
  EXPECT_TRUE(stack.allocated && stack.committed);
  EXPECT_EQ(stack.base + stack.size, g_entry.r1);
  EXPECT_GE(g_entry.r1 - stack.allocation_base, 0x10000u);
  rex::memory::Heap::Region pcr;
  ASSERT_TRUE(runtime->memory()->virtual_heap_4k().Query(g_entry.r13, &pcr));
  EXPECT_TRUE(pcr.allocated && pcr.committed);
  EXPECT_EQ(pcr.allocation_base, g_entry.r13);
}

// The entry sleeps 200 ms while the thread reference and the runtime are dropped right after
// Resume. ended is true only if destroying the runtime waited for the entry to finish.
TEST_F(RuntimeContract, DestroyingTheRuntimeWaitsForARunningMainThread) {
  std::unique_ptr<rex::Runtime> runtime = Make();
  ASSERT_EQ(runtime->LoadXexImage("game:\\default.xex"), rex::kStatusSuccess);
  g_entry.delay = std::chrono::milliseconds(200);
  rex::system::object_ref<rex::system::XThread> thread = runtime->PrepareModuleLaunch();
  ASSERT_TRUE(thread);
  thread->Resume();
  thread.reset();
  runtime.reset();
  EXPECT_TRUE(g_entry.ended) << "guest memory went while the game still ran";
}

TEST_F(RuntimeContract, SecondSetupIsRefused) {
  std::unique_ptr<rex::Runtime> runtime = Make();
  // The refused second Setup answers a status of at least 0x40000000, not kStatusSuccess.
  EXPECT_GE(runtime->Setup(image_, rex::RuntimeConfig()), 0x40000000u);
}

// InitHeap needs a Memory and a non-zero size; 2000 asks more than the 64 KiB heap holds.
TEST(CrtHeap, NeedsMemoryASizeAndRoom) {
  rex::memory::Memory memory;
  EXPECT_TRUE(rex::kernel::crt::InitHeap(64, &memory));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(64, nullptr));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(0, &memory));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(2000, &memory));  // the 64 KiB heap holds less than 1 GiB
}

}  // namespace
