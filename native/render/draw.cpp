// The draw path: one guest draw (the register file and a DRAW_INDX packet's parameters) becomes one Vulkan
// draw in the open frame, or is left out under one skip reason. The order of the steps matters: each
// later step may rely on what an earlier one checked (a bound shader, a drawn primitive, indices inside
// guest memory, a module, targets, room in the ring, a pipeline).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/registers.h"
#include "kernel/mem/arena.h"
#include "os/guest_bytes.h"
#include "render/draw_steps.h"
#include "render/formats.h"
#include "render/renderer_impl.h"
#include "render/vertex_input.h"

namespace zq6render {

namespace {

namespace reg = zq6gpu::reg;

constexpr uint32_t kModeDepthOnly = 5;
constexpr uint32_t kConstantBlockBytes = 4096;
constexpr uint64_t kDebugPixelKeys[3] = {0xDEB0000000000010ull, 0xDEB0000000000080ull, 0xDEB0000000000200ull};

float F(uint32_t bits) { return std::bit_cast<float>(bits); }

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

// An environment number read once; `fallback` when unset or empty.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// The logs' switches, read once.
struct DrawLogSettings {
  int64_t frame = EnvInt("ZQ6_RENDER_LOG_FRAME", -1);
  int64_t span = EnvInt("ZQ6_RENDER_LOG_SPAN", 1);
  int64_t verbose_from = EnvInt("ZQ6_RENDER_LOG_FROM", 0);
  std::string vs_suffix = [] {
    const char* v = std::getenv("ZQ6_RENDER_LOG_VS");
    std::string s = v ? v : "";
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  int64_t vs_count = EnvInt("ZQ6_RENDER_LOG_VS_N", -1);
  int64_t additive_from = EnvInt("ZQ6_RENDER_LOG_ADDITIVE", -1);
  bool layouts = EnvSet("ZQ6_RENDER_LOG_LAYOUTS");
  bool verify = EnvSet("ZQ6_RENDER_VERIFY_UPLOAD");
  bool zvte_off = [] {
    const char* v = std::getenv("ZQ6_RENDER_ZVTE");
    return v && v[0] == '0';
  }();
};

const DrawLogSettings& LogSettings() {
  static const DrawLogSettings settings;
  return settings;
}

// The per-thread buffers of the draw path, reused from draw to draw.
struct DrawBuffers {
  std::vector<uint32_t> microcode;
  std::vector<uint32_t> indices;
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> expanded;
  std::vector<uint8_t> verify;
};

DrawBuffers& Buffers() {
  thread_local DrawBuffers buffers;
  return buffers;
}

// Every 16th draw of a thread is timed; each measured interval counts 16 times.
class DrawTimer {
 public:
  explicit DrawTimer(DrawCounters& counters) : counters_(counters) {
    thread_local uint32_t draws = 0;
    timed_ = (draws++ & 15) == 0;
    if (timed_) last_ = NowNs();
  }
  void Checkpoint(DrawSegment segment) {
    if (!timed_) return;
    const uint64_t now = NowNs();
    counters_.segment_ns[size_t(segment)].fetch_add((now - last_) * 16, std::memory_order_relaxed);
    last_ = now;
  }

 private:
  DrawCounters& counters_;
  bool timed_ = false;
  uint64_t last_ = 0;
};

// The lines under a logged draw: each vertex stream with its first vertex's words as the guest stored
// them, each attribute, each texture's fetch constant and the surface registers. The streams were checked
// to lie in guest memory before the draw got this far.
void LogDrawDetails(const uint32_t* r, const VertexLayout& layout, const uint8_t* physical, uint64_t base,
                    uint32_t texture_mask) {
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    const VertexBinding& b = layout.bindings[i];
    const uint32_t address = r[reg::kFetchConstants + 2 * b.slot] & ~3u;
    const uint32_t endian = r[reg::kFetchConstants + 2 * b.slot + 1] & 3;
    std::string words;
    if (physical) {
      const uint8_t* vertex = physical + address + base * b.stride;
      char word[12];
      for (uint32_t w = 0; w < std::min<uint32_t>(b.stride / 4, 8); ++w) {
        const uint8_t* at = vertex + 4 * w;
        std::snprintf(word, sizeof word, " %02X%02X%02X%02X", at[0], at[1], at[2], at[3]);
        words += word;
      }
    }
    std::fprintf(stderr, "  stream %zu: slot %u at %08X stride %u endian %u; first vertex:%s\n", i, b.slot, address,
                 b.stride, endian, words.c_str());
  }
  for (const VkVertexInputAttributeDescription& a : layout.attributes) {
    std::fprintf(stderr, "  attribute: location %u binding %u offset %u format %d\n", a.location, a.binding, a.offset,
                 int(a.format));
  }
  for (uint32_t slot = 0; slot < 16; ++slot) {
    if (!(texture_mask >> slot & 1)) continue;
    const uint32_t* f = r + reg::kFetchConstants + 6 * slot;
    std::fprintf(stderr, "  texture slot %u: fetch %08X %08X %08X %08X %08X %08X\n", slot, f[0], f[1], f[2], f[3], f[4],
                 f[5]);
  }
  std::fprintf(stderr, "  surface: info %08X colour %08X depth %08X edram mode %08X\n", r[reg::kSurfaceInfo],
               r[reg::kColorInfo], r[reg::kDepthInfo], r[reg::kEdramMode]);
}

}  // namespace

void Renderer::Impl::ResetDrawBindings() {
  last_pipeline = VK_NULL_HANDLE;
  draw.vs_constants.valid = false;
  draw.ps_constants.valid = false;
  draw.frame_filter_draws = 0;
  draw.filters.NewFrame();
}

void Renderer::Impl::SkipDraw(SkipReason reason) {
  draw.counters.skips[size_t(reason)].fetch_add(1, std::memory_order_relaxed);
  stats.draws_skipped.fetch_add(1, std::memory_order_relaxed);
  ++frame_draws_skipped;
}

bool Renderer::Impl::RefreshShader(ActiveShader& shader, bool /*unused*/) {
  if (!shader.info) return false;
  if (shader.immediate) {
    if (!shader.scanned) {
      shader.scanned_words = shader.words;
      shader.usage = zq6gfx::d3d::ScanFetches(shader.scanned_words.data(), shader.scanned_words.size());
      shader.scanned = true;
    }
    return shader.usage.scanned;
  }
  if (shader.dwords < 1 || shader.dwords > 4096 || uint64_t(shader.address) + 4ull * shader.dwords > zq6k::mem::kPhysicalMemorySize ||
      !config.memory.physical) {
    return false;
  }
  std::vector<uint32_t>& words = Buffers().microcode;
  words.resize(shader.dwords);
  const uint8_t* src = config.memory.physical + shader.address;
  for (uint32_t i = 0; i < shader.dwords; ++i) words[i] = zq6k::mem::LoadBE<uint32_t>(src + 4 * i);
  if (!shader.loaded_words.empty()) {
    draw.counters.shader_checks.fetch_add(1, std::memory_order_relaxed);
    if (shader.loaded_words != words) draw.counters.microcode_changed.fetch_add(1, std::memory_order_relaxed);
  }
  if (shader.scanned && shader.scanned_words == words) return shader.usage.scanned;
  shader.scanned_words = words;
  shader.usage = zq6gfx::d3d::ScanFetches(shader.scanned_words.data(), shader.scanned_words.size());
  shader.scanned = true;
  return shader.usage.scanned;
}

void Renderer::Impl::Draw(const uint32_t* r, const zq6gpu::DrawParams& p) {
  DrawTimer timer(draw.counters);
  const DrawLogSettings& logs = LogSettings();
  DrawCounters& counters = draw.counters;

  // 2. mode and masks
  const uint32_t mode = r[reg::kEdramMode] & 7;
  const uint32_t depth_control = r[reg::kDepthControl];
  uint32_t colour_mask = mode == kModeDepthOnly ? 0 : r[reg::kColorMask] & 0xF;

  // 3. a bound vertex shader
  if (!active_vs.info) {
    SkipDraw(SkipReason::kVs);
    const uint32_t indices = std::min(p.index_count, 0xFFFFFFu);
    if (draw.unidentified_reported.First({p.primitive_type, mode, active_ps.info != nullptr, indices})) {
      std::fprintf(stderr,
                   "RENDER draw skipped, unidentified vertex shader (immediate %d, %u dwords): prim %u, mode %u, %u "
                   "indices, pixel shader %s, color mask %X, depth control %08X, rt %08X/%08X\n",
                   active_vs.immediate ? 1 : 0, active_vs.dwords, p.primitive_type, mode, p.index_count,
                   active_ps.info ? "known" : "unknown", colour_mask, depth_control, r[reg::kColorInfo],
                   r[reg::kDepthInfo]);
    }
    return;
  }
  // 4.
  if (!RefreshShader(active_vs, true)) {
    SkipDraw(SkipReason::kScan);
    return;
  }
  const ShaderInfo& vs = *active_vs.info;
  // 5. a pixel shader that cannot be used leaves the colour unwritten
  const bool ps_usable = active_ps.info && RefreshShader(active_ps, false);
  if (!ps_usable) colour_mask = 0;
  // 6.
  if (WritesNothing(colour_mask, depth_control)) {
    SkipDraw(SkipReason::kNoop);
    return;
  }
  timer.Checkpoint(DrawSegment::kShaders);

  // 7. primitive
  const PrimitiveInfo prim = PrimitiveFor(p.primitive_type);
  const bool index_buffer = p.source_select == 0;
  if (!prim.drawn || p.index_count == 0 ||
      (prim.rectangles && (index_buffer || p.index_count % 3 != 0))) {
    SkipDraw(SkipReason::kPrim);
    return;
  }
  const bool restart = prim.restart_allowed && (r[reg::kPrimitiveSetup] & (1u << 21)) != 0;

  // 8. indices
  const auto report_range = [&](int which, uint32_t vertex_address) {
    if (draw.range_skip_reported[which]) return;
    draw.range_skip_reported[which] = true;
    std::fprintf(stderr,
                 "RENDER draw skipped (%s): guest data out of range: index buffer %08X (%u indices, %u-bit), vertex "
                 "data %08X\n",
                 which == 0 ? "idx" : "ring", index_buffer ? p.index_buffer_address : 0, p.index_count,
                 p.indices32 ? 32 : 16, vertex_address);
  };
  DrawBuffers& buffers = Buffers();
  uint32_t min = 0, max = p.index_count - 1;
  if (index_buffer) {
    if (!IndexBufferFits(p.index_buffer_address, p.index_count, p.indices32) || !config.memory.physical) {
      SkipDraw(SkipReason::kIdx);
      report_range(0, 0);
      return;
    }
    if (!ReadIndices(config.memory.physical + p.index_buffer_address, p.index_count, p.indices32, p.endian, restart,
                     r[reg::kRestartIndex], &buffers.indices, &min, &max)) {
      SkipDraw(SkipReason::kIdx);
      return;
    }
  }
  // 9.
  const int64_t base = int64_t(int32_t(r[reg::kIndexOffset])) + int64_t(min);
  if (base < 0) {
    SkipDraw(SkipReason::kIdx);
    return;
  }
  const uint64_t vertices = uint64_t(max) - min + 1;
  const uint32_t rectangles = prim.rectangles ? p.index_count / 3 : 0;
  const uint64_t upload_vertices = prim.rectangles ? 4ull * rectangles : vertices;
  // 10.
  const bool indexed = prim.rectangles || prim.quads || index_buffer;
  std::vector<uint32_t> list;
  if (indexed) {
    list = BuildIndexList(prim, p.index_count, index_buffer ? &buffers.indices : nullptr, min);
    if (list.empty()) {
      SkipDraw(SkipReason::kIdx);
      return;
    }
  }
  timer.Checkpoint(DrawSegment::kIndices);

  // 11. vertex input
  PipelineDesc desc;
  const VertexLayout layout =
      AssembleVertexInput(active_vs.usage.vertex_fetches, vs.elements, DependentMask(vs.hash));
  for (const DroppedFetch& d : layout.drops) {
    if (draw.drop_reported.First({vs.hash, d.instruction})) {
      std::fprintf(stderr,
                   "RENDER vertex attribute dropped (%s): vs=%016llX instruction %u fmt %u stride %u offset %d usage "
                   "%d/%d\n",
                   d.reason, (unsigned long long)vs.hash, d.instruction, d.fetch->format, d.fetch->stride,
                   d.fetch->offset, d.usage, d.usage_index);
    }
  }
  for (const SwizzleDifference& d : layout.differences) {
    if (draw.swizzle_reported.First({vs.hash, d.usage, d.live})) {
      std::fprintf(stderr, "RENDER fetch swizzle differs: vs=%016llX usage %u/%u fmt %u live %03X container %03X\n",
                   (unsigned long long)vs.hash, d.usage, d.usage_index, d.format, d.live, d.container);
    }
  }
  if (logs.layouts && draw.layout_reported.First(vs.hash)) {
    std::string line;
    char part[160];
    std::snprintf(part, sizeof part, "LAYOUT vs=%016llX prim=%u attrs=%zu:", (unsigned long long)vs.hash,
                  p.primitive_type, layout.attributes.size());
    line = part;
    for (const auto& f : active_vs.usage.vertex_fetches) {
      int usage = -1, usage_index = -1;
      for (const auto& e : vs.elements) {
        if (e.fetch_index == f.instruction) {
          usage = e.usage;
          usage_index = e.usage_index;
          break;
        }
      }
      std::snprintf(part, sizeof part, " [i%u slot%u stride%u off%d fmt%u s%d n%d%s usage=%d/%d]", f.instruction,
                    f.slot, f.stride, f.offset, f.format, f.is_signed, f.integer, f.mini ? " mini" : "", usage,
                    usage_index);
      line += part;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!layout.AnyDependent() && layout.attributes.empty() && !vs.elements.empty()) {
    SkipDraw(SkipReason::kNoInput);
    if (draw.no_input_reported.First(vs.hash)) {
      const auto word = [&](size_t i) { return i < active_vs.scanned_words.size() ? active_vs.scanned_words[i] : 0u; };
      std::fprintf(stderr,
                   "RENDER vertex shader %016llX has no usable vertex input: microcode at %08X, %u dwords, %zu "
                   "fetches, %zu container elements, first dwords %08X %08X %08X\n",
                   (unsigned long long)vs.hash, active_vs.address, active_vs.dwords,
                   active_vs.usage.vertex_fetches.size(), vs.elements.size(), word(0), word(1), word(2));
    }
    return;
  }
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    desc.bindings.push_back({uint32_t(i), layout.bindings[i].stride, VK_VERTEX_INPUT_RATE_VERTEX});
  }
  if (layout.constant_binding) {
    desc.bindings.push_back({uint32_t(layout.bindings.size()), 0, VK_VERTEX_INPUT_RATE_VERTEX});
  }
  desc.attributes = layout.attributes;

  // 12.
  if (active_vs.usage.memory_exports) {
    counters.memory_export_draws.fetch_add(1, std::memory_order_relaxed);
    if (draw.export_reported.First(vs.hash)) {
      const uint32_t stream0 = layout.bindings.empty() ? 0 : r[reg::kFetchConstants + 2 * layout.bindings[0].slot] & ~3u;
      std::fprintf(stderr,
                   "RENDER vertex shader %016llX exports to memory (%u instructions): prim %u, %u indices, vertex "
                   "buffer stream 0 %08X, color mask %X\n",
                   (unsigned long long)vs.hash, active_vs.usage.memory_exports, p.primitive_type, p.index_count,
                   stream0, colour_mask);
    }
  }

  // 13. modules
  uint32_t vs_flags = 0, ps_flags = 0;
  desc.vs_hash = vs.hash;
  desc.vs_module = GetShaderModule(vs.hash, zq6gfx::ShaderStage::kVertex, &vs_flags);
  if (ps_usable) {
    desc.ps_hash = active_ps.info->hash;
    desc.ps_module = GetShaderModule(desc.ps_hash, zq6gfx::ShaderStage::kPixel, &ps_flags);
  }
  if (!desc.vs_module || (ps_usable && !desc.ps_module)) {
    SkipDraw(SkipReason::kMod);
    return;
  }
  // 14. specialization
  const uint32_t colour_control = r[reg::kColorControl];
  desc.vs_spec = (layout.packed_normal ? 1u : 0u) & vs_flags;
  const uint32_t alpha_function = colour_control & 7;
  desc.ps_spec = ((alpha_function == 4 || alpha_function == 6) && (colour_control & 8) ? 2u : 0u) & ps_flags;
  if (colour_control & 0x10) counters.alpha_to_mask_draws.fetch_add(1, std::memory_order_relaxed);

  // 15. targets
  const uint32_t samples = targets::RequestedSamples(r[reg::kSurfaceInfo]);
  const uint32_t colour_info = r[reg::kColorInfo], depth_info = r[reg::kDepthInfo];
  TargetImage* colour =
      mode == kModeDepthOnly ? nullptr : GetColorTarget(colour_info & 0xFFF, (colour_info >> 16) & 0xF, samples);
  TargetImage* depth = GetDepthTarget(depth_info & 0xFFF, (depth_info >> 16) & 1, samples);
  if (!depth || (!colour && mode != kModeDepthOnly)) {
    SkipDraw(SkipReason::kTgt);
    return;
  }
  desc.samples = depth->samples;
  timer.Checkpoint(DrawSegment::kModulesTargets);

  // 16. textures
  DrawBlock block{};
  const uint32_t texture_mask =
      (active_vs.usage.texture_mask | (ps_usable ? active_ps.usage.texture_mask : 0)) & 0xFFFF;
  const bool blending = mode != kModeDepthOnly && (r[reg::kBlendControl] & 0x1FFF1FFF) != 0x10001;
  for (uint32_t s = 0; s < 16; ++s) {
    if (!(texture_mask >> s & 1)) continue;
    uint32_t sampler = 0, kind = 0;
    const bool multi_tap = ps_usable && active_ps.usage.texture_fetch_counts[s] >= 2;
    const uint32_t heap = PrepareTexture(r + reg::kFetchConstants + 6 * s, &sampler, &kind, multi_tap, blending);
    (kind == 2 ? block.texture_cube : block.texture_2d)[s] = heap;
    block.slot_value[s] = float(sampler);
    if (frame == screenshots.shot_log_frame()) LogShotTexture(r + reg::kFetchConstants + 6 * s, s, heap);
  }
  // 17. the block's scalars
  const uint32_t width = internal_width, height = internal_height;
  const ViewportRegisters viewport_registers{F(r[reg::kViewportXScale]),     F(r[reg::kViewportXScale + 1]),
                                             F(r[reg::kViewportXScale + 2]), F(r[reg::kViewportXScale + 3]),
                                             F(r[reg::kViewportXScale + 4]), F(r[reg::kViewportXScale + 5])};
  const VkPhysicalDeviceLimits& device_limits = ctx.properties.limits;
  const ViewportLimits viewport_limits{float(device_limits.maxViewportDimensions[0]),
                                       float(device_limits.maxViewportDimensions[1]),
                                       device_limits.viewportBoundsRange[0], device_limits.viewportBoundsRange[1]};
  const DrawTransform transform =
      TransformFor(r[reg::kViewportControl], viewport_registers, width, height, logs.zvte_off, viewport_limits);
  if (!transform.drawable) {
    // A viewport of no width or height, or none the device can take, draws nothing.
    SkipDraw(SkipReason::kNoop);
    return;
  }
  block.booleans = (r[reg::kPixelBooleans] << 16) | (r[reg::kVertexBooleans] & 0xFFFF);
  block.position_offset[0] = transform.position_offset[0];
  block.position_offset[1] = transform.position_offset[1];
  block.position_scale[0] = transform.position_scale[0];
  block.position_scale[1] = transform.position_scale[1];
  block.alpha_reference = AlphaReference(F(r[reg::kAlphaReference]), colour_control);
  block.index_base = float(base);
  timer.Checkpoint(DrawSegment::kTextures);

  // 18. vertex and dependent streams
  const auto ring_skip = [&] { SkipDraw(SkipReason::kRing); };
  const uint64_t ring_address = open_slot->ring.device_address;
  const bool log_frames = logs.frame >= 0 && frame >= uint64_t(logs.frame) && frame < uint64_t(logs.frame) + 3;
  // Position (location 0) and normal (location 1) ranges of the streams that took the slow road in the
  // logged frames, appended to the draw's log line.
  AttributeRange position_range, normal_range;
  std::array<VkDeviceSize, kMaxVertexBindings + 1> offsets{};
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    const VertexBinding& b = layout.bindings[i];
    const uint32_t dword0 = r[reg::kFetchConstants + 2 * b.slot], dword1 = r[reg::kFetchConstants + 2 * b.slot + 1];
    const uint32_t address = dword0 & ~3u, endian = dword1 & 3;
    if (!VertexStreamFits(address, base, b.stride, vertices) || !config.memory.physical) {
      ring_skip();
      report_range(1, address);
      return;
    }
    const uint8_t* src = config.memory.physical + address + uint64_t(base) * b.stride;
    const size_t length = size_t(b.stride) * vertices;
    const bool fixed = std::any_of(layout.fixes.begin(), layout.fixes.end(), [&](auto& f) { return f.slot == b.slot; }) ||
                       std::any_of(layout.conversions.begin(), layout.conversions.end(),
                                   [&](auto& c) { return c.slot == b.slot; });
    uint32_t offset = 0;
    if (!prim.rectangles && !log_frames && !fixed) {
      void* dst = RingAlloc(uint32_t(length), 16, &offset);
      if (!dst || length > UINT32_MAX) {
        ring_skip();
        return;
      }
      xenos::SwapEndianCopy(dst, src, length, endian);
      counters.vertex_bytes.fetch_add(length, std::memory_order_relaxed);
      if (logs.verify) {
        buffers.verify.assign(src, src + length);
        xenos::SwapEndian(buffers.verify.data(), length, endian);
        const uint64_t checked = counters.verify_checked.fetch_add(1, std::memory_order_relaxed) + 1;
        const bool differs = std::memcmp(buffers.verify.data(), dst, length) != 0;
        const uint64_t different = counters.verify_different.fetch_add(differs ? 1 : 0, std::memory_order_relaxed) +
                                   (differs ? 1 : 0);
        if (checked % 1024 == 0 || (differs && different == 1)) {
          std::fprintf(stderr, "VERIFY upload: %llu streams checked, %llu different\n", (unsigned long long)checked,
                       (unsigned long long)different);
        }
      }
      offsets[i] = offset;
      continue;
    }
    // The slow road: a staging copy that the CPU-side fixes rewrite.
    std::vector<uint8_t>& data = buffers.vertices;
    data.assign(src, src + length);
    xenos::SwapEndian(data.data(), length, endian);
    for (const SwizzleFix& f : layout.fixes) {
      if (f.slot == b.slot) ApplySwizzle(data.data(), vertices, b.stride, f);
    }
    for (const IntegerConversion& c : layout.conversions) {
      if (c.slot != b.slot) continue;
      for (uint64_t v = 0; v < vertices; ++v) {
        for (uint32_t k = 0; k < c.components; ++k) {
          const size_t at = size_t(v) * b.stride + c.offset + 4 * k;
          if (at + 4 > length) break;
          uint32_t bits;
          std::memcpy(&bits, data.data() + at, 4);
          const float value = c.is_signed ? float(int32_t(bits)) : float(bits);
          std::memcpy(data.data() + at, &value, 4);
        }
      }
    }
    if (log_frames) {
      for (const auto& attribute : layout.attributes) {
        if (attribute.binding != i || attribute.location > 1) continue;
        ExtendRange(data.data(), length, vertices, b.stride, attribute.offset, attribute.format,
                    attribute.location == 0 ? &position_range : &normal_range);
      }
    }
    const uint8_t* upload = data.data();
    size_t upload_length = length;
    if (prim.rectangles) {
      // Every three corners A, B, C get their fourth, D = B + C - A, attribute by attribute.
      std::vector<uint8_t>& out = buffers.expanded;
      upload_length = size_t(4) * rectangles * b.stride;
      out.assign(upload_length, 0);
      for (uint32_t q = 0; q < rectangles; ++q) {
        const uint8_t* a = data.data() + size_t(3 * q) * b.stride;
        uint8_t* d = out.data() + size_t(4 * q) * b.stride;
        std::memcpy(d, a, size_t(3) * b.stride);
        std::memcpy(d + 3 * b.stride, a + 2 * b.stride, b.stride);
        for (const auto& attribute : layout.attributes) {
          if (attribute.binding != i) continue;
          const uint32_t o = attribute.offset;
          RectangleCorner(a + o, a + b.stride + o, a + 2 * b.stride + o, d + 3 * b.stride + o, attribute.format);
        }
      }
      upload = out.data();
    }
    void* dst = upload_length <= UINT32_MAX ? RingAlloc(uint32_t(upload_length), 16, &offset) : nullptr;
    if (!dst) {
      ring_skip();
      return;
    }
    RingCopy(dst, upload, upload_length);
    counters.vertex_bytes.fetch_add(upload_length, std::memory_order_relaxed);
    offsets[i] = offset;
  }
  for (size_t k = 0; k < layout.dependents.size(); ++k) {
    const DependentStream& d = layout.dependents[k];
    if (!d.used) continue;
    const uint32_t dword0 = r[reg::kFetchConstants + 2 * d.slot], dword1 = r[reg::kFetchConstants + 2 * d.slot + 1];
    const uint32_t address = dword0 & ~3u;
    const uint32_t length = DependentStreamLength(address, dword1);
    if (length == 0 || !config.memory.physical) {
      ring_skip();
      report_range(1, address);
      return;
    }
    std::vector<uint8_t>& data = buffers.vertices;
    data.assign(size_t(length) + 16, 0);
    std::memcpy(data.data(), config.memory.physical + address, length);
    xenos::SwapEndian(data.data(), length, dword1 & 3);
    if (d.fix.used && d.stride) ApplySwizzle(data.data(), length / d.stride, d.stride, d.fix);
    uint32_t offset = 0;
    void* dst = RingAlloc(length + 16, 16, &offset);
    if (!dst) {
      ring_skip();
      return;
    }
    RingCopy(dst, data.data(), size_t(length) + 16);
    block.streams[k] = {ring_address + offset, d.stride,
                        d.format | (uint32_t(d.is_signed) << 8) | (uint32_t(d.integer) << 9) | (d.offset << 10)};
    counters.dependent_streams.fetch_add(1, std::memory_order_relaxed);
    counters.dependent_bytes.fetch_add(length, std::memory_order_relaxed);
  }
  timer.Checkpoint(DrawSegment::kVertexStreams);

  // 19. constant inputs, on the binding after the others
  if (layout.constant_binding) {
    uint32_t offset = 0;
    auto* dst = static_cast<uint8_t*>(RingAlloc(uint32_t(16 * layout.constants.size()), 16, &offset));
    if (!dst) {
      ring_skip();
      return;
    }
    std::memset(dst, 0, 16 * layout.constants.size());
    for (size_t i = 0; i < layout.constants.size(); ++i) std::memcpy(dst + 16 * i, layout.constants[i].value.data(), 16);
    offsets[layout.bindings.size()] = offset;
  }
  // 20. the index list
  uint32_t index_offset = 0;
  const bool short_indices = ShortIndices(upload_vertices);
  if (indexed) {
    const size_t bytes = list.size() * (short_indices ? 2 : 4);
    void* dst = bytes <= UINT32_MAX ? RingAlloc(uint32_t(bytes), 4, &index_offset) : nullptr;
    if (!dst) {
      ring_skip();
      return;
    }
    if (short_indices) {
      NarrowIndices(list, static_cast<uint16_t*>(dst));
    } else {
      RingCopy(dst, list.data(), bytes);
    }
    counters.index_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // 21. shader constants (a block equal to the stage's last one in this frame is not uploaded again), then
  // the block
  const auto constants = [&](ConstantCache& cache, uint32_t first_register) -> uint64_t {
    counters.constant_blocks.fetch_add(1, std::memory_order_relaxed);
    const uint32_t* words = r + first_register;
    if (cache.valid && std::memcmp(cache.words.data(), words, kConstantBlockBytes) == 0) {
      counters.constant_blocks_unchanged.fetch_add(1, std::memory_order_relaxed);
      return cache.address;
    }
    uint32_t offset = 0;
    void* dst = RingAlloc(kConstantBlockBytes, 256, &offset);
    if (!dst) return 0;
    RingCopy(dst, words, kConstantBlockBytes);
    counters.constant_bytes.fetch_add(kConstantBlockBytes, std::memory_order_relaxed);
    std::memcpy(cache.words.data(), words, kConstantBlockBytes);
    cache.address = ring_address + offset;
    cache.valid = true;
    return cache.address;
  };
  DrawPushConstants push{};
  push.vs_constants = constants(draw.vs_constants, reg::kVertexConstants);
  push.ps_constants = push.vs_constants ? constants(draw.ps_constants, reg::kPixelConstants) : 0;
  uint32_t block_offset = 0;
  void* block_dst = push.ps_constants ? RingAlloc(sizeof(DrawBlock), 256, &block_offset) : nullptr;
  if (!block_dst) {
    ring_skip();
    return;
  }
  RingCopy(block_dst, &block, sizeof block);
  push.draw_block = ring_address + block_offset;
  timer.Checkpoint(DrawSegment::kUploads);

  // 22. debug modes
  if (render_debug) {
    if (desc.ps_module) {
      const VkShaderModule debug_modules[3] = {debug_flat, debug_tex0, debug_tex1};
      for (int i = 0; i < 3; ++i) {
        if (render_debug & (i == 0 ? 0x10u : i == 1 ? 0x80u : 0x200u)) {
          desc.ps_hash = kDebugPixelKeys[i];
          desc.ps_module = debug_modules[i];
        }
      }
    }
  }
  uint32_t raster = r[reg::kPrimitiveSetup] & 0x1FFF;
  uint32_t blend = PipelineBlendWord(r[reg::kBlendControl]);
  uint32_t pipeline_depth = depth_control;
  if (render_debug & 0x1) raster &= ~3u;
  if (render_debug & 0x2) pipeline_depth = 0;
  if (render_debug & 0x4) blend = 0;
  if (render_debug & 0x8) raster ^= 4u;
  // 23. the pipeline
  desc.rect_list = prim.rectangles;
  desc.primitive_restart = restart;
  desc.topology = prim.topology;
  desc.color_format = colour ? colour->image.format : 0;
  desc.color_write_mask = colour_mask;
  desc.blend_control = blend;
  desc.depth_control = pipeline_depth;
  desc.raster_control = raster;
  const VkPipeline pipeline = GetPipeline(desc);
  if (!pipeline) {
    SkipDraw(SkipReason::kPipe);
    return;
  }
  timer.Checkpoint(DrawSegment::kPipelineLookup);
  // 24. debug filters
  if (!draw.filters_read) {
    draw.filters = DrawFilters::FromEnvironment();
    draw.filters_read = true;
  }
  if (draw.filters.Any()) {
    const FilterDraw f{frame,          draw.frame_filter_draws++, r[reg::kWindowScissorTl], r[reg::kWindowScissorBr],
                       vs.hash,        ps_usable ? active_ps.info->hash : 0, r[reg::kBlendControl],
                       vs.hash == kClearColorVertKey};
    if (draw.filters.LeavesOut(f)) {
      SkipDraw(SkipReason::kPipe);
      return;
    }
  }

  // 25. record
  BeginRendering(colour, depth);  // a pass it opens forgets the bound pipeline
  if (pipeline != last_pipeline) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    last_pipeline = pipeline;
  }
  vkCmdSetViewport(cmd, 0, 1, &transform.viewport);
  const VkRect2D scissor = ScissorFor(r[reg::kWindowScissorTl], r[reg::kWindowScissorBr], width, height);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  const float blend_constants[4] = {F(r[reg::kBlendRed]), F(r[reg::kBlendRed + 1]), F(r[reg::kBlendRed + 2]),
                                    F(r[reg::kBlendRed + 3])};
  vkCmdSetBlendConstants(cmd, blend_constants);
  const uint32_t front = r[reg::kStencilFront], back = r[BackStencilRegister(depth_control)];
  const auto stencil = [&](VkStencilFaceFlags face, uint32_t word) {
    vkCmdSetStencilReference(cmd, face, word & 0xFF);
    vkCmdSetStencilCompareMask(cmd, face, (word >> 8) & 0xFF);
    vkCmdSetStencilWriteMask(cmd, face, (word >> 16) & 0xFF);
  };
  stencil(VK_STENCIL_FACE_FRONT_BIT, front);
  stencil(VK_STENCIL_FACE_BACK_BIT, back);
  vkCmdSetDepthBias(cmd, 0.0f, 0.0f, 0.0f);
  vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push,
                     &push);
  const uint32_t binding_count = uint32_t(desc.bindings.size());
  if (binding_count) {
    std::array<VkBuffer, kMaxVertexBindings + 1> ring_buffers;
    ring_buffers.fill(open_slot->ring.buffer);
    vkCmdBindVertexBuffers(cmd, 0, binding_count, ring_buffers.data(), offsets.data());
  }
  if (indexed) {
    vkCmdBindIndexBuffer(cmd, open_slot->ring.buffer, index_offset,
                         short_indices ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  }
  // ZQ6_RENDER_PROFILE=2 and more: the segment from this mark on is the draw's (a mark's label names the
  // segment that follows it).
  if (profile_level >= 2) {
    ProfMark("draw vs %08X ps %08X s%u n%u", uint32_t(vs.hash), uint32_t(ps_usable ? active_ps.info->hash : 0),
             desc.samples, p.index_count < 100 ? 0u : p.index_count < 1000 ? 100u : 1000u);
  }
  if (indexed) {
    vkCmdDrawIndexed(cmd, uint32_t(list.size()), 1, 0, 0, 0);
  } else {
    vkCmdDraw(cmd, p.index_count, 1, 0, 0);
  }
  // 26.
  stats.draws_issued.fetch_add(1, std::memory_order_relaxed);
  ++frame_draws_issued;
  timer.Checkpoint(DrawSegment::kRecord);

  // 27. logs
  const bool logged =
      (logs.frame >= 0 && frame >= uint64_t(logs.frame) && frame < uint64_t(logs.frame) + uint64_t(logs.span)) ||
      (render_log && frame >= uint64_t(logs.verbose_from) && draw.verbose_log_left > 0 && draw.verbose_log_left--) ||
      (!logs.vs_suffix.empty() && draw.vs_log_left > 0 &&
       [&] {
         char hex[17];
         std::snprintf(hex, sizeof hex, "%016llX", (unsigned long long)vs.hash);
         const std::string h = hex;
         return h.size() >= logs.vs_suffix.size() &&
                h.compare(h.size() - logs.vs_suffix.size(), logs.vs_suffix.size(), logs.vs_suffix) == 0 &&
                (logs.vs_count < 0 || int64_t(p.index_count) == logs.vs_count);
       }() && draw.vs_log_left--) ||
      (logs.additive_from >= 0 && frame >= uint64_t(logs.additive_from) &&
       (r[reg::kBlendControl] & 0x1F00) == 0x100 && draw.additive_log_left > 0 && draw.additive_log_left--) ||
      frame == screenshots.shot_log_frame();
  if (logged) {
    const uint32_t vb = layout.bindings.empty() ? 0 : r[reg::kFetchConstants + 2 * layout.bindings[0].slot] & ~3u;
    std::fprintf(stderr,
                 "RENDER draw #%llu f%llu prim=%u n=%u idx=%d vs=%016llX ps=%016llX streams=%u attrs=%zu tex=%08X "
                 "rt=%08X/%08X vp=%.0f,%.0f %.0fx%.0f scissor=%d,%d %ux%u blend=%08X dc=%08X mask=%X vb=%08X ib=%08X "
                 "idx[%u..%u bias %d vgt %u..%u]%s%s%s\n",
                 (unsigned long long)(stats.draws_seen.load(std::memory_order_relaxed)), (unsigned long long)frame,
                 p.primitive_type, p.index_count, index_buffer ? 1 : 0, (unsigned long long)vs.hash,
                 (unsigned long long)(ps_usable ? active_ps.info->hash : 0), uint32_t(layout.bindings.size()),
                 layout.attributes.size(), texture_mask, colour_info, depth_info, transform.viewport.x,
                 transform.viewport.y, transform.viewport.width, transform.viewport.height, scissor.offset.x,
                 scissor.offset.y, scissor.extent.width, scissor.extent.height, r[reg::kBlendControl], depth_control,
                 colour_mask, vb, index_buffer ? p.index_buffer_address : 0, min, max, int32_t(r[reg::kIndexOffset]),
                 r[reg::kVgtIndexRange], r[reg::kVgtIndexRange + 1], restart ? " restart" : "",
                 RangeText("pos", position_range).c_str(), RangeText("normal", normal_range).c_str());
    LogDrawDetails(r, layout, config.memory.physical, uint64_t(base), texture_mask);
  }

  // 28. the built-in clear at the other sample counts, so that a later draw at another count sees the same
  // clear on the same EDRAM base
  if (vs.hash == kClearColorVertKey && !layout.bindings.empty() && layout.bindings[0].stride > 27) {
    const VertexBinding& b = layout.bindings[0];
    const uint32_t address = r[reg::kFetchConstants + 2 * b.slot] & ~3u;
    const uint32_t endian = r[reg::kFetchConstants + 2 * b.slot + 1] & 3;
    uint8_t first[28];
    std::memcpy(first, config.memory.physical + address + uint64_t(base) * b.stride, sizeof first);
    xenos::SwapEndian(first, sizeof first, endian);
    float values[7];
    std::memcpy(values, first, sizeof values);
    float clear_colour[4];
    for (int i = 0; i < 4; ++i) clear_colour[i] = std::clamp(values[3 + i], 0.0f, 1.0f);
    const float clear_depth = std::clamp(values[2], 0.0f, 1.0f);
    const float zeros[4] = {0, 0, 0, 0};
    for (uint32_t other : {1u, 2u, 4u}) {
      if (other == samples) continue;
      bool had = false;
      if (colour_mask && mode != kModeDepthOnly) {
        if (TargetImage* t = FindColorTarget(colour_info & 0xFFF, (colour_info >> 16) & 0xF, other)) {
          SetClear(t, clear_colour, 0.0f, 0);
          had = true;
        }
      }
      if ((depth_control & 6) == 6) {
        if (TargetImage* t = FindDepthTarget(depth_info & 0xFFF, (depth_info >> 16) & 1, other)) {
          SetClear(t, zeros, clear_depth, r[reg::kStencilFront] & 0xFF);
          had = true;
        }
      }
      if (had) counters.clears_replayed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace zq6render
