/*
 * Builds a draw's vertex input from the shader's vertex fetches and the declared elements, and
 * holds the per-vertex byte helpers used with it. AssembleVertexInput walks the fetches in order
 * and matches each to an element. It then sorts the fetch into a dropped fetch, a stream the
 * shader reads itself, a constant input, or a Vulkan attribute on a per-slot binding, and records
 * swizzle fixes and float conversions for later passes over the vertex data. ApplySwizzle rewrites
 * components in place for a recorded fix, RectangleCorner derives a fourth vertex from three, and
 * VertexStreamFits and DependentStreamLength check ranges against guest physical memory.
 */
#include "render/vertex_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/fetch_constants.h"
#include "render/formats.h"

namespace zq6render {
namespace {

using zq6gfx::d3d::VertexFetch;

// Normal, tangent, binormal and blend indices: integer-like data the shaders read unconverted.
bool NormalLike(uint32_t usage) { return usage == 2 || usage == 3 || usage == 6 || usage == 7; }

// True when each of the four 3-bit selectors is 4 or 5. The mask keeps bits 1 and 2 of each field,
// which must read 1 and 0; for example all selectors 5 is 0xB6D, and 0xB6D & 0xDB6 = 0x924.
bool AllConstant(uint16_t swizzle) { return (swizzle & 0xDB6) == 0x924; }

// Three passes, each taking the first hit: register and swizzle both equal, then the register
// alone, then the fetch's instruction index. An earlier element beats a later one with the same
// register, and the result is null when none matches.
const VertexElementInfo* MatchElement(const VertexFetch& f, std::span<const VertexElementInfo> elements) {
  for (const auto& e : elements) {
    if (e.dst_register == f.dest_register && e.dst_swizzle == f.dest_swizzle) return &e;
  }
  for (const auto& e : elements) {
    if (e.dst_register == f.dest_register) return &e;
  }
  for (const auto& e : elements) {
    if (e.fetch_index == f.instruction) return &e;
  }
  return nullptr;
}

// The component layout ApplySwizzle needs: bytes per component, component count, and the bit
// pattern a constant one is written as. Formats not listed return false, and ApplySwizzle then
// leaves the data unchanged.
struct ComponentLayout {
  uint32_t size;
  uint32_t count;
  uint32_t one;
};

bool LayoutOf(uint32_t format, ComponentLayout* out) {
  switch (format) {
    case 6: *out = {1, 4, 255}; return true;
    case 25: *out = {2, 2, 0xFFFF}; return true;
    case 26: *out = {2, 4, 0xFFFF}; return true;
    case 31: *out = {2, 2, 0x3C00}; return true;
    case 32: *out = {2, 4, 0x3C00}; return true;
    case 33: *out = {4, 1, 1}; return true;
    case 34: *out = {4, 2, 1}; return true;
    case 35: *out = {4, 4, 1}; return true;
    case 36: *out = {4, 1, 0x3F800000}; return true;
    case 37: *out = {4, 2, 0x3F800000}; return true;
    case 38: *out = {4, 4, 0x3F800000}; return true;
    case 57: *out = {4, 3, 0x3F800000}; return true;
    default: return false;
  }
}

// Reads unaligned through memcpy in host byte order, zero-extended to 32 bits; any size other than
// 1 or 2 is read as 4.
uint32_t ReadComponent(const uint8_t* p, uint32_t size) {
  if (size == 1) return *p;
  if (size == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Stores only the low 8 or 16 bits of v for the smaller sizes.
void WriteComponent(uint8_t* p, uint32_t size, uint32_t v) {
  if (size == 1) {
    *p = uint8_t(v);
  } else if (size == 2) {
    const uint16_t h = uint16_t(v);
    std::memcpy(p, &h, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}

}  // namespace

// The shader input location for a declared usage and index, or -1 when there is none. For example
// usage 5 with index 2 gives 6, index 5 gives 12 + 1 = 13, and index 8 gives -1.
int InputLocation(uint32_t usage, uint32_t index) {
  switch (usage) {
    case 0: return index == 0 ? 0 : index == 1 ? 15 : -1;
    case 3: return index == 0 ? 1 : -1;
    case 6: return index == 0 ? 2 : -1;
    case 7: return index == 0 ? 3 : -1;
    case 5: return index < 4 ? int(4 + index) : index < 8 ? int(12 + index - 4) : -1;
    case 10: return index == 0 ? 8 : index == 1 ? 11 : -1;
    case 2: return index == 0 ? 9 : -1;
    case 1: return index == 0 ? 10 : -1;
    default: return -1;
  }
}

VertexLayout AssembleVertexInput(std::span<const VertexFetch> fetches, std::span<const VertexElementInfo> elements,
                                 uint32_t dependent_mask) {
  VertexLayout out;
  // The last nonzero stride seen per slot, for later fetches that give stride 0. Slots above 95
  // neither record nor inherit.
  std::array<uint32_t, 96> slot_stride{};
  for (const VertexFetch& f : fetches) {
    // 1. stride, inherited from an earlier fetch of the slot
    uint32_t stride = f.stride;
    // Depends on order: a stride-0 fetch takes only a stride set by an earlier fetch of the same
    // slot, and otherwise stays 0 and is dropped at step 3.
    if (f.slot <= 95) {
      if (stride != 0) {
        slot_stride[f.slot] = stride;
      } else {
        stride = slot_stride[f.slot];
      }
    }
    const auto drop = [&](const char* reason, const VertexElementInfo* e) {
      out.drops.push_back({f.instruction, reason, e ? int(e->usage) : -1, e ? int(e->usage_index) : -1, &f});
    };
    // 2. the declaration's element
    const VertexElementInfo* e = MatchElement(f, elements);
    if (!e) {
      drop("not in the container's element table", nullptr);
      continue;
    }
    // 3.
    if (stride == 0 || f.offset < 0) {
      drop("no stride or negative offset", e);
      continue;
    }
    // Fetch strides and offsets count 32-bit words, so both become bytes by x4, here and for the
    // binding stride.
    const uint32_t offset = uint32_t(f.offset) * 4;
    // 4. streams the shader reads itself
    const size_t position = size_t(e - elements.data());
    // A matched element in the first eight positions whose bit is set in dependent_mask gets no
    // attribute. Only the first fetch for it is recorded, with a swizzle fix when its swizzle
    // differs from the element's.
    if (position <= 7 && (dependent_mask >> position & 1)) {
      DependentStream& d = out.dependents[position];
      if (!d.used) {
        d = {true, f.is_signed != 0, f.integer != 0, f.slot, stride * 4, offset, f.format, {}};
        if (f.dest_swizzle != e->dst_swizzle) d.fix = {true, f.slot, offset, f.format, f.dest_swizzle, e->dst_swizzle};
      }
      continue;
    }
    // 5.
    const int location = InputLocation(e->usage, e->usage_index);
    if (location < 0) {
      drop("usage has no input location", e);
      continue;
    }
    // 6. a fetch of constants only: its values, on the constant binding
    if (AllConstant(f.dest_swizzle)) {
      // At most eight constants are taken, and later all-constant fetches vanish without a drop
      // record. Selector 5 stores float 1.0 bits and selector 4 stores 0.
      if (out.constants.size() < 8) {
        ConstantInput c{uint32_t(location), NormalLike(e->usage), {}};
        for (int j = 0; j < 4; ++j) c.value[j] = ((f.dest_swizzle >> (3 * j)) & 7) == 5 ? 0x3F800000u : 0u;
        out.constants.push_back(c);
      }
      continue;
    }
    // 7.
    if (f.dest_swizzle != e->dst_swizzle) {
      // Every difference is recorded, but only the first eight fixes are.
      out.differences.push_back({e->usage, e->usage_index, f.format, f.dest_swizzle, e->dst_swizzle});
      if (out.fixes.size() < 8) out.fixes.push_back({true, f.slot, offset, f.format, f.dest_swizzle, e->dst_swizzle});
    }
    // 8. format
    VkFormat format;
    uint32_t size = 0;
    // For usages that are not normal-like, formats 33-35 are declared as 1, 2 or 4 32-bit floats,
    // with a conversion record of which the first eight are kept. For example 34 gives
    // R32G32_SFLOAT and 8 bytes.
    if (f.format >= 33 && f.format <= 35 && !NormalLike(e->usage)) {
      static constexpr VkFormat kFloats[3] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                              VK_FORMAT_R32G32B32A32_SFLOAT};
      static constexpr uint32_t kComponents[3] = {1, 2, 4};
      format = kFloats[f.format - 33];
      size = 4 * kComponents[f.format - 33];
      if (out.conversions.size() < 8) {
        out.conversions.push_back({f.slot, offset, kComponents[f.format - 33], f.is_signed != 0});
      }
    } else {
      const bool normal_like = NormalLike(e->usage) || (f.format >= 33 && f.format <= 35);
      format = xenos::VertexVkFormat(f.format, f.is_signed, f.integer, normal_like, &size);
      if (format == VK_FORMAT_UNDEFINED) {
        drop("vertex format not supported", e);
        continue;
      }
    }
    // 9.
    if (uint64_t(offset) + size > uint64_t(stride) * 4) {
      drop("element larger than the stride", e);
      continue;
    }
    // 10.
    if (NormalLike(e->usage) && (f.format == 16 || f.format == 17)) out.packed_normal = true;
    // 11. binding of the slot
    uint32_t binding = 0;
    while (binding < out.bindings.size() && out.bindings[binding].slot != f.slot) ++binding;
    // A slot's binding stride is that of the first fetch to reach here, and later fetches of the
    // slot share it. A fetch needing a binding beyond kMaxVertexBindings is skipped with no drop
    // record.
    if (binding == out.bindings.size()) {
      if (out.bindings.size() == kMaxVertexBindings) continue;  // a ninth: silently
      out.bindings.push_back({f.slot, stride * 4});
    }
    // 12.
    const bool taken = std::any_of(out.attributes.begin(), out.attributes.end(),
                                   [&](const auto& a) { return a.location == uint32_t(location); });
    // The first fetch to reach a location keeps it, and later ones for it are dropped.
    if (taken) {
      drop("another fetch feeds the same input", e);
      continue;
    }
    out.attributes.push_back({uint32_t(location), binding, format, offset});
  }

  // Constant inputs: a location already fed, or repeated, loses its constant.
  std::vector<ConstantInput> kept;
  for (const auto& c : out.constants) {
    const bool fed = std::any_of(out.attributes.begin(), out.attributes.end(),
                                 [&](const auto& a) { return a.location == c.location; });
    const bool repeated =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.location == c.location; });
    if (!fed && !repeated) kept.push_back(c);
  }
  out.constants = std::move(kept);
  // The constant binding comes one past the slot bindings. Constant i sits at 16 x i bytes as four
  // 32-bit values, read as unsigned integers for normal-like usages and as floats otherwise.
  if (!out.constants.empty()) {
    out.constant_binding = true;
    const uint32_t binding = uint32_t(out.bindings.size());
    for (size_t i = 0; i < out.constants.size(); ++i) {
      const auto& c = out.constants[i];
      out.attributes.push_back({c.location, binding,
                                c.integer ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32G32B32A32_SFLOAT,
                                uint32_t(16 * i)});
    }
  }
  return out;
}

// Builds a map m in which component i of each vertex takes t[m[i]], where t holds the vertex's own
// components, then the one pattern at 4 and zero at 5. A live selector past the format's count
// becomes one when it is 3 or 5 and zero otherwise. Selectors 6 and 7, and container selectors
// past the count, keep the identity. For example, two components with container 0,1 and live 1,0
// give m = {1,0,2,3}, which swaps the pair in every vertex.
void ApplySwizzle(uint8_t* data, size_t n, uint32_t stride, const SwizzleFix& fix) {
  ComponentLayout l;
  if (!LayoutOf(fix.format, &l)) return;
  uint32_t m[4] = {0, 1, 2, 3};
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t d = (fix.container >> (3 * j)) & 7;
    const uint32_t s = (fix.live >> (3 * j)) & 7;
    if (d < l.count && s < 6) {
      uint32_t mapped = s;
      if (s >= l.count) mapped = (s == 3 || s == 5) ? 4 : 5;
      m[d] = mapped;
    }
  }
  // An identity map means no bytes change, so the vertex loop is skipped.
  if (m[0] == 0 && m[1] == 1 && m[2] == 2 && m[3] == 3) return;
  for (size_t v = 0; v < n; ++v) {
    uint8_t* p = data + v * stride + fix.offset;
    uint32_t t[6] = {};
    // All components are read before any is written, so a permutation never reads a value it has
    // already overwritten.
    for (uint32_t i = 0; i < l.count; ++i) t[i] = ReadComponent(p + i * l.size, l.size);
    t[4] = l.one;
    t[5] = 0;
    for (uint32_t i = 0; i < l.count; ++i) WriteComponent(p + i * l.size, l.size, t[m[i]]);
  }
}

// Normal halves scale the 11-bit significand: 0x3C00 has exponent 15 and gives 1024 x 2^-10 = 1.0.
// Subnormals scale the mantissa by 2^-24. The sign is ORed in afterwards, so negative zero keeps
// its sign.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  const uint32_t mantissa = h & 0x3FF;
  float value;
  if (exponent == 0) {
    value = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits |= sign;
  std::memcpy(&value, &bits, 4);
  return value;
}

// A biased float exponent of 112 or less gives signed zero, and 143 or more gives infinity.
// Between those, the exponent is rebiased by 112 and the low 13 mantissa bits are dropped without
// rounding, so 1.0f (exponent 127) becomes 15 << 10 = 0x3C00.
uint16_t FloatToHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  if (exponent <= 112) return sign;
  if (exponent >= 143) return sign | 0x7C00;
  return sign | uint16_t((exponent - 112) << 10) | uint16_t((bits >> 13) & 0x3FF);
}

// Writes d = b + c - a per component, the corner opposite a that completes a parallelogram. 8-bit
// unorm clamps, so b 250, c 100, a 50 gives 300 and is stored as 255. Halves are computed through
// float, and any other format leaves d unwritten.
void RectangleCorner(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, uint32_t format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_UNORM:
      for (int i = 0; i < 4; ++i) d[i] = uint8_t(std::clamp(int(b[i]) + int(c[i]) - int(a[i]), 0, 255));
      return;
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_SFLOAT: {
      const int n = format == VK_FORMAT_R16G16_SFLOAT ? 2 : 4;
      for (int i = 0; i < n; ++i) {
        uint16_t ha, hb, hc;
        std::memcpy(&ha, a + 2 * i, 2);
        std::memcpy(&hb, b + 2 * i, 2);
        std::memcpy(&hc, c + 2 * i, 2);
        const uint16_t hd = FloatToHalf(HalfToFloat(hb) + HalfToFloat(hc) - HalfToFloat(ha));
        std::memcpy(d + 2 * i, &hd, 2);
      }
      return;
    }
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32B32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_SFLOAT: {
      const int n = format == VK_FORMAT_R32_SFLOAT ? 1 : format == VK_FORMAT_R32G32_SFLOAT ? 2
                    : format == VK_FORMAT_R32G32B32_SFLOAT ? 3 : 4;
      for (int i = 0; i < n; ++i) {
        float fa, fb, fc;
        std::memcpy(&fa, a + 4 * i, 4);
        std::memcpy(&fb, b + 4 * i, 4);
        std::memcpy(&fc, c + 4 * i, 4);
        const float fd = fb + fc - fa;
        std::memcpy(d + 4 * i, &fd, 4);
      }
      return;
    }
    default:
      return;
  }
}

// The start is address + base x stride and must not be negative; with address 0x1000, base -2 and
// stride 32 it is 0xFC0. The end adds stride x count in 128 bits so it cannot wrap, and must not
// pass the physical memory size.
bool VertexStreamFits(uint32_t address, int64_t base, uint32_t stride, uint64_t count) {
  const int64_t start = int64_t(address) + base * int64_t(stride);
  if (start < 0) return false;
  const unsigned __int128 end = (unsigned __int128)uint64_t(start) + (unsigned __int128)stride * count;
  return end <= zq6k::mem::kPhysicalMemorySize;
}

// Returns the masked length from dword1, or 0 when that length is zero, exceeds
// kMaxDependentStream, or would end more than 3 bytes past physical memory.
uint32_t DependentStreamLength(uint32_t address, uint32_t dword1) {
  const uint32_t length = dword1 & zq6gpu::kVertexFetchSizeMask;
  if (length == 0 || length > kMaxDependentStream) return 0;
  if (uint64_t(address) + length > zq6k::mem::kPhysicalMemorySize + 3ull) return 0;
  return length;
}

}  // namespace zq6render
