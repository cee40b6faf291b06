// The demo game's shader containers (the bytes compiled into the demo module) against the shader pack
// the build made from the same description, and against the fetch scan.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "demo_shaders.h"
#include "gpu/fetch_scan.h"
#include "gpu/shader_cache.h"

namespace {

using zq6gfx::ShaderCache;
using zq6gfx::ShaderContainer;
using zq6k::mem::LoadBE;

TEST(DemoShaders, ThePackTheBuildMadeHoldsEveryContainerOfTheModule) {
  std::string error;
  const auto cache = ShaderCache::Open(ZQ6_DEMO_SHADER_PACK_DIR, &error);
  ASSERT_NE(cache, nullptr) << error;
  EXPECT_EQ(cache->entry_count(), std::size(demo::shaders::kContainers));
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    size_t total = 0;
    zq6gfx::ShaderStage stage{};
    ASSERT_TRUE(ShaderCache::ParseContainerHeader(c.bytes, c.size, &total, &stage)) << c.name;
    EXPECT_EQ(total, c.size) << c.name;
    EXPECT_EQ(stage == zq6gfx::ShaderStage::kVertex, c.vertex) << c.name;
    const ShaderCache::Lookup found = cache->Find(ShaderCache::HashContainer(c.bytes, c.size));
    ASSERT_TRUE(found.found) << c.name;
    EXPECT_EQ(found.pixel, !c.vertex) << c.name;
    EXPECT_EQ(found.words[0], 0x07230203u) << c.name;  // SPIR-V
  }
}

// The microcode words (host order) and the vertex elements' instruction indices of a container.
struct Parsed {
  std::vector<uint32_t> words;
  std::vector<uint32_t> element_instructions;
};
Parsed Parse(const demo::shaders::Container& c) {
  Parsed p;
  const uint32_t info = ShaderContainer::InfoOffset::Load(c.bytes);
  const uint32_t data = ShaderContainer::DataOffset::Load(c.bytes);
  const uint32_t m = LoadBE<uint32_t>(c.bytes + info), g = LoadBE<uint32_t>(c.bytes + info + 4);
  EXPECT_LE(data + m + g, c.size);
  for (uint32_t i = 0; i < g; i += 4) p.words.push_back(LoadBE<uint32_t>(c.bytes + data + m + i));
  const uint32_t e = LoadBE<uint32_t>(c.bytes + info + 0x18), f = LoadBE<uint32_t>(c.bytes + info + 0x1C);
  for (uint32_t i = 0; i < f; ++i) {
    p.element_instructions.push_back(LoadBE<uint32_t>(c.bytes + info + 0x24 + 4 * e + 4 * i) & 0xFFF);
  }
  return p;
}

TEST(DemoShaders, VertexMicrocodeFetchesAtItsElementsInstructions) {
  std::vector<Parsed> vertex;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    const Parsed p = Parse(c);
    const zq6gfx::d3d::FetchUsage usage = zq6gfx::d3d::ScanFetches(p.words.data(), p.words.size());
    ASSERT_TRUE(usage.scanned) << c.name;
    std::vector<uint32_t> fetched;
    for (const zq6gfx::d3d::VertexFetch& f : usage.vertex_fetches) fetched.push_back(f.instruction);
    EXPECT_EQ(fetched, p.element_instructions) << c.name;
    if (std::string_view(c.name) == "demo_vs_streams") {
      // The D3D scene's pair: stream 0 in slot 95, stream 1 in slot 94; its pixel shader samples
      // texture fetch constant 0.
      EXPECT_EQ(usage.vertex_mask[2], 0xC0000000u);
      EXPECT_EQ(usage.VertexSlotCount(), 2);
      continue;
    }
    if (std::string_view(c.name) == "demo_ps_texture") {
      EXPECT_EQ(usage.texture_mask, 1u);
      EXPECT_EQ(usage.texture_fetch_counts[0], 1);
      continue;
    }
    if (std::string_view(c.name) == "tex_vs") {
      // The textures scene's: position, colour and a three-component coordinate from slot 95.
      EXPECT_EQ(usage.vertex_mask[2], 0x80000000u);
      ASSERT_EQ(usage.vertex_fetches.size(), 3u);
      EXPECT_EQ(usage.vertex_fetches[2].format, 57);
      continue;
    }
    // The draws scene's shaders each give another vertex-fetch case; the pair below is the GPU frames'.
    if (!c.vertex || std::string_view(c.name).rfind("draws_", 0) == 0) continue;
    EXPECT_EQ(usage.VertexSlotCount(), 1) << c.name;
    EXPECT_EQ(usage.memory_exports, 0u) << c.name;
    ASSERT_EQ(usage.vertex_fetches.size(), 2u) << c.name;
    EXPECT_EQ(usage.vertex_fetches[0].format, 57) << c.name;  // position: 32_32_32_FLOAT
    EXPECT_EQ(usage.vertex_fetches[1].format, 6) << c.name;   // colour: 8_8_8_8, a mini fetch of the same slot
    EXPECT_EQ(usage.vertex_fetches[1].mini, 1) << c.name;
    vertex.push_back(p);
  }
  // The second vertex shader differs from the first only in the fetch instructions.
  ASSERT_EQ(vertex.size(), 2u);
  ASSERT_EQ(vertex[0].words.size(), vertex[1].words.size());
  std::set<size_t> fetch_words;
  for (uint32_t i : vertex[0].element_instructions) fetch_words.insert({3 * i, 3 * i + 1, 3 * i + 2});
  bool differ = false;
  for (size_t i = 0; i < vertex[0].words.size(); ++i) {
    if (fetch_words.count(i)) {
      differ |= vertex[0].words[i] != vertex[1].words[i];
    } else {
      EXPECT_EQ(vertex[0].words[i], vertex[1].words[i]) << "word " << i;
    }
  }
  EXPECT_TRUE(differ);
}

}  // namespace
