// What the command processor draws into: the Vulkan renderer over the host window, or nothing. Owns the
// process-wide renderer, teaches it the game's shaders as the game creates them, and keeps the
// after-present callback that drives the overlay. The GPU start-up, a floor below, reaches the sink, the
// teardown and the statistics through gpu/renderer_reach.h, which this module fills in at load.
//
// Lifetime: the process-wide renderer, the present callback and the installed observers are never
// destroyed by static destructors (the GPU thread and game threads may still use them at exit); the
// orderly stop belongs to the GPU start-up, which stops the GPU thread first. An observer, once installed,
// is never deleted (a hook on another thread may still be using it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/command_processor.h"
#include "gpu/d3d_observer.h"
#include "render/renderer.h"

namespace zq6rt::gpu {

// Called once, by the GPU start-up on the game thread that made the first GPU call; never null.
//  - ZQ6_GPU_RENDERER exactly "null": "GPU renderer: null (nothing is drawn)", a sink that draws nothing;
//  - no host window: "GPU renderer: no window to present to: nothing is drawn", the same;
//  - else a Vulkan renderer over the window becomes the process-wide one (internal height: the render
//    height setting, or the window's height clamped to 720..2160 when that is 0; shader packs from
//    ZQ6_SHADER_CACHE when not empty, else the shader-cache setting; GPU trace to ZQ6_GPU_TRACE for
//    ZQ6_GPU_TRACE_FRAMES swaps, default 120), its shader observer is installed, and
//    "GPU renderer: Vulkan (shader cache '<folder>')" is printed; a renderer sink is returned;
//  - a failed creation: "GPU renderer: <error>: nothing is drawn", a sink that draws nothing.
std::unique_ptr<zq6gpu::Sink> CreateSink(const zq6gpu::GuestMemory& memory);

// The process-wide renderer, or null before one was made. Any thread.
zq6render::Renderer* ActiveRenderer();
// Makes `renderer` the process-wide one (the launcher's own); the previous one is destroyed.
void AdoptOverlayRenderer(std::unique_ptr<zq6render::Renderer> renderer);
// The orderly end of the process-wide renderer, once its GPU thread has stopped: the observer CreateSink
// installed is taken out of the observer slot (it stays alive and registers nothing any more), then the
// renderer is destroyed on the calling thread, after any registration or statistics read in progress.
void ReleaseRenderer();
// Installs the after-present callback (empty: none). It runs on the presenting thread with the presented
// size; a call already running when it is replaced finishes on its own copy.
void SetPresentCallback(std::function<void(uint32_t width, uint32_t height)> callback);
// The process-wide renderer's statistics text, or "" without one.
std::string RendererStatsLine();

// What the registration of a created shader hands to Renderer::RegisterShader.
struct ShaderRegistration {
  uint32_t address = 0;  // guest physical address IM_LOAD will load the microcode from
  uint64_t hash = 0;     // the container's pack key
  bool is_vertex = false;
  std::vector<zq6render::VertexElementInfo> elements;
  uint64_t shape = 0;  // 0: the container's microcode block is unusable
};

// Reads the shader the game created from the container at guest `container` (the shader object at guest
// `shader`; `base` is the host address of guest address 0). Nothing (not registered) for a null shader, a
// container the parser refuses (at most 1 MiB), or an information block or element list outside the
// container. Every offset read from the container is checked against its size.
std::optional<ShaderRegistration> ReadCreatedShader(const uint8_t* base, zq6gfx::d3d::Stage stage, uint32_t container,
                                                    uint32_t shader);

// The D3D observer that registers created shaders with a renderer, while that renderer is the
// process-wide one.
class RendererObserver final : public zq6gfx::d3d::Observer {
 public:
  explicit RendererObserver(zq6render::Renderer* renderer) : renderer_(renderer) {}
  void OnShaderCreated(uint8_t* base, zq6gfx::d3d::Stage stage, uint32_t container, uint32_t shader) override;
  void OnDrawStateCommit(uint8_t*, uint32_t, uint32_t, uint32_t) override {}

 private:
  zq6render::Renderer* renderer_;
};

}  // namespace zq6rt::gpu
