#include "render/formats.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zq6render::xenos {

namespace {

constexpr uint32_t Bits(uint32_t word, uint32_t first, uint32_t count) { return (word >> first) & ((1u << count) - 1); }

}  // namespace

TextureFetch DecodeTextureFetch(const uint32_t* w) {
  TextureFetch f{};
  f.type = Bits(w[0], 0, 2);
  f.pitch = Bits(w[0], 22, 9);
  f.tiled = Bits(w[0], 31, 1);
  f.format = Bits(w[1], 0, 6);
  f.endian = Bits(w[1], 6, 2);
  f.base = w[1] >> 12;
  f.width = Bits(w[2], 0, 13) + 1;
  f.height = Bits(w[2], 13, 13) + 1;
  f.depth = Bits(w[2], 26, 6) + 1;
  f.swizzle = Bits(w[3], 1, 12);
  f.mag_filter = Bits(w[3], 19, 2);
  f.min_filter = Bits(w[3], 21, 2);
  f.mip_filter = Bits(w[3], 23, 2);
  f.aniso_filter = Bits(w[3], 25, 3);
  f.clamp_x = Bits(w[0], 10, 3);
  f.clamp_y = Bits(w[0], 13, 3);
  f.clamp_z = Bits(w[0], 16, 3);
  f.num_format = Bits(w[3], 0, 1);
  f.mip_min_level = Bits(w[4], 2, 4);
  f.mip_max_level = Bits(w[4], 6, 4);
  f.border_size = Bits(w[3], 31, 1) != 0;
  return f;
}

// --- Format table -------------------------------------------------------------------------------------------

const TextureFormatInfo& GetTextureFormat(uint32_t code) {
  static const std::array<TextureFormatInfo, 64> table = [] {
    std::array<TextureFormatInfo, 64> t;
    t.fill(TextureFormatInfo{VK_FORMAT_UNDEFINED, 1, 1, 0, 0, false, false, "?"});
    struct Row {
      uint32_t code;
      const char* name;
      VkFormat vk;
      uint32_t block, bytes, log2;
      bool compressed, depth;
    };
    static constexpr Row kRows[] = {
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
    for (const Row& r : kRows) {
      t[r.code] = TextureFormatInfo{static_cast<uint32_t>(r.vk), r.block, r.block, r.bytes, r.log2,
                                    r.compressed, r.depth, r.name};
    }
    return t;
  }();
  return table[code & 63];
}

VkFormat VertexVkFormat(uint32_t code, bool is_signed, bool is_integer, bool raw, uint32_t* size) {
  // Normalised formats: UNORM, SNORM, USCALED, SSCALED by (integer, signed).
  const auto pick = [&](VkFormat unorm, VkFormat snorm, VkFormat uscaled, VkFormat sscaled) {
    return is_integer ? (is_signed ? sscaled : uscaled) : (is_signed ? snorm : unorm);
  };
  uint32_t bytes = 0;
  VkFormat f = VK_FORMAT_UNDEFINED;
  switch (code) {
    case 6:
      bytes = 4;
      f = raw ? VK_FORMAT_R32_UINT
              : pick(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_USCALED,
                     VK_FORMAT_R8G8B8A8_SSCALED);
      break;
    case 7:
      bytes = 4;
      f = raw ? VK_FORMAT_R32_UINT
              : (is_signed ? VK_FORMAT_A2B10G10R10_SNORM_PACK32 : VK_FORMAT_A2B10G10R10_UNORM_PACK32);
      break;
    case 16:
    case 17:
      bytes = 4;
      f = VK_FORMAT_R32_UINT;
      break;
    case 25:
      bytes = 4;
      f = raw ? VK_FORMAT_R32_UINT
              : pick(VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_USCALED,
                     VK_FORMAT_R16G16_SSCALED);
      break;
    case 26:
      bytes = 8;
      f = raw ? VK_FORMAT_R32G32_UINT
              : pick(VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R16G16B16A16_USCALED,
                     VK_FORMAT_R16G16B16A16_SSCALED);
      break;
    case 31:
      bytes = 4;
      f = raw ? VK_FORMAT_R32_UINT : VK_FORMAT_R16G16_SFLOAT;
      break;
    case 32:
      bytes = 8;
      f = raw ? VK_FORMAT_R32G32_UINT : VK_FORMAT_R16G16B16A16_SFLOAT;
      break;
    case 33:
      bytes = 4;
      f = is_signed ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_UINT;
      break;
    case 34:
      bytes = 8;
      f = is_signed ? VK_FORMAT_R32G32_SINT : VK_FORMAT_R32G32_UINT;
      break;
    case 35:
      bytes = 16;
      f = is_signed ? VK_FORMAT_R32G32B32A32_SINT : VK_FORMAT_R32G32B32A32_UINT;
      break;
    case 36:
      bytes = 4;
      f = raw ? VK_FORMAT_R32_UINT : VK_FORMAT_R32_SFLOAT;
      break;
    case 37:
      bytes = 8;
      f = raw ? VK_FORMAT_R32G32_UINT : VK_FORMAT_R32G32_SFLOAT;
      break;
    case 38:
      bytes = 16;
      f = raw ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT;
      break;
    case 57:
      bytes = 12;
      f = raw ? VK_FORMAT_R32G32B32_UINT : VK_FORMAT_R32G32B32_SFLOAT;
      break;
    default:
      break;
  }
  if (size) *size = bytes;
  return f;
}

// --- Tiling ------------------------------------------------------------------------------------------------

uint32_t TiledOffset2D(int32_t x, int32_t y, uint32_t pitch, uint32_t log2_bpb) {
  const uint32_t aligned = (pitch + 31) >> 5;
  const uint32_t macro = (static_cast<uint32_t>(x >> 5) + static_cast<uint32_t>(y >> 5) * aligned) << (log2_bpb + 7);
  const uint32_t micro = static_cast<uint32_t>((x & 7) + ((y & 14) << 2)) << log2_bpb;
  const uint32_t offset = macro + ((micro & ~15u) << 1) + (micro & 15) + (static_cast<uint32_t>(y & 1) << 4);
  return ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + (static_cast<uint32_t>(y & 16) << 7) +
         ((((static_cast<uint32_t>(y & 8) >> 2) + static_cast<uint32_t>(x >> 3)) & 3) << 6);
}

// The offset splits into a macro-tile part and a part inside the 32 x 32-block macro tile:
//   TiledOffset2D(x, y) = TiledOffset2D(x & ~31, y & ~31) + TiledOffset2D(x & 31, y & 31)
// (the two parts occupy different bits), and for a fixed position inside the tile the offset grows with
// the macro tile's index. So the largest offset of a level is found among the last block of each of
// the 32 x 32 positions.
uint64_t TiledLevelSpan(uint32_t width, uint32_t height, uint32_t pitch, uint32_t log2_bpb) {
  if (width == 0 || height == 0) return 0;
  const uint32_t p = pitch ? pitch : width;
  uint64_t largest = 0;
  for (uint32_t ys = 0; ys < std::min(32u, height); ++ys) {
    const uint32_t y = ys + ((height - 1 - ys) & ~31u);
    for (uint32_t xs = 0; xs < std::min(32u, width); ++xs) {
      const uint32_t x = xs + ((width - 1 - xs) & ~31u);
      largest = std::max<uint64_t>(largest, TiledOffset2D(static_cast<int32_t>(x), static_cast<int32_t>(y), p, log2_bpb));
    }
  }
  return largest + (uint64_t{1} << log2_bpb);
}

// --- Endian swaps -------------------------------------------------------------------------------------------

namespace detail {

void SwapEndianCopyPlain(uint8_t* dst, const uint8_t* src, size_t n, uint32_t mode) {
  size_t i = 0;
  switch (mode) {
    case 1:
      for (; i + 2 <= n; i += 2) {
        const uint8_t a = src[i], b = src[i + 1];
        dst[i] = b;
        dst[i + 1] = a;
      }
      break;
    case 2:
      for (; i + 4 <= n; i += 4) {
        const uint8_t a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
        dst[i] = d;
        dst[i + 1] = c;
        dst[i + 2] = b;
        dst[i + 3] = a;
      }
      break;
    case 3:
      for (; i + 4 <= n; i += 4) {
        const uint8_t a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
        dst[i] = c;
        dst[i + 1] = d;
        dst[i + 2] = a;
        dst[i + 3] = b;
      }
      break;
    default:
      break;
  }
  if (dst != src && n > i) std::memcpy(dst + i, src + i, n - i);
}

// pshufb patterns of the modes (one 16-byte lane).
alignas(16) constexpr uint8_t kShuffle[4][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14},
    {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12},
    {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13},
};

namespace {

__attribute__((target("ssse3"))) void SwapEndianCopySsse3(uint8_t* dst, const uint8_t* src, size_t n, uint32_t mode) {
  if (mode < 1 || mode > 3) return SwapEndianCopyPlain(dst, src, n, mode);
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle[mode]));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_shuffle_epi8(a, shuffle));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_shuffle_epi8(b, shuffle));
  }
  SwapEndianCopyPlain(dst + i, src + i, n - i, mode);
}

__attribute__((target("avx2"))) void SwapEndianCopyAvx2(uint8_t* dst, const uint8_t* src, size_t n, uint32_t mode) {
  if (mode < 1 || mode > 3) return SwapEndianCopyPlain(dst, src, n, mode);
  const __m128i lane = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle[mode]));
  const __m256i shuffle = _mm256_broadcastsi128_si256(lane);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(a, shuffle));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_shuffle_epi8(b, shuffle));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_shuffle_epi8(a, shuffle));
  }
  SwapEndianCopyPlain(dst + i, src + i, n - i, mode);
}

}  // namespace

std::span<const SwapVariant> SwapVariants() {
  static const std::array<SwapVariant, 3> variants = {{
      {"plain", true, &SwapEndianCopyPlain},
      {"ssse3", __builtin_cpu_supports("ssse3") != 0, &SwapEndianCopySsse3},
      {"avx2", __builtin_cpu_supports("avx2") != 0, &SwapEndianCopyAvx2},
  }};
  return variants;
}

}  // namespace detail

namespace {

detail::SwapCopyFn BestSwap() {
  static const detail::SwapCopyFn best = [] {
    detail::SwapCopyFn f = &detail::SwapEndianCopyPlain;
    for (const auto& v : detail::SwapVariants()) {
      if (v.supported) f = v.copy;
    }
    return f;
  }();
  return best;
}

}  // namespace

void SwapEndian(void* data, size_t length, uint32_t mode) {
  if (mode < 1 || mode > 3) return;
  BestSwap()(static_cast<uint8_t*>(data), static_cast<const uint8_t*>(data), length, mode);
}

void SwapEndianCopy(void* dst, const void* src, size_t length, uint32_t mode) {
  BestSwap()(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length, mode);
}

// --- Level decode -------------------------------------------------------------------------------------------

namespace {

template <uint32_t Mode>
inline uint64_t Swap64(uint64_t v) {
  if constexpr (Mode == 1) {
    return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  } else if constexpr (Mode == 2) {
    const uint64_t r = __builtin_bswap64(v);
    return (r << 32) | (r >> 32);
  } else if constexpr (Mode == 3) {
    return ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  } else {
    return v;
  }
}

// Copies `Chunk` bytes (8 or 16), swapped by the mode.
template <uint32_t Mode, uint32_t Chunk>
inline void CopyChunk(uint8_t* dst, const uint8_t* src) {
  uint64_t v[Chunk / 8];
  std::memcpy(v, src, Chunk);
  for (uint32_t i = 0; i < Chunk / 8; ++i) v[i] = Swap64<Mode>(v[i]);
  std::memcpy(dst, v, Chunk);
}

// The offsets of the macro tiles along the row of tiles that holds row y, made again only when y enters
// another row of tiles (`tiles_of` keeps which).
void TileRowOffsets(std::vector<uint32_t>& tiles, uint32_t y, uint32_t pitch, uint32_t log2, uint32_t* tiles_of) {
  if ((y & ~31u) == *tiles_of) return;
  *tiles_of = y & ~31u;
  for (uint32_t t = 0; t < tiles.size(); ++t) {
    tiles[t] = TiledOffset2D(static_cast<int32_t>(t * 32), static_cast<int32_t>(*tiles_of), pitch, log2);
  }
}

// Row y's texels from column `from` (a multiple of 32) to the width, by 8-texel runs and then one by one,
// swapped from their aligned start.
template <uint32_t Mode>
void TailColumns(const uint8_t* src, uint8_t* row, uint32_t y, uint32_t from, uint32_t width, uint32_t pitch,
                 uint32_t log2) {
  const auto at = [&](uint32_t x) { return src + TiledOffset2D(static_cast<int32_t>(x), static_cast<int32_t>(y), pitch, log2); };
  uint32_t x = from;
  for (; x + 8 <= width; x += 8) std::memcpy(row + (size_t{x} << log2), at(x), size_t{8} << log2);
  for (; x < width; ++x) std::memcpy(row + (size_t{x} << log2), at(x), size_t{1} << log2);
  detail::SwapEndianCopyPlain(row + (size_t{from} << log2), row + (size_t{from} << log2), size_t{width - from} << log2,
                              Mode);
}

// A tiled level, copied in the runs the tiled layout keeps contiguous: the blocks of one row that share a
// 16-byte group of a 64-byte line (8 bytes for 1-byte blocks, whose rows interleave at that size). The
// offsets inside a macro tile repeat every 32 rows and columns, so they come from a table.
template <uint32_t Mode, uint32_t Chunk>
void DecodeTiled(const uint8_t* src, uint32_t width, uint32_t y_begin, uint32_t y_end, uint32_t pitch, uint32_t log2,
                 uint8_t* dst) {
  constexpr uint32_t kMaxChunksPerTile = 32;
  const uint32_t per_chunk = Chunk >> log2;  // blocks
  const uint32_t chunks_per_tile = 32 / per_chunk;
  uint32_t inner[32][kMaxChunksPerTile];
  for (uint32_t ys = 0; ys < 32; ++ys) {
    for (uint32_t c = 0; c < chunks_per_tile; ++c) {
      inner[ys][c] = TiledOffset2D(static_cast<int32_t>(c * per_chunk), static_cast<int32_t>(ys), pitch, log2);
    }
  }
  const size_t row_bytes = size_t{width} << log2;
  const uint32_t whole_chunks = width / per_chunk;
  const uint32_t rest_bytes = (width % per_chunk) << log2;
  // The macro tiles' offsets of the current row of tiles, made once per 32 rows.
  std::vector<uint32_t> tiles((whole_chunks + chunks_per_tile - 1) / chunks_per_tile);
  uint32_t tiles_of = UINT32_MAX;
  for (uint32_t y = y_begin; y < y_end; ++y) {
    uint8_t* d = dst + (y - y_begin) * row_bytes;
    const uint32_t* offsets = inner[y & 31];
    TileRowOffsets(tiles, y, pitch, log2, &tiles_of);
    uint32_t done = 0;
    for (uint32_t t = 0; done < whole_chunks; ++t) {
      const uint8_t* tile = src + tiles[t];
      const uint32_t n = std::min(chunks_per_tile, whole_chunks - done);
      if (n == 4) {
        // A whole tile's row: four runs, unrolled.
        CopyChunk<Mode, Chunk>(d, tile + offsets[0]);
        CopyChunk<Mode, Chunk>(d + Chunk, tile + offsets[1]);
        CopyChunk<Mode, Chunk>(d + 2 * Chunk, tile + offsets[2]);
        CopyChunk<Mode, Chunk>(d + 3 * Chunk, tile + offsets[3]);
        d += 4 * Chunk;
      } else {
        for (uint32_t c = 0; c < n; ++c, d += Chunk) CopyChunk<Mode, Chunk>(d, tile + offsets[c]);
      }
      done += n;
    }
    if (rest_bytes) {
      const uint32_t x = whole_chunks * per_chunk;
      detail::SwapEndianCopyPlain(d, src + TiledOffset2D(static_cast<int32_t>(x), static_cast<int32_t>(y), pitch, log2),
                                  rest_bytes, Mode);
    }
  }
}

// From 4-byte blocks up, a 64-byte line of the tiled layout holds one 32-byte piece of two rows, y and
// y + 1 (y even), interleaved in 16-byte groups: row y in bytes 0-15 and 32-47, row y + 1 in 16-31 and
// 48-63. A line is split into its two rows with two loads, two lane permutes and the swap's byte shuffle.
template <uint32_t Mode>
__attribute__((target("avx2"), always_inline)) inline __m256i SwapLanes(__m256i v, __m256i shuffle) {
  if constexpr (Mode != 0) return _mm256_shuffle_epi8(v, shuffle);
  return v;
}

// Row pair by row pair, so the destination is written in order, each row pair macro tile by macro tile:
// a row pair's lines inside one macro tile lie in one run (256, 512 or 1024 bytes for blocks of 4, 8 or
// 16 bytes), read in a piece while whole destination lines are written. The lines a row pair needs come from a table
// of offsets inside the macro tile (they do not depend on the pitch); macro tiles of a row lie
// `tile_bytes` apart. The hardware does not foresee reads that jump from macro tile to macro tile, so
// each line read prefetches the line it will need two row pairs later (perhaps in the next row of macro
// tiles). The blocks of a row's last incomplete line go block by block.
template <uint32_t Mode>
__attribute__((target("avx2"))) void DecodeTiledLinesAvx2(const uint8_t* src, uint32_t width, uint32_t y_begin,
                                                          uint32_t y_end, uint32_t pitch, uint32_t log2, uint8_t* dst) {
  const uint32_t per_line = 32u >> log2;            // blocks of one row in a line
  const uint32_t lines_per_tile = 32 / per_line;    // at most 16
  const uint32_t bpb = 1u << log2;
  // Offsets of the lines inside a macro tile, by row pair.
  using Table = std::array<std::array<uint32_t, 16>, 16>;
  static const std::array<Table, 3> tables = [] {
    std::array<Table, 3> t{};
    for (uint32_t l2 = 2; l2 <= 4; ++l2) {
      for (uint32_t pair = 0; pair < 16; ++pair) {
        for (uint32_t l = 0; l < (1u << l2); ++l) {
          t[l2 - 2][pair][l] = TiledOffset2D(static_cast<int32_t>(l * (32u >> l2)), static_cast<int32_t>(pair * 2), 32, l2);
        }
      }
    }
    return t;
  }();
  const Table& inner = tables[log2 - 2];
  const __m256i shuffle =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(detail::kShuffle[Mode])));
  const size_t row_bytes = size_t{width} << log2;
  const uint32_t whole_lines = width / per_line;
  const uint32_t tile_bytes = TiledOffset2D(32, 0, pitch, log2);
  constexpr uint32_t kAhead = 2;  // row pairs
  for (uint32_t y0 = y_begin; y0 < y_end; y0 += 32) {
    const uint32_t rows = std::min(32u, y_end - y0);
    const uint8_t* tiles = src + TiledOffset2D(0, static_cast<int32_t>(y0), pitch, log2);
    for (uint32_t r = 0; r < rows; r += 2) {
      const uint32_t* offsets = inner[r >> 1].data();
      const uint32_t ahead_y = y0 + r + 2 * kAhead;
      const uint8_t* ahead_tiles =
          ahead_y < y_end ? src + TiledOffset2D(0, static_cast<int32_t>(ahead_y & ~31u), pitch, log2) : tiles;
      const uint32_t* ahead_offsets = inner[ahead_y < y_end ? (ahead_y & 31) >> 1 : r >> 1].data();
      uint8_t* d0 = dst + (y0 - y_begin + r) * row_bytes;
      uint8_t* d1 = d0 + row_bytes;
      if (r + 1 < rows) {
        for (uint32_t done = 0, t = 0; done < whole_lines; done += lines_per_tile, ++t) {
          const uint8_t* tile = tiles + size_t{t} * tile_bytes;
          const uint8_t* ahead = ahead_tiles + size_t{t} * tile_bytes;
          const uint32_t n = std::min(lines_per_tile, whole_lines - done);
          for (uint32_t l = 0; l < n; ++l) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + ahead_offsets[l]), _MM_HINT_T0);
            const uint8_t* s = tile + offsets[l];
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + (done + l) * 32),
                                SwapLanes<Mode>(_mm256_permute2x128_si256(a, b, 0x20), shuffle));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 + (done + l) * 32),
                                SwapLanes<Mode>(_mm256_permute2x128_si256(a, b, 0x31), shuffle));
          }
        }
      } else {
        // The last row of an odd height: row y + 1's bytes may lie beyond the level.
        for (uint32_t done = 0, t = 0; done < whole_lines; done += lines_per_tile, ++t) {
          const uint8_t* tile = tiles + size_t{t} * tile_bytes;
          const uint32_t n = std::min(lines_per_tile, whole_lines - done);
          for (uint32_t l = 0; l < n; ++l) {
            const uint8_t* s = tile + offsets[l];
            const __m256i r0 = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + (done + l) * 32), SwapLanes<Mode>(r0, shuffle));
          }
        }
      }
    }
    for (uint32_t y = y0; y < y0 + rows; ++y) {
      for (uint32_t x = whole_lines * per_line; x < width; ++x) {
        detail::SwapEndianCopyPlain(dst + (y - y_begin) * row_bytes + size_t{x} * bpb,
                                    src + TiledOffset2D(static_cast<int32_t>(x), static_cast<int32_t>(y), pitch, log2),
                                    bpb, Mode);
      }
    }
  }
}

// One row of a 2-byte tile: the lanes `Select` picks of four lines, runs 0 to 3 in order.
template <uint32_t Mode, int Select>
__attribute__((target("avx2"), always_inline)) inline void PutRuns(uint8_t* row, const __m256i* v, __m256i shuffle) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row),
                      SwapLanes<Mode>(_mm256_permute2x128_si256(v[0], v[1], Select), shuffle));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 32),
                      SwapLanes<Mode>(_mm256_permute2x128_si256(v[2], v[3], Select), shuffle));
}

// Tiled 1- and 2-byte blocks by groups of rows (eight and four). Inside a macro tile a row's 32 texels
// are four 8-texel runs 64 bytes apart (their order flipped by y3), and the rows of a group lie together:
// - 1-byte blocks: the 256 bytes from a group's first offset hold its 8 rows; each 32-byte line holds one
//   run of four rows (rows y, y + 2, y + 1, y + 3 of a half, by the pieces' bits), so four lines (runs 0
//   to 3) are one 4 x 4 transpose of 64-bit pieces away from four whole 32-texel rows;
// - 2-byte blocks: a 64-byte line holds one run (16 bytes) of the group's four rows (y and y + 1 in its
//   first 32 bytes, y + 2 and y + 3 in the others); lane permutes put each row's four runs together.
// The columns of an incomplete last tile and the rows of an incomplete last group go as DecodeTiled
// does them.
template <uint32_t Mode, uint32_t Log2>
__attribute__((target("avx2"))) void DecodeTiledSmallAvx2(const uint8_t* src, uint32_t width, uint32_t y_begin,
                                                          uint32_t y_end, uint32_t pitch, uint8_t* dst) {
  constexpr uint32_t kGroup = Log2 == 0 ? 8 : 4;
  const size_t row_bytes = size_t{width} << Log2;
  const uint32_t whole_tiles = width / 32;
  const uint32_t groups_end = y_begin + ((y_end - y_begin) & ~(kGroup - 1));
  const __m256i shuffle =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(detail::kShuffle[Mode])));
  std::vector<uint32_t> tiles(whole_tiles);
  uint32_t tiles_of = UINT32_MAX;
  for (uint32_t y = y_begin; y < groups_end; y += kGroup) {
    TileRowOffsets(tiles, y, pitch, Log2, &tiles_of);
    const uint32_t y3 = (y >> 3) & 1;
    // The group's bytes inside a tile start with its first row's run that lands first: x = 16 when y3
    // flips the runs' order.
    const uint32_t group = TiledOffset2D(static_cast<int32_t>(16 * y3), static_cast<int32_t>(y & 31), pitch, Log2);
    uint8_t* d = dst + (y - y_begin) * row_bytes;
    for (uint32_t t = 0; t < whole_tiles; ++t) {
      const uint8_t* g = src + tiles[t] + group;
      if constexpr (Log2 == 0) {
        for (uint32_t y2 = 0; y2 < 2; ++y2) {
          // Line of run c: bits 5 (y2) and 6-7 (c with its high bit flipped by y3).
          __m256i v[4];
          for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t line = y2 | ((c ^ (y3 << 1)) << 1);
            v[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + line * 32));
          }
          const __m256i t0 = _mm256_unpacklo_epi64(v[0], v[1]), t1 = _mm256_unpackhi_epi64(v[0], v[1]);
          const __m256i t2 = _mm256_unpacklo_epi64(v[2], v[3]), t3 = _mm256_unpackhi_epi64(v[2], v[3]);
          // Piece p of a line is row (p >> 1) + 2 (p & 1) of the half.
          uint8_t* half = d + size_t{4 * y2} * row_bytes + size_t{t} * 32;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(half),
                              SwapLanes<Mode>(_mm256_permute2x128_si256(t0, t2, 0x20), shuffle));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(half + 2 * row_bytes),
                              SwapLanes<Mode>(_mm256_permute2x128_si256(t1, t3, 0x20), shuffle));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(half + row_bytes),
                              SwapLanes<Mode>(_mm256_permute2x128_si256(t0, t2, 0x31), shuffle));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(half + 3 * row_bytes),
                              SwapLanes<Mode>(_mm256_permute2x128_si256(t1, t3, 0x31), shuffle));
        }
      } else {
        __m256i lo[4], hi[4];
        for (uint32_t c = 0; c < 4; ++c) {
          const uint8_t* line = g + (c ^ (y3 << 1)) * 64;
          lo[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
          hi[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + 32));
        }
        uint8_t* out = d + size_t{t} * 64;
        PutRuns<Mode, 0x20>(out, lo, shuffle);
        PutRuns<Mode, 0x31>(out + row_bytes, lo, shuffle);
        PutRuns<Mode, 0x20>(out + 2 * row_bytes, hi, shuffle);
        PutRuns<Mode, 0x31>(out + 3 * row_bytes, hi, shuffle);
      }
    }
    if (whole_tiles * 32 < width) {
      for (uint32_t r = 0; r < kGroup; ++r) {
        TailColumns<Mode>(src, d + r * row_bytes, y + r, whole_tiles * 32, width, pitch, Log2);
      }
    }
  }
  if (groups_end < y_end) {
    DecodeTiled<Mode, (8u << Log2)>(src, width, groups_end, y_end, pitch, Log2, dst + (groups_end - y_begin) * row_bytes);
  }
}

template <uint32_t Chunk>
void DecodeTiledMode(const uint8_t* src, uint32_t w, uint32_t y_begin, uint32_t y_end, uint32_t pitch, uint32_t log2,
                     uint32_t mode, uint8_t* dst) {
  switch (mode) {
    case 1: return DecodeTiled<1, Chunk>(src, w, y_begin, y_end, pitch, log2, dst);
    case 2: return DecodeTiled<2, Chunk>(src, w, y_begin, y_end, pitch, log2, dst);
    case 3: return DecodeTiled<3, Chunk>(src, w, y_begin, y_end, pitch, log2, dst);
    default: return DecodeTiled<0, Chunk>(src, w, y_begin, y_end, pitch, log2, dst);
  }
}

}  // namespace

namespace {

// Rows [y_begin, y_begin + rows) of a level of `height` rows, written to `dst` from its start. Every
// source offset comes from the row's own place in the level: the tiled offset of a row is not the offset
// of its band's first row plus its offset inside the band (for 1- and 2-byte blocks the macro-tile term
// carries into the bits the last step spreads). y_begin is 0 or a multiple of 32, so the rows start at a
// whole swap unit of the level.
size_t DecodeRows(const uint8_t* src, uint32_t width, uint32_t y_begin, uint32_t rows, uint32_t pitch, bool tiled,
                  uint32_t endian, const TextureFormatInfo& format, uint8_t* dst, bool vector) {
  const uint32_t bpb = format.bytes_per_block;
  const uint32_t log2 = format.log2_bytes_per_block;
  const uint32_t p = pitch ? pitch : width;
  const size_t row_bytes = size_t{width} * bpb;
  const size_t total = row_bytes * rows;
  if (total == 0) return 0;
  const uint32_t y_end = y_begin + rows;
  const uint32_t mode = endian <= 3 ? endian : 0;
  // The swap covers the whole written range in units from its start; it can go with each row's copy when
  // rows hold whole units (always, from 4-byte blocks up).
  const uint32_t unit = mode == 0 ? 1 : mode == 1 ? 2 : 4;
  const bool per_row = row_bytes % unit == 0;
  const uint32_t copy_mode = per_row ? mode : 0;

  if (!tiled) {
    const size_t src_row = size_t{p} * bpb;
    for (uint32_t y = y_begin; y < y_end; ++y) {
      SwapEndianCopy(dst + (y - y_begin) * row_bytes, src + y * src_row, row_bytes, copy_mode);
    }
  } else if (bpb == (1u << log2) && log2 <= 4) {
    if (vector && log2 >= 2) {
      switch (copy_mode) {
        case 1: DecodeTiledLinesAvx2<1>(src, width, y_begin, y_end, p, log2, dst); break;
        case 2: DecodeTiledLinesAvx2<2>(src, width, y_begin, y_end, p, log2, dst); break;
        case 3: DecodeTiledLinesAvx2<3>(src, width, y_begin, y_end, p, log2, dst); break;
        default: DecodeTiledLinesAvx2<0>(src, width, y_begin, y_end, p, log2, dst); break;
      }
    } else if (log2 <= 1 && vector) {
      using Fn = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*);
      static constexpr Fn kSmall[2][4] = {
          {DecodeTiledSmallAvx2<0, 0>, DecodeTiledSmallAvx2<1, 0>, DecodeTiledSmallAvx2<2, 0>, DecodeTiledSmallAvx2<3, 0>},
          {DecodeTiledSmallAvx2<0, 1>, DecodeTiledSmallAvx2<1, 1>, DecodeTiledSmallAvx2<2, 1>, DecodeTiledSmallAvx2<3, 1>}};
      kSmall[log2][copy_mode](src, width, y_begin, y_end, p, dst);
    } else if (log2 == 0) {
      DecodeTiledMode<8>(src, width, y_begin, y_end, p, log2, copy_mode, dst);
    } else {
      DecodeTiledMode<16>(src, width, y_begin, y_end, p, log2, copy_mode, dst);
    }
  } else {
    // Not a table row: block by block.
    uint8_t* d = dst;
    for (uint32_t y = y_begin; y < y_end; ++y) {
      for (uint32_t x = 0; x < width; ++x, d += bpb) {
        std::memcpy(d, src + TiledOffset2D(static_cast<int32_t>(x), static_cast<int32_t>(y), p, log2), bpb);
      }
    }
    SwapEndian(dst, total, copy_mode);
  }
  if (!per_row) SwapEndian(dst, total, mode);
  return total;
}

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}

}  // namespace

size_t DecodeLevel2D(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch, bool tiled, uint32_t endian,
                     const TextureFormatInfo& format, uint8_t* dst) {
  return DecodeRows(src, width, 0, height, pitch, tiled, endian, format, dst, HasAvx2());
}

size_t DecodeLevel2DBanded(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch, bool tiled,
                           uint32_t endian, const TextureFormatInfo& format, uint8_t* scratch, uint8_t* dst) {
  static_assert(kDecodeBandRows % 32 == 0);
  const size_t row_bytes = size_t{width} * format.bytes_per_block;
  for (uint32_t y = 0; y < height; y += kDecodeBandRows) {
    const uint32_t rows = std::min(kDecodeBandRows, height - y);
    const size_t bytes = DecodeRows(src, width, y, rows, pitch, tiled, endian, format, scratch, HasAvx2());
    std::memcpy(dst + y * row_bytes, scratch, bytes);
  }
  return row_bytes * height;
}

size_t detail::DecodeLevel2DPortable(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch, bool tiled,
                                     uint32_t endian, const TextureFormatInfo& format, uint8_t* dst) {
  return DecodeRows(src, width, 0, height, pitch, tiled, endian, format, dst, false);
}

VkCompareOp CompareOp(uint32_t code) {
  static constexpr VkCompareOp kOps[8] = {
      VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,      VK_COMPARE_OP_EQUAL,         VK_COMPARE_OP_LESS_OR_EQUAL,
      VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS,
  };
  return kOps[code & 7];
}

VkStencilOp StencilOp(uint32_t code) {
  static constexpr VkStencilOp kOps[8] = {
      VK_STENCIL_OP_KEEP,      VK_STENCIL_OP_ZERO,   VK_STENCIL_OP_REPLACE,           VK_STENCIL_OP_INCREMENT_AND_CLAMP,
      VK_STENCIL_OP_DECREMENT_AND_CLAMP, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_INCREMENT_AND_WRAP,
      VK_STENCIL_OP_DECREMENT_AND_WRAP,
  };
  return kOps[code & 7];
}

}  // namespace zq6render::xenos
