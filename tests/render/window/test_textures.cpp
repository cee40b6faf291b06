// Textures on a real device (lavapipe, validation on): fetch constants over guest memory laid out as the
// console lays textures out (tiled, big-endian, with guest mips and cube faces), served by PrepareTexture
// in the renderer's frames, then every level and layer of the cached image read back and compared with
// the linear source; the fallbacks with their counters and lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "render/formats.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "render/textures.h"
#include "image_readback.h"
#include "support/renderer_fixture.h"

namespace {

using zq6render::Renderer;
using zq6render::TextureCounters;
using zq6render::TextureEntry;
namespace xenos = zq6render::xenos;

constexpr uint32_t kFmt8888 = 6, kFmtDxt1 = 18, kFmt4444 = 15;

struct Fetch {
  uint32_t w[6] = {2, 0, 0, 0, 0, 1u << 9};
  Fetch(uint32_t format, uint32_t width, uint32_t height, bool tiled, uint32_t base, uint32_t endian,
        uint32_t pitch_texels = 0) {
    const uint32_t pitch = (pitch_texels ? pitch_texels : width) / 32;
    w[0] = 2 | (pitch << 22) | (tiled ? 1u << 31 : 0);
    w[1] = format | (endian << 6) | base;
    w[2] = (width - 1) | ((height - 1) << 13);
    w[3] = (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1;  // R G B A
  }
  Fetch& MipMax(uint32_t level) { w[4] = level << 6; return *this; }
  Fetch& MipAddress(uint32_t a) { w[5] = (w[5] & 0xFFF) | a; return *this; }
  Fetch& Dimension(uint32_t d) { w[5] = (w[5] & ~(3u << 9)) | d << 9; return *this; }
  Fetch& Swizzle(uint32_t s) { w[3] = (w[3] & ~(0xFFFu << 1)) | s << 1; return *this; }
  Fetch& Type(uint32_t t) { w[0] = (w[0] & ~3u) | t; return *this; }
};

class Textures : public GuestRendererWindow {
 protected:
  void SetUp() override {
    GuestRendererWindow::SetUp();
    StartGuestRenderer(320, 180);
  }
  Renderer::Impl& R() { return *renderer_->impl(); }

  void Frame(const std::function<void(Renderer::Impl&)>& record) {
    Renderer::Impl& r = R();
    ASSERT_TRUE(r.BeginFrame());
    record(r);
    r.SubmitFrame(false, nullptr);
    vkDeviceWaitIdle(r.ctx.device);
    r.frame++;
  }
  uint32_t Prepare(const Fetch& f, uint32_t* kind = nullptr, uint32_t* sampler = nullptr) {
    uint32_t heap = 0, k = 0, s = 0;
    Frame([&](Renderer::Impl& r) { heap = r.tex.PrepareTexture(f.w, &s, &k, false, false); });
    if (kind) *kind = k;
    if (sampler) *sampler = s;
    return heap;
  }
  // The single cached entry.
  TextureEntry* Only() {
    if (R().tex.cache.size() != 1) return nullptr;
    return R().tex.cache.begin()->second.get();
  }
  uint64_t Fallbacks(uint32_t reason) { return R().texture_counters.fallbacks[reason].load(); }

  // Host bytes (as the GPU reads them after the swap) stored in guest memory with `endian` undone.
  void StoreSwapped(uint32_t at, const uint8_t* bytes, size_t n, uint32_t endian) {
    xenos::SwapEndianCopy(guest_ + at, bytes, n, endian);
  }
  // A linear level of width x height blocks placed tiled at `at`.
  void StoreTiled(uint32_t at, const std::vector<uint8_t>& linear, uint32_t wb, uint32_t hb, uint32_t bpb_log2,
                  uint32_t pitch, uint32_t endian) {
    const uint32_t bpb = 1u << bpb_log2;
    std::vector<uint8_t> swapped(linear.size());
    xenos::SwapEndianCopy(swapped.data(), linear.data(), linear.size(), endian);
    for (uint32_t y = 0; y < hb; ++y)
      for (uint32_t x = 0; x < wb; ++x)
        std::memcpy(guest_ + at + xenos::TiledOffset2D(int32_t(x), int32_t(y), pitch, bpb_log2),
                    swapped.data() + (size_t(y) * wb + x) * bpb, bpb);
  }

  // Level `level`, layer `layer` of an entry's image, tightly packed (block-compressed: its blocks).
  std::vector<uint8_t> ReadLevel(const TextureEntry& e, uint32_t level, uint32_t layer, uint32_t bytes) {
    return zq6test::ReadBack(R(), bytes, [&](VkCommandBuffer cmd, VkBuffer buffer) {
      zq6render::LevelBarrier(cmd, e.image.image, level, 1, e.shape.layers, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
      region.imageExtent = {std::max(1u, e.image.width >> level), std::max(1u, e.image.height >> level), 1};
      vkCmdCopyImageToBuffer(cmd, e.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      zq6render::LevelBarrier(cmd, e.image.image, level, 1, e.shape.layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
  }

  static std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(random());
    return v;
  }
};

TEST_F(Textures, TiledRgba8ReadsBackAsTheLinearSource) {
  const auto source = Random(256 * 256 * 4, 1);
  StoreTiled(0x100000, source, 256, 256, 2, 256, 2);
  const uint32_t heap = Prepare(Fetch(kFmt8888, 256, 256, true, 0x100000, 2));
  EXPECT_NE(heap, 0u);
  TextureEntry* e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->levels, 1u);
  EXPECT_EQ(ReadLevel(*e, 0, 0, 256 * 256 * 4), source);
  EXPECT_EQ(R().stats.textures_uploaded.load(), 1u);
  // Unchanged: the next frames serve the same view without another upload.
  EXPECT_EQ(Prepare(Fetch(kFmt8888, 256, 256, true, 0x100000, 2)), heap);
  EXPECT_EQ(R().stats.textures_uploaded.load(), 1u);
  // Changed behind the renderer's back (no watch here: hashed every frame): uploaded again.
  guest_[0x100000 + 5] ^= 0xFF;
  EXPECT_EQ(Prepare(Fetch(kFmt8888, 256, 256, true, 0x100000, 2)), heap);
  EXPECT_EQ(R().stats.textures_uploaded.load(), 2u);
  EXPECT_EQ(zq6vk::ValidationErrorCount(), 0u);
}

TEST_F(Textures, LinearRgba8WithAPitchGetsBlittedLevelsCloseToABoxFilter) {
  // 64 x 64 texels in rows of 128 (pitch 4 units of 32), 8-in-32 swapped.
  const auto source = Random(64 * 64 * 4, 2);
  for (uint32_t y = 0; y < 64; ++y) StoreSwapped(0x200000 + y * 128 * 4, source.data() + y * 64 * 4, 64 * 4, 2);
  Fetch f(kFmt8888, 64, 64, false, 0x200000, 2, 128);
  f.MipMax(8);
  EXPECT_NE(Prepare(f), 0u);
  TextureEntry* e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->levels, 7u) << "a full chain for 64 x 64";
  EXPECT_EQ(e->shape.loaded, 1u);
  EXPECT_EQ(ReadLevel(*e, 0, 0, 64 * 64 * 4), source);
  const auto level1 = ReadLevel(*e, 1, 0, 32 * 32 * 4);
  int worst = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        const auto at = [&](uint32_t sx, uint32_t sy) { return int(source[(sy * 64 + sx) * 4 + c]); };
        const int box = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4;
        worst = std::max(worst, std::abs(int(level1[(y * 32 + x) * 4 + c]) - box));
      }
  EXPECT_LE(worst, 2);
  const auto last = ReadLevel(*e, 6, 0, 4);
  EXPECT_EQ(last.size(), 4u);
}

TEST_F(Textures, TiledDxt1LoadsItsGuestMips) {
  // 256 x 256 DXT1 (64 x 64 blocks of 8 bytes), 8-in-16 swapped, levels 1 to 3 from the mip address.
  Fetch f(kFmtDxt1, 256, 256, true, 0x300000, 1);
  f.MipMax(8).MipAddress(0x400000);
  const auto shape = zq6render::textures::Shape(xenos::DecodeTextureFetch(f.w), f.w, xenos::GetTextureFormat(kFmtDxt1),
                                                false);
  ASSERT_EQ(shape.loaded, 4u);
  std::vector<std::vector<uint8_t>> levels;
  for (uint32_t i = 0; i < 4; ++i) {
    const auto& l = shape.levels[i];
    levels.push_back(Random(l.packed, 10 + i));
    StoreTiled(uint32_t(l.address), levels.back(), l.width_blocks, l.height_blocks, 3, l.pitch_blocks, 1);
  }
  EXPECT_NE(Prepare(f), 0u);
  TextureEntry* e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->levels, 4u) << "block-compressed: no blitted levels";
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ReadLevel(*e, i, 0, uint32_t(levels[i].size())), levels[i]) << "level " << i;
}

TEST_F(Textures, CubeFacesFollowEachOtherByTheLayerStride) {
  // 32 x 32 RGBA8 faces, tiled: each face's span is 4096 bytes.
  std::vector<std::vector<uint8_t>> faces;
  for (uint32_t face = 0; face < 6; ++face) {
    faces.push_back(Random(32 * 32 * 4, 20 + face));
    StoreTiled(0x500000 + face * 4096, faces.back(), 32, 32, 2, 32, 2);
  }
  Fetch f(kFmt8888, 32, 32, true, 0x500000, 2);
  f.Dimension(3).MipMax(5).MipAddress(0x600000);
  uint32_t kind = 0;
  EXPECT_NE(Prepare(f, &kind), 0u);
  EXPECT_EQ(kind, 2u);
  TextureEntry* e = Only();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->levels, 1u) << "cubes get no mips";
  for (uint32_t face = 0; face < 6; ++face) EXPECT_EQ(ReadLevel(*e, 0, face, 32 * 32 * 4), faces[face]) << face;
}

TEST_F(Textures, TwoSwizzlesShareOneEntryWithTwoViews) {
  StoreTiled(0x700000, Random(64 * 64 * 4, 3), 64, 64, 2, 64, 2);
  Fetch a(kFmt8888, 64, 64, true, 0x700000, 2);
  Fetch b = a;
  b.Swizzle(2 | 1 << 3 | 0 << 6 | 5 << 9);
  uint32_t ha = 0, hb = 0, ha2 = 0;
  Frame([&](Renderer::Impl& r) {
    uint32_t s = 0, k = 0;
    ha = r.tex.PrepareTexture(a.w, &s, &k, false, false);
    hb = r.tex.PrepareTexture(b.w, &s, &k, false, false);
    ha2 = r.tex.PrepareTexture(a.w, &s, &k, false, false);
  });
  EXPECT_NE(ha, 0u);
  EXPECT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha2, ha);
  ASSERT_NE(Only(), nullptr);
  EXPECT_EQ(Only()->views.size(), 2u);
  EXPECT_EQ(R().stats.textures_uploaded.load(), 1u);
}

TEST_F(Textures, WhatCannotBeServedGetsTheFallbackTexelAndItsReason) {
  ::testing::internal::CaptureStderr();
  uint32_t sampler = 99, kind = 99;
  // Type 0: the sampler is still set.
  EXPECT_EQ(Prepare(Fetch(kFmt8888, 16, 16, false, 0x100000, 2).Type(0), &kind, &sampler), 0u);
  EXPECT_EQ(kind, 0u);
  EXPECT_NE(sampler, 99u);
  EXPECT_EQ(Fallbacks(TextureCounters::kFallbackType), 1u);
  // Three-dimensional, twice: counted twice, printed once.
  Prepare(Fetch(kFmt8888, 16, 16, false, 0x100000, 2).Dimension(2));
  Prepare(Fetch(kFmt8888, 16, 16, false, 0x100000, 2).Dimension(2));
  // A format code without a Vulkan format, and 4_4_4_4 where the device lacks it.
  Prepare(Fetch(1, 16, 16, false, 0x100000, 2));
  VkImageFormatProperties p{};
  const bool has_4444 = vkGetPhysicalDeviceImageFormatProperties(
                            R().ctx.physical_device, VK_FORMAT_R4G4B4A4_UNORM_PACK16, VK_IMAGE_TYPE_2D,
                            VK_IMAGE_TILING_OPTIMAL,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                            0, &p) == VK_SUCCESS;
  const uint32_t heap_4444 = Prepare(Fetch(kFmt4444, 16, 16, false, 0x100000, 1));
  EXPECT_EQ(heap_4444 == 0, !has_4444);
  EXPECT_EQ(Fallbacks(TextureCounters::kFallback3dFormat), has_4444 ? 3u : 4u);
  // Beyond guest memory: the 8192 x 8192 near the top, a mip beyond the end.
  Prepare(Fetch(kFmt8888, 8192, 8192, true, 0x1FF00000, 2));
  Prepare(Fetch(kFmtDxt1, 256, 256, true, 0x100000, 1).MipMax(8).MipAddress(0xFFFFF000));
  EXPECT_EQ(Fallbacks(TextureCounters::kFallbackRange), 2u);
  // Larger than the upload ring (4096 x 4096 x 4 bytes = 64 MiB): refused before any byte is hashed, each
  // time.
  const uint64_t hashed_ns = R().texture_counters.hash_ns.load();
  Prepare(Fetch(kFmt8888, 4096, 4096, true, 0x2000000, 2));
  Prepare(Fetch(kFmt8888, 4096, 4096, true, 0x2000000, 2));
  EXPECT_EQ(Fallbacks(TextureCounters::kFallbackStaging), 2u);
  EXPECT_EQ(R().texture_counters.hash_ns.load(), hashed_ns);
  // Pitch 0 is served (as the width).
  EXPECT_NE(Prepare(Fetch(kFmt8888, 64, 64, true, 0x800000, 2, 32).MipMax(0)), 0u);
  Fetch zero(kFmt8888, 64, 64, true, 0x900000, 2);
  zero.w[0] &= ~(0x1FFu << 22);
  EXPECT_NE(Prepare(zero), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = err.find(s); at != std::string::npos; at = err.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("RENDER texture fallback (3D texture): base 00100000 16x16 dimension 2 format 6 (8_8_8_8) tiled 0"), 1u)
      << err;
  EXPECT_EQ(count("RENDER texture fallback (format not supported): base 00100000 16x16 dimension 1 format 1 (?)"), 1u);
  EXPECT_EQ(count("format 15 (4_4_4_4)"), has_4444 ? 0u : 1u);
  // Only the 3D and unsupported-format refusals are told; the others are counted alone.
  EXPECT_EQ(count("RENDER texture fallback"), has_4444 ? 2u : 3u) << err;
  EXPECT_EQ(err.find("VULKAN ERROR"), std::string::npos) << err;
  EXPECT_EQ(zq6vk::ValidationErrorCount(), 0u);
}

// A cube's faces are square: a cube fetch of another shape is refused before any image is made (Vulkan
// takes no cube-compatible image of w x h), counted as an image that could not be made, and not told.
TEST_F(Textures, ACubeThatIsNotSquareIsRefusedWithoutAnImage) {
  const uint64_t errors = zq6vk::ValidationErrorCount();
  ::testing::internal::CaptureStderr();
  Fetch f(kFmt8888, 64, 32, true, 0x500000, 2);
  f.Dimension(3);
  uint32_t kind = 0;
  EXPECT_EQ(Prepare(f, &kind), 0u);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(Prepare(f), 0u) << "refused again at its next use";
  EXPECT_EQ(Fallbacks(TextureCounters::kFallbackImage), 2u);
  EXPECT_TRUE(R().tex.cache.empty());
  // The same size as a 2D texture, and a square cube, are served.
  EXPECT_NE(Prepare(Fetch(kFmt8888, 64, 32, true, 0x500000, 2)), 0u);
  EXPECT_NE(Prepare(Fetch(kFmt8888, 32, 32, true, 0x500000, 2).Dimension(3)), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("RENDER texture fallback"), std::string::npos) << err;
  EXPECT_EQ(err.find("VULKAN ERROR"), std::string::npos) << err;
  EXPECT_EQ(zq6vk::ValidationErrorCount(), errors);
}

// Whatever a fetch constant holds, nothing invalid reaches Vulkan: 3,000 random texture fetches, a hundred
// to a frame, each served or refused with the validation layer silent. Every field is random but the type,
// the base (inside guest memory), the sizes (up to 256, a quarter of them square) and the pitch (up to
// 15 x 32), so that the cached images and the bytes hashed stay small, and the sampler's fields, drawn
// from 32 random sets: each new sampler costs the software driver more than a whole texture.
TEST_F(Textures, RandomFetchConstantsNeverReachVulkanAsInvalidUsage) {
  const uint64_t errors = zq6vk::ValidationErrorCount();
  ::testing::internal::CaptureStderr();
  std::mt19937 random(64);
  constexpr uint32_t kClamps = 0x1FFu << 10, kFilters = 0x1FFu << 19;  // words 0 and 3
  std::vector<std::pair<uint32_t, uint32_t>> samplers;
  for (int i = 0; i < 32; ++i) samplers.emplace_back(uint32_t(random()) & kClamps, uint32_t(random()) & kFilters);
  uint64_t served = 0, cubes = 0;
  for (int frame = 0; frame < 30; ++frame) {
    Frame([&](Renderer::Impl& r) {
      for (int i = 0; i < 100; ++i) {
        uint32_t w[6];
        for (uint32_t& word : w) word = uint32_t(random());
        const auto& [clamps, filters] = samplers[random() % samplers.size()];
        w[0] = (w[0] & ~(kClamps | 0x1F0u << 22 | 3u)) | clamps | 2;
        w[1] &= 0x1FFFFFFF;  // a base inside guest memory
        w[3] = (w[3] & ~kFilters) | filters;
        const uint32_t width = w[2] & 0xFF, height = (random() & 3) == 0 ? width : (w[2] >> 13) & 0xFF;
        w[2] = (w[2] & ~0x3FFFFFFu) | width | height << 13;
        uint32_t sampler = 0, kind = 0;
        const uint32_t heap = r.tex.PrepareTexture(w, &sampler, &kind, (random() & 1) != 0, (random() & 1) != 0);
        served += heap != 0;
        cubes += kind == 2;
      }
    });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(served, 300u) << "a tenth of them or more served";
  EXPECT_GT(cubes, 500u);
  EXPECT_EQ(err.find("VULKAN ERROR"), std::string::npos) << err.substr(0, 4000);
  EXPECT_EQ(zq6vk::ValidationErrorCount(), errors);
}

}  // namespace
