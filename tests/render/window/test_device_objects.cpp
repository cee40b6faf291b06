// The renderer's device objects on a real device: the heap's slots, shader modules from the demo's pack
// and from a damaged one, the module cache under two threads, samplers and the upload ring.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "demo_shaders.h"
#include "support/pack_writer.h"
#include "gpu/shader_cache.h"
#include "render/renderer_impl.h"
#include "support/renderer_fixture.h"
#include "support/temp_dir.h"

namespace {

using zq6gfx::ShaderStage;
using zq6render::Renderer;

// Returns the key of the named demo container, hashed from its bytes the same way the cache hashes
// them, or 0 when no container has that name.
uint64_t DemoKey(const char* name) {
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (std::strcmp(c.name, name) == 0) return zq6gfx::ShaderCache::HashContainer(c.bytes, c.size);
  }
  return 0;
}

TEST_F(RendererWindow, HeapSlotsRunFrom1To8191AndThenAre0) {
  StartDisplay();
  MakeWindow(640, 360);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  // These calls are made inside an open frame, which is submitted at the end.
  ASSERT_TRUE(r.BeginFrame());
  for (uint32_t set : {zq6render::kSet2d, zq6render::kSetCube}) {
    // Each of the two sets numbers its slots from 1 to 8191 on its own. After the last slot, every
    // further request returns 0, so 0 means there is no slot.
    for (uint32_t expected = 1; expected <= 8191; ++expected) ASSERT_EQ(r.AllocHeapIndex(set), expected) << set;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.AllocHeapIndex(set), 0u) << set;
  }
  // The sampler set keeps its own count and still starts at 1; set 4 is not one of the sets
  // handled here and gets 0.
  EXPECT_EQ(r.AllocHeapIndex(zq6render::kSetSamplers), 1u);
  EXPECT_EQ(r.AllocHeapIndex(4), 0u);
  r.SubmitFrame(false, nullptr);
}

TEST_F(RendererWindow, ModulesForEveryPackEntryAndTheBuiltInKeys) {
  StartDisplay();
  MakeWindow(640, 360);
  ::testing::internal::CaptureStderr();
  // Made after capturing starts, so everything the renderer prints from construction to
  // destruction is caught.
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    const uint64_t key = zq6gfx::ShaderCache::HashContainer(c.bytes, c.size);
    const ShaderStage stage = c.vertex ? ShaderStage::kVertex : ShaderStage::kPixel;
    // Preset to a value GetShaderModule would not produce, so the check below shows that the call
    // wrote the cache entry's flags.
    uint32_t flags = 0xDEADBEEF;
    const VkShaderModule module = r.pipes.GetShaderModule(key, stage, &flags);
    EXPECT_NE(module, VK_NULL_HANDLE) << c.name;
    EXPECT_EQ(flags, r.shader_cache->Find(key).flags) << c.name;
    // A second request with null flags must be accepted and must return the same cached handle.
    EXPECT_EQ(r.pipes.GetShaderModule(key, stage, nullptr), module) << c.name << ": cached";
  }
  for (uint64_t key : {zq6render::kClearColorVertKey, zq6render::kRect2dVertKey, zq6render::kPassthroughFragKey}) {
    uint32_t flags = 7;
    // The built-in keys give a module even when asked for as vertex, the fragment key included,
    // and report flags of 0.
    EXPECT_NE(r.pipes.GetShaderModule(key, ShaderStage::kVertex, &flags), VK_NULL_HANDLE) << std::hex << key;
    EXPECT_EQ(flags, 0u);
  }

  // A pack entry asked for with the other stage: told once, nothing made, the flags untouched.
  const uint64_t vs = DemoKey("demo_vs");
  uint32_t flags = 0xDEADBEEF;
  EXPECT_EQ(r.pipes.GetShaderModule(vs, ShaderStage::kPixel, &flags), VK_NULL_HANDLE);
  EXPECT_EQ(r.pipes.GetShaderModule(vs, ShaderStage::kPixel, &flags), VK_NULL_HANDLE);
  EXPECT_EQ(r.pipes.GetShaderModule(0x1234, ShaderStage::kVertex, &flags), VK_NULL_HANDLE);
  EXPECT_EQ(flags, 0xDEADBEEFu);
  r.SubmitFrame(false, nullptr);
  // Read before the renderer is reset, because the statistics belong to it. The reset also puts
  // any messages printed during destruction into the capture.
  const uint64_t misses = renderer->stats()->shader_misses.load();
  renderer.reset();
  const std::string out = ::testing::internal::GetCapturedStderr();
  char line[64];
  // %016llX pads the key to 16 upper-case hex digits, as in the 0000000000001234 line. The line is
  // 56 characters with its newline, so it fits the 64-byte buffer.
  std::snprintf(line, sizeof line, "RENDER shader %016llX (ps) is not in the cache\n", (unsigned long long)vs);
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching again from just past the first match finds nothing, so the repeated wrong-stage
  // request printed its message once.
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("RENDER shader 0000000000001234 (vs) is not in the cache\n"), std::string::npos) << out;
  // The three failed requests above are expected to count as two misses.
  EXPECT_EQ(misses, 2u);
}

TEST_F(RendererWindow, TwoThreadsAskingForTheSameNewModuleLeaveOneInTheCache) {
  StartDisplay();
  MakeWindow(640, 360);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  const uint64_t key = DemoKey("demo_vs");
  // Twenty rounds give the race many chances to happen.
  for (int round = 0; round < 20; ++round) {
    {
      // Destroying the modules and emptying the map under its mutex makes the next request a miss
      // in both threads.
      std::lock_guard lock(r.pipes.module_mutex);
      for (auto& [hash, module] : r.pipes.modules) vkDestroyShaderModule(r.ctx.device, module, nullptr);
      r.pipes.modules.clear();
    }
    std::atomic<bool> go{false};
    VkShaderModule got[2] = {};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        // Both threads spin until `go` is set, so their requests start as close together as
        // possible.
        while (!go.load()) {
        }
        got[t] = r.pipes.GetShaderModule(key, ShaderStage::kVertex, nullptr);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], VK_NULL_HANDLE);
    // The slower thread must get the module the faster one stored, not a second module of its own.
    EXPECT_EQ(got[0], got[1]) << "round " << round;
    // Held to the end of the round while the map is read, and released before the next round locks
    // again to clear it.
    std::lock_guard lock(r.pipes.module_mutex);
    ASSERT_EQ(r.pipes.modules.size(), 1u);
    EXPECT_EQ(r.pipes.modules.begin()->second, got[0]);
  }
  r.SubmitFrame(false, nullptr);
}

// An entry that passes every check of the pack but holds no SPIR-V: no module, nothing cached, and the
// same answer when asked again.
TEST_F(RendererWindow, APackEntryOfGarbageWordsGivesNoModule) {
  StartDisplay();
  MakeWindow(640, 360);
  zq6test::TempDir dir;
  std::vector<uint8_t> blob(64);
  // Bytes that vary with position and hold no SPIR-V, yet pass the pack's own checks.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(0xA5 ^ (i * 37));
  // A second entry: the magic and a header, then an instruction running past the end.
  std::vector<uint8_t> cut(24, 0);
  const uint32_t cut_words[6] = {0x07230203, 0x00010000, 0, 8, 0, 0x00400011};
  std::memcpy(cut.data(), cut_words, sizeof cut_words);
  blob.insert(blob.end(), cut.begin(), cut.end());
  // Two entries laid over the blob: 64 bytes at offset 0 under key 0x100, and the 24-byte cut
  // entry at offset 64 under key 0x200.
  zq6test::WriteFile(dir.path() / "shaders.pak",
                     zq6test::MakePack({{0x100, 0, 64, 0, 0, 0}, {0x200, 64, 24, 0, 1, 0}}, blob));
  auto renderer = MakeRenderer(dir.path());
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  ASSERT_NE(r.shader_cache, nullptr);
  // Asked twice, so a failed build must neither be cached as a module nor give a different answer
  // the second time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(r.pipes.GetShaderModule(0x100, ShaderStage::kVertex, nullptr), VK_NULL_HANDLE);
    EXPECT_EQ(r.pipes.GetShaderModule(0x200, ShaderStage::kPixel, nullptr), VK_NULL_HANDLE);
  }
  EXPECT_TRUE(r.pipes.modules.empty());
  r.SubmitFrame(false, nullptr);
}

TEST_F(RendererWindow, SamplersAreSharedByKeyAndTheRingAlignsAndRefusesWhatDoesNotFit) {
  StartDisplay();
  MakeWindow(640, 360);
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());

  zq6render::xenos::TextureFetch linear{};
  linear.mag_filter = linear.min_filter = linear.mip_filter = 1;
  zq6render::xenos::TextureFetch clamped = linear;
  clamped.clamp_x = 5;
  // Index 0 is not handed out, so the first distinct sampler gets 1.
  const uint32_t a = r.GetSamplerIndex(linear, -1, false, 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(r.GetSamplerIndex(linear, -1, false, 0), a);
  EXPECT_EQ(r.GetSamplerIndex(clamped, -1, false, 0), 2u);
  // The same fetch with a different second argument is a different key, so it becomes a third
  // sampler.
  EXPECT_EQ(r.GetSamplerIndex(linear, 1.5f, false, 0), 3u);
  EXPECT_EQ(r.samplers.size(), 3u);

  uint32_t offset = 99;
  // Takes 3 bytes at offset 0, which leaves ring_used at 3.
  ASSERT_NE(r.RingAlloc(3, 1, &offset), nullptr);
  EXPECT_EQ(offset, 0u);
  uint8_t* p = static_cast<uint8_t*>(r.RingAlloc(16, 256, &offset));
  ASSERT_NE(p, nullptr);
  // Offset 3 is rounded up to the 256 alignment, and ring_used becomes 256 + 16 = 272.
  EXPECT_EQ(offset, 256u);
  EXPECT_EQ(p, static_cast<uint8_t*>(r.open_slot->ring.mapped) + 256);
  EXPECT_EQ(r.open_slot->ring_used, 272u);

  const struct {
    const char* what;
    uint32_t length, alignment;
  } refused[] = {
      {"longer than the ring", uint32_t(zq6render::kRingBytes), 1},
      {"length near 2^32", 0xFFFFFFFFu, 1},
      {"alignment past the end", 1, 0x80000000u},
      {"alignment not a power of two", 4, 24},
  };
  // Each refusal counts one overflow and changes neither the ring's use nor the caller's offset.
  for (const auto& c : refused) {
    const uint64_t before = renderer->stats()->ring_overflows.load();
    offset = 77;
    EXPECT_EQ(r.RingAlloc(c.length, c.alignment, &offset), nullptr) << c.what;
    EXPECT_EQ(renderer->stats()->ring_overflows.load(), before + 1) << c.what;
    EXPECT_EQ(r.open_slot->ring_used, 272u) << c.what;
    EXPECT_EQ(offset, 77u) << c.what;
  }
  // What is left of the ring can still be taken whole.
  EXPECT_NE(r.RingAlloc(uint32_t(zq6render::kRingBytes - 512), 512, &offset), nullptr);
  // 272 rounds up to 512, and 512 + (kRingBytes − 512) ends exactly at kRingBytes, so this
  // allocation fills the ring.
  EXPECT_EQ(offset, 512u);
  r.SubmitFrame(false, nullptr);
  // The slot's use counts as the peak when the slot is opened again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.BeginFrame());
    r.SubmitFrame(false, nullptr);
  }
  // The last allocation filled the ring, so the recorded peak is the whole ring.
  EXPECT_EQ(renderer->stats()->ring_peak.load(), zq6render::kRingBytes);
  EXPECT_EQ(renderer->stats()->dropped.load(), 4u);
}

}  // namespace
