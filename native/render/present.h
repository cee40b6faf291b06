// How the front image reaches the window when it fits its letterbox unscaled on a software device: by
// copies and a small compute pass instead of the blit. There the blit converting RGBA into the swapchain's
// BGRA is a textured draw over every pixel, dearer than the whole of the game's pass, while copies are
// memcpy; the pixels go through the frame's upload ring, where the pass swaps red and blue in place.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

namespace zq6render {

// Whether `front` and `swapchain` differ only in the order of red and blue (8-bit channels, both unsigned
// normalised or both sRGB).
bool RedBlueSwapped(VkFormat front, VkFormat swapchain);

// One memory barrier (synchronization2): the writes of `src_access` in `src_stage` before the accesses of
// `dst_access` in `dst_stage`; the compute passes over buffers stand between two copies with it.
void RecordMemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                         VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

// A compute pipeline of one of the renderer's own shaders whose only input is its push constants (device
// addresses of buffers and sizes).
class ComputePass {
 public:
  // Makes the pipeline at the first call; false from then on when it could not be made.
  bool Ready(VkDevice device, const uint32_t* code, size_t code_bytes, uint32_t push_bytes);
  // The caller makes sure no frame still uses the pipeline.
  void Destroy(VkDevice device);

 protected:
  // Binds the pipeline and pushes `push_bytes` of constants.
  void Bind(VkCommandBuffer cmd, const void* push, uint32_t push_bytes) const;

 private:
  VkShaderModule module_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  bool failed_ = false;
};

// The compute pass that swaps the first and third byte of every pixel of a buffer, by device address.
class PresentSwapPass : public ComputePass {
 public:
  bool Ready(VkDevice device);
  // Records the swap of `quads` groups of four pixels (16 bytes each) at `address` (at most
  // kMaxQuads), between a copy that wrote them and one that reads them.
  void Record(VkCommandBuffer cmd, uint64_t address, uint32_t quads) const;

  static constexpr uint32_t kQuadsPerGroup = 64;
  // One dispatch of at most 65535 groups, the least maxComputeWorkGroupCount[0] a device has.
  static constexpr uint64_t kMaxQuads = uint64_t(65535) * kQuadsPerGroup;
};

}  // namespace zq6render
