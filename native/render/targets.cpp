// Render targets and resolves. Until targets are drawn into, no resolved image exists: a swap presents
// black, and resolves record nothing.
#include "render/renderer_impl.h"

namespace zq6render {

TargetImage* Renderer::Impl::FindResolved(uint32_t address) {
  const auto it = resolved.find(address);
  return it == resolved.end() ? nullptr : it->second.get();
}

void Renderer::Impl::EndRendering() {
  if (!rendering) return;
  vkCmdEndRendering(cmd);
  pass_colour = pass_depth = nullptr;
  rendering = false;
}

void Renderer::Impl::Resolve(const uint32_t* /*registers*/, const zq6gpu::DrawParams& /*params*/) {}

void Renderer::Impl::DestroyTargets() {
  if (ctx.device) vkDeviceWaitIdle(ctx.device);
  pass_colour = pass_depth = nullptr;
  const auto destroy = [this](TargetImage& t) {
    if (t.depth_view) vkDestroyImageView(ctx.device, t.depth_view, nullptr);
    t.depth_view = VK_NULL_HANDLE;
    ctx.DestroyImage(&t.image);
  };
  for (auto* table : {&colour_targets, &depth_targets}) {
    for (auto& [key, t] : *table) destroy(*t);
    table->clear();
  }
  for (auto* table : {&resolved, &resolved_depth}) {
    for (auto& [key, t] : *table) destroy(*t);
    table->clear();
  }
  for (auto& t : retired) destroy(*t);
  retired.clear();
}

}  // namespace zq6render
