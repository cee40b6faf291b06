// The draw path: turning a guest draw into a Vulkan draw is still to come; draws record nothing.
#include "render/renderer_impl.h"

namespace zq6render {

void Renderer::Impl::Draw(const uint32_t* /*registers*/, const zq6gpu::DrawParams& /*params*/) {}

void Renderer::Impl::ResetDrawBindings() {
  draw.last_pipeline = VK_NULL_HANDLE;
  draw.vs_constants.valid = false;
  draw.ps_constants.valid = false;
  draw.frame_filter_draws = 0;
  draw.filters.NewFrame();
}

}  // namespace zq6render
