/*
 * Turns one draw's guest register words into host-side decisions that need no device. It takes a
 * single snapshot of the registers, copies each constant block while detecting a change, and maps
 * the guest primitive type to a Vulkan topology. Guest indices are read and rewritten into lists
 * Vulkan can draw: ReadIndices yields widened indices and their minimum, BuildIndexList rebases by
 * that minimum, and NarrowIndices can shrink the result to 16 bits. Viewport and scissor are
 * scaled from a 1280x720 guest space to the render size. The rest covers the upload-ring copy and
 * attribute ranges for the draw log.
 */
#include "render/draw_steps.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/registers.h"
#include "kernel/mem/arena.h"
#include "render/formats.h"

namespace zq6render {

namespace {

namespace reg = zq6gpu::reg;

// A multiple of 4, so the 16-byte loop in TakeConstantBlock covers the block exactly: 256
// iterations with no tail.
constexpr size_t kConstantBlockWords = 1024;

}  // namespace

// Scalar words and the fetch array are copied, but the two constant blocks are only pointers into
// `r`, so they keep following later register stores.
DrawRegisters ReadDrawRegisters(const uint32_t* r) {
  DrawRegisters d;
  d.surface_info = r[reg::kSurfaceInfo];
  d.colour_info = r[reg::kColorInfo];
  d.depth_info = r[reg::kDepthInfo];
  d.scissor_tl = r[reg::kWindowScissorTl];
  d.scissor_br = r[reg::kWindowScissorBr];
  d.index_min = r[reg::kVgtIndexRange];
  // The index maximum is the word right after kVgtIndexRange.
  d.index_max = r[reg::kVgtIndexRange + 1];
  d.index_offset = r[reg::kIndexOffset];
  d.restart_index = r[reg::kRestartIndex];
  d.colour_mask = r[reg::kColorMask];
  for (uint32_t i = 0; i < 4; ++i) d.blend_constants[i] = r[reg::kBlendRed + i];
  d.stencil_back = r[reg::kStencilBack];
  d.stencil_front = r[reg::kStencilFront];
  d.alpha_reference = r[reg::kAlphaReference];
  for (uint32_t i = 0; i < 6; ++i) d.viewport[i] = r[reg::kViewportXScale + i];
  d.depth_control = r[reg::kDepthControl];
  d.blend_control = r[reg::kBlendControl];
  d.colour_control = r[reg::kColorControl];
  d.primitive_setup = r[reg::kPrimitiveSetup];
  d.viewport_control = r[reg::kViewportControl];
  d.edram_mode = r[reg::kEdramMode];
  d.vertex_booleans = r[reg::kVertexBooleans];
  d.pixel_booleans = r[reg::kPixelBooleans];
  std::memcpy(d.fetch.data(), r + reg::kFetchConstants, sizeof d.fetch);
  d.vertex_constants = r + reg::kVertexConstants;
  d.pixel_constants = r + reg::kPixelConstants;
  return d;
}

bool TakeConstantBlock(const uint32_t* registers, const uint32_t* kept, uint32_t* out) {
  // One pass: each register word loaded once, stored to `out` and compared with the kept copy.
  __m128i differs = _mm_setzero_si128();
  for (size_t i = 0; i < kConstantBlockWords; i += 4) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(registers + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), words);
    // Any bit set in any lane of `differs` means some word differs between the register file and
    // the kept copy.
    differs = _mm_or_si128(differs, _mm_xor_si128(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + i))));
  }
  // cmpeq sets 0xFF for each zero byte, so all 16 bytes zero gives mask 0xFFFF; any other mask
  // means a difference.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differs, _mm_setzero_si128())) != 0xFFFF;
}

// Field order is drawn, topology, restart_allowed, rectangles, quads. Only strips and the fan
// allow restart. Types 8 and 13 become triangle lists built by BuildIndexList, and any unlisted
// type returns drawn false.
PrimitiveInfo PrimitiveFor(uint32_t type) {
  switch (type) {
    case 2: return {true, VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false, false, false};
    case 3: return {true, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, true, false, false};
    case 4: return {true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, false, false};
    case 5: return {true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, true, false, false};
    case 6: return {true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true, false, false};
    case 8: return {true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, true, false};
    case 13: return {true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false, false, true};
    default: return {};
  }
}

bool IndexBufferFits(uint32_t address, uint32_t count, bool is32) {
  // Index size is 4 bytes (shift 2) or 2 bytes (shift 1). In 64 bits, address 0xFFFFFFF0 with 16
  // 32-bit indices gives 0x100000030 rather than wrapping. Address 0 is rejected.
  return address != 0 && uint64_t(address) + (uint64_t(count) << (is32 ? 2 : 1)) <= zq6k::mem::kPhysicalMemorySize;
}

bool ReadIndices(const uint8_t* guest, uint32_t count, bool is32, uint32_t endian, bool restart, uint32_t restart_index,
                 std::vector<uint32_t>* out, uint32_t* min, uint32_t* max) {
  out->resize(count);
  uint32_t lo = UINT32_MAX, hi = 0;
  if (is32) {
    xenos::SwapEndianCopy(out->data(), guest, size_t(count) * 4, endian);
  } else {
    std::vector<uint16_t> shorts(count);
    xenos::SwapEndianCopy(shorts.data(), guest, size_t(count) * 2, endian);
    for (uint32_t i = 0; i < count; ++i) (*out)[i] = shorts[i];
    // Sixteen-bit indices can only equal the low half of the restart register, for example 0xFFFF
    // from 0x0000FFFF.
    restart_index &= 0xFFFF;
  }
  for (uint32_t& index : *out) {
    if (restart && index == restart_index) {
      index = 0xFFFFFFFF;
      continue;
    }
    lo = std::min(lo, index);
    hi = std::max(hi, index);
  }
  *min = lo;
  *max = hi;
  // With count 0, or every index a restart, lo stays UINT32_MAX and hi stays 0, so the result is
  // false.
  return lo <= hi;
}

std::vector<uint32_t> BuildIndexList(const PrimitiveInfo& prim, uint32_t count, const std::vector<uint32_t>* indices,
                                     uint32_t min) {
  std::vector<uint32_t> list;
  if (prim.rectangles) {
    // A trailing group of fewer than 3 indices is dropped, and `indices` is ignored here. Count 6
    // gives 0,1,2,1,2,3 and 4,5,6,5,6,7.
    const uint32_t rectangles = count / 3;
    list.reserve(size_t(rectangles) * 6);
    for (uint32_t i = 0; i < rectangles; ++i) {
      for (uint32_t k : {0u, 1u, 2u, 1u, 2u, 3u}) list.push_back(4 * i + k);
    }
    return list;
  }
  std::vector<uint32_t> rebased;
  if (indices) {
    rebased.reserve(indices->size());
    // Subtracting min makes the smallest index 0; restarts stay 0xFFFFFFFF.
    for (uint32_t index : *indices) rebased.push_back(index == 0xFFFFFFFF ? index : index - min);
  }
  // Without an index buffer, position i stands for vertex i.
  const auto at = [&](uint32_t i) { return indices ? rebased[i] : i; };
  if (prim.quads) {
    // A tail of fewer than 4 is skipped: count 10 gives two quads, 12 indices.
    for (uint32_t q = 0; q + 4 <= count; q += 4) {
      const uint32_t a = at(q), b = at(q + 1), c = at(q + 2), d = at(q + 3);
      list.insert(list.end(), {a, b, c, a, c, d});
    }
    return list;
  }
  // Neither quads nor rectangles: the rebased list, which is empty when `indices` is null.
  return rebased;
}

void NarrowIndices(std::span<const uint32_t> list, uint16_t* out) {
  // `out` must hold list.size() entries. A cast keeps the low 16 bits, so 0xFFFFFFFF becomes
  // 0xFFFF; larger indices keep their low bits only, which ShortIndices rules out when it holds.
  for (size_t i = 0; i < list.size(); ++i) out[i] = uint16_t(list[i]);
}

namespace {

// What the device accepts: finite values, a positive width and a height other than 0 within the
// largest viewport, both edges of each axis within the bounds range.
bool ViewportFits(const VkViewport& vp, const ViewportLimits& limits) {
  const auto within = [&](float a) { return a >= limits.bounds_min && a <= limits.bounds_max; };
  // Height may be negative, so only its magnitude is limited, and y + height is checked whatever
  // its sign.
  return vp.width > 0 && vp.width <= limits.max_width && vp.height != 0 && std::fabs(vp.height) <= limits.max_height &&
         within(vp.x) && within(vp.x + vp.width) && within(vp.y) && within(vp.y + vp.height);
}

}  // namespace

DrawTransform TransformFor(uint32_t vte, const ViewportRegisters& v, uint32_t width, uint32_t height, bool zvte_off,
                           const ViewportLimits& limits) {
  DrawTransform t{};
  t.drawable = true;
  const float w = float(width), h = float(height);
  // With all four low bits of vte set, the register scale and offset give the viewport in 1280x720
  // units. For example, x_scale 640, x_offset 640 and width 1920 give x 0 and width 1920.
  if ((vte & 0xF) == 0xF) {
    t.position_offset[0] = 0.0f;
    t.position_offset[1] = 0.0f;
    t.position_scale[0] = 1.0f;
    t.position_scale[1] = -1.0f;
    t.viewport.x = (v.x_offset - v.x_scale) * w / 1280.0f;
    t.viewport.y = (v.y_offset - v.y_scale) * h / 720.0f;
    t.viewport.width = 2.0f * v.x_scale * w / 1280.0f;
    t.viewport.height = 2.0f * v.y_scale * h / 720.0f;
    // Width -100 at x 300 becomes x 200, width 100.
    if (t.viewport.width < 0) {
      // The same picture: the origin moves to the other edge and the width turns positive.
      t.viewport.x += t.viewport.width;
      t.viewport.width = -t.viewport.width;
    }
    // Every comparison with a NaN is false, so a NaN anywhere fails the fit.
    if (!ViewportFits(t.viewport, limits)) t.drawable = false;
  } else {
    t.position_offset[0] = -1.0f;
    t.position_offset[1] = 1.0f;
    t.position_scale[0] = 1.0f / 640.0f;
    t.position_scale[1] = -1.0f / 360.0f;
    // Otherwise the viewport is the whole render target with depth 0..1, overridden just below.
    t.viewport = {0.0f, 0.0f, w, h, 0.0f, 1.0f};
  }
  t.viewport.minDepth = std::clamp(v.z_offset, 0.0f, 1.0f);
  // std::clamp returns a NaN unchanged, so the isnan test below still sees it.
  t.viewport.maxDepth = std::clamp(v.z_offset + v.z_scale, 0.0f, 1.0f);
  // With zvte_off, the register depth range is used only when bits 4 and 5 of vte are both set.
  if (std::isnan(t.viewport.minDepth) || std::isnan(t.viewport.maxDepth) || (zvte_off && (vte & 0x30) != 0x30)) {
    t.viewport.minDepth = 0.0f;
    t.viewport.maxDepth = 1.0f;
  }
  return t;
}

VkRect2D ScissorFor(uint32_t top_left, uint32_t bottom_right, uint32_t width, uint32_t height) {
  // Coordinates are capped at 1280 or 720 and scaled with rounding; 64 bits keep the product from
  // overflowing. x 640 at width 1920 gives (1228800 + 640) / 1280 = 960.
  const auto sx = [&](uint64_t x) { return (std::min<uint64_t>(x, 1280) * width + 640) / 1280; };
  const auto sy = [&](uint64_t y) { return (std::min<uint64_t>(y, 720) * height + 360) / 720; };
  // Each corner packs x in bits 0-13 and y in bits 16-29.
  const uint64_t x0 = sx(top_left & 0x3FFF), y0 = sy((top_left >> 16) & 0x3FFF);
  const uint64_t x1 = sx(bottom_right & 0x3FFF), y1 = sy((bottom_right >> 16) & 0x3FFF);
  VkRect2D r{};
  r.offset = {int32_t(x0), int32_t(y0)};
  // A corner at or past the other gives a zero extent, not a negative one.
  r.extent = {uint32_t(x1 > x0 ? x1 - x0 : 0), uint32_t(y1 > y0 ? y1 - y0 : 0)};
  return r;
}

float AlphaReference(float reference, uint32_t colour_control) {
  return (colour_control & 7) == 4 ? reference + 0.0019607844f : reference;
}

void RingCopy(void* dst, const void* src, size_t length) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // An unaligned destination is copied entirely by memcpy.
  if ((reinterpret_cast<uintptr_t>(d) & 15) != 0) {
    std::memcpy(d, s, length);
    return;
  }
  // The ring is write-combined: whole aligned 16-byte stores.
  for (; length >= 64; length -= 64, d += 64, s += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_store_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  for (; length >= 16; length -= 16, d += 16, s += 16) {
    _mm_store_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  }
  if (length) std::memcpy(d, s, length);
}

void ExtendRange(const uint8_t* data, size_t length, uint64_t vertices, uint32_t stride, uint32_t offset,
                 VkFormat format, AttributeRange* range) {
  uint32_t components = 0;
  switch (format) {
    case VK_FORMAT_R32G32_SFLOAT: components = 2; break;
    case VK_FORMAT_R32G32B32_SFLOAT:
    // Four-component formats are scanned for x, y and z only, which is why `value` holds three
    // floats.
    case VK_FORMAT_R32G32B32A32_SFLOAT: components = 3; break;
    default: return;
  }
  for (uint64_t v = 0; v < vertices; ++v) {
    const uint64_t at = v * stride + offset;
    // The first vertex whose attribute would end past `length` stops the scan.
    if (at + 4ull * components > length) break;
    float value[3];
    std::memcpy(value, data + at, 4 * components);
    for (uint32_t c = 0; c < components; ++c) {
      if (std::isnan(value[c])) continue;
      range->min[c] = std::min(range->min[c], value[c]);
      range->max[c] = std::max(range->max[c], value[c]);
      // Components is raised only on a non-NaN value, so an all-NaN attribute leaves the range
      // unseen.
      range->components = std::max(range->components, components);
    }
  }
}

std::string RangeText(const char* name, const AttributeRange& range) {
  if (range.components == 0) return {};
  std::string text = std::string(" ") + name;
  char part[64];
  for (uint32_t c = 0; c < range.components; ++c) {
    // A component never set keeps min INFINITY above max -INFINITY and is left out; "xyz"[c] gives
    // its letter.
    if (range.min[c] > range.max[c]) continue;
    std::snprintf(part, sizeof part, " %c %g..%g", "xyz"[c], range.min[c], range.max[c]);
    text += part;
  }
  return text;
}

}  // namespace zq6render
