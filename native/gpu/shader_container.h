// The game's D3D shader container and the shader objects its creation functions make, big-endian, as far
// as the host reads them. The shader cache, the renderer's shader registration, the shader observer and
// the demo game module all read these layouts from here. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/guest_bytes.h"

namespace zq6gfx {

// The container: a header, then the data area holding the microcode.
struct ShaderContainer {
  static constexpr uint8_t kMagic[3] = {0x10, 0x2A, 0x11};
  // The first word with its kind byte cleared.
  static constexpr uint32_t kMagicWord =
      uint32_t{kMagic[0]} << 24 | uint32_t{kMagic[1]} << 16 | uint32_t{kMagic[2]} << 8;
  static constexpr size_t kMinSize = 36;
  using Magic = zq6k::mem::BEField<uint32_t, 0>;       // kMagicWord | kind
  using Kind = zq6k::mem::BEField<uint8_t, 3>;         // bit 0: vertex shader
  using DataOffset = zq6k::mem::BEField<uint32_t, 4>;  // the header's size: the data area follows it
  using DataSize = zq6k::mem::BEField<uint32_t, 8>;    // total size = data offset + data size
  using InfoOffset = zq6k::mem::BEField<uint32_t, 24>;  // of the shader-information block, from the start
  using Reserved = zq6k::mem::BEField<uint64_t, 28>;   // must be zero
  static_assert(Reserved::kEnd == kMinSize);
};

// The shader-information block, at the container's information offset: where the microcode lies in the
// data area, then (vertex shaders) the declaration words and the vertex element words.
struct ShaderInfoBlock {
  using MicrocodeOffset = zq6k::mem::BEField<uint32_t, 0x00>;  // within the data area
  using MicrocodeSize = zq6k::mem::BEField<uint32_t, 0x04>;    // bytes
  using DeclarationCount = zq6k::mem::BEField<uint32_t, 0x18>;
  using ElementCount = zq6k::mem::BEField<uint32_t, 0x1C>;
  static constexpr size_t kDeclarations = 0x24;  // the declaration words, then the element words
  static_assert(ElementCount::kEnd <= kDeclarations);
};

// Shader objects: the guest address of the microcode's data area, and a header block laid out as the
// container's header, whose information block gives the live microcode (which the game may patch).
struct VertexShaderObject {
  using DataArea = zq6k::mem::BEField<uint32_t, 0x20>;
  static constexpr uint32_t kHeaderBlock = 0x368;
};
struct PixelShaderObject {
  using DataArea = zq6k::mem::BEField<uint32_t, 0x18>;
  static constexpr uint32_t kHeaderBlock = 0x28;
};

}  // namespace zq6gfx
