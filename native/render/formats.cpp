#include "render/formats.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "gpu/texture_formats.h"

namespace zq6render::xenos {

namespace {

constexpr uint32_t Bits(uint32_t word, uint32_t first, uint32_t count) { return (word >> first) & ((1u << count) - 1); }

}  // namespace

// --- Format table -------------------------------------------------------------------------------------------

const TextureFormatInfo& GetTextureFormat(uint32_t code) {
  // The codes the renderer draws from, with their Vulkan formats; names and blocks are the GPU's own.
  static const std::array<TextureFormatInfo, 64> table = [] {
    std::array<TextureFormatInfo, 64> t;
    t.fill(TextureFormatInfo{VK_FORMAT_UNDEFINED, 1, 1, 0, 0, false, false, "?"});
    struct Row {
      uint32_t code;
      VkFormat vk;
      bool depth;
    };
    static constexpr Row kRows[] = {
        {2, VK_FORMAT_R8_UNORM, false},
        {3, VK_FORMAT_A1R5G5B5_UNORM_PACK16, false},
        {4, VK_FORMAT_R5G6B5_UNORM_PACK16, false},
        {6, VK_FORMAT_R8G8B8A8_UNORM, false},
        {7, VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
        {8, VK_FORMAT_R8_UNORM, false},
        {9, VK_FORMAT_R8_UNORM, false},
        {10, VK_FORMAT_R8G8_UNORM, false},
        {14, VK_FORMAT_R8G8B8A8_UNORM, false},
        {15, VK_FORMAT_R4G4B4A4_UNORM_PACK16, false},
        {18, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false},
        {19, VK_FORMAT_BC2_UNORM_BLOCK, false},
        {20, VK_FORMAT_BC3_UNORM_BLOCK, false},
        {22, VK_FORMAT_D32_SFLOAT_S8_UINT, true},
        {23, VK_FORMAT_D32_SFLOAT_S8_UINT, true},
        {24, VK_FORMAT_R16_UNORM, false},
        {25, VK_FORMAT_R16G16_UNORM, false},
        {26, VK_FORMAT_R16G16B16A16_UNORM, false},
        {30, VK_FORMAT_R16_SFLOAT, false},
        {31, VK_FORMAT_R16G16_SFLOAT, false},
        {32, VK_FORMAT_R16G16B16A16_SFLOAT, false},
        {36, VK_FORMAT_R32_SFLOAT, false},
        {37, VK_FORMAT_R32G32_SFLOAT, false},
        {38, VK_FORMAT_R32G32B32A32_SFLOAT, false},
        {49, VK_FORMAT_BC5_UNORM_BLOCK, false},
        {50, VK_FORMAT_R8G8B8A8_UNORM, false},
        {51, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false},
        {52, VK_FORMAT_BC2_UNORM_BLOCK, false},
        {53, VK_FORMAT_BC3_UNORM_BLOCK, false},
        {54, VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
    };
    for (const Row& r : kRows) {
      const zq6gpu::TextureFormat& f = zq6gpu::TextureFormatOf(r.code);
      t[r.code] = TextureFormatInfo{static_cast<uint32_t>(r.vk), f.block_width, f.block_width, f.bytes_per_block,
                                    static_cast<uint32_t>(std::countr_zero(f.bytes_per_block)), f.block_width > 1,
                                    r.depth, f.name};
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

// --- Tiled decode with vector instructions ---
//
// Inside a macro tile (32 x 32 blocks, the same for every pitch) the blocks of a row lie in contiguous
// runs (8 blocks of 1 or 2 bytes, 16 bytes of larger blocks), and the rows come in groups whose bytes are
// contiguous: 8 rows of 1-byte blocks, 4 of 2-byte blocks, 2 of larger ones (256 bytes, or 512 and 1024
// for blocks of 8 and 16 bytes). The decode reads a group of one macro tile whole and writes it as its
// rows, tile after tile along the rows, so each destination row is written in order.

constexpr uint32_t RunBlocks(uint32_t log2) { return log2 == 0 ? 8 : 16u >> log2; }
constexpr uint32_t GroupRows(uint32_t log2) { return log2 == 0 ? 8 : log2 == 1 ? 4 : 2; }

// TiledOffset2D of block (x, y) of the first macro tile (x, y < 32).
constexpr uint32_t InTile(uint32_t x, uint32_t y, uint32_t log2) {
  const uint32_t micro = ((x & 7) + ((y & 14) << 2)) << log2;
  const uint32_t offset = ((micro & ~15u) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

// Each bit of x and y inside a macro tile lands on a bit of its own, but bit 3 of y flips where bit 4 of
// x lands: InTile(x, y) = InTile(x ^ (16 if y & 8), 0) + RowPart(y), and RowPart adds up over the bits of y.
constexpr uint32_t RowPart(uint32_t y, uint32_t log2) { return InTile(0, y, log2) - InTile(y & 8 ? 16 : 0, 0, log2); }
constexpr bool RowPartHolds() {
  for (uint32_t l2 = 0; l2 <= 4; ++l2) {
    for (uint32_t y = 0; y < 32; ++y) {
      if (RowPart(y, l2) != RowPart(y & 7, l2) + RowPart(y & 24, l2)) return false;
      for (uint32_t x = 0; x < 32; ++x) {
        if (InTile(x, y, l2) != InTile(x ^ (y & 8 ? 16 : 0), 0, l2) + RowPart(y, l2)) return false;
      }
    }
  }
  return true;
}
static_assert(RowPartHolds());

template <typename T, size_t N, typename F>
constexpr std::array<T, N> Table(F f) {
  std::array<T, N> t{};
  for (size_t i = 0; i < N; ++i) t[i] = f(static_cast<uint32_t>(i));
  return t;
}

// By row inside a macro tile: the offset of every run (in the order of their blocks), and RowPart.
template <uint32_t Log2>
constexpr auto kRuns = Table<std::array<uint16_t, 32>, 32>([](uint32_t y) {
  return Table<uint16_t, 32>([y](uint32_t r) { return static_cast<uint16_t>(InTile(r * RunBlocks(Log2), y, Log2)); });
});
template <uint32_t Log2>
constexpr auto kRowParts = Table<uint16_t, 32>([](uint32_t y) { return static_cast<uint16_t>(RowPart(y, Log2)); });
// By group (its first row inside the macro tile): whether the next group of the same tile starts where
// this one ends or beyond (not so for the last group, nor where bit 4 of y lands below bit 3).
template <uint32_t Log2>
constexpr auto kNextGroupAbove = Table<bool, 32>([](uint32_t y) {
  const uint32_t next = y + GroupRows(Log2);
  return next < 32 && RowPart(next, Log2) >= RowPart(y, Log2) + (GroupRows(Log2) << (Log2 + 5));
});

// The offset of macro tile `tile` (counted along the rows of tiles): TiledOffset2D of its first block.
inline uint32_t TileOffset(uint32_t tile, uint32_t log2) {
  const uint32_t macro = tile << (log2 + 7);
  return ((macro & ~511u) << 3) + ((macro & 448u) << 2);
}

struct TiledLevel {
  const uint8_t* src;
  uint32_t width, height;  // blocks
  uint32_t tiles_per_row;  // of the pitch
};

// The first `n` (at most 32) bytes of `from`, in at most two moves of the largest size that fits (they
// overlap when n is not that size).
__attribute__((always_inline)) inline void CopyShort(uint8_t* to, const uint8_t* from, size_t n) {
  const auto two = [&](auto unit) {
    constexpr size_t k = sizeof(unit);
    std::memcpy(&unit, from, k);
    decltype(unit) last;
    std::memcpy(&last, from + n - k, k);
    std::memcpy(to, &unit, k);
    std::memcpy(to + n - k, &last, k);
  };
  struct Sixteen {
    uint64_t lo, hi;
  };
  if (n >= 16) two(Sixteen{});
  else if (n >= 8) two(uint64_t{});
  else if (n >= 4) two(uint32_t{});
  else if (n >= 2) two(uint16_t{});
  else if (n == 1) *to = *from;
}

// Blocks [x_begin, width) of row y (x_begin a multiple of 32), run by run, swapped, reading no byte of
// any other block. The row holds whole swap units (so does each run but perhaps the last).
template <uint32_t Mode, uint32_t Log2>
void RowByRuns(const TiledLevel& t, uint32_t y, uint32_t x_begin, uint8_t* row) {
  constexpr uint32_t kRun = RunBlocks(Log2);
  constexpr uint32_t kRunBytes = kRun << Log2;  // 8 or 16
  const std::array<uint16_t, 32>& runs = kRuns<Log2>[y & 31];
  const uint32_t first = (y >> 5) * t.tiles_per_row;
  for (uint32_t x = x_begin; x < t.width; x += kRun) {
    const uint8_t* from = t.src + TileOffset(first + (x >> 5), Log2) + runs[(x & 31) / kRun];
    const size_t n = size_t{std::min(kRun, t.width - x)} << Log2;
    uint64_t v[kRunBytes / 8] = {};
    if (n == kRunBytes) {
      std::memcpy(v, from, kRunBytes);
    } else {
      CopyShort(reinterpret_cast<uint8_t*>(v), from, n);
    }
    for (uint64_t& word : v) word = Swap64<Mode>(word);
    CopyShort(row + (size_t{x} << Log2), reinterpret_cast<const uint8_t*>(v), n);
  }
}

// Rows [y_begin, y_end) run by run (what processors without AVX2 run).
template <uint32_t Mode, uint32_t Log2>
void DecodeTiledRuns(const TiledLevel& t, uint32_t y_begin, uint32_t y_end, uint8_t* dst) {
  const size_t row_bytes = size_t{t.width} << Log2;
  for (uint32_t y = y_begin; y < y_end; ++y) RowByRuns<Mode, Log2>(t, y, 0, dst + (y - y_begin) * row_bytes);
}

template <uint32_t Mode>
__attribute__((target("avx2"), always_inline)) inline __m256i SwapLanes(__m256i v, __m256i shuffle) {
  if constexpr (Mode != 0) return _mm256_shuffle_epi8(v, shuffle);
  return v;
}

template <uint32_t Mode>
__attribute__((target("avx2"), always_inline)) inline void Put(uint8_t* d, __m256i v, __m256i shuffle) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), SwapLanes<Mode>(v, shuffle));
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load(const uint8_t* s) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
}

// The source lines a group reads, from the group's RowPart in its macro tile (constants, given bit 3 of
// the group's first row): 1-byte blocks: the 32-byte lines of runs 0 to 3 of the group's first four rows,
// then of its last four; 2-byte blocks: the 64-byte lines of runs 0 to 3; larger blocks: the 64-byte
// line of every 32 bytes of a row.
template <uint32_t Log2, uint32_t Y3>
constexpr auto kLines = Table<uint32_t, Log2 == 0 ? 8 : Log2 == 1 ? 4 : (1u << Log2)>([](uint32_t k) {
  const uint32_t flip = Y3 ? 16 : 0;
  if constexpr (Log2 == 0) return InTile(((k & 3) * 8) ^ flip, 0, 0) + (k >> 2) * RowPart(4, 0);
  return InTile((k * (Log2 <= 1 ? 8 : 32u >> Log2)) ^ flip, 0, Log2);
});

// Bytes [32 c, 32 c + 32) of each row of one group of one macro tile (`g` the group's RowPart in the
// tile), into rows `row_bytes` apart from `d`:
// - 1-byte blocks (c is 0): a 32-byte line holds one run of four rows, as 8-byte pieces of rows 0, 2, 1,
//   3 (of the first or the last four), so the lines of runs 0 to 3 are one 4 x 4 transpose of 64-bit
//   pieces away from four whole rows;
// - 2-byte blocks: a 64-byte line holds one run (16 bytes) of each of the four rows in order; lane
//   permutes put two runs of each row together;
// - larger blocks: a 64-byte line holds 16 bytes of row 0, the same of row 1, then the next 16 bytes of
//   each: two lane permutes give 32 bytes of each row.
template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void ChunkAvx2(const uint8_t* g, uint32_t c, uint8_t* d,
                                                                     size_t row_bytes, __m256i shuffle) {
  constexpr auto& lines = kLines<Log2, Y3>;
  if constexpr (Log2 == 0) {
#pragma GCC unroll 2
    for (uint32_t half = 0; half < 2; ++half) {
      const __m256i v0 = Load(g + lines[4 * half]), v1 = Load(g + lines[4 * half + 1]);
      const __m256i v2 = Load(g + lines[4 * half + 2]), v3 = Load(g + lines[4 * half + 3]);
      const __m256i t0 = _mm256_unpacklo_epi64(v0, v1), t1 = _mm256_unpackhi_epi64(v0, v1);
      const __m256i t2 = _mm256_unpacklo_epi64(v2, v3), t3 = _mm256_unpackhi_epi64(v2, v3);
      uint8_t* r = d + 4 * half * row_bytes;
      Put<Mode>(r, _mm256_permute2x128_si256(t0, t2, 0x20), shuffle);
      Put<Mode>(r + row_bytes, _mm256_permute2x128_si256(t0, t2, 0x31), shuffle);
      Put<Mode>(r + 2 * row_bytes, _mm256_permute2x128_si256(t1, t3, 0x20), shuffle);
      Put<Mode>(r + 3 * row_bytes, _mm256_permute2x128_si256(t1, t3, 0x31), shuffle);
    }
  } else if constexpr (Log2 == 1) {
    const uint8_t* l0 = g + lines[2 * c];
    const uint8_t* l1 = g + lines[2 * c + 1];
    const __m256i a0 = Load(l0), a1 = Load(l1), b0 = Load(l0 + 32), b1 = Load(l1 + 32);
    Put<Mode>(d, _mm256_permute2x128_si256(a0, a1, 0x20), shuffle);
    Put<Mode>(d + row_bytes, _mm256_permute2x128_si256(a0, a1, 0x31), shuffle);
    Put<Mode>(d + 2 * row_bytes, _mm256_permute2x128_si256(b0, b1, 0x20), shuffle);
    Put<Mode>(d + 3 * row_bytes, _mm256_permute2x128_si256(b0, b1, 0x31), shuffle);
  } else {
    const __m256i a = Load(g + lines[c]), b = Load(g + lines[c] + 32);
    Put<Mode>(d, _mm256_permute2x128_si256(a, b, 0x20), shuffle);
    Put<Mode>(d + row_bytes, _mm256_permute2x128_si256(a, b, 0x31), shuffle);
  }
}

// 1-byte blocks: bytes [16 p, 16 p + 16) of each of the group's rows, from the lines of runs 2 p and
// 2 p + 1 (pieces of rows 0, 2, 1, 3 of four rows each).
template <uint32_t Mode, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void HalfChunkAvx2(const uint8_t* g, uint32_t p, uint8_t* d,
                                                                         size_t row_bytes, __m256i shuffle) {
  constexpr auto& lines = kLines<0, Y3>;
#pragma GCC unroll 2
  for (uint32_t half = 0; half < 2; ++half) {
    const __m256i a = Load(g + lines[4 * half + 2 * p]), b = Load(g + lines[4 * half + 2 * p + 1]);
    const __m256i lo = SwapLanes<Mode>(_mm256_unpacklo_epi64(a, b), shuffle);  // rows 0 and 1
    const __m256i hi = SwapLanes<Mode>(_mm256_unpackhi_epi64(a, b), shuffle);  // rows 2 and 3
    uint8_t* r = d + 4 * half * row_bytes;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + row_bytes), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 2 * row_bytes), _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 3 * row_bytes), _mm256_extracti128_si256(hi, 1));
  }
}

template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void PieceAvx2(const uint8_t* g, uint32_t p, uint8_t* d,
                                                                     size_t row_bytes, __m256i shuffle) {
  if constexpr (Log2 == 0) {
    HalfChunkAvx2<Mode, Y3>(g, p, d, row_bytes, shuffle);
  } else {
    ChunkAvx2<Mode, Log2, Y3>(g, p, d, row_bytes, shuffle);
  }
}

// One group of one macro tile, every 32 bytes of its rows.
template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void GroupAvx2(const uint8_t* g, uint8_t* d, size_t row_bytes,
                                                                     __m256i shuffle) {
#pragma GCC unroll 16
  for (uint32_t c = 0; c < (1u << Log2); ++c) ChunkAvx2<Mode, Log2, Y3>(g, c, d + 32 * c, row_bytes, shuffle);
}

// The group of the last, incomplete macro tile of a row of tiles (`tile` its group's first byte): its
// whole pieces straight into the rows, the last piece's bytes through a small buffer. It reads whole
// lines of its group, blocks beyond the level's width included.
template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void PartialTileAvx2(const TiledLevel& t, const uint8_t* tile,
                                                                           uint8_t* d, size_t row_bytes,
                                                                           __m256i shuffle) {
  constexpr uint32_t kRows = GroupRows(Log2);
  const size_t tail = size_t{t.width & 31} << Log2;
  uint8_t* part = d + (size_t{t.width >> 5} << (Log2 + 5));
  // Pieces of 16 bytes for 1-byte blocks (a row of a macro tile is only 32), of 32 bytes otherwise.
  constexpr uint32_t kPiece = Log2 == 0 ? 16 : 32;
  const uint32_t pieces = static_cast<uint32_t>(tail / kPiece);
  for (uint32_t p = 0; p < pieces; ++p) PieceAvx2<Mode, Log2, Y3>(tile, p, part + kPiece * p, row_bytes, shuffle);
  if (const size_t rest = tail % kPiece; rest != 0) {
    alignas(32) uint8_t piece[kRows * kPiece];
    PieceAvx2<Mode, Log2, Y3>(tile, pieces, piece, kPiece, shuffle);
    for (uint32_t r = 0; r < kRows; ++r) CopyShort(part + kPiece * pieces + r * row_bytes, piece + kPiece * r, rest);
  }
}

// The same in the last row of macro tiles, where the group's lines may reach past the level's last
// byte. They are safe to read when the group lies below blocks of the level: the next group of the same
// tile starts above this one. Otherwise its blocks go run by run.
template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), noinline)) void LastPartialTileAvx2(const TiledLevel& t, uint32_t y,
                                                                   const uint8_t* tile, uint8_t* d, size_t row_bytes,
                                                                   __m256i shuffle) {
  constexpr uint32_t kRows = GroupRows(Log2);
  if (y + kRows < t.height && kNextGroupAbove<Log2>[y & 31]) {
    PartialTileAvx2<Mode, Log2, Y3>(t, tile, d, row_bytes, shuffle);
  } else {
    for (uint32_t r = 0; r < kRows; ++r) RowByRuns<Mode, Log2>(t, y + r, t.width & ~31u, d + r * row_bytes);
  }
}

// Rows [y, y + groups x the group's rows) (y a multiple of 8, within 8 rows from it, so bit 3 of y is
// the same for all) along the whole row of macro tiles, tile by tile: a tile's groups of these rows lie
// together in the source (512 bytes to 2 KiB in one or two pieces), so the reads run on in order, while
// the writes go to only eight rows at a time. Each tile asks for its first group of the next eight rows
// ahead of time: macro tiles lie far apart, and the hardware does not foresee reads that jump from one
// to the next.
template <uint32_t Mode, uint32_t Log2, uint32_t Y3>
__attribute__((target("avx2"), always_inline)) inline void RowsAvx2(const TiledLevel& t, uint32_t y, uint32_t groups,
                                                                    uint8_t* d, size_t row_bytes, __m256i shuffle) {
  constexpr uint32_t kRows = GroupRows(Log2);
  constexpr uint32_t kTileRow = 32u << Log2;  // bytes of a row of one macro tile
  const uint32_t first = (y >> 5) * t.tiles_per_row;
  const uint32_t next_y = y + 8;
  const uint8_t* next_g = t.src + kRowParts<Log2>[next_y & 31];
  const uint32_t next_first = (next_y >> 5) * t.tiles_per_row;
  const uint32_t whole = t.width >> 5;
  for (uint32_t x = 0; x < whole; ++x) {
    const uint8_t* next = next_g + TileOffset(next_first + x, Log2);
#pragma GCC unroll 16
    for (uint32_t line = 0; line < kRows * kTileRow; line += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(next + line), _MM_HINT_T0);
    }
    const uint8_t* tile = t.src + TileOffset(first + x, Log2);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < groups; ++k) {
      GroupAvx2<Mode, Log2, Y3>(tile + kRowParts<Log2>[(y & 31) + k * kRows],
                                d + size_t{x} * kTileRow + k * kRows * row_bytes, row_bytes, shuffle);
    }
  }
  if (t.width & 31) {
    const uint8_t* tile = t.src + TileOffset(first + whole, Log2);
    for (uint32_t k = 0; k < groups; ++k) {
      const uint32_t r = y + k * kRows;
      const uint8_t* group = tile + kRowParts<Log2>[r & 31];
      uint8_t* rows = d + k * kRows * row_bytes;
      // Below the last row of macro tiles the group's lines are safe to read whole: the same blocks one
      // row of tiles further down lie beyond them (every macro tile's offset is at least 512 bytes beyond
      // the previous tile's, more than a group).
      if (r + 32 < t.height) {
        PartialTileAvx2<Mode, Log2, Y3>(t, group, rows, row_bytes, shuffle);
      } else {
        LastPartialTileAvx2<Mode, Log2, Y3>(t, r, group, rows, row_bytes, shuffle);
      }
    }
  }
}

// Rows [y_begin, y_end) of a tiled level (y_begin a multiple of 8), eight rows at a time, then the
// whole groups of rows left; the rows of an incomplete last group go run by run.
template <uint32_t Mode, uint32_t Log2>
__attribute__((target("avx2"))) void DecodeTiledAvx2(const TiledLevel& t, uint32_t y_begin, uint32_t y_end,
                                                     uint8_t* dst) {
  constexpr uint32_t kRows = GroupRows(Log2);
  const size_t row_bytes = size_t{t.width} << Log2;
  const __m256i shuffle =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(detail::kShuffle[Mode])));
  uint32_t y = y_begin;
  while (y < y_end && y_end - y >= kRows) {
    const uint32_t groups = std::min(8u, y_end - y) / kRows;
    uint8_t* d = dst + (y - y_begin) * row_bytes;
    if (y & 8) {
      RowsAvx2<Mode, Log2, 1>(t, y, groups, d, row_bytes, shuffle);
    } else {
      RowsAvx2<Mode, Log2, 0>(t, y, groups, d, row_bytes, shuffle);
    }
    y += groups * kRows;
  }
  DecodeTiledRuns<Mode, Log2>(t, y, y_end, dst + (y - y_begin) * row_bytes);
}

// The tiled decode of each block size and swap mode, with vector instructions or without.
template <bool Vector, uint32_t Mode, uint32_t Log2>
void DecodeTiled(const TiledLevel& t, uint32_t y_begin, uint32_t y_end, uint8_t* dst) {
  if constexpr (Vector) {
    DecodeTiledAvx2<Mode, Log2>(t, y_begin, y_end, dst);
  } else {
    DecodeTiledRuns<Mode, Log2>(t, y_begin, y_end, dst);
  }
}
using TiledFn = void (*)(const TiledLevel&, uint32_t, uint32_t, uint8_t*);
template <bool Vector, uint32_t Log2>
constexpr std::array<TiledFn, 4> kTiledByMode = {DecodeTiled<Vector, 0, Log2>, DecodeTiled<Vector, 1, Log2>,
                                                 DecodeTiled<Vector, 2, Log2>, DecodeTiled<Vector, 3, Log2>};
template <bool Vector>
constexpr std::array<std::array<TiledFn, 4>, 5> kTiled = {kTiledByMode<Vector, 0>, kTiledByMode<Vector, 1>,
                                                          kTiledByMode<Vector, 2>, kTiledByMode<Vector, 3>,
                                                          kTiledByMode<Vector, 4>};

// --- Linear decode with vector instructions ---
//
// Rows that lie apart in the source (a pitch wider than the row) are copied one by one, all in one loop:
// at the widths of small textures and mips (a hundred bytes or so) a call and its setup per row would
// cost more than the row's bytes. Each row goes in 32-byte steps; the last step ends at the row's end
// and overlaps the one before it when the row is not a multiple of 32 bytes. The overlap writes the same
// bytes again, swapped alike: a row that is swapped holds whole swap units, so its last step starts at a
// unit too.
// Rows under 32 bytes go the same way by 16 or 8 bytes, rows under 8 bytes unit by unit. No byte outside
// a row is read.
template <uint32_t Mode>
__attribute__((target("avx2"), always_inline)) inline void Put16(uint8_t* d, const uint8_t* s, __m128i lane) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if constexpr (Mode != 0) v = _mm_shuffle_epi8(v, lane);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

template <uint32_t Mode>
inline void Put8(uint8_t* d, const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  v = Swap64<Mode>(v);
  std::memcpy(d, &v, 8);
}

template <uint32_t Mode>
__attribute__((target("avx2"))) void DecodeLinearAvx2(const uint8_t* src, size_t src_row, size_t row_bytes,
                                                      uint32_t rows, uint8_t* dst) {
  const __m128i lane = _mm_load_si128(reinterpret_cast<const __m128i*>(detail::kShuffle[Mode]));
  const __m256i shuffle = _mm256_broadcastsi128_si256(lane);
  if (row_bytes >= 32) {
    const size_t last = row_bytes - 32;
    for (uint32_t y = 0; y < rows; ++y, src += src_row, dst += row_bytes) {
      for (size_t i = 0; i < last; i += 32) Put<Mode>(dst + i, Load(src + i), shuffle);
      Put<Mode>(dst + last, Load(src + last), shuffle);
    }
  } else if (row_bytes >= 16) {
    const size_t last = row_bytes - 16;
    for (uint32_t y = 0; y < rows; ++y, src += src_row, dst += row_bytes) {
      Put16<Mode>(dst, src, lane);
      Put16<Mode>(dst + last, src + last, lane);
    }
  } else if (row_bytes >= 8) {
    const size_t last = row_bytes - 8;
    for (uint32_t y = 0; y < rows; ++y, src += src_row, dst += row_bytes) {
      Put8<Mode>(dst, src);
      Put8<Mode>(dst + last, src + last);
    }
  } else {
    for (uint32_t y = 0; y < rows; ++y, src += src_row, dst += row_bytes) {
      detail::SwapEndianCopyPlain(dst, src, row_bytes, Mode);
    }
  }
}
using LinearFn = void (*)(const uint8_t*, size_t, size_t, uint32_t, uint8_t*);
constexpr std::array<LinearFn, 4> kLinearAvx2 = {DecodeLinearAvx2<0>, DecodeLinearAvx2<1>, DecodeLinearAvx2<2>,
                                                 DecodeLinearAvx2<3>};

}  // namespace

namespace {

// Bytes of one unit of the endian swap mode (1 where nothing is swapped).
uint32_t SwapUnit(uint32_t endian) { return endian == 1 ? 2 : endian == 2 || endian == 3 ? 4 : 1; }

// A row of the format table: blocks of 1 to 16 bytes, a power of two, which the tiled kernels handle.
bool IsTableRow(const TextureFormatInfo& format) {
  return format.log2_bytes_per_block <= 4 && format.bytes_per_block == (1u << format.log2_bytes_per_block);
}

// Rows [y_begin, y_begin + rows) of a level of `height` rows, written to `dst` from its start. Every
// source offset comes from the row's own place in the level: the tiled offset of a row is not the offset
// of its band's first row plus its offset inside the band (for 1- and 2-byte blocks the macro-tile term
// carries into the bits the last step spreads). y_begin is 0 or a multiple of 8, so the rows start at a
// whole swap unit of the level and at a group of rows of the tiled layout.
size_t DecodeRows(const uint8_t* src, uint32_t width, uint32_t height, uint32_t y_begin, uint32_t rows, uint32_t pitch,
                  bool tiled, uint32_t endian, const TextureFormatInfo& format, uint8_t* dst, bool vector) {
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
  const bool per_row = row_bytes % SwapUnit(endian) == 0;
  const uint32_t copy_mode = per_row ? mode : 0;

  if (!tiled) {
    const size_t src_row = size_t{p} * bpb;
    const uint8_t* from = src + y_begin * src_row;
    if (src_row == row_bytes) {
      // Rows without gaps between them are one run, swapped from its start as the whole range is.
      SwapEndianCopy(dst, from, total, mode);
      return total;
    }
    // Rows apart in the source.
    if (vector) {
      kLinearAvx2[copy_mode](from, src_row, row_bytes, rows, dst);
    } else {
      for (uint32_t r = 0; r < rows; ++r) {
        SwapEndianCopy(dst + r * row_bytes, from + r * src_row, row_bytes, copy_mode);
      }
    }
  } else if (IsTableRow(format)) {
    const TiledLevel level{src, width, height, (p + 31) >> 5};
    (vector ? kTiled<true> : kTiled<false>)[log2][copy_mode](level, y_begin, y_end, dst);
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
  return DecodeRows(src, width, height, 0, height, pitch, tiled, endian, format, dst, HasAvx2());
}

size_t DecodeLevel2DBanded(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch, bool tiled,
                           uint32_t endian, const TextureFormatInfo& format, uint8_t* scratch, uint8_t* dst) {
  const size_t row_bytes = size_t{width} * format.bytes_per_block;
  const bool vector = HasAvx2();
  // Rows of whole swap units decode straight into `dst`: every byte is written once, by stores that fill
  // the destination row by row inside each macro tile, and nothing of `dst` is read back. A pass through
  // a band in the cache and a copy from there would store every byte twice, which costs as much as the
  // decode itself. So do linear rows without gaps, whatever their units: they are one swapped copy.
  const bool one_run = !tiled && (pitch == 0 || pitch == width);
  if (one_run || (row_bytes % SwapUnit(endian) == 0 && (!tiled || IsTableRow(format)))) {
    return DecodeRows(src, width, height, 0, height, pitch, tiled, endian, format, dst, vector);
  }
  // Otherwise the swap runs over the decoded bytes in place after the decode (its units straddle rows),
  // which must not read the destination: bands small enough to stay in the first-level cache, each
  // decoded into `scratch` and copied from there. A band is a whole number of groups of rows of the
  // tiled layout.
  constexpr size_t kBandBytes = 16 << 10;
  static_assert(kDecodeBandRows >= 8 && (kDecodeBandRows & (kDecodeBandRows - 1)) == 0);
  uint32_t band = kDecodeBandRows;
  while (band > 8 && band * row_bytes > kBandBytes) band /= 2;
  for (uint32_t y = 0; y < height; y += band) {
    const uint32_t rows = std::min(band, height - y);
    const size_t bytes = DecodeRows(src, width, height, y, rows, pitch, tiled, endian, format, scratch, vector);
    std::memcpy(dst + y * row_bytes, scratch, bytes);
  }
  return row_bytes * height;
}

size_t detail::DecodeLevel2DPortable(const uint8_t* src, uint32_t width, uint32_t height, uint32_t pitch, bool tiled,
                                     uint32_t endian, const TextureFormatInfo& format, uint8_t* dst) {
  return DecodeRows(src, width, height, 0, height, pitch, tiled, endian, format, dst, false);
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
