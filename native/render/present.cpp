// The present's red-blue swap (present.h).
#include "render/present.h"

#include "render_shaders/present_swap.comp.h"

namespace zq6render {

namespace {

// The swap shader's push constants as Record fills them. Its sizeof (16 bytes) is both the range
// Ready declares and the byte count Bind pushes, so adding a field changes both.
struct SwapPush {
  uint64_t pixels;  // device address, 16-byte aligned
  uint32_t quads;
  // Record always writes 0 here. It pads the block to 16 bytes.
  uint32_t unused;
};

}  // namespace

// A global memory barrier: it names no buffer or image, so it orders the given accesses over every
// resource the command buffer touches.
void RecordMemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                         VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  barrier.srcStageMask = src_stage;
  barrier.srcAccessMask = src_access;
  barrier.dstStageMask = dst_stage;
  barrier.dstAccessMask = dst_access;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

bool RedBlueSwapped(VkFormat front, VkFormat swapchain) {
  // Order-free: either side may hold the red-first format. Mixing UNORM and sRGB, for example
  // R8G8B8A8_SRGB against B8G8R8A8_UNORM, gives false.
  const auto pair = [&](VkFormat a, VkFormat b) {
    return (front == a && swapchain == b) || (front == b && swapchain == a);
  };
  return pair(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM) ||
         pair(VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB);
}

// Once the pipeline exists, later calls return true at once and ignore their arguments. Once a
// build has failed, they return false without retrying until Destroy clears failed_.
bool ComputePass::Ready(VkDevice device, const uint32_t* code, size_t code_bytes, uint32_t push_bytes) {
  if (pipeline_) return true;
  if (failed_) return false;
  VkShaderModuleCreateInfo module{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module.codeSize = code_bytes;
  module.pCode = code;
  const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &range;
  // The && stops at the first failure, so the layout is only made after the module. Destroy frees
  // whichever of the two was made.
  if (vkCreateShaderModule(device, &module, nullptr, &module_) == VK_SUCCESS &&
      vkCreatePipelineLayout(device, &layout, nullptr, &layout_) == VK_SUCCESS) {
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module_;
    info.stage.pName = "main";
    info.layout = layout_;
    if (vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_) == VK_SUCCESS) return true;
    // Cleared so that Destroy does not hand the failed call's output to vkDestroyPipeline.
    pipeline_ = VK_NULL_HANDLE;
  }
  Destroy(device);
  // Set after Destroy, because Destroy resets the whole object, this flag included.
  failed_ = true;
  return false;
}

void ComputePass::Bind(VkCommandBuffer cmd, const void* push, uint32_t push_bytes) const {
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
}

// Only handles that were made are destroyed, so a half-built pass is handled. The reset also
// clears failed_, which lets a later Ready build again.
void ComputePass::Destroy(VkDevice device) {
  if (pipeline_) vkDestroyPipeline(device, pipeline_, nullptr);
  if (layout_) vkDestroyPipelineLayout(device, layout_, nullptr);
  if (module_) vkDestroyShaderModule(device, module_, nullptr);
  *this = ComputePass{};
}

bool PresentSwapPass::Ready(VkDevice device) {
  return ComputePass::Ready(device, kPresentSwapComp, sizeof kPresentSwapComp, sizeof(SwapPush));
}

void PresentSwapPass::Record(VkCommandBuffer cmd, uint64_t address, uint32_t quads) const {
  const SwapPush push{address, quads, 0};
  // The copy that filled the ring must land before the shader reads and rewrites those pixels in
  // place.
  RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  Bind(cmd, &push, sizeof push);
  // Rounds up to whole groups of 64 quads: 100 quads give (100 + 63) / 64 = 2 groups, and 0 quads
  // give an empty dispatch.
  vkCmdDispatch(cmd, (quads + kQuadsPerGroup - 1) / kQuadsPerGroup, 1, 1);
  // The swapped pixels must be written before the copy back into the window reads them.
  RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

}  // namespace zq6render
