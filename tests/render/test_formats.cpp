// Xenos formats, tiling and swaps against golden tables. Buffers are exactly the stated footprint, so
// under AddressSanitizer any access past it fails the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/formats.h"

namespace zq6render::xenos {
namespace {

// --- Fetch constants ------------------------------------------------------------------------------------

TEST(TextureFetchTest, AllZeroWords) {
  const uint32_t words[6] = {};
  const TextureFetch f = DecodeTextureFetch(words);
  EXPECT_EQ(f.type, 0u);
  EXPECT_EQ(f.format, 0u);
  // Width, height and depth are stored minus one, so all-zero words decode each of them to 1, not
  // 0.
  EXPECT_EQ(f.width, 1u);
  EXPECT_EQ(f.height, 1u);
  EXPECT_EQ(f.depth, 1u);
  EXPECT_EQ(f.pitch, 0u);
  EXPECT_EQ(f.base, 0u);
  EXPECT_FALSE(f.border_size);
}

// Each field alone at its maximum: it must decode to that maximum and leave every other field at its
// all-zero value, which catches both wrong and overlapping bit ranges.
TEST(TextureFetchTest, EachFieldAtItsMaximum) {
  // Describes one packed field: the index of its word among the six, its lowest bit, its bit
  // count, a pointer to the decoded member, and what the decoder adds to the raw value.
  struct Field {
    const char* name;
    int word, first, bits;
    uint32_t TextureFetch::*member;
    uint32_t plus;  // width, height and depth are stored minus one
  };
  // The 20 fields are checked together, so any two whose bit ranges overlap would disturb each
  // other's expectations in the loop below.
  const Field fields[] = {
      {"type", 0, 0, 2, &TextureFetch::type, 0},          {"clamp_x", 0, 10, 3, &TextureFetch::clamp_x, 0},
      {"clamp_y", 0, 13, 3, &TextureFetch::clamp_y, 0},   {"clamp_z", 0, 16, 3, &TextureFetch::clamp_z, 0},
      {"pitch", 0, 22, 9, &TextureFetch::pitch, 0},       {"tiled", 0, 31, 1, &TextureFetch::tiled, 0},
      {"format", 1, 0, 6, &TextureFetch::format, 0},      {"endian", 1, 6, 2, &TextureFetch::endian, 0},
      {"base", 1, 12, 20, &TextureFetch::base, 0},        {"width", 2, 0, 13, &TextureFetch::width, 1},
      {"height", 2, 13, 13, &TextureFetch::height, 1},    {"depth", 2, 26, 6, &TextureFetch::depth, 1},
      {"num_format", 3, 0, 1, &TextureFetch::num_format, 0}, {"swizzle", 3, 1, 12, &TextureFetch::swizzle, 0},
      {"mag_filter", 3, 19, 2, &TextureFetch::mag_filter, 0}, {"min_filter", 3, 21, 2, &TextureFetch::min_filter, 0},
      {"mip_filter", 3, 23, 2, &TextureFetch::mip_filter, 0}, {"aniso_filter", 3, 25, 3, &TextureFetch::aniso_filter, 0},
      {"mip_min_level", 4, 2, 4, &TextureFetch::mip_min_level, 0},
      {"mip_max_level", 4, 6, 4, &TextureFetch::mip_max_level, 0},
  };
  const uint32_t zero[6] = {};
  // The all-zero decode is the baseline every other field is compared against, so width, height
  // and depth are expected at 1 there, not 0.
  const TextureFetch base = DecodeTextureFetch(zero);
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    uint32_t words[6] = {};
    // The 32-bit case is kept apart because shifting 1u by 32 is undefined; with 13 bits the
    // maximum is (1 << 13) - 1 = 8191.
    const uint32_t max = field.bits == 32 ? ~0u : (1u << field.bits) - 1;
    // Only this one field's range is set: for height, 8191 shifted to bit 13 of word 2.
    words[field.word] = max << field.first;
    const TextureFetch f = DecodeTextureFetch(words);
    // The decoded value must be the raw maximum plus the stored-minus-one correction: width gives
    // 8191 + 1 = 8192.
    EXPECT_EQ(f.*field.member, max + field.plus);
    // Every other field must keep its baseline value, so a decoder that reads too wide a mask, or
    // the wrong word, fails here and names the field it disturbed.
    for (const Field& other : fields) {
      if (&other == &field) continue;
      EXPECT_EQ(f.*other.member, base.*other.member) << other.name;
    }
    // No listed field covers bit 31 of word 3, so border_size must stay false for every
    // single-field case.
    EXPECT_FALSE(f.border_size);
  }
  // Bit 31 of word 3 alone must set border_size.
  uint32_t border[6] = {0, 0, 0, 0x80000000u, 0, 0};
  EXPECT_TRUE(DecodeTextureFetch(border).border_size);

  // All bits set in all six words: each field reaches its maximum at once, and nothing may wrap or
  // spill into its neighbour.
  const uint32_t ones[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  const TextureFetch all = DecodeTextureFetch(ones);
  EXPECT_EQ(all.width, 8192u);
  EXPECT_EQ(all.base, 0xFFFFFu);
  // base holds 20 bits; shifted left by 12 it fills the top 20 bits of a 32-bit address with no
  // loss.
  EXPECT_EQ(all.base << 12, 0xFFFFF000u);
  // depth has 6 bits: 63 plus one gives 64.
  EXPECT_EQ(all.depth, 64u);
  EXPECT_TRUE(all.border_size);
}

// --- Format table -----------------------------------------------------------------------------------------

TEST(FormatTableTest, ListedRows) {
  // One golden row: the format code, its name, the Vulkan format, the block edge in texels, bytes
  // per block and their log2, and the compressed and depth flags.
  struct Row {
    uint32_t code;
    const char* name;
    VkFormat vk;
    uint32_t block, bytes, log2;
    bool compressed, depth;
  };
  const Row rows[] = {
      {2, "8", VK_FORMAT_R8_UNORM, 1, 1, 0, false, false},
      {3, "1_5_5_5", VK_FORMAT_A1R5G5B5_UNORM_PACK16, 1, 2, 1, false, false},
      {4, "5_6_5", VK_FORMAT_R5G6B5_UNORM_PACK16, 1, 2, 1, false, false},
      {6, "8_8_8_8", VK_FORMAT_R8G8B8A8_UNORM, 1, 4, 2, false, false},
      {7, "2_10_10_10", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 4, 2, false, false},
      {8, "8_A", VK_FORMAT_R8_UNORM, 1, 1, 0, false, false},
      {9, "8_B", VK_FORMAT_R8_UNORM, 1, 1, 0, false, false},
      {10, "8_8", VK_FORMAT_R8G8_UNORM, 1, 2, 1, false, false},
      {14, "8_8_8_8_A", VK_FORMAT_R8G8B8A8_UNORM, 1, 4, 2, false, false},
      {15, "4_4_4_4", VK_FORMAT_R4G4B4A4_UNORM_PACK16, 1, 2, 1, false, false},
      {18, "DXT1", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8, 3, true, false},
      {19, "DXT2_3", VK_FORMAT_BC2_UNORM_BLOCK, 4, 16, 4, true, false},
      {20, "DXT4_5", VK_FORMAT_BC3_UNORM_BLOCK, 4, 16, 4, true, false},
      {22, "24_8", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 4, 2, false, true},
      {23, "24_8_FLOAT", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, 4, 2, false, true},
      {24, "16", VK_FORMAT_R16_UNORM, 1, 2, 1, false, false},
      {25, "16_16", VK_FORMAT_R16G16_UNORM, 1, 4, 2, false, false},
      {26, "16_16_16_16", VK_FORMAT_R16G16B16A16_UNORM, 1, 8, 3, false, false},
      {30, "16_FLOAT", VK_FORMAT_R16_SFLOAT, 1, 2, 1, false, false},
      {31, "16_16_FLOAT", VK_FORMAT_R16G16_SFLOAT, 1, 4, 2, false, false},
      {32, "16_16_16_16_FLOAT", VK_FORMAT_R16G16B16A16_SFLOAT, 1, 8, 3, false, false},
      {36, "32_FLOAT", VK_FORMAT_R32_SFLOAT, 1, 4, 2, false, false},
      {37, "32_32_FLOAT", VK_FORMAT_R32G32_SFLOAT, 1, 8, 3, false, false},
      {38, "32_32_32_32_FLOAT", VK_FORMAT_R32G32B32A32_SFLOAT, 1, 16, 4, false, false},
      {49, "DXN", VK_FORMAT_BC5_UNORM_BLOCK, 4, 16, 4, true, false},
      {50, "8_8_8_8_AS_16_16_16_16", VK_FORMAT_R8G8B8A8_UNORM, 1, 4, 2, false, false},
      {51, "DXT1_AS_16_16_16_16", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4, 8, 3, true, false},
      {52, "DXT2_3_AS_16_16_16_16", VK_FORMAT_BC2_UNORM_BLOCK, 4, 16, 4, true, false},
      {53, "DXT4_5_AS_16_16_16_16", VK_FORMAT_BC3_UNORM_BLOCK, 4, 16, 4, true, false},
      {54, "2_10_10_10_AS_16_16_16_16", VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, 4, 2, false, false},
  };
  // Records which of the 64 codes the table covers, so every code left out can be checked as an
  // unsupported entry below.
  std::vector<bool> listed(64, false);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    listed[r.code] = true;
    // The lookup returns a reference, which lets the wrap-around check below compare entry
    // addresses.
    const TextureFormatInfo& f = GetTextureFormat(r.code);
    EXPECT_STREQ(f.name, r.name);
    EXPECT_EQ(f.vk_format, static_cast<uint32_t>(r.vk));
    EXPECT_EQ(f.block_width, r.block);
    // Every row uses square blocks, so one value checks both block_width and block_height.
    EXPECT_EQ(f.block_height, r.block);
    EXPECT_EQ(f.bytes_per_block, r.bytes);
    // log2 must agree with bytes_per_block: DXT1 has 8 bytes, so 3, and DXN has 16, so 4.
    EXPECT_EQ(f.log2_bytes_per_block, r.log2);
    EXPECT_EQ(f.compressed, r.compressed);
    EXPECT_EQ(f.depth, r.depth);
  }
  // Every code not listed must give the placeholder entry: name "?", no Vulkan format, zero bytes,
  // and a block width of 1, so size arithmetic on it stays defined.
  for (uint32_t code = 0; code < 64; ++code) {
    if (listed[code]) continue;
    const TextureFormatInfo& f = GetTextureFormat(code);
    EXPECT_STREQ(f.name, "?") << code;
    EXPECT_EQ(f.vk_format, 0u) << code;
    EXPECT_EQ(f.bytes_per_block, 0u) << code;
    EXPECT_EQ(f.block_width, 1u) << code;
  }
  // Code 70 must return the very same entry as code 6 (70 - 64), so codes above 63 wrap into the
  // 64-entry table rather than reading past it.
  EXPECT_EQ(&GetTextureFormat(70), &GetTextureFormat(6));
  EXPECT_STREQ(GetTextureFormat(70).name, "8_8_8_8");
  // VK_FORMAT_UNDEFINED is 0 in Vulkan, which agrees with the zero vk_format expected above for
  // every unlisted code.
  EXPECT_EQ(GetTextureFormat(1).vk_format, static_cast<uint32_t>(VK_FORMAT_UNDEFINED));
}

// --- Vertex formats ---------------------------------------------------------------------------------------

TEST(VertexFormatTest, WholeMatrix) {
  // Results indexed by raw << 2 | integer << 1 | signed.
  struct Row {
    // size is the element's byte count, which the function must report for all eight combinations
    // alike.
    uint32_t code, size;
    // The first four results are the non-raw cases, the last four the raw ones; within each half
    // the order is plain, signed, integer, integer signed.
    VkFormat f[8];
  };
// Groups each row into its two halves of four, which keeps the table readable.
#define Q4(a, b, c, d) a, b, c, d
  const Row rows[] = {
      {6, 4, {Q4(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_USCALED, VK_FORMAT_R8G8B8A8_SSCALED),
              Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {7, 4, {Q4(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_SNORM_PACK32, VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                 VK_FORMAT_A2B10G10R10_SNORM_PACK32),
              Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {16, 4, {Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {17, 4, {Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {25, 4, {Q4(VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_USCALED, VK_FORMAT_R16G16_SSCALED),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {26, 8, {Q4(VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_USCALED,
                  VK_FORMAT_R16G16B16A16_SSCALED),
               Q4(VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT)}},
      {31, 4, {Q4(VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_SFLOAT),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {32, 8, {Q4(VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
                  VK_FORMAT_R16G16B16A16_SFLOAT),
               Q4(VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT)}},
      {33, 4, {Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT)}},
      {34, 8, {Q4(VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT),
               Q4(VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT)}},
      {35, 16, {Q4(VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT,
                   VK_FORMAT_R32G32B32A32_SINT),
                Q4(VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT,
                   VK_FORMAT_R32G32B32A32_SINT)}},
      {36, 4, {Q4(VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SFLOAT),
               Q4(VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_UINT)}},
      {37, 8, {Q4(VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SFLOAT),
               Q4(VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_UINT)}},
      {38, 16, {Q4(VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT,
                   VK_FORMAT_R32G32B32A32_SFLOAT),
                Q4(VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_UINT,
                   VK_FORMAT_R32G32B32A32_UINT)}},
      {57, 12, {Q4(VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                   VK_FORMAT_R32G32B32_SFLOAT),
                Q4(VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_UINT)}},
  };
#undef Q4
  // Codes missing from the table must be rejected for every combination, checked in the loop
  // further down.
  std::vector<bool> listed(64, false);
  for (const Row& r : rows) {
    listed[r.code] = true;
    for (int i = 0; i < 8; ++i) {
      // 99 is preset so that the test fails if the call leaves size unwritten.
      uint32_t size = 99;
      // The arguments are signed = i & 1, integer = i & 2, raw = i & 4, matching the index layout:
      // i = 5 is signed and raw, which for code 33 gives R32_SINT.
      EXPECT_EQ(VertexVkFormat(r.code, i & 1, i & 2, i & 4, &size), r.f[i]) << r.code << " combination " << i;
      EXPECT_EQ(size, r.size) << r.code;
    }
  }
  for (uint32_t code = 0; code < 64; ++code) {
    if (listed[code]) continue;
    for (int i = 0; i < 8; ++i) {
      uint32_t size = 99;
      // An unknown code gives VK_FORMAT_UNDEFINED, and it must also overwrite size with 0 rather
      // than leave the preset 99.
      EXPECT_EQ(VertexVkFormat(code, i & 1, i & 2, i & 4, &size), VK_FORMAT_UNDEFINED) << code;
      EXPECT_EQ(size, 0u) << code;
    }
  }
  // A null size pointer must be accepted; signed and integer without raw is index 3, the SNORM
  // packed format for code 7.
  EXPECT_EQ(VertexVkFormat(7, true, true, false, nullptr), VK_FORMAT_A2B10G10R10_SNORM_PACK32);
}

// --- Tiling -----------------------------------------------------------------------------------------------

TEST(TilingTest, Anchors) {
  // With 4-byte blocks and pitch 32: one step in x adds 4 bytes, one row adds 16, and x = 8 jumps
  // to 64, the next group of blocks.
  EXPECT_EQ(TiledOffset2D(0, 0, 32, 2), 0u);
  EXPECT_EQ(TiledOffset2D(1, 0, 32, 2), 4u);
  EXPECT_EQ(TiledOffset2D(0, 1, 32, 2), 16u);
  EXPECT_EQ(TiledOffset2D(8, 0, 32, 2), 64u);
  // A 4 x 4-block DXT1 level (8-byte blocks, pitch 4: one macro tile wide).
  const uint32_t row0[] = {0, 8, 32, 40};
  const uint32_t column0[] = {0, 16, 512, 528};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(TiledOffset2D(i, 0, 4, 3), row0[i]) << i;
    EXPECT_EQ(TiledOffset2D(0, i, 4, 3), column0[i]) << i;
  }
}

// Brute-force reference for a level's span: the highest tiled offset of any block in the level,
// plus one block's size.
uint64_t BruteSpan(uint32_t w, uint32_t h, uint32_t pitch, uint32_t log2) {
  uint64_t largest = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) largest = std::max<uint64_t>(largest, TiledOffset2D(x, y, pitch, log2));
  }
  // 1u << log2 is one block's byte count, so the span ends just after the last byte of the
  // furthest block.
  return largest + (1u << log2);
}

TEST(TilingTest, LevelSpanIsTheLargestOffsetPlusOneBlock) {
  // Tiling scatters blocks, so a 32 x 32 level of 1-byte blocks spans 2560 bytes rather than its
  // 1024 bytes of content.
  EXPECT_EQ(TiledLevelSpan(32, 32, 32, 0), 2560u) << "8-bit 32 x 32 reaches beyond 1024 bytes";
  EXPECT_EQ(TiledLevelSpan(32, 32, 32, 1), 3072u);
  EXPECT_EQ(TiledLevelSpan(32, 32, 32, 2), 4096u);
  EXPECT_EQ(TiledLevelSpan(32, 32, 0, 0), 2560u) << "pitch 0 is the width";
  // A level of zero width has no blocks, so it spans nothing.
  EXPECT_EQ(TiledLevelSpan(0, 32, 32, 2), 0u);
  for (uint32_t log2 = 0; log2 <= 4; ++log2) {
    for (uint32_t w : {1u, 7u, 32u, 33u, 64u, 100u}) {
      for (uint32_t h : {1u, 2u, 17u, 32u, 40u, 96u}) {
        // Pitches equal to the width, rounded up to a multiple of 32, and 64 beyond the width,
        // checked for every block size from 1 to 16 bytes.
        for (uint32_t pitch : {w, (w + 31) & ~31u, w + 64}) {
          EXPECT_EQ(TiledLevelSpan(w, h, pitch, log2), BruteSpan(w, h, pitch, log2))
              << "log2 " << log2 << " " << w << "x" << h << " pitch " << pitch;
        }
      }
    }
  }
}

// The plain reference of a whole unit swap, for expectations.
std::vector<uint8_t> Swapped(std::vector<uint8_t> v, uint32_t mode) {
  // Source and destination are the same pointer, so the reference swap runs in place on the copy
  // it was handed.
  detail::SwapEndianCopyPlain(v.data(), v.data(), v.size(), mode);
  return v;
}

// Tile an image with the formula into a buffer of exactly its span, untile it with DecodeLevel2D.
TEST(TilingTest, RoundTripThroughTheTiledLayout) {
  // The list includes DXT1 as well, so 4 x 4 compressed blocks go through the same path as plain
  // texels.
  const uint32_t codes[] = {2, 4, 6, 26, 38, 18};  // blocks of 1, 2, 4, 8, 16 bytes and DXT1
  std::mt19937 rng(7);
  for (uint32_t code : codes) {
    const TextureFormatInfo& format = GetTextureFormat(code);
    const uint32_t bpb = format.bytes_per_block;
    // Pitches of 8, 3, 40 and 100 are not multiples of 32, so rows end partway through a macro
    // tile.
    for (uint32_t pitch : {32u, 64u, 40u, 8u, 100u, 3u}) {
      // Widths equal to the pitch and narrower than it: a pitch of 100 gives widths 100 and 67, a
      // pitch of 3 gives 3 and 2.
      for (uint32_t width : {pitch, pitch - pitch / 3}) {
        for (uint32_t height : {1u, 5u, 33u, 64u, 97u}) {
          for (uint32_t endian : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(format.name) + " pitch " + std::to_string(pitch) + " " + std::to_string(width) +
                         "x" + std::to_string(height) + " endian " + std::to_string(endian));
            const uint32_t log2 = format.log2_bytes_per_block;
            // Random linear image, row-major, width x height blocks with no padding.
            std::vector<uint8_t> linear(size_t{width} * height * bpb);
            for (auto& b : linear) b = static_cast<uint8_t>(rng());
            // The tiled buffer is exactly the level's span, so any read by the decoder past the
            // span is caught by AddressSanitizer.
            std::vector<uint8_t> tiled(TiledLevelSpan(width, height, pitch, log2));
            for (uint32_t y = 0; y < height; ++y) {
              for (uint32_t x = 0; x < width; ++x) {
                // Scatters each block to its tiled offset; bytes that no block reaches stay zero.
                std::memcpy(tiled.data() + TiledOffset2D(x, y, pitch, log2),
                            linear.data() + (size_t{y} * width + x) * bpb, bpb);
              }
            }
            // The expectation swaps the whole linear image unit by unit from its start, so the
            // decoder's swap must behave as if done after untiling.
            const std::vector<uint8_t> expect = Swapped(linear, endian);
            std::vector<uint8_t> out(linear.size());
            // The return value is the count of bytes written, which must equal the linear image's
            // size.
            ASSERT_EQ(DecodeLevel2D(tiled.data(), width, height, pitch, true, endian, format, out.data()),
                      linear.size());
            ASSERT_EQ(out, expect);
            std::vector<uint8_t> portable(linear.size());
            // The portable decode must give exactly the same bytes as the default one.
            ASSERT_EQ(detail::DecodeLevel2DPortable(tiled.data(), width, height, pitch, true, endian, format,
                                                    portable.data()),
                      linear.size());
            ASSERT_EQ(portable, expect);
          }
        }
      }
    }
  }
}

// The banded decode (what the texture upload uses) writes exactly what one whole DecodeLevel2D writes,
// and nothing beyond the level: odd sizes, pitches beyond the width, rows of 1-byte blocks whose swap
// units straddle two rows (and so two bands), tiled and linear.
TEST(TilingTest, BandedDecodeEqualsTheWholeDecode) {
  // Level sizes in blocks; several have a pitch beyond the width or a height that is not a whole
  // number of bands.
  struct Size {
    uint32_t width, height, pitch;  // blocks; pitch 0 is the width
  };
  const Size sizes[] = {{1, 1, 0},     {3, 33, 5},     {17, 64, 40}, {100, 65, 0}, {45, 97, 64},
                       {256, 40, 256}, {7, 130, 33},   {96, 64, 0},  {150, 70, 160}, {80, 97, 96}};
  const uint32_t codes[] = {2, 4, 6, 26, 38, 18};
  std::mt19937 rng(11);
  for (uint32_t code : codes) {
    const TextureFormatInfo& format = GetTextureFormat(code);
    const uint32_t bpb = format.bytes_per_block;
    for (const Size& size : sizes) {
      for (bool tiled : {false, true}) {
        for (uint32_t endian : {0u, 1u, 2u, 3u}) {
          SCOPED_TRACE(std::string(format.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                       " pitch " + std::to_string(size.pitch) + (tiled ? " tiled" : " linear") + " endian " +
                       std::to_string(endian));
          // p is the effective pitch; a pitch of 0 stands for the width.
          const uint32_t p = size.pitch ? size.pitch : size.width;
          // A linear source ends at the last row's width, not its pitch: 3 x 33 blocks at pitch 5
          // with 4-byte blocks is (5 * 32 + 3) * 4 = 652 bytes.
          const size_t span = tiled ? TiledLevelSpan(size.width, size.height, p, format.log2_bytes_per_block)
                                    : (size_t{p} * (size.height - 1) + size.width) * bpb;
          std::vector<uint8_t> src(span);
          for (auto& b : src) b = static_cast<uint8_t>(rng());
          const size_t bytes = size_t{size.width} * size.height * bpb;
          std::vector<uint8_t> whole(bytes);
          ASSERT_EQ(DecodeLevel2D(src.data(), size.width, size.height, size.pitch, tiled, endian, format, whole.data()),
                    bytes);
          // The scratch holds kDecodeBandRows rows of the level's width, the size the banded
          // decode is handed here.
          std::vector<uint8_t> scratch(size_t{kDecodeBandRows} * size.width * bpb);
          // 64 guard bytes of 0xEE sit past the level, so any write beyond it shows up as a
          // changed guard.
          std::vector<uint8_t> banded(bytes + 64, 0xEE);
          ASSERT_EQ(DecodeLevel2DBanded(src.data(), size.width, size.height, size.pitch, tiled, endian, format,
                                        scratch.data(), banded.data()),
                    bytes);
          ASSERT_EQ(std::vector<uint8_t>(banded.begin(), banded.begin() + ptrdiff_t(bytes)), whole);
          // The guard must come through untouched: the banded decode writes nothing past width x
          // height blocks.
          ASSERT_EQ(std::vector<uint8_t>(banded.begin() + ptrdiff_t(bytes), banded.end()), std::vector<uint8_t>(64, 0xEE));
        }
      }
    }
  }
}

// The tiled address written out step by step, in 64-bit arithmetic, for the reference decode below.
uint64_t ReferenceTiledOffset(int64_t x, int64_t y, uint64_t pitch, uint64_t log2) {
  // The pitch in blocks rounded up to whole macro tiles of 32 blocks, giving how many tiles each
  // row of tiles holds.
  const uint64_t aligned = (pitch + 31) >> 5;
  // The offset of the block's 32 x 32 macro tile, numbered row by row, times the bytes each tile
  // takes before the final expansion below.
  const uint64_t macro = (uint64_t(x >> 5) + uint64_t(y >> 5) * aligned) << (log2 + 7);
  // The position inside the tile from x bits 0-2 and y bits 1-3: for DXT1 at (0, 2), ((2 & 14) <<
  // 2) << 3 = 64.
  const uint64_t micro = uint64_t((x & 7) + ((y & 14) << 2)) << log2;
  // Doubles the part above 16 bytes and puts odd rows in the second 16 bytes: 64 becomes 128, and
  // (0, 1) becomes 16.
  const uint64_t offset = macro + ((micro & ~uint64_t{15}) << 1) + (micro & 15) + (uint64_t(y & 1) << 4);
  // Spreads the offset into its final position and adds the y bit 4 and x bit 3 terms: 128 becomes
  // (128 & 448) << 2 = 512, and (8, 0) at 4 bytes gives 1 << 6 = 64, as in the anchors above.
  return ((offset & ~uint64_t{511}) << 3) + ((offset & 448) << 2) + (offset & 63) + (uint64_t(y & 16) << 7) +
         ((((uint64_t(y & 8) >> 2) + uint64_t(x >> 3)) & 3) << 6);
}

// Block by block from the reference offsets, then the whole range swapped unit by unit.
std::vector<uint8_t> ReferenceTiledDecode(const std::vector<uint8_t>& src, uint32_t width, uint32_t height,
                                          uint32_t pitch, uint32_t endian, uint32_t bpb, uint32_t log2) {
  // Built in 64-bit arithmetic, so a large pitch or height cannot wrap the offsets the decoder is
  // checked against.
  std::vector<uint8_t> out(size_t{width} * height * bpb);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      std::memcpy(out.data() + (size_t{y} * width + x) * bpb, src.data() + ReferenceTiledOffset(x, y, pitch, log2),
                  bpb);
    }
  }
  // As in the decoder's contract, the swap runs over the whole gathered image, not block by block.
  return Swapped(std::move(out), endian);
}

// Every block size, pitches of 96 and 160 texels (and the same in blocks for the 4 x 4 formats) so that
// rows hold odd numbers of macro tiles, mip-like widths of 65 to 96, and heights of several bands: the
// whole decode and the banded one (the upload path) both give the reference's texels.
TEST(TilingTest, TiledLevelsOfEveryBlockSizeMatchTheReference) {
  // DXT4_5 adds 16-byte compressed blocks to the block sizes checked in the tests above.
  const uint32_t codes[] = {2, 4, 6, 26, 38, 18, 20};  // blocks of 1, 2, 4, 8, 16 bytes, DXT1, DXT4_5
  struct Shape {
    uint32_t width, pitch;  // texels
  };
  const Shape shapes[] = {{96, 96},   {160, 160}, {90, 96},  {150, 160}, {65, 0},   {80, 0},
                          {96, 0},    {384, 384}, {640, 640}, {600, 640}, {33, 160}, {1, 96}};
  std::mt19937 rng(23);
  for (uint32_t code : codes) {
    const TextureFormatInfo& format = GetTextureFormat(code);
    const uint32_t bpb = format.bytes_per_block;
    const uint32_t log2 = format.log2_bytes_per_block;
    for (const Shape& shape : shapes) {
      // Texel widths become block counts rounded up: 65 texels of DXT1 are 17 blocks.
      const uint32_t width = (shape.width + format.block_width - 1) / format.block_width;
      // Texel pitches become block pitches: 160 texels are 40 blocks of a 4 x 4 format, and a
      // pitch of 0 stays 0, meaning the width.
      const uint32_t pitch = shape.pitch / format.block_width;
      const uint32_t p = pitch ? pitch : width;
      for (uint32_t height : {1u, 33u, 64u, 70u, 130u}) {
        // One random source per size, exactly its span, shared by all four swap modes.
        const size_t span = TiledLevelSpan(width, height, p, log2);
        std::vector<uint8_t> src(span);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        for (uint32_t endian : {0u, 1u, 2u, 3u}) {
          SCOPED_TRACE(std::string(format.name) + " " + std::to_string(width) + "x" + std::to_string(height) +
                       " blocks, pitch " + std::to_string(p) + " endian " + std::to_string(endian));
          const std::vector<uint8_t> expect = ReferenceTiledDecode(src, width, height, p, endian, bpb, log2);
          std::vector<uint8_t> whole(expect.size());
          // The decoders get the raw pitch, 0 included, while the reference gets the resolved one,
          // so the pitch-0 rule is checked as well.
          ASSERT_EQ(DecodeLevel2D(src.data(), width, height, pitch, true, endian, format, whole.data()), expect.size());
          ASSERT_EQ(whole, expect);
          // The scratch is kDecodeBandRows rows of the level's width, the size the banded decode
          // is given here.
          std::vector<uint8_t> scratch(size_t{kDecodeBandRows} * width * bpb);
          std::vector<uint8_t> banded(expect.size());
          ASSERT_EQ(DecodeLevel2DBanded(src.data(), width, height, pitch, true, endian, format, scratch.data(),
                                        banded.data()),
                    expect.size());
          ASSERT_EQ(banded, expect);
        }
      }
    }
  }
}

TEST(TilingTest, TiledDxt1LevelReadsTheTiledOffsets) {
  const TextureFormatInfo& dxt1 = GetTextureFormat(18);
  // A 4 x 4-block DXT1 level at pitch 4: its span covers the offsets up to 568 plus one 8-byte
  // block.
  std::vector<uint8_t> tiled(TiledLevelSpan(4, 4, 4, 3), 0);
  // The offsets of all 16 blocks, by row; they extend the row and column anchors checked above.
  const uint32_t expect_offsets[4][4] = {{0, 8, 32, 40}, {16, 24, 48, 56}, {512, 520, 544, 552}, {528, 536, 560, 568}};
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      ASSERT_EQ(TiledOffset2D(x, y, 4, 3), expect_offsets[y][x]);
      // Each block is filled with its 1-based row-major index, so the output order shows which
      // source block was read.
      std::memset(tiled.data() + expect_offsets[y][x], static_cast<int>(y * 4 + x + 1), 8);
    }
  }
  std::vector<uint8_t> out(16 * 8);
  // Pitch 0 means the width of 4; 16 blocks of 8 bytes give 128 bytes, with no swap in mode 0.
  ASSERT_EQ(DecodeLevel2D(tiled.data(), 4, 4, 0, true, 0, dxt1, out.data()), 128u);
  // Block i of the output must begin with i + 1, the index of the block written at that position.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i * 8], i + 1) << i;
}

TEST(LinearDecodeTest, PitchZeroIsTheWidthAndRowsArePitchApart) {
  const TextureFormatInfo& f = GetTextureFormat(4);  // 2-byte blocks
  // Pitch 0: a plain copy of width x height blocks, swapped 8-in-16.
  std::vector<uint8_t> src(3 * 2 * 2);
  // Counting bytes make any misplaced or unswapped byte show in the comparison.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(src.size());
  // Mode 1 on 2-byte blocks swaps within each block.
  ASSERT_EQ(DecodeLevel2D(src.data(), 3, 2, 0, false, 1, f, out.data()), 12u);
  EXPECT_EQ(out, Swapped(src, 1));
  // Pitch 5 blocks: the source ends with the last row's width (exact footprint).
  std::vector<uint8_t> padded((5 * 2 + 3) * 2);
  for (size_t i = 0; i < padded.size(); ++i) padded[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out2(3 * 3 * 2);
  ASSERT_EQ(DecodeLevel2D(padded.data(), 3, 3, 5, false, 0, f, out2.data()), 18u);
  // With mode 0 each 6-byte output row is a plain copy of the source taken at y * 10.
  for (uint32_t y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(out2.data() + y * 6, padded.data() + y * 10, 6)) << y;
}

// Linear levels of every block size against the decode as written out: width x block size bytes from each
// row, rows pitch x block size apart, then the whole written range swapped unit by unit from its start.
// Narrow and odd widths, widths below the pitch, pitches equal to the width (rows without gaps), heights
// of one row and of several bands; the whole decode, the banded one and the one without vector
// instructions. The source is exactly the level's footprint.
TEST(LinearDecodeTest, NarrowAndOddRowsMatchTheReference) {
  const uint32_t codes[] = {2, 4, 6, 26, 38, 18};  // blocks of 1, 2, 4, 8, 16 bytes and DXT1
  struct Shape {
    uint32_t width, pitch;  // blocks; pitch 0 is the width
  };
  const Shape shapes[] = {{1, 0},   {1, 7},    {2, 3},    {3, 0},    {3, 5},    {5, 8},    {7, 9},
                          {8, 8},   {9, 12},   {15, 16},  {17, 20},  {31, 32},  {33, 40},  {63, 64},
                          {80, 96}, {96, 96},  {95, 96},  {97, 0},   {160, 160}, {150, 160}, {255, 256}};
  std::mt19937 rng(31);
  for (uint32_t code : codes) {
    const TextureFormatInfo& format = GetTextureFormat(code);
    const uint32_t bpb = format.bytes_per_block;
    for (const Shape& shape : shapes) {
      const uint32_t p = shape.pitch ? shape.pitch : shape.width;
      for (uint32_t height : {1u, 7u, 33u, 70u}) {
        // The exact footprint: p blocks for every row but the last, which takes only its width.
        std::vector<uint8_t> src((size_t{p} * (height - 1) + shape.width) * bpb);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        const size_t row_bytes = size_t{shape.width} * bpb;
        std::vector<uint8_t> rows(row_bytes * height);
        for (uint32_t y = 0; y < height; ++y) {
          // The reference gathers the first width x block size bytes of each row, skipping the gap
          // up to the pitch.
          std::memcpy(rows.data() + y * row_bytes, src.data() + size_t{y} * p * bpb, row_bytes);
        }
        for (uint32_t endian : {0u, 1u, 2u, 3u}) {
          SCOPED_TRACE(std::string(format.name) + " " + std::to_string(shape.width) + "x" + std::to_string(height) +
                       " blocks, pitch " + std::to_string(shape.pitch) + " endian " + std::to_string(endian));
          // The gathered rows are swapped as one range from its start, not row by row.
          const std::vector<uint8_t> expect = Swapped(rows, endian);
          std::vector<uint8_t> whole(expect.size());
          ASSERT_EQ(DecodeLevel2D(src.data(), shape.width, height, shape.pitch, false, endian, format, whole.data()),
                    expect.size());
          ASSERT_EQ(whole, expect);
          std::vector<uint8_t> portable(expect.size());
          ASSERT_EQ(detail::DecodeLevel2DPortable(src.data(), shape.width, height, shape.pitch, false, endian, format,
                                                  portable.data()),
                    expect.size());
          ASSERT_EQ(portable, expect);
          // The scratch is kDecodeBandRows rows of one output row's bytes.
          std::vector<uint8_t> scratch(size_t{kDecodeBandRows} * row_bytes);
          // 64 guard bytes of 0xEE past the level catch any write beyond it.
          std::vector<uint8_t> banded(expect.size() + 64, 0xEE);
          ASSERT_EQ(DecodeLevel2DBanded(src.data(), shape.width, height, shape.pitch, false, endian, format,
                                        scratch.data(), banded.data()),
                    expect.size());
          ASSERT_EQ(std::vector<uint8_t>(banded.begin(), banded.begin() + ptrdiff_t(expect.size())), expect);
          // The guard must come through untouched, so the banded decode stops at the level's end.
          ASSERT_EQ(std::vector<uint8_t>(banded.begin() + ptrdiff_t(expect.size()), banded.end()),
                    std::vector<uint8_t>(64, 0xEE));
        }
      }
    }
  }
}

// A row of an odd number of bytes cannot carry the swap row by row: the whole range is swapped after.
TEST(LinearDecodeTest, SwapCoversTheWholeRangeWhenRowsSplitUnits) {
  const TextureFormatInfo& f = GetTextureFormat(2);  // 1-byte blocks
  for (bool tiled : {false, true}) {
    // 3 x 3 single bytes at pitch 3: each row is 3 bytes, so 4-byte swap units cross rows.
    std::vector<uint8_t> src(tiled ? TiledLevelSpan(3, 3, 3, 0) : 9);
    // i * 3 + 1 makes every byte distinct, so any misplaced byte shows up.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 3 + 1);
    std::vector<uint8_t> plain(9), swapped(9);
    // The unswapped decode gives the layout, and the swapped one must equal it swapped as one
    // 9-byte range.
    DecodeLevel2D(src.data(), 3, 3, 3, tiled, 0, f, plain.data());
    DecodeLevel2D(src.data(), 3, 3, 3, tiled, 2, f, swapped.data());
    EXPECT_EQ(swapped, Swapped(plain, 2)) << tiled;
  }
}

// --- Swaps ------------------------------------------------------------------------------------------------

TEST(SwapTest, ModesAndTails) {
  struct Row {
    uint32_t mode;
    std::vector<uint8_t> in, out;
  };
  // Mode 1 swaps byte pairs, mode 2 reverses groups of 4, and mode 3 swaps the 2-byte halves of
  // groups of 4; bytes past the last whole unit stay as they are. Modes 0 and 4 leave the data
  // unchanged, and an empty range stays empty.
  const Row rows[] = {
      {1, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
      {2, {1, 2, 3, 4, 5, 6, 7}, {4, 3, 2, 1, 5, 6, 7}},
      {3, {1, 2, 3, 4}, {3, 4, 1, 2}},
      {3, {1, 2, 3, 4, 5, 6}, {3, 4, 1, 2, 5, 6}},
      {0, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {4, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {2, {}, {}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> in_place = r.in;
    SwapEndian(in_place.data(), in_place.size(), r.mode);
    EXPECT_EQ(in_place, r.out) << "mode " << r.mode << " length " << r.in.size();
    // Prefilled with 0xEE, so every output byte the copy does not write shows up.
    std::vector<uint8_t> copy(r.in.size(), 0xEE);
    SwapEndianCopy(copy.data(), r.in.data(), r.in.size(), r.mode);
    EXPECT_EQ(copy, r.out) << "mode " << r.mode << " length " << r.in.size();
  }
}

// Every vector implementation this processor runs equals the plain one, for every length up to a few
// hundred bytes, every alignment of source and destination, and in place.
TEST(SwapTest, VectorVersionsEqualThePlainOne) {
  std::mt19937 rng(1);
  constexpr size_t kMax = 300;
  // 32 spare bytes allow every source offset up to 31 with up to kMax bytes after it.
  std::vector<uint8_t> source(kMax + 32);
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  // Counts the variants this processor supports, which the check below needs to be at least one.
  int variants = 0;
  for (const auto& variant : detail::SwapVariants()) {
    if (!variant.supported) continue;
    ++variants;
    for (uint32_t mode = 0; mode <= 4; ++mode) {
      for (size_t length = 1; length <= kMax; ++length) {
        // Every offset for short lengths; from 81 bytes on every 7th offset, to keep the run
        // short.
        for (size_t misalign = 0; misalign < 32; misalign += (length > 80 ? 7 : 1)) {
          // The destination offset differs from the source's: s = 7 gives d = 3, so the two
          // alignments vary apart.
          const size_t s = misalign, d = (misalign * 5) % 32;
          // Both buffers end exactly at the last byte the copy may write.
          std::vector<uint8_t> expect(length), got(length + d);  // exact sizes: ASan sees any overrun
          // The source copy ends exactly at its last byte, so reading past the range is caught.
          std::vector<uint8_t> src(source.begin(), source.begin() + static_cast<long>(s + length));
          // The plain version gives the expected bytes for this mode, length and source offset.
          detail::SwapEndianCopyPlain(expect.data(), src.data() + s, length, mode);
          variant.copy(got.data() + d, src.data() + s, length, mode);
          ASSERT_EQ(0, std::memcmp(got.data() + d, expect.data(), length))
              << variant.name << " mode " << mode << " length " << length << " src+" << s << " dst+" << d;
          // In place, source and destination are the same pointer, and the result must still equal
          // the copy's.
          variant.copy(src.data() + s, src.data() + s, length, mode);
          ASSERT_EQ(0, std::memcmp(src.data() + s, expect.data(), length))
              << variant.name << " in place, mode " << mode << " length " << length << " +" << s;
        }
      }
    }
  }
  // At least one variant must run on this processor, or the loop above would have checked nothing.
  EXPECT_GE(variants, 1);
  for (const auto& variant : detail::SwapVariants()) {
    // Null pointers with length 0 must not be dereferenced.
    if (variant.supported) variant.copy(nullptr, nullptr, 0, 2);  // an empty range touches nothing
  }
}

TEST(CompareStencilTest, IdentityTables) {
  // The codes 0 to 7 map to the Vulkan enum values unchanged, for both comparisons and stencil
  // operations.
  for (uint32_t code = 0; code < 8; ++code) {
    EXPECT_EQ(static_cast<uint32_t>(CompareOp(code)), code);
    EXPECT_EQ(static_cast<uint32_t>(StencilOp(code)), code);
  }
  // Spot checks against the named Vulkan values, in case an enum's numbering differs from what the
  // identity check assumes.
  EXPECT_EQ(CompareOp(1), VK_COMPARE_OP_LESS);
  EXPECT_EQ(CompareOp(6), VK_COMPARE_OP_GREATER_OR_EQUAL);
  EXPECT_EQ(StencilOp(3), VK_STENCIL_OP_INCREMENT_AND_CLAMP);
  EXPECT_EQ(StencilOp(7), VK_STENCIL_OP_DECREMENT_AND_WRAP);
}

}  // namespace
}  // namespace zq6render::xenos
