// The renderer's side of the overlay and the render options. The overlay draw is still to come: it leaves
// the swapchain image as it is. The options are the defaults; their present mode reaches the swapchain.
#include "render/renderer_impl.h"

namespace zq6render {

void Renderer::Impl::ApplyShaderReload() {}

void Renderer::Impl::ApplyOptions() {
  if (!vulkan_started) return;
  ctx.requested_present_mode.store(int32_t(options.present_mode));
}

VkImageLayout Renderer::Impl::DrawOverlay(const zq6vk::Context::Frame& /*frame*/) {
  return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
}

void Renderer::Impl::DestroyOverlay() {}

}  // namespace zq6render
