// Render targets and resolved images: the Vulkan images that stand for the console's EDRAM surfaces and
// for the guest textures the game resolves them into. The present path shows the resolved image whose
// guest address is the swap's front buffer.
#pragma once

#include <cstdint>

#include "render/context.h"

namespace zq6render {

struct TargetImage {
  zq6vk::Image image;
  uint32_t layout = 0;     // VkImageLayout, kept current by Renderer::Impl::Transition
  uint32_t aspect = 1;     // 1 colour, 6 depth and stencil
  bool is_depth = false;
  VkImageView depth_view = VK_NULL_HANDLE;  // resolved depth images: a depth-only view
  uint32_t heap_index = 0;                  // resolved images: slot in descriptor set 0
  uint32_t width = 0;                       // in render pixels
  uint32_t height = 0;
  uint32_t samples = 1;                     // effective sample count 1, 2 or 4
  uint64_t resolve_frame = 0;
  bool mips_valid = false;
  uint32_t edram_base = 0;
  uint32_t format = 0;
  uint8_t clear_state = 0;  // 0 drawn contents, 1 holds the clear value, 2 clear recorded, not executed
  float clear_value[4] = {0, 0, 0, 0};
  uint32_t clear_stencil = 0;
};

}  // namespace zq6render
