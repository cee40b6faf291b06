// RefreshShader without a device: the microcode bounds it reads, the scan it keeps, and the count of
// microcode that changed between its load and the draw.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "demo_shaders.h"
#include "os/guest_bytes.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"

namespace {

using zq6render::ActiveShader;
using zq6render::Renderer;

// The demo's first vertex shader: a control-flow pair, two vertex fetches (instructions 1 and 2) and two
// ALU instructions; instruction 1's second word is word 4.
std::vector<uint32_t> Microcode() {
  const demo::shaders::Container& c = demo::shaders::kContainers[0];
  const uint32_t info = zq6k::mem::LoadBE<uint32_t>(c.bytes + 24), data = zq6k::mem::LoadBE<uint32_t>(c.bytes + 4);
  const uint32_t offset = zq6k::mem::LoadBE<uint32_t>(c.bytes + info);
  const uint32_t size = zq6k::mem::LoadBE<uint32_t>(c.bytes + info + 4);
  std::vector<uint32_t> words(size / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = zq6k::mem::LoadBE<uint32_t>(c.bytes + data + offset + 4 * i);
  return words;
}
const std::vector<uint32_t> kMicrocode = Microcode();

class RefreshShader : public ::testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, kGuest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    guest_ = static_cast<uint8_t*>(p);
    zq6render::Config config;
    config.memory.physical = guest_;
    renderer_ = Renderer::Create(config, nullptr);
    shader_.info = std::make_shared<const zq6render::ShaderInfo>(zq6render::ShaderInfo{0x1234, true, {}});
  }
  void TearDown() override {
    renderer_.reset();
    munmap(guest_, kGuest);
  }
  void Place(uint32_t address) {
    for (size_t i = 0; i < kMicrocode.size(); ++i) zq6k::mem::StoreBE<uint32_t>(guest_ + address + 4 * i, kMicrocode[i]);
    shader_.address = address;
    shader_.dwords = uint32_t(kMicrocode.size());
  }
  bool Refresh() { return renderer_->impl()->RefreshShader(shader_); }

  static constexpr size_t kGuest = 0x20000000;
  uint8_t* guest_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  ActiveShader shader_;
};

TEST_F(RefreshShader, ReadsOnlyMicrocodeInsidePhysicalMemory) {
  Place(0x1000);
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(shader_.usage.vertex_fetches.size(), 2u);
  ASSERT_EQ(kMicrocode.size(), 15u);
  const struct {
    uint32_t address, dwords;
    bool ok;
  } cases[] = {
      {0x1000, 0, false},                  // no words
      {0x1000, 4097, false},               // more than 4096
      {0x1000, 4096, true},
      {0x20000000 - 4 * 15, 15, true},     // ends exactly at the top
      {0x20000000 - 4 * 14, 15, false},    // one word beyond
      {0xFFFFFFF0, 15, false},             // would wrap in 32 bits
  };
  for (const auto& c : cases) {
    if (c.ok && c.address != 0x1000) Place(c.address);
    shader_.address = c.address;
    shader_.dwords = c.dwords;
    shader_.scanned = false;
    EXPECT_EQ(Refresh(), c.ok) << std::hex << c.address << " " << std::dec << c.dwords;
  }
  shader_.info = nullptr;
  EXPECT_FALSE(Refresh());
}

TEST_F(RefreshShader, CountsMicrocodeChangedSinceItsLoadAndScansTheNewWords) {
  Place(0x2000);
  shader_.loaded_words.assign(kMicrocode.begin(), kMicrocode.end());
  EXPECT_TRUE(Refresh());
  const auto& counters = renderer_->impl()->draw.counters;
  EXPECT_EQ(counters.shader_checks.load(), 1u);
  EXPECT_EQ(counters.microcode_changed.load(), 0u);
  // The game rewrites the fetch's swizzle after the load: the draw scans what is there now.
  zq6k::mem::StoreBE<uint32_t>(guest_ + 0x2000 + 4 * 4, (kMicrocode[4] & ~0xFFFu) | 0xA89);
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(counters.shader_checks.load(), 2u);
  EXPECT_EQ(counters.microcode_changed.load(), 1u);
  ASSERT_EQ(shader_.usage.vertex_fetches.size(), 2u);
  EXPECT_EQ(shader_.usage.vertex_fetches[0].dest_swizzle, 0xA89);
}

TEST_F(RefreshShader, AnImmediateShaderIsScannedOnce) {
  shader_.immediate = true;
  shader_.words.assign(kMicrocode.begin(), kMicrocode.end());
  EXPECT_TRUE(Refresh());
  shader_.words.clear();  // a second refresh keeps the first scan
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(shader_.usage.vertex_fetches.size(), 2u);
  EXPECT_EQ(renderer_->impl()->draw.counters.shader_checks.load(), 0u);
}

}  // namespace
