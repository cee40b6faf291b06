// How the front image reaches the window when it fits its letterbox unscaled on a software device: by
// copies and a small compute pass instead of the blit. There the blit converting RGBA into the swapchain's
// BGRA is a textured draw over every pixel, dearer than the whole of the game's pass, while copies are
// memcpy; the pixels go through the frame's upload ring, where the pass swaps red and blue in place.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

namespace zq6render {

// Whether `front` and `swapchain` differ only in the order of red and blue (8-bit channels, both unsigned
// normalised or both sRGB).
bool RedBlueSwapped(VkFormat front, VkFormat swapchain);

// The compute pass that swaps the first and third byte of every pixel of a buffer, by device address.
class PresentSwapPass {
 public:
  // Makes the pipeline at the first call; false from then on when it could not be made.
  bool Ready(VkDevice device);
  // Records the swap of `quads` groups of four pixels (16 bytes each) at `address` (at most
  // kMaxQuads), between a copy that wrote them and one that reads them.
  void Record(VkCommandBuffer cmd, uint64_t address, uint32_t quads) const;
  // The caller makes sure no frame still uses the pipeline.
  void Destroy(VkDevice device);

  static constexpr uint32_t kQuadsPerGroup = 64;
  // One dispatch of at most 65535 groups, the least maxComputeWorkGroupCount[0] a device has.
  static constexpr uint64_t kMaxQuads = uint64_t(65535) * kQuadsPerGroup;

 private:
  VkShaderModule module_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  bool failed_ = false;
};

}  // namespace zq6render
