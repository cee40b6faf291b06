// The SDK runtime as the application base relies on it: the executable-image header, set-up, image
// loading and the guest main thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rex/kernel/crt.h>
#include <rex/memory.h>
#include <rex/runtime.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/xex_image.h>

namespace {

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// An image with the given optional headers (key, value); data records go after the table, the image
// bytes after them.
struct ImageBuilder {
  std::vector<std::pair<uint32_t, uint32_t>> headers;
  std::vector<uint8_t> data;  // placed right after the header table
  std::vector<uint8_t> image = {'I', 'M', 'G', 0};

  uint32_t DataOffset() const { return uint32_t(0x18 + headers.size() * 8); }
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
  b.headers[4].second = b.DataOffset();
  b.headers[5].second = b.DataOffset() + 16;
  b.data.resize(16 + 24);
  std::vector<uint8_t> tls;
  for (uint32_t v : {64u, 0x82100000u, 0x100u, 0x80u}) Put32(tls, tls.size(), v);
  std::copy(tls.begin(), tls.end(), b.data.begin());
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
  EXPECT_EQ(h->image_offset, file.size() - 4);
}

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
  cases.push_back({"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 0x17)});
  std::vector<uint8_t> magic = good;
  magic[3] = '1';  // "XEX1"
  cases.push_back({"wrong magic", magic});
  std::vector<uint8_t> count = good;
  Put32(count, 0x14, 1000);
  cases.push_back({"table beyond the end", count});
  std::vector<uint8_t> record = good;
  Put32(record, 0x1C, uint32_t(good.size()) - 8);
  cases.push_back({"execution info beyond the end", record});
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

void Entry(PPCContext& ctx, uint8_t* base) { ctx.r3.u64 = 1; }

constexpr rex::PPCFuncMapping kFunctions[] = {{0x82000100, &Entry}};

class RuntimeContract : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("zq6-runtime-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "sub");
    ImageBuilder b;
    b.headers = {{rex::xex::kKeyImageBaseAddress, 0x82000000}, {rex::xex::kKeyExecutionInfo, 0}};
    b.headers[1].second = b.DataOffset();
    b.data.resize(24);
    b.data[15] = 0x07;  // title id 7
    const std::vector<uint8_t> bytes = b.Build();
    for (const char* name : {"default.xex", "sub/a.xex"}) {
      std::ofstream(root_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    image_.image_base = 0x82000000;
    image_.entry_point = 0x82000100;
    image_.functions = kFunctions;
    image_.function_count = 1;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::unique_ptr<rex::Runtime> Make() {
    auto runtime = std::make_unique<rex::Runtime>(root_, root_ / "user", "", root_ / "cache", "");
    EXPECT_EQ(runtime->Setup(image_, rex::RuntimeConfig()), rex::kStatusSuccess);
    return runtime;
  }

  std::filesystem::path root_;
  rex::PPCImageInfo image_{};
};

TEST_F(RuntimeContract, GuestPathsNameFilesUnderTheGameRoot) {
  struct Case {
    const char* guest;
    uint32_t status;
  };
  const Case cases[] = {
      {"game:\\default.xex", rex::kStatusSuccess}, {"d:\\sub\\a.xex", rex::kStatusSuccess},
      {"GAME:\\default.xex", rex::kStatusSuccess}, {"game:\\missing.xex", rex::kStatusNoSuchFile},
      {"hdd:\\default.xex", rex::kStatusNoSuchFile}, {"default.xex", rex::kStatusNoSuchFile},
  };
  for (const Case& c : cases) {
    std::unique_ptr<rex::Runtime> runtime = Make();
    EXPECT_EQ(runtime->LoadXexImage(c.guest), c.status) << c.guest;
  }
}

TEST_F(RuntimeContract, MainThreadOnlyAfterALoadAndOnce) {
  std::unique_ptr<rex::Runtime> runtime = Make();
  EXPECT_FALSE(runtime->PrepareModuleLaunch());
  ASSERT_EQ(runtime->LoadXexImage("game:\\default.xex"), rex::kStatusSuccess);
  EXPECT_EQ(runtime->kernel_state()->title_id(), 7u);
  rex::system::object_ref<rex::system::XThread> thread = runtime->PrepareModuleLaunch();
  ASSERT_TRUE(thread);
  EXPECT_FALSE(runtime->PrepareModuleLaunch());
  thread->Resume();
  thread->Wait();
}

TEST_F(RuntimeContract, SecondSetupIsRefused) {
  std::unique_ptr<rex::Runtime> runtime = Make();
  EXPECT_GE(runtime->Setup(image_, rex::RuntimeConfig()), 0x40000000u);
}

TEST(CrtHeap, NeedsMemoryASizeAndRoom) {
  rex::memory::Memory memory;
  EXPECT_TRUE(rex::kernel::crt::InitHeap(64, &memory));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(64, nullptr));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(0, &memory));
  EXPECT_FALSE(rex::kernel::crt::InitHeap(2000, &memory));  // the 64 KiB heap holds less than 1 GiB
}

}  // namespace
