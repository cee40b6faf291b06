// The demo's D3D scene and its small D3D library, in the shape of the game's translated code.
//
// The library is the game's own version (the original) of the hooked and probed D3D functions the scene
// calls: a device in guest memory whose word at +0x30 holds the guest address of the last command word
// written, and command-writing calls that append whole PM4 packets. The device keeps the current state
// as the game's library does (declaration, index buffer, render targets, depth-stencil surface, streams
// and strides, sampler textures) and a shadow of the GPU fetch constants at +0x400 (textures by their
// physical addresses, stream j in vertex slot 95 - j); resources are objects whose common word holds
// their type. The scene creates its resources and shaders on a loading thread of its own, then runs its
// frames on the calling thread: render targets, clear, a declaration or an FVF, two streams, indices, two
// textures and two sampler states, four kinds of draw (each commits the draw state, which writes the
// shadow's fetch constants to their registers, through the override table before its draw packets; a
// long indexed draw takes two draw packets), a pass with only a depth-stencil surface, resolves into a
// texture and its mip level 1, a few probed functions without a hook, and the swap of a front-buffer
// texture, which hands the reserved swap packet space and the texture's fetch constant to VdSwap. The
// frame loop (demo_frames.h) paces the frames.
//
// Shaders: the loading thread creates the scene's vertex and pixel shader and a second pixel shader from
// a container it makes from the first with one word changed (which no shader pack has). A shader object
// keeps its data area's address at +0x20 (vertex) or +0x18 (pixel) and a copy of its container from
// +0x368 (vertex) or +0x28 (pixel) on, whose program record names the live microcode; the frames bind
// objects at device +0x3110 (vertex) and +0x310C (pixel) through two probed functions without a hook, and
// each commit loads the bound shaders' live microcode with one IM_LOAD each. The depth-only pass binds
// the changed pixel shader; the vertex shader is bound under two declarations (the frames alternate a
// declaration and an FVF).
//
// ZQ6_DEMO_D3D_FAULT=<name> makes the library disagree with itself once, in one call of the middle
// frame (of GameAccess::frames): "register" (a fetch-constant register written with another value than the shadow's), "count"
// (a draw packet's index count), "jump" (a segment-jump packet in a draw's commands), "stale" (a
// texture's size word left in the shadow from the texture bound before), "resolve" (a copy destination a
// page off the texture's base), "patch" (one word of the vertex shader's live microcode changed, from that
// frame on), "unregistered" (the depth-only pass binds a pixel shader object that no creation returned);
// or once while loading: "magic" (one more vertex shader created from a container with a bad magic).
//
// It reaches guest memory, the kernel imports and the override table only through GameAccess, so a test
// program can run the same scene through the host's own tables; the library's originals must answer the
// override table's trampolines meanwhile (LibraryOriginal), and kLoaderThreadAddress must lead to
// LoaderThread in the image's function table.
//
// Lines logged: "demo: d3d device %08X commands %08X..%08X" (the device and the first and last word of
// the command buffer), "demo: d3d marker %08X word %08X" (a block whose first word the scene sets, passed
// as an argument of probed calls) and, at the end, "demo: calls %08X %u" for every probed function whose
// original ran, with the number of its runs, and "demo: d3d shaders: commits %u (%u with the changed pixel
// shader), created vs %u ps %u, containers vs %u ps %u, pairs %zu": over the whole run, the commits, the
// creations from valid containers (TallyShaderCreation) and their distinct containers, the distinct bound
// object pairs that the scene's commits loaded.
#pragma once

#include <rex/ppc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace demo::d3d {

struct GameAccess {
  uint8_t* base = nullptr;
  std::function<void(uint32_t slot, PPCContext& ctx, uint8_t* base)> call_import;
  std::function<void(uint32_t slot, PPCContext& ctx, uint8_t* base)> call_override;
  std::function<void(std::string_view line)> log;
  // A failed check is logged as "demo check failed: <what>" and counted by the caller.
  std::function<void(bool ok, std::string_view what)> check;
  // How often the original of an override slot has run.
  std::function<uint32_t(uint32_t slot)> original_calls;
  // The frames the scene will play (ZQ6_DEMO_D3D_FAULT's fault goes into frame frames / 2).
  uint32_t frames = 0;
};

// Guest address of the loading thread's entry.
inline constexpr uint32_t kLoaderThreadAddress = 0x826F2000;

// Counts a shader made from a valid container (its bytes) for the scene's closing line, which tells what
// the whole run did with shaders: the other scenarios that create shaders call it too.
void TallyShaderCreation(const uint8_t* container, size_t size, bool vertex);

// The library's original of an override slot, or null where it has none.
PPCFunc* LibraryOriginal(uint32_t slot);

// The loading thread: r3 is the scene's data block.
void LoaderThread(PPCContext& ctx, uint8_t* base);

// The scene, played on the calling guest thread: Begin, then one Draw and one Present per frame, then End.
class SceneRun {
 public:
  SceneRun(const GameAccess& access, PPCContext& ctx) : access_(access), ctx_(ctx) {}
  // Makes the device, its command buffer and the scene's data and waits for the loading thread; false
  // when the scene cannot play (a failed check says why).
  bool Begin();
  // The frame's calls up to its swap.
  void Draw(uint32_t frame);
  // The library's swap: it reserves the swap packet's room in the command buffer and hands it to VdSwap.
  void Present();
  // Logs the probed functions' calls.
  void End();

 private:
  const GameAccess& access_;
  PPCContext& ctx_;
  uint32_t data_ = 0;
};

}  // namespace demo::d3d
