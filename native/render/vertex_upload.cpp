// A draw's uploads into the open frame's ring: its vertex streams (the fast road swaps them straight into
// the ring; the slow road takes a staging copy for the CPU-side fixes, the rectangles' fourth corners and
// the logged frames' ranges), its dependent streams, its constant inputs, its index list, the shader
// constants of both stages and its block. Any of them without room is the skip "ring".
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "render/draw_job.h"
#include "render/draw_steps.h"
#include "render/formats.h"
#include "render/renderer_impl.h"
#include "render/vertex_input.h"

namespace zq6render {

namespace {

constexpr uint32_t kConstantBlockBytes = 4096;

// ZQ6_RENDER_VERIFY_UPLOAD: the fast road's ring bytes against a plain swap of the same guest bytes.
void VerifyUpload(DrawCounters& counters, const uint8_t* src, const void* ring, size_t length, uint32_t endian) {
  std::vector<uint8_t>& verify = DrawThreadBuffers().verify;
  verify.assign(src, src + length);
  xenos::SwapEndian(verify.data(), length, endian);
  const uint64_t checked = counters.verify_checked.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool differs = std::memcmp(verify.data(), ring, length) != 0;
  const uint64_t different =
      counters.verify_different.fetch_add(differs ? 1 : 0, std::memory_order_relaxed) + (differs ? 1 : 0);
  if (checked % 1024 == 0 || (differs && different == 1)) {
    std::fprintf(stderr, "VERIFY upload: %llu streams checked, %llu different\n", (unsigned long long)checked,
                 (unsigned long long)different);
  }
}

// The CPU-side fixes of the stream of `slot` in its staging copy: swizzles, then integers made floats.
void FixStream(const VertexLayout& layout, uint32_t slot, uint32_t stride, uint64_t vertices, std::vector<uint8_t>& data) {
  const size_t length = data.size();
  for (const SwizzleFix& f : layout.fixes) {
    if (f.slot == slot) ApplySwizzle(data.data(), vertices, stride, f);
  }
  for (const IntegerConversion& c : layout.conversions) {
    if (c.slot != slot) continue;
    for (uint64_t v = 0; v < vertices; ++v) {
      for (uint32_t k = 0; k < c.components; ++k) {
        const size_t at = size_t(v) * stride + c.offset + 4 * k;
        if (at + 4 > length) break;
        uint32_t bits;
        std::memcpy(&bits, data.data() + at, 4);
        const float value = c.is_signed ? float(int32_t(bits)) : float(bits);
        std::memcpy(data.data() + at, &value, 4);
      }
    }
  }
}

// Every three corners A, B, C of binding `binding` get their fourth, D = B + C - A, attribute by attribute.
void ExpandRectangles(const VertexLayout& layout, size_t binding, uint32_t stride, uint32_t rectangles,
                      const uint8_t* data, std::vector<uint8_t>& out) {
  out.assign(size_t(4) * rectangles * stride, 0);
  for (uint32_t q = 0; q < rectangles; ++q) {
    const uint8_t* a = data + size_t(3 * q) * stride;
    uint8_t* d = out.data() + size_t(4 * q) * stride;
    std::memcpy(d, a, size_t(3) * stride);
    std::memcpy(d + 3 * stride, a + 2 * stride, stride);
    for (const auto& attribute : layout.attributes) {
      if (attribute.binding != binding) continue;
      const uint32_t o = attribute.offset;
      RectangleCorner(a + o, a + stride + o, a + 2 * stride + o, d + 3 * stride + o, attribute.format);
    }
  }
}

}  // namespace

bool Renderer::Impl::UploadStreams(DrawJob& job) {
  const DrawLogSettings& logs = DrawLogs();
  // The logged frames take the slow road: position (location 0) and normal (location 1) ranges of their
  // streams are appended to the draw's log line.
  const bool log_frames = logs.frame >= 0 && frame >= uint64_t(logs.frame) && frame < uint64_t(logs.frame) + 3;
  for (size_t i = 0; i < job.layout.bindings.size(); ++i) {
    if (!UploadVertexStream(job, i, log_frames)) return false;
  }
  for (size_t k = 0; k < job.layout.dependents.size(); ++k) {
    if (job.layout.dependents[k].used && !UploadDependentStream(job, k)) return false;
  }
  return true;
}

bool Renderer::Impl::UploadVertexStream(DrawJob& job, size_t i, bool log_frames) {
  const VertexLayout& layout = job.layout;
  const VertexBinding& b = layout.bindings[i];
  DrawCounters& counters = draw.counters;
  const uint32_t address = job.r.VertexAddress(b.slot), endian = job.r.VertexEndian(b.slot);
  if (!VertexStreamFits(address, job.base, b.stride, job.vertices) || !config.memory.physical) {
    SkipDraw(SkipReason::kRing);
    ReportRange(job, 1, address);
    return false;
  }
  const uint8_t* src = config.memory.physical + address + uint64_t(job.base) * b.stride;
  const size_t length = size_t(b.stride) * job.vertices;
  const bool fixed = std::any_of(layout.fixes.begin(), layout.fixes.end(), [&](auto& f) { return f.slot == b.slot; }) ||
                     std::any_of(layout.conversions.begin(), layout.conversions.end(),
                                 [&](auto& c) { return c.slot == b.slot; });
  uint32_t offset = 0;
  if (!job.prim.rectangles && !log_frames && !fixed) {
    void* dst = RingAlloc(uint32_t(length), 16, &offset);
    if (!dst || length > UINT32_MAX) {
      SkipDraw(SkipReason::kRing);
      return false;
    }
    xenos::SwapEndianCopy(dst, src, length, endian);
    counters.vertex_bytes.fetch_add(length, std::memory_order_relaxed);
    if (DrawLogs().verify) VerifyUpload(counters, src, dst, length, endian);
    job.offsets[i] = offset;
    return true;
  }
  // The slow road: a staging copy that the CPU-side fixes rewrite.
  DrawBuffers& buffers = DrawThreadBuffers();
  std::vector<uint8_t>& data = buffers.vertices;
  data.assign(src, src + length);
  xenos::SwapEndian(data.data(), length, endian);
  FixStream(layout, b.slot, b.stride, job.vertices, data);
  if (log_frames) {
    for (const auto& attribute : layout.attributes) {
      if (attribute.binding != i || attribute.location > 1) continue;
      ExtendRange(data.data(), length, job.vertices, b.stride, attribute.offset, attribute.format,
                  attribute.location == 0 ? &job.position_range : &job.normal_range);
    }
  }
  const uint8_t* upload = data.data();
  size_t upload_length = length;
  if (job.prim.rectangles) {
    ExpandRectangles(layout, i, b.stride, job.rectangles, data.data(), buffers.expanded);
    upload = buffers.expanded.data();
    upload_length = buffers.expanded.size();
  }
  void* dst = upload_length <= UINT32_MAX ? RingAlloc(uint32_t(upload_length), 16, &offset) : nullptr;
  if (!dst) {
    SkipDraw(SkipReason::kRing);
    return false;
  }
  RingCopy(dst, upload, upload_length);
  counters.vertex_bytes.fetch_add(upload_length, std::memory_order_relaxed);
  job.offsets[i] = offset;
  return true;
}

bool Renderer::Impl::UploadDependentStream(DrawJob& job, size_t k) {
  const DependentStream& d = job.layout.dependents[k];
  const uint32_t dword1 = job.r.VertexWord1(d.slot);
  const uint32_t address = job.r.VertexAddress(d.slot);
  const uint32_t length = DependentStreamLength(address, dword1);
  if (length == 0 || !config.memory.physical) {
    SkipDraw(SkipReason::kRing);
    ReportRange(job, 1, address);
    return false;
  }
  std::vector<uint8_t>& data = DrawThreadBuffers().vertices;
  data.assign(size_t(length) + 16, 0);
  std::memcpy(data.data(), config.memory.physical + address, length);
  xenos::SwapEndian(data.data(), length, dword1 & 3);
  if (d.fix.used && d.stride) ApplySwizzle(data.data(), length / d.stride, d.stride, d.fix);
  uint32_t offset = 0;
  void* dst = RingAlloc(length + 16, 16, &offset);
  if (!dst) {
    SkipDraw(SkipReason::kRing);
    return false;
  }
  RingCopy(dst, data.data(), size_t(length) + 16);
  job.block.streams[k] = {open_slot->ring.device_address + offset, d.stride,
                          d.format | (uint32_t(d.is_signed) << 8) | (uint32_t(d.integer) << 9) | (d.offset << 10)};
  draw.counters.dependent_streams.fetch_add(1, std::memory_order_relaxed);
  draw.counters.dependent_bytes.fetch_add(length, std::memory_order_relaxed);
  return true;
}

uint64_t Renderer::Impl::UploadConstantBlock(ConstantCache& cache, const uint32_t* registers) {
  DrawCounters& counters = draw.counters;
  counters.constant_blocks.fetch_add(1, std::memory_order_relaxed);
  // Read once: what is compared is what goes to the ring and is kept.
  std::array<uint32_t, 1024>& words = DrawThreadBuffers().constants;
  const bool changed = TakeConstantBlock(registers, cache.words.data(), words.data());
  if (cache.valid && !changed) {
    counters.constant_blocks_unchanged.fetch_add(1, std::memory_order_relaxed);
    return cache.address;
  }
  uint32_t offset = 0;
  void* dst = RingAlloc(kConstantBlockBytes, 256, &offset);
  if (!dst) return 0;
  RingCopy(dst, words.data(), kConstantBlockBytes);
  counters.constant_bytes.fetch_add(kConstantBlockBytes, std::memory_order_relaxed);
  cache.words = words;
  cache.address = open_slot->ring.device_address + offset;
  cache.valid = true;
  return cache.address;
}

bool Renderer::Impl::UploadBlocks(DrawJob& job) {
  const VertexLayout& layout = job.layout;
  // constant inputs, on the binding after the others
  if (layout.constant_binding) {
    uint32_t offset = 0;
    auto* dst = static_cast<uint8_t*>(RingAlloc(uint32_t(16 * layout.constants.size()), 16, &offset));
    if (!dst) {
      SkipDraw(SkipReason::kRing);
      return false;
    }
    std::memset(dst, 0, 16 * layout.constants.size());
    for (size_t i = 0; i < layout.constants.size(); ++i) std::memcpy(dst + 16 * i, layout.constants[i].value.data(), 16);
    job.offsets[layout.bindings.size()] = offset;
  }
  // the index list
  job.short_indices = ShortIndices(job.upload_vertices);
  if (job.indexed) {
    const size_t bytes = job.list.size() * (job.short_indices ? 2 : 4);
    void* dst = bytes <= UINT32_MAX ? RingAlloc(uint32_t(bytes), 4, &job.index_offset) : nullptr;
    if (!dst) {
      SkipDraw(SkipReason::kRing);
      return false;
    }
    if (job.short_indices) {
      NarrowIndices(job.list, static_cast<uint16_t*>(dst));
    } else {
      RingCopy(dst, job.list.data(), bytes);
    }
    draw.counters.index_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // shader constants (a block equal to the stage's last one in this frame is not uploaded again), then
  // the block
  DrawPushConstants& push = job.push;
  push.vs_constants = UploadConstantBlock(draw.vs_constants, job.r.vertex_constants);
  push.ps_constants = push.vs_constants ? UploadConstantBlock(draw.ps_constants, job.r.pixel_constants) : 0;
  uint32_t block_offset = 0;
  void* block_dst = push.ps_constants ? RingAlloc(sizeof(DrawBlock), 256, &block_offset) : nullptr;
  if (!block_dst) {
    SkipDraw(SkipReason::kRing);
    return false;
  }
  RingCopy(block_dst, &job.block, sizeof job.block);
  push.draw_block = open_slot->ring.device_address + block_offset;
  return true;
}

}  // namespace zq6render
