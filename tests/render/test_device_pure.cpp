// The device objects' decisions that need no device: sampler keys and sampler descriptions, and the
// position-invariance rewrite of vertex shaders (over modules assembled with spirv-as).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "render/pipeline_cache.h"
#include "render/textures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6render::xenos::TextureFetch;

TextureFetch Fetch(uint32_t mag, uint32_t min, uint32_t mip, uint32_t aniso, uint32_t cx = 0, uint32_t cy = 0,
                   uint32_t cz = 0) {
  TextureFetch f{};
  f.mag_filter = mag;
  f.min_filter = min;
  f.mip_filter = mip;
  f.aniso_filter = aniso;
  f.clamp_x = cx;
  f.clamp_y = cy;
  f.clamp_z = cz;
  return f;
}

VkPhysicalDeviceLimits Limits() {
  VkPhysicalDeviceLimits limits{};
  limits.maxSamplerAnisotropy = 16.0f;
  limits.maxSamplerLodBias = 2.0f;
  return limits;
}

TEST(SamplerKeys, Bits) {
  const struct {
    const char* what;
    TextureFetch fetch;
    uint32_t options;
    float fixed_lod;
    bool resolved;
    float bias;
    uint32_t key;
  } cases[] = {
      {"all zero", Fetch(0, 0, 0, 0), 0, -1, false, 0, 0},
      {"filters", Fetch(1, 1, 2, 0), 0, -1, false, 0, 1 | 1 << 2 | 2 << 4},
      {"clamps", Fetch(0, 0, 0, 0, 2, 5, 7), 0, -1, false, 0, 2 << 9 | 5 << 12 | 7 << 15},
      {"resolved", Fetch(0, 0, 0, 0), 0, -1, true, 0, 1 << 19},
      {"options 16 on an unfiltered fetch: no anisotropy", Fetch(0, 0, 0, 0), 16, -1, false, 0, 0},
      {"options 16 on a filtered fetch: level 5", Fetch(0, 1, 0, 0), 16, -1, false, 0, 1 << 2 | 5 << 6},
      {"options 2: level 2", Fetch(0, 1, 0, 0), 2, -1, false, 0, 1 << 2 | 2 << 6},
      {"options 8 below the fetch's own 5", Fetch(0, 1, 0, 5), 8, -1, false, 0, 1 << 2 | 5 << 6},
      {"an unfiltered fetch keeps its own anisotropy", Fetch(0, 0, 0, 3), 16, -1, false, 0, 3 << 6},
      {"fixed LOD 1.5", Fetch(0, 0, 0, 0), 0, 1.5f, false, 0, (24u << 20) + 0x100000u},
      {"fixed LOD 0", Fetch(0, 0, 0, 0), 0, 0.0f, false, 0, 0x100000u},
      {"bias 0.5", Fetch(0, 0, 0, 0), 0, -1, false, 0.5f, 4u << 27},
      {"bias 10 is held at 31 eighths", Fetch(0, 0, 0, 0), 0, -1, false, 10.0f, 31u << 27},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zq6render::textures::SamplerKey(c.fetch, c.options, c.fixed_lod, c.resolved, c.bias), c.key) << c.what;
  }
}

TEST(SamplerKeys, Descriptions) {
  const VkPhysicalDeviceLimits limits = Limits();
  // Fixed LOD 1.5: linear mips, clamped to exactly that level.
  VkSamplerCreateInfo info = zq6render::textures::SamplerInfo(Fetch(1, 1, 0, 0), 0, 1.5f, false, 0, 0.0f, limits);
  EXPECT_EQ(info.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_EQ(info.minLod, 1.5f);
  EXPECT_EQ(info.maxLod, 1.5f);
  EXPECT_EQ(info.magFilter, VK_FILTER_LINEAR);

  // Anisotropy only for filtered fetches, 2^(level-1), within the device's maximum.
  info = zq6render::textures::SamplerInfo(Fetch(0, 0, 0, 0), 16, -1, false, 0, 0.0f, limits);
  EXPECT_FALSE(info.anisotropyEnable);
  EXPECT_EQ(info.minFilter, VK_FILTER_NEAREST);
  info = zq6render::textures::SamplerInfo(Fetch(0, 1, 0, 0), 16, -1, false, 0, 0.0f, limits);
  EXPECT_TRUE(info.anisotropyEnable);
  EXPECT_EQ(info.maxAnisotropy, 16.0f);
  VkPhysicalDeviceLimits low = limits;
  low.maxSamplerAnisotropy = 4.0f;
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(0, 1, 0, 0), 16, -1, false, 0, 0.0f, low).maxAnisotropy, 4.0f);

  // Mip filter 2 and resolved images have no mips beyond level 0.
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(0, 0, 2, 0), 0, -1, false, 0, 0.0f, limits).maxLod, 0.0f);
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(0, 0, 1, 0), 0, -1, true, 0, 0.0f, limits).maxLod, 0.0f);
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(0, 0, 1, 0), 0, -1, false, 0, 0.0f, limits).maxLod, 1000.0f);

  // The clamp table.
  const VkSamplerAddressMode modes[] = {
      VK_SAMPLER_ADDRESS_MODE_REPEAT,          VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,   VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER};
  for (uint32_t clamp = 0; clamp < 8; ++clamp) {
    info = zq6render::textures::SamplerInfo(Fetch(0, 0, 0, 0, clamp, clamp, clamp), 0, -1, false, 0, 0.0f, limits);
    EXPECT_EQ(info.addressModeU, modes[clamp]) << clamp;
    EXPECT_EQ(info.addressModeV, modes[clamp]) << clamp;
    EXPECT_EQ(info.addressModeW, modes[clamp]) << clamp;
  }
}

// ZQ6_RENDER_LOD_BIAS is read once per process: this is the only test of this binary that reads it.
TEST(SamplerKeys, TheEnvironmentsNegativeBiasLosesToBias0AndTheDeviceLimitHolds) {
  zq6test::ScopedEnv env("ZQ6_RENDER_LOD_BIAS", "-0.5");
  ASSERT_EQ(zq6render::textures::LodBias(), -0.5f);
  const VkPhysicalDeviceLimits limits = Limits();
  const float env_bias = zq6render::textures::LodBias();
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(1, 1, 1, 0), 0, -1, false, 0, env_bias, limits).mipLodBias, 0.0f);
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(1, 1, 1, 0), 0, -1, false, 0.75f, env_bias, limits).mipLodBias, 0.75f);
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(1, 1, 1, 0), 0, -1, false, 3.0f, env_bias, limits).mipLodBias, 2.0f);
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(1, 1, 1, 0), 0, -1, false, 0, 1.0f, limits).mipLodBias, 1.0f);
  // A fixed LOD takes no bias.
  EXPECT_EQ(zq6render::textures::SamplerInfo(Fetch(1, 1, 1, 0), 0, 1.0f, false, 0.75f, env_bias, limits).mipLodBias, 0.0f);
}

// ---- position invariance ----

// Assembles SPIR-V text with spirv-as; skips the test when the assembler is missing.
std::vector<uint32_t> Assemble(const std::string& text) {
  zq6test::TempDir dir;
  const auto source = dir.path() / "m.spvasm";
  const auto binary = dir.path() / "m.spv";
  std::ofstream(source) << text;
  const std::string command = "spirv-as --target-env spv1.0 -o '" + binary.string() + "' '" + source.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0) return {};
  std::ifstream in(binary, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

const char* kHeader = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %main "main" %pos %other
)";
const char* kBody = R"(
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%ptr = OpTypePointer Output %v4
%pos = OpVariable %ptr Output
%other = OpVariable %ptr Output
%main = OpFunction %void None %fn
%entry = OpLabel
OpReturn
OpFunctionEnd
)";

// The indices of the Invariant decorations (OpDecorate, 3 words, decoration 18) and their targets.
std::vector<std::pair<size_t, uint32_t>> Invariants(const std::vector<uint32_t>& w) {
  std::vector<std::pair<size_t, uint32_t>> found;
  for (size_t i = 5; i < w.size(); i += w[i] >> 16) {
    if (w[i] == 0x00030047u && w[i + 2] == 18) found.emplace_back(i, w[i + 1]);
    if ((w[i] >> 16) == 0) break;
  }
  return found;
}

TEST(PositionInvariance, OnlyTheFirstPositionDecorationGetsInvariant) {
  const auto one = Assemble(std::string(kHeader) + "OpDecorate %pos BuiltIn Position\n" + kBody);
  const auto two = Assemble(std::string(kHeader) + "OpDecorate %pos BuiltIn Position\nOpDecorate %other BuiltIn Position\n" + kBody);
  const auto none = Assemble(std::string(kHeader) + "OpDecorate %pos BuiltIn PointSize\n" + kBody);
  const auto member = Assemble(std::string(kHeader) + "OpMemberDecorate %v4 0 BuiltIn Position\n" + kBody);
  if (one.empty() || two.empty() || none.empty() || member.empty()) GTEST_SKIP() << "spirv-as is not installed";

  const auto out = zq6render::MakePositionInvariant(one.data(), one.size());
  ASSERT_EQ(out.size(), one.size() + 3);
  const auto invariants = Invariants(out);
  ASSERT_EQ(invariants.size(), 1u);
  // Right after the decoration it follows, on the same target.
  EXPECT_EQ(out[invariants[0].first - 4], 0x00040047u);
  EXPECT_EQ(out[invariants[0].first - 3], invariants[0].second);
  EXPECT_EQ(out[invariants[0].first - 1], 0u);  // Position

  const auto out2 = zq6render::MakePositionInvariant(two.data(), two.size());
  ASSERT_EQ(out2.size(), two.size() + 3);
  EXPECT_EQ(Invariants(out2).size(), 1u);

  EXPECT_TRUE(zq6render::MakePositionInvariant(none.data(), none.size()).empty());
  // A Position on a block member (glslang's gl_PerVertex) is left alone.
  EXPECT_TRUE(zq6render::MakePositionInvariant(member.data(), member.size()).empty());
}

TEST(PositionInvariance, ModulesThatCannotBeWalkedGiveNothing) {
  const auto good = Assemble(std::string(kHeader) + "OpDecorate %pos BuiltIn Position\n" + kBody);
  if (good.empty()) GTEST_SKIP() << "spirv-as is not installed";
  ASSERT_FALSE(zq6render::MakePositionInvariant(good.data(), good.size()).empty());

  auto zero = good;
  zero[5] &= 0xFFFF;  // the first instruction claims 0 words
  EXPECT_TRUE(zq6render::MakePositionInvariant(zero.data(), zero.size()).empty());

  auto overrun = good;
  overrun.back() = (0xFFFFu << 16) | (overrun.back() & 0xFFFF);  // the last instruction runs past the end
  EXPECT_TRUE(zq6render::MakePositionInvariant(overrun.data(), overrun.size()).empty());

  // Cut short: the walk stops at the given count, even with the decoration before the cut. The copy
  // (on the heap, exactly that long) lets the address sanitizer see any read past it.
  size_t inside_last = 0;  // a cut inside the last instruction of two or more words
  for (size_t i = 5; i < good.size(); i += good[i] >> 16) {
    if ((good[i] >> 16) >= 2) inside_last = i + 1;
  }
  for (size_t cut : {size_t(0), size_t(5), size_t(6), inside_last}) {
    const std::vector<uint32_t> part(good.begin(), good.begin() + cut);
    EXPECT_TRUE(zq6render::MakePositionInvariant(part.data(), part.size()).empty()) << cut;
  }
  EXPECT_TRUE(zq6render::MakePositionInvariant(nullptr, 0).empty());
}

}  // namespace
