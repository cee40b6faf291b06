// The D3D observer: the one process-wide receiver of what the hooks over the game's own D3D functions
// (diagnostics/d3d_hooks.h) see, and the records they hand it. The renderer's shader registration and the
// diagnostics' observers implement it.
#pragma once

#include <cstdint>

namespace zq6gfx::d3d {

enum class Stage : uint32_t { kVertex = 0, kPixel = 1 };

// The kinds of hooked call. The enumerator names are also the kinds' display names (ApiName).
enum class Api : uint8_t {
  SetVertexDeclaration,
  SetFVF,
  CreateVertexDeclaration,
  CreateVertexBuffer,
  CreateIndexBuffer,
  SetStreamSource,
  SetIndices,
  CreateTexture,
  CreateTextureHeader,
  CreateSurface,
  SetTexture,
  SetSamplerState,
  SetRenderTarget,
  SetDepthStencilSurface,
  Resolve,
  Clear,
  Swap,
  DrawVertices,
  DrawIndexedVertices,
  DrawIndexedVerticesUP,
  BeginVertices,
  EndVertices,
  LockVertexBuffer,
  LockIndexBuffer,
  TextureLevelAddress,
};
inline constexpr int kApiCount = 25;

// "SetTexture" for Api::SetTexture; "?" for a value outside the 25 kinds.
const char* ApiName(Api api);

// The kinds whose first argument is the device and whose call reports the device's command-buffer
// position before and after.
constexpr bool HasPositions(Api api) {
  return api == Api::Resolve || api == Api::Clear || api == Api::Swap || api == Api::DrawVertices ||
         api == Api::DrawIndexedVertices || api == Api::DrawIndexedVerticesUP || api == Api::BeginVertices ||
         api == Api::EndVertices;
}

// One hooked call, as it is handed to Observer::OnCall after the game's function returned.
struct Call {
  Api api;
  uint32_t function;   // guest address of the hooked game function
  uint32_t args[8];    // low words of r3 .. r10 at entry
  double f1;           // guest f1 at entry
  uint32_t result;     // low word of r3 after the call
  // The device's command-buffer write position (its big-endian word at +48) before and after the call,
  // for the kinds with HasPositions; 0 for the others.
  uint32_t position_before;
  uint32_t position_after;
};

// Receives the hooks' notices, on whichever game thread made the call (several at once). base is the
// host address of guest address 0; the other arguments are guest values.
class Observer {
 public:
  virtual ~Observer() = default;
  // A shader object was created from the shader container at `container`.
  virtual void OnShaderCreated(uint8_t* base, Stage stage, uint32_t container, uint32_t shader) = 0;
  // The game's draw-state commit ran; positions as in Call.
  virtual void OnDrawStateCommit(uint8_t* base, uint32_t device, uint32_t position_before,
                                 uint32_t position_after) = 0;
  virtual void OnCall(uint8_t* base, const Call& call) {}
};

// Installs the observer the hooks notify (null: none); the last caller wins. The caller keeps ownership
// and must keep an observer alive once it was installed, also after it was replaced: a hook running on
// another thread may still be using it.
void SetObserver(Observer* observer);
// The installed observer or null.
Observer* GetObserver();

}  // namespace zq6gfx::d3d
