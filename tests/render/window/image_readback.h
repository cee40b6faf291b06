// Reads images back to the host outside the renderer's frames: a one-time command buffer of its own
// copies into a mapped buffer (for render targets and resolved images, one mip level; the depth aspect of
// depth images).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "render/renderer_impl.h"

namespace zq6test {

// Bytes per pixel of what ReadImage returns for an image format.
inline uint32_t ReadbackBytesPerPixel(uint32_t format) {
  switch (format) {
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT: return 8;
    default: return 4;  // RGBA8, A2B10G10R10, R16G16F, R32F; the depth aspect of D32S8 as floats
  }
}

// Pixels read back from an image of `format` with their 8-bit channels put in R, G, B, A order (blue and
// red exchanged for B8G8R8A8; other formats as they are).
inline void InRgbaOrder(uint32_t format, std::vector<uint8_t>* pixels) {
  if (format != VK_FORMAT_B8G8R8A8_UNORM) return;
  for (size_t i = 0; i + 3 < pixels->size(); i += 4) std::swap((*pixels)[i], (*pixels)[i + 2]);
}

// Runs `record` (the command buffer and a mapped buffer of `bytes` to copy into) in a one-time command
// buffer of its own, waits for the queue, and returns the buffer's bytes; empty when no buffer could be
// made. No frame may be open.
inline std::vector<uint8_t> ReadBack(zq6render::Renderer::Impl& r, uint64_t bytes,
                                     const std::function<void(VkCommandBuffer, VkBuffer)>& record) {
  zq6vk::Buffer staging;
  if (!r.ctx.CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, &staging) || !staging.mapped) return {};

  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.queueFamilyIndex = r.ctx.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(r.ctx.device, &pool_info, nullptr, &pool);
  VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(r.ctx.device, &alloc, &cmd);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  record(cmd, staging.buffer);
  vkEndCommandBuffer(cmd);

  VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  command.commandBuffer = cmd;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &command;
  vkQueueSubmit2(r.ctx.queue, 1, &submit, VK_NULL_HANDLE);
  vkQueueWaitIdle(r.ctx.queue);

  const auto* mapped = static_cast<const uint8_t*>(staging.mapped);
  std::vector<uint8_t> out(mapped, mapped + bytes);
  vkDestroyCommandPool(r.ctx.device, pool, nullptr);
  r.ctx.DestroyBuffer(&staging);
  return out;
}

// One mip level (0 unless asked) of a single-sampled image, rows tightly packed, 8-bit colour as R, G, B, A whichever order the
// image keeps them in (B8G8R8A8 images are read back with blue and red exchanged); empty when it could not
// be read. No frame may be open; the image stays in its recorded layout.
inline std::vector<uint8_t> ReadImage(zq6render::Renderer::Impl& r, const zq6render::TargetImage& t,
                                      uint32_t level = 0) {
  const uint32_t width = std::max(1u, t.width >> level), height = std::max(1u, t.height >> level);
  const uint64_t bytes = uint64_t(width) * height * ReadbackBytesPerPixel(t.image.format);
  std::vector<uint8_t> pixels = ReadBack(r, bytes, [&](VkCommandBuffer cmd, VkBuffer buffer) {
    const VkImageLayout recorded = VkImageLayout(t.layout);
    const auto barrier = [&](VkImageLayout from, VkImageLayout to) {
      zq6render::LevelBarrier(cmd, t.image.image, 0, t.image.mip_levels, 1, from, to, t.aspect);
    };
    barrier(recorded, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {t.is_depth ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : uint32_t(VK_IMAGE_ASPECT_COLOR_BIT),
                               level, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            recorded == VK_IMAGE_LAYOUT_UNDEFINED ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : recorded);
  });
  InRgbaOrder(t.image.format, &pixels);
  return pixels;
}

}  // namespace zq6test
