// The process-wide renderer as the GPU floor reaches it. The Vulkan renderer's floor owns it
// (render/gpu_renderer.h) and, being above this one, fills the record in when the program loads; until
// then (a program or test without it) the GPU start-up gets a sink that draws nothing and the rest does
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gpu/command_processor.h"

namespace zq6rt::gpu {

struct RendererReach {
  // The sink the GPU start-up draws into (CreateSink); never null.
  std::unique_ptr<zq6gpu::Sink> (*create_sink)(const zq6gpu::GuestMemory& memory);
  // The orderly end of the process-wide renderer once the GPU thread has stopped (ReleaseRenderer).
  void (*release)();
  // The renderer's statistics text for the GPU report, "" without a renderer (RendererStatsLine).
  std::string (*stats_line)();
  // Presents the newest overlay frame once; false without a renderer (the stuck-present test aid).
  bool (*present_overlay)();
  // Reloads the shader packs from `folder`, which the first-start build has just made; nothing without a
  // renderer.
  void (*reload_shader_cache)(const std::string& folder);
};

// Registers the reach (the record must outlive the process's GPU threads).
void SetRendererReach(const RendererReach* reach);
// The registered reach, or one that makes sinks drawing nothing and does nothing else.
const RendererReach& RegisteredRenderer();

// A sink that draws nothing.
class NullSink final : public zq6gpu::Sink {
 public:
  void OnDraw(const uint32_t*, const zq6gpu::DrawParams&) override {}
};

}  // namespace zq6rt::gpu
