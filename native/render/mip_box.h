// The box filter of snapshot mip levels that are not a halving of the level above (a 3 x 3 level made
// 1 x 1, 5 made 2): a linear blit samples such a level at one point, where the level must be the average
// of every pixel it covers. The levels pass through buffers (the frame's upload ring) and a compute pass.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "render/present.h"

namespace zq6render {

namespace mip_box {

// Whether a blit with a linear filter makes `to` from `from` exactly: each side halved (an even side) or
// kept (a side of 1), so that every destination pixel samples the middle of the pixels it covers.
bool BlitIsExact(uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height);

// How the compute pass reads and writes a texel of the format: its 32-bit words (1 or 2) and how a word
// holds its channels (MipBoxPass::kUnorm8x4 ...); false for a format it does not know.
struct TexelLayout {
  uint32_t encoding = 0;
  uint32_t words = 0;
};
bool LayoutOf(uint32_t vk_format, TexelLayout* out);

}  // namespace mip_box

// The compute pass: one level from the one above it, both in a buffer by device address.
class MipBoxPass : public ComputePass {
 public:
  enum Encoding : uint32_t { kUnorm8x4 = 0, kUnorm10x3_2 = 1, kHalf2 = 2, kFloat = 3 };
  bool Ready(VkDevice device);
  // Records the filter of the packed level at `source` (from_width x from_height texels) into the packed
  // level at `destination`, between a copy that wrote the source and one that reads the destination.
  void Record(VkCommandBuffer cmd, uint64_t source, uint64_t destination, uint32_t from_width, uint32_t from_height,
              uint32_t to_width, uint32_t to_height, const mip_box::TexelLayout& layout) const;
};

}  // namespace zq6render
