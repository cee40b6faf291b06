// The console GPU's (Xenos) texture and vertex formats, its tiled 2D layout and its endian swaps: the
// renderer's table-and-arithmetic layer. Apart from the format table (built once, never changed) it
// holds no state; every function touches only the buffers it is given.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "gpu/fetch_constants.h"

namespace zq6render::xenos {

using zq6gpu::DecodeTextureFetch;
using zq6gpu::TextureFetch;

// One row of the 64-row format table. vk_format 0 (VK_FORMAT_UNDEFINED) means unsupported.
struct TextureFormatInfo {
  uint32_t vk_format;
  uint32_t block_width;   // texels per block: 1, or 4 for block-compressed formats
  uint32_t block_height;
  uint32_t bytes_per_block;
  uint32_t log2_bytes_per_block;
  bool compressed;
  bool depth;             // a depth-stencil format
  const char* name;
};

// The row of the code's low six bits; unlisted codes give a row named "?" with VK_FORMAT_UNDEFINED.
const TextureFormatInfo& GetTextureFormat(uint32_t code);

// The Vulkan format of a vertex attribute of a Xenos vertex format; `size` (may be null) receives the
// element size in bytes. Unknown codes give VK_FORMAT_UNDEFINED and size 0.
VkFormat VertexVkFormat(uint32_t code, bool is_signed, bool is_integer, bool raw, uint32_t* size);

// Byte offset of block (x, y) in a tiled 2D surface whose rows are `pitch` blocks long, with blocks of
// 1 << log2_bytes_per_block bytes (log2 at most 4, as in the format table).
uint32_t TiledOffset2D(int32_t x, int32_t y, uint32_t pitch, uint32_t log2_bytes_per_block);

// The bytes a tiled level reaches from its start: the largest TiledOffset2D of its blocks plus one
// block. For blocks of 4 bytes and more this is pitch (rounded up to 32) x height x block size at most;
// for 1- and 2-byte blocks the tiled layout places blocks beyond that, so check, hash and watch this
// span, not the product. `pitch` 0 means the width. 0 for an empty level.
uint64_t TiledLevelSpan(uint32_t width_blocks, uint32_t height_blocks, uint32_t pitch_blocks,
                        uint32_t log2_bytes_per_block);

// Endian swap modes: 0 none, 1 bytes within 16-bit units, 2 bytes within 32-bit units, 3 16-bit halves
// of 32-bit units; any other value changes nothing. Bytes of an incomplete final unit stay as they are.
void SwapEndian(void* data, size_t length, uint32_t mode);
// The same into `dst`; `dst` may be `src` itself (no other overlap).
void SwapEndianCopy(void* dst, const void* src, size_t length, uint32_t mode);

// One 2D mip level (one layer) from guest memory into a linear, row-major, host-endian image of
// width x height blocks; returns the bytes written. `pitch_blocks` 0 means the width. The caller
// guarantees the source footprint is readable (TiledLevelSpan for tiled levels, pitch x (height - 1) +
// width blocks for linear ones); nothing is checked here.
size_t DecodeLevel2D(const uint8_t* src, uint32_t width_blocks, uint32_t height_blocks, uint32_t pitch_blocks,
                     bool tiled, uint32_t endian, const TextureFormatInfo& format, uint8_t* dst);

// DecodeLevel2D's bytes written to `dst` for a destination that must be written once and never read,
// such as a mapped upload buffer; returns the bytes written. Rows of whole swap units, and linear rows
// without gaps between them, are decoded straight into `dst`; other rows whose swap units straddle rows
// go in bands of at most kDecodeBandRows block rows, each decoded into `scratch` (at least
// kDecodeBandRows x width_blocks x bytes_per_block bytes) and copied from there to `dst` while it is still
// in the cache.
inline constexpr uint32_t kDecodeBandRows = 32;
size_t DecodeLevel2DBanded(const uint8_t* src, uint32_t width_blocks, uint32_t height_blocks, uint32_t pitch_blocks,
                           bool tiled, uint32_t endian, const TextureFormatInfo& format, uint8_t* scratch,
                           uint8_t* dst);

// Xenos compare-function and stencil-operation codes 0 to 7 (the values are Vulkan's own).
VkCompareOp CompareOp(uint32_t code);
VkStencilOp StencilOp(uint32_t code);

namespace detail {

using SwapCopyFn = void (*)(uint8_t* dst, const uint8_t* src, size_t length, uint32_t mode);
// Unit by unit: the reference the vector versions are compared with.
void SwapEndianCopyPlain(uint8_t* dst, const uint8_t* src, size_t length, uint32_t mode);

struct SwapVariant {
  const char* name;
  bool supported;  // by this processor
  SwapCopyFn copy;
};
// Every implementation built in, the plain one first; SwapEndianCopy uses the best supported.
std::span<const SwapVariant> SwapVariants();

// DecodeLevel2D without vector instructions (what processors without AVX2 run).
size_t DecodeLevel2DPortable(const uint8_t* src, uint32_t width_blocks, uint32_t height_blocks, uint32_t pitch_blocks,
                             bool tiled, uint32_t endian, const TextureFormatInfo& format, uint8_t* dst);

}  // namespace detail

}  // namespace zq6render::xenos
