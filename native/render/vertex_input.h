// Vertex input assembly: the console's vertex shaders fetch their own vertex data, the translated ones
// read Vulkan attributes by declaration usage (or a few streams through a device address). This layer
// turns a vertex shader's fetch list and its container's elements into bindings, attributes, the streams
// the shader reads itself, constant inputs and the CPU-side fixes of the uploaded bytes. Everything here
// is a pure function of its arguments; the draw path uploads and reports.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/fetch_scan.h"
#include "kernel/mem/arena.h"
#include "render/renderer.h"

namespace zq6render {

inline constexpr uint32_t kMaxVertexBindings = 8;

// Components of one element rewritten for every vertex: the microcode's (live) swizzle against the
// declaration's (container) swizzle.
struct SwizzleFix {
  bool used = false;
  uint32_t slot = 0;
  uint32_t offset = 0;  // bytes
  uint32_t format = 0;  // vertex format
  uint16_t live = 0;
  uint16_t container = 0;
};

struct VertexBinding {
  uint32_t slot;    // fetch-constant slot
  uint32_t stride;  // bytes
};

// A stream the translated shader reads itself through the DrawBlock (by container-element position).
struct DependentStream {
  bool used = false;
  bool is_signed = false;
  bool integer = false;
  uint32_t slot = 0;
  uint32_t stride = 0;  // bytes
  uint32_t offset = 0;  // bytes
  uint32_t format = 0;
  SwizzleFix fix;
};

struct ConstantInput {
  uint32_t location;
  bool integer;
  std::array<uint32_t, 4> value;
};

// 32-bit integers read as floats: the upload converts them.
struct IntegerConversion {
  uint32_t slot;
  uint32_t offset;  // bytes
  uint32_t components;  // 1, 2 or 4
  bool is_signed;
};

struct DroppedFetch {
  uint16_t instruction;
  const char* reason;
  int usage;  // of the matched element; -1 without one
  int usage_index;
  const zq6gfx::d3d::VertexFetch* fetch;
};

struct SwizzleDifference {
  uint32_t usage;
  uint32_t usage_index;
  uint32_t format;
  uint16_t live;
  uint16_t container;
};

struct VertexLayout {
  std::vector<VertexBinding> bindings;  // binding number = position; the constant binding not included
  std::vector<VkVertexInputAttributeDescription> attributes;
  std::array<DependentStream, 8> dependents{};
  std::vector<ConstantInput> constants;  // all kept ones, in order (offset 16 x index)
  bool constant_binding = false;         // an extra stride-0 binding numbered bindings.size()
  std::vector<SwizzleFix> fixes;
  std::vector<IntegerConversion> conversions;
  bool packed_normal = false;  // bit 0 of the vertex specialization constant
  std::vector<DroppedFetch> drops;
  std::vector<SwizzleDifference> differences;

  bool AnyDependent() const {
    for (const auto& d : dependents) {
      if (d.used) return true;
    }
    return false;
  }
};

// The input location of a declaration usage and index; -1 for none.
int InputLocation(uint32_t usage, uint32_t usage_index);

VertexLayout AssembleVertexInput(std::span<const zq6gfx::d3d::VertexFetch> fetches,
                                 std::span<const VertexElementInfo> elements, uint32_t dependent_mask);

// Rewrites one element of `n` vertices `stride` bytes apart so that each component reads what the
// microcode's selectors ask for (a missing w or a constant one reads "one", a missing y/z or constant zero
// reads 0). Host-order data.
void ApplySwizzle(uint8_t* data, size_t n, uint32_t stride, const SwizzleFix& fix);

// The fourth corner D = B + C - A of a rectangle, per component of one attribute of `format` (a VkFormat)
// at the same offset in each vertex: bytes clamped to 0..255, half floats through single precision, floats;
// other formats keep C. `d` starts as a copy of C.
void RectangleCorner(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, uint32_t format);
float HalfToFloat(uint16_t h);
// Re-biases the exponent and truncates the mantissa; exponents of 112 and below give signed zero, of 143
// and above signed infinity.
uint16_t FloatToHalf(float f);

// Guest ranges, computed in 64 bits so that no value of the guest's wraps a check.
inline constexpr uint32_t kMaxDependentStream = 0x800000;
// A vertex stream of `count` vertices from vertex `base` (signed) stays inside physical memory.
bool VertexStreamFits(uint32_t address, int64_t base, uint32_t stride, uint64_t count);
// A dependent stream's length from its fetch constant's dword 1; 0 when the stream cannot be uploaded.
uint32_t DependentStreamLength(uint32_t address, uint32_t dword1);

}  // namespace zq6render
