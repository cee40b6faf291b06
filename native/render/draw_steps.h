// The draw path's decisions that need no device: the draw's register snapshot, the primitive table, the
// index lists, the viewport and scissor, the per-draw block's scalars and the ring copy. Draw (draw.cpp)
// strings them together.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/fetch_constants.h"
#include "gpu/registers.h"

namespace zq6render {

// The register words one draw reads, each read once from the register file: guest threads may store to
// it at any time, and every decision of a draw (its pipeline, its textures, its logs) must see the same
// value. The two constant blocks are left in place: the upload reads each of their words once
// (TakeConstantBlock).
struct DrawRegisters {
  uint32_t surface_info, colour_info, depth_info;  // 0x2000-0x2002
  uint32_t scissor_tl, scissor_br;                 // 0x2081, 0x2082
  uint32_t index_min, index_max;                   // 0x2100, 0x2101 (only logged)
  uint32_t index_offset, restart_index;            // 0x2102, 0x2103
  uint32_t colour_mask;                            // 0x2104
  uint32_t blend_constants[4];                     // 0x2105-0x2108
  uint32_t stencil_back, stencil_front;            // 0x210C, 0x210D
  uint32_t alpha_reference;                        // 0x210E
  uint32_t viewport[6];                            // 0x210F-0x2114
  uint32_t depth_control, blend_control, colour_control;  // 0x2200-0x2202
  uint32_t primitive_setup, viewport_control;      // 0x2205, 0x2206
  uint32_t edram_mode;                             // 0x2208
  uint32_t vertex_booleans, pixel_booleans;        // 0x4900, 0x4904
  // Fetch constants: texture slot s at 6s (six words), vertex slot s at 2s (two words).
  std::array<uint32_t, zq6gpu::reg::kFetchConstantWords> fetch;
  const uint32_t* vertex_constants;  // 0x4000: 1024 words
  const uint32_t* pixel_constants;   // 0x4400: 1024 words

  const uint32_t* TextureFetch(uint32_t slot) const { return fetch.data() + 6 * slot; }
  zq6gpu::VertexFetch Vertex(uint32_t slot) const { return zq6gpu::DecodeVertexFetch(fetch[2 * slot], fetch[2 * slot + 1]); }
  uint32_t VertexAddress(uint32_t slot) const { return Vertex(slot).address; }
  uint32_t VertexWord1(uint32_t slot) const { return fetch[2 * slot + 1]; }
  uint32_t VertexEndian(uint32_t slot) const { return Vertex(slot).endian; }
};
DrawRegisters ReadDrawRegisters(const uint32_t* registers);

// A stage's constant block (1024 words) read from the register file into `out`, each word once; true when
// it differs from `kept` (the block last uploaded).
bool TakeConstantBlock(const uint32_t* registers, const uint32_t* kept, uint32_t* out);

struct PrimitiveInfo {
  bool drawn = false;  // false: skip "prim"
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  bool restart_allowed = false;
  bool rectangles = false;  // rectangle list: 3 indices a rectangle, its fourth corner generated
  bool quads = false;       // quad list: converted to triangles
};
PrimitiveInfo PrimitiveFor(uint32_t guest_type);

// Nothing would be written: colour mask 0, not both depth test and write, stencil off.
inline bool WritesNothing(uint32_t colour_mask, uint32_t depth_control) {
  return colour_mask == 0 && (depth_control & 6) != 6 && (depth_control & 1) == 0;
}

// The guest's index buffer stays inside physical memory (computed in 64 bits).
bool IndexBufferFits(uint32_t address, uint32_t count, bool is32);

// Indices from big-endian guest bytes (`count` of 2 or 4 bytes, swapped with `endian`) widened to 32
// bits; with restart on, the restart index (its low 16 bits for 16-bit indices) becomes 0xFFFFFFFF and
// counts for neither bound. False when no index is left (every one a restart).
bool ReadIndices(const uint8_t* guest, uint32_t count, bool is32, uint32_t endian, bool restart, uint32_t restart_index,
                 std::vector<uint32_t>* out, uint32_t* min, uint32_t* max);

// The list drawn: rectangles 4i, 4i+1, 4i+2, 4i+1, 4i+2, 4i+3; quads a, b, c, a, c, d (a tail below 4
// ignored); an index buffer rebased by `min` (restarts kept), then as quads when `quads`. `indices` is
// null without an index buffer (then indices are 0..count-1).
std::vector<uint32_t> BuildIndexList(const PrimitiveInfo& prim, uint32_t count, const std::vector<uint32_t>* indices,
                                     uint32_t min);
// 16-bit indices suffice (0xFFFF stays the restart value).
inline bool ShortIndices(uint64_t upload_vertices) { return upload_vertices <= 0xFFFE; }
// The list narrowed to 16 bits (a restart 0xFFFFFFFF becomes 0xFFFF).
void NarrowIndices(std::span<const uint32_t> list, uint16_t* out);

// Viewport registers 0x210F..0x2114 and the render size.
struct ViewportRegisters {
  float x_scale, x_offset, y_scale, y_offset, z_scale, z_offset;
};
struct DrawTransform {
  float position_offset[2];
  float position_scale[2];
  VkViewport viewport;
  bool drawable;  // false: the registers give a viewport of no width or height
};
// The device's viewport limits (maxViewportDimensions, viewportBoundsRange); the defaults are the least
// every device offers.
struct ViewportLimits {
  float max_width = 4096.0f, max_height = 4096.0f;
  float bounds_min = -8192.0f, bounds_max = 8191.0f;
};
// `vte` is register 0x2206; `zvte_off`: ZQ6_RENDER_ZVTE begins with "0". A negative width is drawn with
// its absolute value and the origin moved to the other edge (Vulkan needs a positive width). Registers
// that give no viewport the device can take (no width or height, NaN, or beyond its limits) leave the
// draw not drawable, as one of no width; a NaN depth range becomes [0, 1].
DrawTransform TransformFor(uint32_t vte, const ViewportRegisters& v, uint32_t width, uint32_t height, bool zvte_off,
                           const ViewportLimits& limits = {});

// The window scissor (0x2081 top-left, 0x2082 bottom-right) at the render size.
VkRect2D ScissorFor(uint32_t top_left, uint32_t bottom_right, uint32_t width, uint32_t height);

// The alpha reference the shaders compare with: "greater" (function 4) gets 1/510 added so that the
// shader's greater-or-equal test behaves as greater on 8-bit values.
float AlphaReference(float reference, uint32_t colour_control);
// The blend word of the pipeline: plain replacement (0x10001 under 0x1FFF1FFF) counts as off.
inline uint32_t PipelineBlendWord(uint32_t blend) { return (blend & 0x1FFF1FFF) == 0x10001 ? 0 : blend; }
// The stencil register of back faces: 0x210C only with separate back-face stencil (depth control bit 7).
inline uint32_t BackStencilRegister(uint32_t depth_control) {
  return depth_control & 0x80 ? zq6gpu::reg::kStencilBack : zq6gpu::reg::kStencilFront;
}
// ... its word in the draw's snapshot.
inline uint32_t BackStencil(const DrawRegisters& r) {
  return BackStencilRegister(r.depth_control) == zq6gpu::reg::kStencilBack ? r.stencil_back : r.stencil_front;
}

// A copy into the upload ring: aligned 16-byte stores when the destination is 16-byte aligned.
void RingCopy(void* dst, const void* src, size_t length);

// The smallest and largest x, y and z an attribute takes over a draw's vertices, for the draw log.
struct AttributeRange {
  uint32_t components = 0;  // 2 or 3 of x, y, z; 0 until a value was seen
  float min[3] = {INFINITY, INFINITY, INFINITY};
  float max[3] = {-INFINITY, -INFINITY, -INFINITY};
};
// Widens `range` by the attribute at `offset` of each of `vertices` vertices `stride` bytes apart in host
// order; only 32-bit float formats of two to four components count (others are left out), and a vertex
// whose attribute would end past `length` ends the scan. NaNs are skipped.
void ExtendRange(const uint8_t* data, size_t length, uint64_t vertices, uint32_t stride, uint32_t offset,
                 VkFormat format, AttributeRange* range);
// " pos x a..b y c..d z e..f" (name "pos", %g values; a component without a value is left out); "" for an
// unseen range.
std::string RangeText(const char* name, const AttributeRange& range);

}  // namespace zq6render
