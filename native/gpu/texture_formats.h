// The console GPU's texture and surface format codes (the 6-bit format field of a texture fetch constant):
// the name and the block of every code the host names. Declared here once; the renderer's format table
// adds its Vulkan formats to these rows, the graphics report names and sizes its own set of codes from them.
// Header-only and free of any dependency but the C++ library.
#pragma once

#include <array>
#include <cstdint>

namespace zq6gpu {

struct TextureFormat {
  const char* name;          // nullptr for a code without a name
  uint32_t block_width;      // texels per block side: 1, or 4 for block-compressed formats
  uint32_t bytes_per_block;  // 0 for a code without a name
};

namespace detail {

constexpr std::array<TextureFormat, 64> MakeTextureFormats() {
  std::array<TextureFormat, 64> t{};
  for (TextureFormat& f : t) f = TextureFormat{nullptr, 1, 0};
  t[2] = {"8", 1, 1};
  t[3] = {"1_5_5_5", 1, 2};
  t[4] = {"5_6_5", 1, 2};
  t[6] = {"8_8_8_8", 1, 4};
  t[7] = {"2_10_10_10", 1, 4};
  t[8] = {"8_A", 1, 1};
  t[9] = {"8_B", 1, 1};
  t[10] = {"8_8", 1, 2};
  t[14] = {"8_8_8_8_A", 1, 4};
  t[15] = {"4_4_4_4", 1, 2};
  t[16] = {"10_11_11", 1, 4};
  t[17] = {"11_11_10", 1, 4};
  t[18] = {"DXT1", 4, 8};
  t[19] = {"DXT2_3", 4, 16};
  t[20] = {"DXT4_5", 4, 16};
  t[22] = {"24_8", 1, 4};
  t[23] = {"24_8_FLOAT", 1, 4};
  t[24] = {"16", 1, 2};
  t[25] = {"16_16", 1, 4};
  t[26] = {"16_16_16_16", 1, 8};
  t[30] = {"16_FLOAT", 1, 2};
  t[31] = {"16_16_FLOAT", 1, 4};
  t[32] = {"16_16_16_16_FLOAT", 1, 8};
  t[33] = {"32", 1, 4};
  t[34] = {"32_32", 1, 8};
  t[35] = {"32_32_32_32", 1, 16};
  t[36] = {"32_FLOAT", 1, 4};
  t[37] = {"32_32_FLOAT", 1, 8};
  t[38] = {"32_32_32_32_FLOAT", 1, 16};
  t[49] = {"DXN", 4, 16};
  t[50] = {"8_8_8_8_AS_16_16_16_16", 1, 4};
  t[51] = {"DXT1_AS_16_16_16_16", 4, 8};
  t[52] = {"DXT2_3_AS_16_16_16_16", 4, 16};
  t[53] = {"DXT4_5_AS_16_16_16_16", 4, 16};
  t[54] = {"2_10_10_10_AS_16_16_16_16", 1, 4};
  return t;
}

inline constexpr std::array<TextureFormat, 64> kTextureFormats = MakeTextureFormats();

}  // namespace detail

// The row of a format code's low six bits.
constexpr const TextureFormat& TextureFormatOf(uint32_t code) { return detail::kTextureFormats[code & 63]; }

// Bits per texel of a named code (4 for DXT1), 0 for a code without a name.
constexpr uint32_t TextureFormatBits(uint32_t code) {
  const TextureFormat& f = TextureFormatOf(code);
  return f.bytes_per_block * 8 / (f.block_width * f.block_width);
}

}  // namespace zq6gpu
