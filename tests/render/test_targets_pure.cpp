// The pure decisions of render targets and resolves: table keys, formats, sample counts on a device
// that offers only some counts, the resolve rectangle and its destination key, mip counts, and the
// decoding of the clear registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "render/targets.h"
#include "support/scoped_env.h"

namespace {

using namespace zq6render::targets;

TEST(TargetKeys, FormatsTenAndTwelveShareTheTargetsOfTwoAndThree) {
  EXPECT_EQ(NormalizeColorFormat(10), 2u);
  EXPECT_EQ(NormalizeColorFormat(12), 3u);
  for (uint32_t f : {0u, 1u, 2u, 3u, 6u, 11u, 14u, 15u}) EXPECT_EQ(NormalizeColorFormat(f), f);
  EXPECT_EQ(ColorKey(4, 10, 0x123), ColorKey(4, 2, 0x123));
  EXPECT_EQ(ColorKey(1, 12, 0x200), (uint64_t{1} << 56) | (uint64_t{3} << 32) | 0x200);
  // The requested count stays in the key: a 4x surface never meets the 1x one at its base.
  EXPECT_NE(ColorKey(4, 0, 0x100), ColorKey(1, 0, 0x100));
  EXPECT_EQ(DepthKey(2, 1, 0xABC), (uint64_t{2} << 56) | (uint64_t{1} << 32) | 0xABC);
}

TEST(TargetKeys, ColourVkFormatTable) {
  const uint32_t expected[16] = {44, 44, 64, 97, 83, 97, 83, 97, 97, 97, 64, 97, 97, 97, 100, 103};
  for (uint32_t f = 0; f < 16; ++f) EXPECT_EQ(ColorVkFormat(f), expected[f]) << f;
  for (uint32_t f : {16u, 17u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(ColorVkFormat(f), 97u) << f;
}

TEST(TargetSamples, RequestedEffectiveAndBits) {
  EXPECT_EQ(RequestedSamples(0x00000000), 1u);
  EXPECT_EQ(RequestedSamples(0x00010000), 2u);
  EXPECT_EQ(RequestedSamples(0x00020000), 4u);
  EXPECT_EQ(RequestedSamples(0x00030000), 1u);
  struct Row {
    uint32_t requested;
    bool multisampling;
    uint32_t offered;  // VkSampleCountFlags
    uint32_t effective;
  };
  const Row rows[] = {
      {1, true, 0x5, 1},  {2, true, 0x7, 2},  {2, true, 0x5, 4},  // lavapipe: 1 and 4, no 2
      {2, true, 0x1, 1},  {4, true, 0x5, 4},  {4, true, 0x3, 1},  {4, false, 0x5, 1}, {2, false, 0x7, 1},
      {8, true, 0x5, 4},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(EffectiveSamples(r.requested, r.multisampling, r.offered), r.effective)
        << r.requested << " " << r.multisampling << " " << r.offered;
  }
  EXPECT_EQ(SampleBits(0), 1u);
  EXPECT_EQ(SampleBits(1), 1u);
  EXPECT_EQ(SampleBits(2), 2u);
  EXPECT_EQ(SampleBits(3), 1u);
  EXPECT_EQ(SampleBits(4), 4u);
  EXPECT_EQ(SampleBits(16), 4u);
}

TEST(TargetResolves, RectangleClampsAndScales) {
  struct Row {
    uint32_t tl, br, pitch_word, w, h;
    ResolveRect expect;
  };
  const Row rows[] = {
      // The whole 1280 x 720 surface at 720p and at 1080p.
      {0, (720u << 16) | 1280, (720u << 16) | 1280, 1280, 720, {0, 0, 1280, 720, 0, 0, 1280, 720, true}},
      {0, (720u << 16) | 1280, (720u << 16) | 1280, 1920, 1080, {0, 0, 1280, 720, 0, 0, 1920, 1080, true}},
      // A quadrant.
      {(360u << 16) | 640, (720u << 16) | 1280, (720u << 16) | 1280, 1920, 1080,
       {640, 360, 1280, 720, 960, 540, 1920, 1080, true}},
      // Beyond the screen, the pitch and the height: clamped.
      {0, 0x3FFF3FFF, (100u << 16) | 200, 1280, 720, {0, 0, 200, 100, 0, 0, 200, 100, true}},
      // Degenerate: zero pitch, zero height, a top-left at or past the bottom-right.
      {0, (720u << 16) | 1280, 720u << 16, 1280, 720, {0, 0, 0, 720, 0, 0, 0, 720, false}},
      {0, (720u << 16) | 1280, 1280, 1280, 720, {0, 0, 1280, 0, 0, 0, 1280, 0, false}},
      {(10u << 16) | 2000, (720u << 16) | 1280, (720u << 16) | 1280, 1280, 720, {1280, 10, 1280, 720, 1280, 10, 1280, 720, false}},
  };
  for (const Row& r : rows) {
    const ResolveRect got = ResolveRectangle(r.tl, r.br, r.pitch_word, r.w, r.h);
    SCOPED_TRACE(testing::Message() << std::hex << r.tl << " " << r.br << " " << r.pitch_word);
    EXPECT_EQ(got.x0, r.expect.x0);
    EXPECT_EQ(got.y0, r.expect.y0);
    EXPECT_EQ(got.x1, r.expect.x1);
    EXPECT_EQ(got.y1, r.expect.y1);
    EXPECT_EQ(got.sx0, r.expect.sx0);
    EXPECT_EQ(got.sy0, r.expect.sy0);
    EXPECT_EQ(got.sx1, r.expect.sx1);
    EXPECT_EQ(got.sy1, r.expect.sy1);
    EXPECT_EQ(got.copies, r.expect.copies);
  }
  // Scaling in 64 bits: the largest field at the largest render size does not wrap.
  EXPECT_EQ(ScaleX(0x3FFF, 7680), uint32_t((uint64_t{0x3FFF} * 7680 + 640) / 1280));
  EXPECT_EQ(ScaleY(0x3FFF, 4320), uint32_t((uint64_t{0x3FFF} * 4320 + 360) / 720));
}

TEST(TargetResolves, DestinationKeyIsTheTexturesOrigin) {
  // The corner's tile: bpp * 1024 * (tiles per row * tile row + tile column).
  EXPECT_EQ(ResolvedKey(0x1E000000, 1280, 0, 0, 4), 0x1E000000u);
  EXPECT_EQ(ResolvedKey(0x1E000000 + 4 * 1024 * 20, 1280, 640, 0, 4), 0x1E000000u);
  EXPECT_EQ(ResolvedKey(0x1E000000 + 4 * 1024 * (40 * 11 + 20), 1280, 640, 360, 4), 0x1E000000u);
  // bpp 0 counts as 4; 8-byte blocks double the offset.
  EXPECT_EQ(ResolvedKey(0x1000000 + 4 * 1024 * 1, 64, 32, 0, 0), 0x1000000u);
  EXPECT_EQ(ResolvedKey(0x1000000 + 8 * 1024 * 1, 64, 32, 0, 8), 0x1000000u);
  // A base below the offset is its own key.
  EXPECT_EQ(ResolvedKey(0x1000, 1280, 640, 360, 4), 0x1000u);
  EXPECT_EQ(ResolvedKey(0, 0x3FFF, 1280, 720, 16), 0u);
}

TEST(TargetResolves, MipLevelsOfResolvedImages) {
  // An image of the render size: the render scale decides.
  EXPECT_EQ(ResolvedMipLevels(640, 640, 360), 1u);
  EXPECT_EQ(ResolvedMipLevels(1280, 1280, 720), 1u);
  EXPECT_EQ(ResolvedMipLevels(1281, 1281, 720), 1u);  // within the hair above 1
  EXPECT_EQ(ResolvedMipLevels(1920, 1920, 1080), 2u);
  EXPECT_EQ(ResolvedMipLevels(2560, 2560, 1440), 2u);
  EXPECT_EQ(ResolvedMipLevels(3840, 3840, 2160), 3u);
  // A small image has no more levels than halving its larger side down to 1 pixel gives.
  struct Row {
    uint32_t render_width, width, height, levels;
  };
  const Row rows[] = {
      {3840, 3, 3, 2},  {3840, 1, 1, 1},  {3840, 3, 24, 3},  {3840, 4, 1, 3},  {3200, 3, 3, 2},
      {3200, 2, 5, 3},  {2560, 2, 2, 2},  {2560, 1, 1, 1},   {7680, 3, 3, 2},  {7680, 8, 8, 4},
      {1280, 1, 1, 1},  {3840, 0, 0, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolvedMipLevels(row.render_width, row.width, row.height), row.levels)
        << row.render_width << ": " << row.width << " x " << row.height;
  }
}

TEST(TargetClears, ColourClearPerFormat) {
  float c[4];
  DecodeColorClear(0, 0xFF00FF00, c);  // R | G << 8 | B << 16 | A << 24
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[1], 1.0f);
  EXPECT_EQ(c[2], 0.0f);
  EXPECT_EQ(c[3], 1.0f);
  DecodeColorClear(1, 0x80402010, c);
  EXPECT_FLOAT_EQ(c[0], 16 / 255.0f);
  EXPECT_FLOAT_EQ(c[3], 128 / 255.0f);
  for (uint32_t f : {2u, 10u}) {
    DecodeColorClear(f, (3u << 30) | (1023u << 20) | (512u << 10) | 0, c);
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_FLOAT_EQ(c[1], 512 / 1023.0f);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_EQ(c[3], 1.0f);
  }
  // 16-bit and float targets clear to zero whatever the register says.
  for (uint32_t f : {3u, 4u, 6u, 12u, 14u, 15u, 16u}) {
    DecodeColorClear(f, 0xFFFFFFFF, c);
    EXPECT_TRUE(c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) << f;
  }
}

TEST(TargetClears, DepthClearFixedAndFloat) {
  EXPECT_EQ(DecodeDepthClear(false, 0xFFFFFF00), 1.0f);
  EXPECT_EQ(DecodeDepthClear(false, 0xFFFFFFFF), 1.0f);  // the stencil byte does not count
  EXPECT_FLOAT_EQ(DecodeDepthClear(false, 0x80000000), float(double(0x800001) / 16777216.0));
  EXPECT_EQ(DecodeDepthClear(false, 0x000000FF), 0.0f);
  EXPECT_EQ(DecodeDepthClear(true, 0x10000000), std::ldexp(1.0f, -14));
  EXPECT_EQ(DecodeDepthClear(true, 0xF0000000), 1.0f);
  EXPECT_EQ(DecodeDepthClear(true, 0xFFFFFF00), 1.0f);  // beyond 1: clamped
  for (uint32_t v : {0u, 1u, 255u}) EXPECT_EQ(DecodeDepthClear(true, v), 0.0f) << v;
  // Denormals are normalised: the smallest one is 2^-34, the largest just below 2^-14.
  EXPECT_EQ(DecodeDepthClear(true, 0x00000100), std::ldexp(1.0f, -34));
  EXPECT_EQ(DecodeDepthClear(true, 0x08000000), std::ldexp(1.0f, -15));
}

TEST(TargetClears, ARepeatedClearIsRedundantUnlessEager) {
  zq6render::TargetImage colour;
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  colour.clear_state = 1;
  std::copy(red, red + 4, colour.clear_value);
  struct Row {
    uint8_t state;
    const float* value;
    bool eager;
    bool redundant;
  };
  const Row rows[] = {{1, red, false, true},   {2, red, false, true},  {0, red, false, false},
                      {1, blue, false, false}, {1, red, true, false}};
  for (const Row& row : rows) {
    colour.clear_state = row.state;
    EXPECT_EQ(ClearIsRedundant(colour, row.value, 0, row.eager), row.redundant)
        << int(row.state) << " eager " << row.eager;
  }
  // Depth compares the depth float and the stencil, nothing else.
  zq6render::TargetImage depth;
  depth.is_depth = true;
  depth.aspect = 6;
  depth.clear_state = 1;
  depth.clear_value[0] = 1.0f;
  depth.clear_value[1] = 7.0f;  // not part of a depth clear
  const float one[4] = {1.0f, 0, 0, 0};
  EXPECT_TRUE(ClearIsRedundant(depth, one, 0, false));
  EXPECT_FALSE(ClearIsRedundant(depth, one, 3, false));
  const float half[4] = {0.5f, 0, 0, 0};
  EXPECT_FALSE(ClearIsRedundant(depth, half, 0, false));
}

TEST(TargetPasses, AnOpenPairStaysOpenUnlessAClearIsPending) {
  zq6render::TargetImage c, d, other;
  using S = PassStep;
  EXPECT_EQ(DecidePass(false, nullptr, nullptr, &c, &d), S::kOpen);
  EXPECT_EQ(DecidePass(true, &c, &d, &c, &d), S::kKeep);
  EXPECT_EQ(DecidePass(true, &c, &d, &c, nullptr), S::kOpen);
  EXPECT_EQ(DecidePass(true, &c, &d, &other, &d), S::kOpen);
  d.clear_state = 2;
  EXPECT_EQ(DecidePass(true, &c, &d, &c, &d), S::kReopenForClear);
  EXPECT_EQ(DecidePass(false, &c, &d, &c, &d), S::kOpen) << "no pass open: nothing is reopened";
  d.clear_state = 1;
  c.clear_state = 2;
  EXPECT_EQ(DecidePass(true, &c, nullptr, &c, nullptr), S::kReopenForClear);
}

TEST(TargetResolves, SourcesAndDestinationSizes) {
  const uint32_t expected[8] = {0x2001, 0x2003, 0x2004, 0x2005, 0x2001, 0x2003, 0x2004, 0x2005};
  for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(SourceColorInfoRegister(s), expected[s]) << s;
  EXPECT_TRUE(ResolvedSizeFits(1280, 720, 16384));
  EXPECT_TRUE(ResolvedSizeFits(16384, 1, 16384));
  EXPECT_FALSE(ResolvedSizeFits(16385, 720, 16384));
  EXPECT_FALSE(ResolvedSizeFits(1280, 24575, 16384));
  EXPECT_FALSE(ResolvedSizeFits(0, 720, 16384));
  EXPECT_FALSE(ResolvedSizeFits(1280, 0, 16384));
  // The largest pitch at 1080 lines scales past a 16384 limit; at 720 it does not.
  EXPECT_FALSE(ResolvedSizeFits(ScaleX(0x3FFF, 1920), ScaleY(0x3FFF, 1080), 16384));
  EXPECT_TRUE(ResolvedSizeFits(ScaleX(0x3FFF, 1280), ScaleY(0x3FFF, 720), 16384));
}

// A texture fetch gives width and height as 13-bit fields holding the size less one: 8192 at most.
TEST(TargetResolves, DestinationsBeyondWhatAFetchNamesAreNotFetchable) {
  struct Row {
    uint32_t pitch, height;
    bool fetchable;
  };
  const Row rows[] = {{1280, 720, true},    {8192, 8192, true},    {8193, 720, false},
                      {1280, 8193, false},  {0x3FFF, 0x3FFF, false}, {0, 0, true}};
  for (const Row& row : rows) {
    EXPECT_EQ(DestinationFetchable(row.pitch, row.height), row.fetchable) << row.pitch << " x " << row.height;
  }
}

TEST(TargetResolves, AnImageIsChargedItsTexelsSamplesAndMipsInWholeImagePages) {
  constexpr uint64_t kPage = 64 * 1024;
  struct Row {
    uint32_t vk_format, width, height, mips;
    uint64_t bytes;
    uint32_t samples = 1;
  };
  const Row rows[] = {
      {VK_FORMAT_B8G8R8A8_UNORM, 1280, 720, 1, 57 * kPage},        // 3600 KiB: 56.25 pages
      {VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720, 1, 113 * kPage},  // 7200 KiB
      {VK_FORMAT_D32_SFLOAT_S8_UINT, 1280, 720, 1, 113 * kPage},   // depth with its stencil: 8 bytes
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 1, 1, kPage},        // a texel takes a whole page
      {VK_FORMAT_B8G8R8A8_UNORM, 8192, 8192, 1, uint64_t{256} << 20},
      {VK_FORMAT_R32G32_SFLOAT, 16383, 16383, 1, (uint64_t{16383} * 16383 * 8 + kPage - 1) / kPage * kPage},
      // 2560 x 1440 with its second level: 14400 KiB + 3600 KiB, 281.25 pages.
      {VK_FORMAT_B8G8R8A8_UNORM, 2560, 1440, 2, 282 * kPage},
      // Render targets: every sample its texel. 4 x 8 bytes at 1280 x 720 is 28800 KiB.
      {VK_FORMAT_D32_SFLOAT_S8_UINT, 1280, 720, 1, 450 * kPage, 4},
      {VK_FORMAT_B8G8R8A8_UNORM, 1280, 720, 1, 225 * kPage, 4},
      {VK_FORMAT_R16G16_SFLOAT, 1280, 720, 1, 57 * kPage, 1},
      {VK_FORMAT_R32G32_SFLOAT, 3840, 2160, 1, 4050 * kPage, 4},
      {VK_FORMAT_B8G8R8A8_UNORM, 1280, 720, 1, 57 * kPage, 0},  // no samples counts as one
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ImageBytes(row.vk_format, row.width, row.height, row.mips, row.samples), row.bytes)
        << row.vk_format << " " << row.width << " x " << row.height << " x " << row.samples;
  }
}

TEST(TargetResolves, TheBudgetOfResolvedImagesGrowsWithTheRenderAreaWithinHalfTheDevicesHeap) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Row {
    uint32_t width, height;
    uint64_t heap, budget;
  };
  const Row rows[] = {
      {1280, 720, 0, kGiB},          {640, 360, 0, kGiB},  // never below the console's own share
      {2560, 1440, 0, 4 * kGiB},     {1920, 1080, 0, 9 * kGiB / 4},
      {1280, 720, 24 * kGiB, kGiB},  {2560, 1440, 4 * kGiB, 2 * kGiB},
      {1280, 720, kGiB, kGiB / 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolvedBudget(row.width, row.height, row.heap), row.budget)
        << row.width << " x " << row.height << " heap " << row.heap;
  }
  // At 720 lines the budget holds 4 destinations of the largest a fetch names, not 5.
  const uint64_t largest = ImageBytes(VK_FORMAT_B8G8R8A8_UNORM, 8192, 8192, 1);
  EXPECT_EQ(ResolvedBudget(1280, 720, 0) / largest, 4u);
}

TEST(TargetResolves, TheBudgetOfRenderTargetsGrowsWithTheRenderAreaWithinAQuarterOfTheDevicesHeap) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Row {
    uint32_t width, height;
    uint64_t heap, budget;
  };
  const Row rows[] = {
      {1280, 720, 0, 512 * kMiB},      {640, 360, 0, 512 * kMiB},  {2560, 1440, 0, 2 * kGiB},
      {3840, 2160, 0, 4608 * kMiB},    {1280, 720, 24 * kGiB, 512 * kMiB},
      {3840, 2160, 8 * kGiB, 2 * kGiB}, {1280, 720, kGiB, 256 * kMiB},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TargetBudget(row.width, row.height, row.heap), row.budget)
        << row.width << " x " << row.height << " heap " << row.heap;
  }
  // At 720 lines it holds 18 of the largest targets (4 samples of 8 bytes) and 143 plain ones.
  EXPECT_EQ(TargetBudget(1280, 720, 0) / ImageBytes(VK_FORMAT_D32_SFLOAT_S8_UINT, 1280, 720, 1, 4), 18u);
  EXPECT_EQ(TargetBudget(1280, 720, 0) / ImageBytes(VK_FORMAT_B8G8R8A8_UNORM, 1280, 720, 1, 1), 143u);
}

// Which images a budget frees first: never one a frame in flight uses; among render targets, those that a
// more recently used target at the same EDRAM base has taken the place of, then the least recently used.
TEST(TargetResolves, ImagesAreFreedReplacedFirstThenLeastRecentlyUsedNeverInFlight) {
  struct Image {
    uint64_t used;
    uint32_t base;
    bool in_flight;
    uint32_t table;
    uint64_t key;
  };
  struct Row {
    const char* name;
    std::vector<Image> images;
    bool by_edram;
    std::vector<uint64_t> keys;  // the freeing order
  };
  const Row rows[] = {
      {"least recently used first", {{9, 1, false, 0, 10}, {3, 2, false, 0, 11}, {5, 3, false, 0, 12}}, true,
       {11, 12, 10}},
      {"frames in flight keep theirs", {{9, 1, true, 0, 10}, {3, 2, false, 0, 11}, {7, 3, true, 0, 12}}, true, {11}},
      // 20 took the place of 21 at base 4 (and a target in flight took 22's); 23 shares no base.
      {"replaced at their EDRAM base first",
       {{8, 4, false, 2, 20}, {6, 4, false, 3, 21}, {2, 5, false, 2, 23}, {4, 6, false, 2, 22}, {9, 6, true, 3, 24}},
       true,
       {22, 21, 23, 20}},
      {"resolved images have no EDRAM base", {{8, 0, false, 0, 30}, {6, 0, false, 1, 31}, {2, 0, false, 0, 32}}, false,
       {32, 31, 30}},
      {"ties by table, then key", {{5, 0, false, 1, 40}, {5, 0, false, 0, 42}, {5, 0, false, 0, 41}}, false,
       {41, 42, 40}},
      {"one frame at one base is no replacement", {{5, 7, false, 2, 51}, {5, 7, false, 3, 50}}, true, {51, 50}},
      {"nothing", {}, true, {}},
  };
  for (const Row& row : rows) {
    std::vector<ImageUse> images;
    for (const Image& i : row.images) images.push_back({i.used, i.base, i.in_flight, i.table, i.key});
    std::vector<uint64_t> keys;
    for (const ImageUse& i : FreeingOrder(images, row.by_edram)) keys.push_back(i.key);
    EXPECT_EQ(keys, row.keys) << row.name;
  }
}

TEST(TargetSettingsTest, SwitchesAreReadAndNonNumbersLogNothing) {
  struct Row {
    const char* log_resolves;  // null: unset
    uint64_t frame;
  };
  const Row rows[] = {{nullptr, UINT64_MAX}, {"", UINT64_MAX}, {"42", 42}, {"0", 0},
                      {"abc", UINT64_MAX}, {"12x", UINT64_MAX}, {"-3", UINT64_MAX},
                      {"99999999999999999999999", UINT64_MAX}};
  for (const Row& row : rows) {
    zq6test::ScopedEnv env("ZQ6_RENDER_LOG_RESOLVES",
                           row.log_resolves ? std::optional<std::string>(row.log_resolves) : std::nullopt);
    EXPECT_EQ(zq6render::TargetSettings::FromEnvironment().log_resolves_frame, row.frame)
        << (row.log_resolves ? row.log_resolves : "unset");
  }
  zq6test::ScopedEnv env;
  env.Set("ZQ6_RENDER_EAGER_CLEAR", "");
  env.Set("ZQ6_RENDER_NOCLEAR", std::nullopt);
  const zq6render::TargetSettings s = zq6render::TargetSettings::FromEnvironment();
  EXPECT_TRUE(s.eager_clear) << "set, even empty";
  EXPECT_FALSE(s.no_clear);
}

}  // namespace
