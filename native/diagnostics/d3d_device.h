// The game's D3D device record, big-endian, as far as the host reads it: the call hooks take the command
// buffer's write position from it, the shader observer the bound shaders and declaration, and the graphics
// model checks its view of the device against it. The demo game module lays its device out the same way.
// Header-only.
#pragma once

#include <cstdint>

#include "os/guest_bytes.h"

namespace zq6gfx::d3d {

struct D3DDevice {
  // The command buffer's write position: the guest address of the last word written.
  using CommandPosition = zq6k::mem::BEField<uint32_t, 0x30>;
  // The shadow of the GPU fetch constants, 768 bytes: 32 texture fetch constants of 6 words, which are
  // also 96 vertex fetch constants of 2 words, and the registers 0x4800 to 0x48BF in order.
  static constexpr uint32_t kFetchShadow = 0x400;
  using Declaration = zq6k::mem::BEField<uint32_t, 0x2DA4>;  // the current vertex declaration
  using IndexBuffer = zq6k::mem::BEField<uint32_t, 0x300C>;
  static constexpr uint32_t kRenderTargets = 0x3010;  // kRenderTargetCount words
  using DepthStencil = zq6k::mem::BEField<uint32_t, 0x3020>;
  static constexpr uint32_t kStreamBuffers = 0x3024;  // kStreamCount words
  static constexpr uint32_t kStreamStrides = 0x3068;  // kStreamCount bytes, in 4-byte units
  static constexpr uint32_t kTextures = 0x3078;       // kTextureCount words
  using PixelShader = zq6k::mem::BEField<uint32_t, 0x310C>;  // the bound shader objects
  using VertexShader = zq6k::mem::BEField<uint32_t, 0x3110>;

  static constexpr uint32_t kRenderTargetCount = 4;
  static constexpr uint32_t kStreamCount = 16;
  static constexpr uint32_t kTextureCount = 26;
};

}  // namespace zq6gfx::d3d
