// The draw path: one guest draw (the register file and a DRAW_INDX packet's parameters) becomes one Vulkan
// draw in the open frame, or is left out under one skip reason. Draw reads the registers once, into the
// job, then runs the steps in order; each later step may rely on what an earlier one checked (a bound
// shader, a drawn primitive, indices inside guest memory, a module, targets, room in the ring, a pipeline).
// The uploads are in vertex_upload.cpp.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/guest_bytes.h"
#include "os/switches.h"
#include "render/draw_job.h"
#include "render/draw_steps.h"
#include "render/formats.h"
#include "render/renderer_impl.h"
#include "render/vertex_input.h"

namespace zq6render {

namespace {

// The edram_mode value (its low three bits) under which a draw writes depth only: no colour target
// and no colour writes.
constexpr uint32_t kModeDepthOnly = 5;
// Pipeline keys put in place of the pixel shader hash when a debug module replaces the pixel
// shader, in the order of the three debug modules in ApplyDebugModes.
constexpr uint64_t kDebugPixelKeys[3] = {0xDEB0000000000010ull, 0xDEB0000000000080ull, 0xDEB0000000000200ull};

// Reinterprets a register word as the float it holds.
float F(uint32_t bits) { return std::bit_cast<float>(bits); }

uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

DrawLogSettings ReadLogSettings() {
  DrawLogSettings s;
  // An unset or empty switch takes the default: frame -1 turns frame logging off, a span of 1 logs
  // one frame.
  s.frame = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_LOG_FRAME"), -1);
  s.span = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_LOG_SPAN"), 1);
  s.verbose_from = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_LOG_FROM"), 0);
  s.vs_suffix = [] {
    const char* v = zq6os::SwitchText("ZQ6_RENDER_LOG_VS");
    std::string text = v ? v : "";
    // Upper-cased so that it can be compared with the upper-case hex the logger prints for a
    // shader hash.
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  s.vs_count = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_LOG_VS_N"), -1);
  s.additive_from = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_LOG_ADDITIVE"), -1);
  s.layouts = zq6os::SwitchSet("ZQ6_RENDER_LOG_LAYOUTS");
  s.verify = zq6os::SwitchSet("ZQ6_RENDER_VERIFY_UPLOAD");
  s.zvte_off = zq6os::SwitchOff("ZQ6_RENDER_ZVTE");
  return s;
}

// Every 16th draw of a thread is timed; each measured interval counts 16 times.
class DrawTimer {
 public:
  // The thread-local counter picks the 1st, 17th, 33rd ... draw of each thread; only those read
  // the clock.
  explicit DrawTimer(DrawCounters& counters) : counters_(counters) {
    thread_local uint32_t draws = 0;
    timed_ = (draws++ & 15) == 0;
    if (timed_) last_ = NowNs();
  }
  void Checkpoint(DrawSegment segment) {
    if (!timed_) return;
    const uint64_t now = NowNs();
    // Multiplied by 16 so that the sums estimate all draws: a 2 µs segment on a timed draw adds 32
    // µs. A draw that stops early charges nothing to the segments it did not reach.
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
void LogDrawDetails(const DrawRegisters& r, const VertexLayout& layout, const uint8_t* physical, uint64_t base,
                    uint32_t texture_mask) {
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    const VertexBinding& b = layout.bindings[i];
    const uint32_t address = r.VertexAddress(b.slot);
    const uint32_t endian = r.VertexEndian(b.slot);
    std::string words;
    if (physical) {
      // The first vertex of the draw, base vertices past the stream's start; its words are printed
      // byte by byte in memory order, not swapped, and at most eight of them.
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
    const uint32_t* f = r.TextureFetch(slot);
    std::fprintf(stderr, "  texture slot %u: fetch %08X %08X %08X %08X %08X %08X\n", slot, f[0], f[1], f[2], f[3], f[4],
                 f[5]);
  }
  std::fprintf(stderr, "  surface: info %08X colour %08X depth %08X edram mode %08X\n", r.surface_info, r.colour_info,
               r.depth_info, r.edram_mode);
}

// The "LAYOUT" line of a vertex shader (ZQ6_RENDER_LOG_LAYOUTS): its fetches and the elements they feed.
void LogLayout(const ActiveShader& shader, uint32_t primitive_type, size_t attributes) {
  const ShaderInfo& vs = *shader.info;
  std::string line;
  char part[160];
  std::snprintf(part, sizeof part, "LAYOUT vs=%016llX prim=%u attrs=%zu:", (unsigned long long)vs.hash, primitive_type,
                attributes);
  line = part;
  for (const auto& f : shader.usage.vertex_fetches) {
    // -1/-1 when no container element is fed by this fetch instruction.
    int usage = -1, usage_index = -1;
    for (const auto& e : vs.elements) {
      if (e.fetch_index == f.instruction) {
        usage = e.usage;
        usage_index = e.usage_index;
        break;
      }
    }
    std::snprintf(part, sizeof part, " [i%u slot%u stride%u off%d fmt%u s%d n%d%s usage=%d/%d]", f.instruction, f.slot,
                  f.stride, f.offset, f.format, f.is_signed, f.integer, f.mini ? " mini" : "", usage, usage_index);
    line += part;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Read once, at the first use in the process; switches changed later are not seen.
const DrawLogSettings& DrawLogs() {
  static const DrawLogSettings settings = ReadLogSettings();
  return settings;
}

// Per-thread scratch vectors reused from draw to draw, so indices and microcode keep their
// capacity instead of being reallocated.
DrawBuffers& DrawThreadBuffers() {
  thread_local DrawBuffers buffers;
  return buffers;
}

// Called at the start of a frame: the next draw must bind its pipeline and upload its constants
// again, and the draw filters count draws of the new frame from 0.
void Renderer::Impl::ResetDrawBindings() {
  targets.last_pipeline = VK_NULL_HANDLE;
  draw.vs_constants.valid = false;
  draw.ps_constants.valid = false;
  draw.frame_filter_draws = 0;
  draw.filters.NewFrame();
}

void Renderer::Impl::SkipDraw(SkipReason reason) {
  draw.counters.skips[size_t(reason)].fetch_add(1, std::memory_order_relaxed);
  stats.draws_skipped.fetch_add(1, std::memory_order_relaxed);
  ++diag.frame_draws_skipped;
}

// True when the shader's fetch scan is usable. Immediate shaders are scanned once from their own
// words; others are re-read from guest memory at every draw and rescanned only when their words
// differ from the last scan.
bool Renderer::Impl::RefreshShader(ActiveShader& shader) {
  if (!shader.info) return false;
  if (shader.immediate) {
    if (!shader.scanned) {
      shader.scanned_words = shader.words;
      shader.usage = zq6gfx::d3d::ScanFetches(shader.scanned_words.data(), shader.scanned_words.size());
      shader.scanned = true;
    }
    return shader.usage.scanned;
  }
  // Refuses microcode of no dwords, of more than 4096, or reaching past physical memory, so the
  // read below stays inside it.
  if (shader.dwords < 1 || shader.dwords > 4096 || uint64_t(shader.address) + 4ull * shader.dwords > zq6k::mem::kPhysicalMemorySize ||
      !config.memory.physical) {
    return false;
  }
  std::vector<uint32_t>& words = DrawThreadBuffers().microcode;
  words.resize(shader.dwords);
  const uint8_t* src = config.memory.physical + shader.address;
  // Guest microcode is big-endian.
  for (uint32_t i = 0; i < shader.dwords; ++i) words[i] = zq6k::mem::LoadBE<uint32_t>(src + 4 * i);
  if (!shader.loaded_words.empty()) {
    // Counts how often the shader was checked against the words it was loaded with, and how often
    // they had changed since.
    draw.counters.shader_checks.fetch_add(1, std::memory_order_relaxed);
    if (shader.loaded_words != words) draw.counters.microcode_changed.fetch_add(1, std::memory_order_relaxed);
  }
  if (shader.scanned && shader.scanned_words == words) return shader.usage.scanned;
  shader.scanned_words = words;
  shader.usage = zq6gfx::d3d::ScanFetches(shader.scanned_words.data(), shader.scanned_words.size());
  shader.scanned = true;
  return shader.usage.scanned;
}

void Renderer::Impl::Draw(const DrawRegisters& registers, const zq6gpu::DrawParams& params) {
  // The timer is made before any step so the first checkpoint measures from the draw's start.
  DrawTimer timer(draw.counters);
  DrawJob job(registers, params);
  // Each step returns false after recording its skip reason; later steps rely on what earlier ones
  // established.
  if (!DecideShaders(job)) return;
  timer.Checkpoint(DrawSegment::kShaders);
  if (!DecideIndices(job)) return;
  timer.Checkpoint(DrawSegment::kIndices);
  if (!AssembleInputs(job) || !FindModulesAndTargets(job)) return;
  timer.Checkpoint(DrawSegment::kModulesTargets);
  if (!PrepareDrawTextures(job)) return;
  timer.Checkpoint(DrawSegment::kTextures);
  if (!UploadStreams(job)) return;
  timer.Checkpoint(DrawSegment::kVertexStreams);
  if (!UploadBlocks(job)) return;
  timer.Checkpoint(DrawSegment::kUploads);
  ApplyDebugModes(job);
  if (!FindDrawPipeline(job)) return;
  timer.Checkpoint(DrawSegment::kPipelineLookup);
  if (FilteredOut(job)) return;
  RecordDraw(job);
  timer.Checkpoint(DrawSegment::kRecord);
  LogDraw(job);
  // After the recorded draw, so the clear is replayed only for a draw that was really issued.
  ReplayClear(job);
}

bool Renderer::Impl::DecideShaders(DrawJob& job) {
  const DrawRegisters& r = job.r;
  const zq6gpu::DrawParams& p = job.p;
  // mode and masks
  job.mode = r.edram_mode & 7;
  // Only the low four bits, the first render target's channels, are kept.
  job.colour_mask = job.mode == kModeDepthOnly ? 0 : r.colour_mask & 0xF;
  // a bound vertex shader
  if (!active_vs.info) {
    SkipDraw(SkipReason::kVs);
    // The index count is capped at 0xFFFFFF in the report key, so very large counts share one
    // report.
    const uint32_t indices = std::min(p.index_count, 0xFFFFFFu);
    if (draw.unidentified_reported.First({p.primitive_type, job.mode, active_ps.info != nullptr, indices})) {
      std::fprintf(stderr,
                   "RENDER draw skipped, unidentified vertex shader (immediate %d, %u dwords): prim %u, mode %u, %u "
                   "indices, pixel shader %s, color mask %X, depth control %08X, rt %08X/%08X\n",
                   active_vs.immediate ? 1 : 0, active_vs.dwords, p.primitive_type, job.mode, p.index_count,
                   active_ps.info ? "known" : "unknown", job.colour_mask, r.depth_control, r.colour_info,
                   r.depth_info);
    }
    return false;
  }
  if (!RefreshShader(active_vs)) {
    SkipDraw(SkipReason::kScan);
    return false;
  }
  // a pixel shader that cannot be used leaves the colour unwritten
  job.ps_usable = active_ps.info && RefreshShader(active_ps);
  // With no usable pixel shader only depth and stencil can be written, which may leave the draw
  // with nothing to write at all.
  if (!job.ps_usable) job.colour_mask = 0;
  if (WritesNothing(job.colour_mask, r.depth_control)) {
    SkipDraw(SkipReason::kNoop);
    return false;
  }
  return true;
}

// Prints at most once per kind (0 the index buffer, 1 the ring) for the renderer's life; later
// out-of-range draws are only counted.
void Renderer::Impl::ReportRange(const DrawJob& job, int which, uint32_t vertex_address) {
  if (draw.range_skip_reported[which]) return;
  draw.range_skip_reported[which] = true;
  const zq6gpu::DrawParams& p = job.p;
  std::fprintf(stderr,
               "RENDER draw skipped (%s): guest data out of range: index buffer %08X (%u indices, %u-bit), vertex "
               "data %08X\n",
               which == 0 ? "idx" : "ring", job.index_buffer ? p.index_buffer_address : 0, p.index_count,
               p.indices32 ? 32 : 16, vertex_address);
}

bool Renderer::Impl::DecideIndices(DrawJob& job) {
  const zq6gpu::DrawParams& p = job.p;
  // primitive
  job.prim = PrimitiveFor(p.primitive_type);
  const PrimitiveInfo& prim = job.prim;
  job.index_buffer = p.source_select == 0;
  // Skipped: primitives not drawn, empty draws and rectangle lists that use an index buffer or
  // whose count is not a whole number of triangles of three indices.
  if (!prim.drawn || p.index_count == 0 || (prim.rectangles && (job.index_buffer || p.index_count % 3 != 0))) {
    SkipDraw(SkipReason::kPrim);
    return false;
  }
  // Bit 21 of primitive_setup turns restart on, only for primitive types that allow it.
  job.restart = prim.restart_allowed && (job.r.primitive_setup & (1u << 21)) != 0;
  // indices
  DrawBuffers& buffers = DrawThreadBuffers();
  job.min = 0;
  // Without an index buffer the indices are 0 to count - 1; ReadIndices narrows min and max to the
  // indices really used.
  job.max = p.index_count - 1;
  if (job.index_buffer) {
    if (!IndexBufferFits(p.index_buffer_address, p.index_count, p.indices32) || !config.memory.physical) {
      SkipDraw(SkipReason::kIdx);
      ReportRange(job, 0, 0);
      return false;
    }
    if (!ReadIndices(config.memory.physical + p.index_buffer_address, p.index_count, p.indices32, p.endian,
                     job.restart, job.r.restart_index, &buffers.indices, &job.min, &job.max)) {
      SkipDraw(SkipReason::kIdx);
      return false;
    }
  }
  // the base vertex
  job.base = int64_t(int32_t(job.r.index_offset)) + int64_t(job.min);
  if (job.base < 0) {
    SkipDraw(SkipReason::kIdx);
    return false;
  }
  job.vertices = uint64_t(job.max) - job.min + 1;
  job.rectangles = prim.rectangles ? p.index_count / 3 : 0;
  // A rectangle's three vertices are uploaded as four: 6 indices make 2 rectangles and 8 vertices.
  job.upload_vertices = prim.rectangles ? 4ull * job.rectangles : job.vertices;
  // the index list
  job.indexed = prim.rectangles || prim.quads || job.index_buffer;
  if (job.indexed) {
    job.list = BuildIndexList(prim, p.index_count, job.index_buffer ? &buffers.indices : nullptr, job.min);
    if (job.list.empty()) {
      SkipDraw(SkipReason::kIdx);
      return false;
    }
  }
  return true;
}

bool Renderer::Impl::AssembleInputs(DrawJob& job) {
  const ShaderInfo& vs = *active_vs.info;
  const zq6gpu::DrawParams& p = job.p;
  // vertex input
  job.layout = AssembleVertexInput(active_vs.usage.vertex_fetches, vs.elements, pipes.DependentMask(vs.hash));
  const VertexLayout& layout = job.layout;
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
  if (DrawLogs().layouts && draw.layout_reported.First(vs.hash)) {
    LogLayout(active_vs, p.primitive_type, layout.attributes.size());
  }
  // Skipped only when the shader's container lists elements but no attribute and nothing dependent
  // could be built from them; a shader with no elements draws without input.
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
    return false;
  }
  PipelineDesc& desc = job.desc;
  for (size_t i = 0; i < layout.bindings.size(); ++i) {
    // One binding per vertex stream, numbered in stream order, at the stream's stride.
    desc.bindings.push_back({uint32_t(i), layout.bindings[i].stride, VK_VERTEX_INPUT_RATE_VERTEX});
  }
  if (layout.constant_binding) {
    // The extra binding after the streams has stride 0, so every vertex reads the same data from
    // it.
    desc.bindings.push_back({uint32_t(layout.bindings.size()), 0, VK_VERTEX_INPUT_RATE_VERTEX});
  }
  desc.attributes = layout.attributes;

  // a vertex shader that exports to memory: counted and reported, the draw goes on
  if (active_vs.usage.memory_exports) {
    draw.counters.memory_export_draws.fetch_add(1, std::memory_order_relaxed);
    if (draw.export_reported.First(vs.hash)) {
      const uint32_t stream0 = layout.bindings.empty() ? 0 : job.r.VertexAddress(layout.bindings[0].slot);
      std::fprintf(stderr,
                   "RENDER vertex shader %016llX exports to memory (%u instructions): prim %u, %u indices, vertex "
                   "buffer stream 0 %08X, color mask %X\n",
                   (unsigned long long)vs.hash, active_vs.usage.memory_exports, p.primitive_type, p.index_count,
                   stream0, job.colour_mask);
    }
  }
  return true;
}

bool Renderer::Impl::FindModulesAndTargets(DrawJob& job) {
  const DrawRegisters& r = job.r;
  const ShaderInfo& vs = *active_vs.info;
  PipelineDesc& desc = job.desc;
  // modules
  uint32_t vs_flags = 0, ps_flags = 0;
  desc.vs_hash = vs.hash;
  desc.vs_module = pipes.GetShaderModule(vs.hash, zq6gfx::ShaderStage::kVertex, &vs_flags);
  if (job.ps_usable) {
    desc.ps_hash = active_ps.info->hash;
    desc.ps_module = pipes.GetShaderModule(desc.ps_hash, zq6gfx::ShaderStage::kPixel, &ps_flags);
  }
  if (!desc.vs_module || (job.ps_usable && !desc.ps_module)) {
    SkipDraw(SkipReason::kMod);
    return false;
  }
  // specialization
  desc.vs_spec = (job.layout.packed_normal ? 1u : 0u) & vs_flags;
  const uint32_t alpha_function = r.colour_control & 7;
  desc.ps_spec = ((alpha_function == 4 || alpha_function == 6) && (r.colour_control & 8) ? 2u : 0u) & ps_flags;
  if (r.colour_control & 0x10) draw.counters.alpha_to_mask_draws.fetch_add(1, std::memory_order_relaxed);
  // targets
  job.samples = targets::RequestedSamples(r.surface_info);
  const uint32_t colour_info = r.colour_info, depth_info = r.depth_info;
  // The target is chosen by the low twelve bits of the info word as the base and bits 16-19
  // (colour) or bit 16 (depth) as the format, at the sample count surface_info asks for.
  job.colour = job.mode == kModeDepthOnly
                   ? nullptr
                   : targets.GetColorTarget(colour_info & 0xFFF, (colour_info >> 16) & 0xF, job.samples);
  job.depth = targets.GetDepthTarget(depth_info & 0xFFF, (depth_info >> 16) & 1, job.samples);
  if (!job.depth || (!job.colour && job.mode != kModeDepthOnly)) {
    SkipDraw(SkipReason::kTgt);
    return false;
  }
  // Taken from the depth target, which every draw that gets here has.
  desc.samples = job.depth->samples;
  return true;
}

bool Renderer::Impl::PrepareDrawTextures(DrawJob& job) {
  const DrawRegisters& r = job.r;
  DrawBlock& block = job.block;
  // textures
  job.texture_mask = (active_vs.usage.texture_mask | (job.ps_usable ? active_ps.usage.texture_mask : 0)) & 0xFFFF;
  // Any blend word other than this one, outside depth-only drawing, counts as blending when
  // textures are prepared.
  const bool blending = job.mode != kModeDepthOnly && (r.blend_control & 0x1FFF1FFF) != 0x10001;
  for (uint32_t s = 0; s < 16; ++s) {
    if (!(job.texture_mask >> s & 1)) continue;
    uint32_t sampler = 0, kind = 0;
    const bool multi_tap = job.ps_usable && active_ps.usage.texture_fetch_counts[s] >= 2;
    const uint32_t heap = tex.PrepareTexture(r.TextureFetch(s), &sampler, &kind, multi_tap, blending);
    (kind == 2 ? block.texture_cube : block.texture_2d)[s] = heap;
    block.slot_value[s] = float(sampler);
    if (frame == screenshots.shot_log_frame()) tex.LogShotTexture(r.TextureFetch(s), s, heap);
  }
  // the block's scalars
  const ViewportRegisters viewport_registers{F(r.viewport[0]), F(r.viewport[1]), F(r.viewport[2]),
                                             F(r.viewport[3]), F(r.viewport[4]), F(r.viewport[5])};
  const VkPhysicalDeviceLimits& device_limits = ctx.properties.limits;
  const ViewportLimits viewport_limits{float(device_limits.maxViewportDimensions[0]),
                                       float(device_limits.maxViewportDimensions[1]),
                                       device_limits.viewportBoundsRange[0], device_limits.viewportBoundsRange[1]};
  job.transform = TransformFor(r.viewport_control, viewport_registers, internal_width, internal_height,
                               DrawLogs().zvte_off, viewport_limits);
  if (!job.transform.drawable) {
    // A viewport of no width or height, or none the device can take, draws nothing.
    SkipDraw(SkipReason::kNoop);
    return false;
  }
  // Pixel booleans in the upper 16 bits, vertex booleans in the lower.
  block.booleans = (r.pixel_booleans << 16) | (r.vertex_booleans & 0xFFFF);
  block.position_offset[0] = job.transform.position_offset[0];
  block.position_offset[1] = job.transform.position_offset[1];
  block.position_scale[0] = job.transform.position_scale[0];
  block.position_scale[1] = job.transform.position_scale[1];
  block.alpha_reference = AlphaReference(F(r.alpha_reference), r.colour_control);
  block.index_base = float(job.base);
  return true;
}

void Renderer::Impl::ApplyDebugModes(DrawJob& job) {
  const DrawRegisters& r = job.r;
  PipelineDesc& desc = job.desc;
  // Later debug bits win: with 0x10 and 0x200 both set the second texture module is used. Only a
  // draw that has a pixel module gets one.
  if (diag.render_debug) {
    if (desc.ps_module) {
      const VkShaderModule debug_modules[3] = {pipes.debug_flat, pipes.debug_tex0, pipes.debug_tex1};
      for (int i = 0; i < 3; ++i) {
        if (diag.render_debug & (i == 0 ? 0x10u : i == 1 ? 0x80u : 0x200u)) {
          desc.ps_hash = kDebugPixelKeys[i];
          desc.ps_module = debug_modules[i];
        }
      }
    }
  }
  uint32_t raster = r.primitive_setup & 0x1FFF;
  uint32_t blend = PipelineBlendWord(r.blend_control);
  uint32_t pipeline_depth = r.depth_control;
  // Debug bits: 0x1 clears raster bits 0 and 1, 0x2 drops depth state, 0x4 drops blending, 0x8
  // flips raster bit 2.
  if (diag.render_debug & 0x1) raster &= ~3u;
  if (diag.render_debug & 0x2) pipeline_depth = 0;
  if (diag.render_debug & 0x4) blend = 0;
  if (diag.render_debug & 0x8) raster ^= 4u;
  desc.blend_control = blend;
  desc.depth_control = pipeline_depth;
  desc.raster_control = raster;
}

bool Renderer::Impl::FindDrawPipeline(DrawJob& job) {
  PipelineDesc& desc = job.desc;
  desc.rect_list = job.prim.rectangles;
  desc.primitive_restart = job.restart;
  desc.topology = job.prim.topology;
  // 0 for a depth-only draw, which has no colour target.
  desc.color_format = job.colour ? job.colour->image.format : 0;
  desc.color_write_mask = job.colour_mask;
  job.pipeline = pipes.GetPipeline(desc);
  if (!job.pipeline) {
    SkipDraw(SkipReason::kPipe);
    return false;
  }
  return true;
}

bool Renderer::Impl::FilteredOut(DrawJob& job) {
  // The filters are read from the environment at the first draw that gets this far, not when the
  // renderer is made.
  if (!draw.filters_read) {
    draw.filters = DrawFilters::FromEnvironment();
    draw.filters_read = true;
  }
  if (!draw.filters.Any()) return false;
  const uint64_t vs_hash = active_vs.info->hash;
  // The per-frame draw number counts only draws that reach the filters, and only while any filter
  // is set; it restarts in ResetDrawBindings.
  const FilterDraw f{frame,   draw.frame_filter_draws++, job.r.scissor_tl, job.r.scissor_br,
                     vs_hash, job.ps_usable ? active_ps.info->hash : 0, job.r.blend_control,
                     vs_hash == kClearColorVertKey};
  if (!draw.filters.LeavesOut(f)) return false;
  // A filtered draw is counted under the pipeline skip reason.
  SkipDraw(SkipReason::kPipe);
  return true;
}

void Renderer::Impl::RecordDraw(DrawJob& job) {
  const DrawRegisters& r = job.r;
  targets.BeginRendering(job.colour, job.depth);  // a pass it opens forgets the bound pipeline
  // Binding only on a change; last_pipeline is cleared by ResetDrawBindings and, per the comment
  // above, by a newly opened pass.
  if (job.pipeline != targets.last_pipeline) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, job.pipeline);
    targets.last_pipeline = job.pipeline;
  }
  // Viewport, scissor, blend constants, stencil and depth bias are set at every draw, so no state
  // from an earlier draw leaks into this one.
  vkCmdSetViewport(cmd, 0, 1, &job.transform.viewport);
  job.scissor = ScissorFor(r.scissor_tl, r.scissor_br, internal_width, internal_height);
  vkCmdSetScissor(cmd, 0, 1, &job.scissor);
  const float blend_constants[4] = {F(r.blend_constants[0]), F(r.blend_constants[1]), F(r.blend_constants[2]),
                                    F(r.blend_constants[3])};
  vkCmdSetBlendConstants(cmd, blend_constants);
  const uint32_t front = r.stencil_front, back = BackStencil(r);
  // A stencil word holds the reference in bits 0-7, the compare mask in bits 8-15 and the write
  // mask in bits 16-23.
  const auto stencil = [&](VkStencilFaceFlags face, uint32_t word) {
    vkCmdSetStencilReference(cmd, face, word & 0xFF);
    vkCmdSetStencilCompareMask(cmd, face, (word >> 8) & 0xFF);
    vkCmdSetStencilWriteMask(cmd, face, (word >> 16) & 0xFF);
  };
  stencil(VK_STENCIL_FACE_FRONT_BIT, front);
  stencil(VK_STENCIL_FACE_BACK_BIT, back);
  vkCmdSetDepthBias(cmd, 0.0f, 0.0f, 0.0f);
  vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof job.push, &job.push);
  const uint32_t binding_count = uint32_t(job.desc.bindings.size());
  if (binding_count) {
    // Every binding reads from the one ring buffer at its own offset; one more entry than the
    // stream maximum leaves room for the constant binding.
    std::array<VkBuffer, kMaxVertexBindings + 1> ring_buffers;
    ring_buffers.fill(open_slot->ring.buffer);
    vkCmdBindVertexBuffers(cmd, 0, binding_count, ring_buffers.data(), job.offsets.data());
  }
  if (job.indexed) {
    vkCmdBindIndexBuffer(cmd, open_slot->ring.buffer, job.index_offset,
                         job.short_indices ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  }
  // ZQ6_RENDER_PROFILE=2 and more: the segment from this mark on is the draw's (a mark's label names the
  // segment that follows it).
  if (diag.profile_level >= 2) {
    const uint32_t n = job.p.index_count;
    diag.ProfMark("draw vs %08X ps %08X s%u n%u", uint32_t(active_vs.info->hash),
                  uint32_t(job.ps_usable ? active_ps.info->hash : 0), job.desc.samples,
                  n < 100 ? 0u : n < 1000 ? 100u : 1000u);
  }
  if (job.indexed) {
    // An indexed draw uses the count of the built list, which may differ from the guest's index
    // count (rectangles, quads).
    vkCmdDrawIndexed(cmd, uint32_t(job.list.size()), 1, 0, 0, 0);
  } else {
    vkCmdDraw(cmd, job.p.index_count, 1, 0, 0);
  }
  stats.draws_issued.fetch_add(1, std::memory_order_relaxed);
  ++diag.frame_draws_issued;
}

void Renderer::Impl::LogDraw(const DrawJob& job) {
  const DrawLogSettings& logs = DrawLogs();
  const DrawRegisters& r = job.r;
  const zq6gpu::DrawParams& p = job.p;
  const uint64_t vs_hash = active_vs.info->hash;
  // A draw is logged when any rule matches; each `left > 0 && left--` spends one from that rule's
  // budget only when every earlier condition of the rule held, so the budgets count logged draws.
  const bool logged =
      (logs.frame >= 0 && frame >= uint64_t(logs.frame) && frame < uint64_t(logs.frame) + uint64_t(logs.span)) ||
      (diag.render_log && frame >= uint64_t(logs.verbose_from) && draw.verbose_log_left > 0 &&
       draw.verbose_log_left--) ||
      (!logs.vs_suffix.empty() && draw.vs_log_left > 0 &&
       [&] {
         char hex[17];
         std::snprintf(hex, sizeof hex, "%016llX", (unsigned long long)vs_hash);
         const std::string h = hex;
         // A suffix such as "AB12" matches a hash whose printed hex ends in AB12; with
         // ZQ6_RENDER_LOG_VS_N set, the index count must also be equal.
         return h.size() >= logs.vs_suffix.size() &&
                h.compare(h.size() - logs.vs_suffix.size(), logs.vs_suffix.size(), logs.vs_suffix) == 0 &&
                (logs.vs_count < 0 || int64_t(p.index_count) == logs.vs_count);
       }() && draw.vs_log_left--) ||
      (logs.additive_from >= 0 && frame >= uint64_t(logs.additive_from) && (r.blend_control & 0x1F00) == 0x100 &&
       draw.additive_log_left > 0 && draw.additive_log_left--) ||
      frame == screenshots.shot_log_frame();
  if (!logged) return;
  const VertexLayout& layout = job.layout;
  const DrawTransform& transform = job.transform;
  const VkRect2D& scissor = job.scissor;
  const uint32_t vb = layout.bindings.empty() ? 0 : r.VertexAddress(layout.bindings[0].slot);
  std::fprintf(stderr,
               "RENDER draw #%llu f%llu prim=%u n=%u idx=%d vs=%016llX ps=%016llX streams=%u attrs=%zu tex=%08X "
               "rt=%08X/%08X vp=%.0f,%.0f %.0fx%.0f scissor=%d,%d %ux%u blend=%08X dc=%08X mask=%X vb=%08X ib=%08X "
               "idx[%u..%u bias %d vgt %u..%u]%s%s%s\n",
               (unsigned long long)(stats.draws_seen.load(std::memory_order_relaxed)), (unsigned long long)frame,
               p.primitive_type, p.index_count, job.index_buffer ? 1 : 0, (unsigned long long)vs_hash,
               (unsigned long long)(job.ps_usable ? active_ps.info->hash : 0), uint32_t(layout.bindings.size()),
               layout.attributes.size(), job.texture_mask, r.colour_info, r.depth_info, transform.viewport.x,
               transform.viewport.y, transform.viewport.width, transform.viewport.height, scissor.offset.x,
               scissor.offset.y, scissor.extent.width, scissor.extent.height, r.blend_control, r.depth_control,
               job.colour_mask, vb, job.index_buffer ? p.index_buffer_address : 0, job.min, job.max,
               int32_t(r.index_offset), r.index_min, r.index_max, job.restart ? " restart" : "",
               RangeText("pos", job.position_range).c_str(), RangeText("normal", job.normal_range).c_str());
  LogDrawDetails(r, layout, config.memory.physical, uint64_t(job.base), job.texture_mask);
}

// The built-in clear at the other sample counts, so that a later draw at another count sees the same
// clear on the same EDRAM base.
void Renderer::Impl::ReplayClear(const DrawJob& job) {
  const VertexLayout& layout = job.layout;
  // Only the built-in clear's vertex shader with a first stream of at least 28 bytes, the seven
  // floats read below.
  if (active_vs.info->hash != kClearColorVertKey || layout.bindings.empty() || layout.bindings[0].stride <= 27) return;
  const DrawRegisters& r = job.r;
  const VertexBinding& b = layout.bindings[0];
  const uint32_t address = r.VertexAddress(b.slot);
  const uint32_t endian = r.VertexEndian(b.slot);
  uint8_t first[28];
  // The first vertex, swapped to host order: float 2 is the clear depth, floats 3 to 6 the clear
  // colour, each clamped to 0..1.
  std::memcpy(first, config.memory.physical + address + uint64_t(job.base) * b.stride, sizeof first);
  xenos::SwapEndian(first, sizeof first, endian);
  float values[7];
  std::memcpy(values, first, sizeof values);
  float clear_colour[4];
  for (int i = 0; i < 4; ++i) clear_colour[i] = std::clamp(values[3 + i], 0.0f, 1.0f);
  const float clear_depth = std::clamp(values[2], 0.0f, 1.0f);
  const float zeros[4] = {0, 0, 0, 0};
  const uint32_t colour_info = r.colour_info, depth_info = r.depth_info;
  // Each of the sample counts 1, 2 and 4 other than the draw's own; the Find calls only look up
  // targets that already exist at that count and never create one.
  for (uint32_t other : {1u, 2u, 4u}) {
    if (other == job.samples) continue;
    bool had = false;
    if (job.colour_mask && job.mode != kModeDepthOnly) {
      if (TargetImage* t = targets.FindColorTarget(colour_info & 0xFFF, (colour_info >> 16) & 0xF, other)) {
        targets.SetClear(t, clear_colour, 0.0f, 0);
        had = true;
      }
    }
    // The depth target is given the clear only when bits 1 and 2 of depth_control are both set;
    // its stencil takes the front stencil reference.
    if ((r.depth_control & 6) == 6) {
      if (TargetImage* t = targets.FindDepthTarget(depth_info & 0xFFF, (depth_info >> 16) & 1, other)) {
        targets.SetClear(t, zeros, clear_depth, r.stencil_front & 0xFF);
        had = true;
      }
    }
    // Counted once per other sample count at which a colour or depth target received the clear.
    if (had) draw.counters.clears_replayed.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace zq6render
