// Statistics, the swap bookkeeping, per-segment GPU profiling and the GPU trace file (the diagnostics'
// side, render_diagnostics.h), and the renderer's statistics text.
#include "render/stats.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gpu/registers.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "render/renderer_impl.h"
#include "render/write_watch.h"

namespace zq6render {

namespace {

namespace reg = zq6gpu::reg;

// Bytes are divided by this to print MB figures in the statistics text.
constexpr double kMiB = 1024.0 * 1024.0;
// Nanoseconds are divided by this to print milliseconds.
constexpr double kNsPerMs = 1e6;
// Each profiled slot owns this many consecutive timestamp queries in the pool, so mark m of slot s
// is query s * 4096 + m, and marks beyond 4096 in one slot are dropped.
constexpr uint32_t kMarksPerSlot = 4096;
// A profile label keeps at most 95 characters; the buffer has one more byte for vsnprintf's
// terminating NUL, and longer labels are truncated.
constexpr size_t kMaxLabel = 95;
// After this many hitch lines, SwapBookkeeping stops building them at all.
constexpr uint32_t kMaxHitchLines = 200;
// Upper bound on the slow GPU frame lines written to stderr.
constexpr uint32_t kMaxSlowLines = 40;
// Slow GPU frame lines are only written from this frame number on.
constexpr uint64_t kFirstSlowFrame = 1501;
// A swap interval above 42 ms (42,000,000 ns) is a hitch whatever the CPU time was.
constexpr uint64_t kHitchIntervalNs = 42'000'000;

// Reads the steady clock, which never goes backwards, so differences of two readings are valid
// intervals. A reading of 0 is used by SwapBookkeeping to mean that no swap has happened yet.
uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The format attribute lets the compiler check the arguments against the printf-style format, as
// it does for printf.
void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes `args`, so a copy is kept for the second pass that actually
  // writes.
  va_copy(again, args);
  // Measuring with a null buffer of size 0 returns the length the text needs, without the NUL.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A result of 0 (empty text) or a negative one (encoding error) appends nothing.
  if (n > 0) {
    const size_t at = out->size();
    // One extra byte is made for the NUL that vsnprintf always writes; the next resize drops it
    // again, so `out` holds exactly the text.
    out->resize(at + size_t(n) + 1);
    std::vsnprintf(out->data() + at, size_t(n) + 1, format, again);
    out->resize(at + size_t(n));
  }
  va_end(again);
}

using ull = unsigned long long;


}  // namespace

// ---- the pure rules ----

namespace stats {

// Scans the seven bounds in order and stops at the first one the duration is below. For example,
// 16 ms passes 12 and 15 but not 18, which gives bucket 2 ("15-18 ms"); 50 ms or more runs off the
// end into bucket 7.
uint32_t BucketIndex(uint64_t ns) {
  static constexpr uint64_t kBoundsMs[kHistogramBuckets - 1] = {12, 15, 18, 21, 26, 34, 50};
  uint32_t i = 0;
  while (i < kHistogramBuckets - 1 && ns >= kBoundsMs[i] * 1'000'000) ++i;
  return i;
}

// Converts by moving the three half fields into float positions rather than by arithmetic, except
// for denormals.
float HalfToFloat(uint16_t half) {
  const uint32_t sign = uint32_t(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  if (exponent == 0) {
    // With a zero exponent the value is mantissa * 2^-24; this covers both zero and the half
    // denormals, which are all normal floats.
    const float magnitude = std::ldexp(float(mantissa), -24);  // denormal (or zero)
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31) return sign ? -65504.0f : 65504.0f;  // no infinities or NaNs in a dump
  // Rebiasing adds 112 (127 - 15) to the exponent and widens the 10-bit mantissa to 23 bits. For
  // example, 0x3C00 has exponent 15 and mantissa 0, giving (15 + 112) << 23, which is 1.0f.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Rounds to the nearest byte. For example, 0.5 gives 128.0, stored as 128; anything at or above
// about 0.998 gives 255.
uint8_t FloatToByte(float f) {
  const float v = f * 255.0f + 0.5f;
  // Written as `!(v > 0)` so that NaN, which fails every comparison, also maps to 0, along with
  // negatives.
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}

uint32_t ReadbackBytesPerPixel(uint32_t vk_format) {
  return vk_format == VK_FORMAT_R16G16B16A16_SFLOAT || vk_format == VK_FORMAT_R32G32_SFLOAT ? 8 : 4;
}

// `pixels` must hold width * height * ReadbackBytesPerPixel bytes. The output is three bytes per
// pixel, in the same row-major order. Each channel is read with memcpy, so the read-back needs no
// particular alignment.
std::vector<uint8_t> ColourToRgb(uint32_t vk_format, const uint8_t* pixels, uint32_t width, uint32_t height,
                                 bool alpha_only) {
  // The product is taken in size_t, so large images do not wrap in 32 bits.
  const size_t count = size_t(width) * height;
  std::vector<uint8_t> rgb(count * 3);
  const uint32_t stride = ReadbackBytesPerPixel(vk_format);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = pixels + i * stride;
    uint8_t* o = &rgb[i * 3];
    const auto half = [p](int k) {
      uint16_t h;
      std::memcpy(&h, p + 2 * k, 2);
      return FloatToByte(HalfToFloat(h));
    };
    const auto single = [p](int k) {
      float f;
      std::memcpy(&f, p + 4 * k, 4);
      return FloatToByte(f);
    };
    switch (vk_format) {
      // R is in bits 0-9, G in 10-19 and B in 20-29. Each shift drops a channel's two low bits,
      // and the uint8_t cast drops the channels above it, so each byte gets the top 8 of the 10
      // bits.
      case VK_FORMAT_A2B10G10R10_UNORM_PACK32: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        o[0] = uint8_t(v >> 2);
        o[1] = uint8_t(v >> 12);
        o[2] = uint8_t(v >> 22);
        break;
      }
      // The half-float and 32-bit float formats ignore `alpha_only`, and channels the format lacks
      // are written as 0.
      case VK_FORMAT_R16G16_SFLOAT:
        o[0] = half(0), o[1] = half(1), o[2] = 0;
        break;
      case VK_FORMAT_R16G16B16A16_SFLOAT:
        o[0] = half(0), o[1] = half(1), o[2] = half(2);
        break;
      case VK_FORMAT_R32_SFLOAT:
        o[0] = o[1] = o[2] = single(0);
        break;
      case VK_FORMAT_R32G32_SFLOAT:
        o[0] = single(0), o[1] = single(1), o[2] = 0;
        break;
      case VK_FORMAT_B8G8R8A8_UNORM:
        if (alpha_only) {
          o[0] = o[1] = o[2] = p[3];
        } else {
          o[0] = p[2], o[1] = p[1], o[2] = p[0];
        }
        break;
      default:
        if (alpha_only) {
          o[0] = o[1] = o[2] = p[3];
        } else {
          o[0] = p[0], o[1] = p[1], o[2] = p[2];
        }
    }
  }
  return rgb;
}

// An empty image returns the default summary: min and max 0, no samples and an empty `rgb`.
DepthSummary SummarizeDepth(const float* depth, uint32_t width, uint32_t height) {
  DepthSummary s;
  const size_t count = size_t(width) * height;
  if (count == 0) return s;
  s.min = s.max = depth[0];
  uint64_t far_left = 0, far_right = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const float v = depth[size_t(y) * width + x];
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
      // Counts pixels near the far plane per half. With an odd width, the middle column counts as
      // the right half.
      if (v > 0.99f) ++(x < width / 2 ? far_left : far_right);
    }
  }
  // Multiplying by 200 over the whole pixel count gives a percentage of one half, since each half
  // is about count / 2 pixels. For example, a 4x2 image whose left half is all far has 4 * 200 / 8
  // = 100.
  s.left_far_percent = double(far_left) * 200.0 / double(count);
  s.right_far_percent = double(far_right) * 200.0 / double(count);
  s.row = height / 2;
  // The sample positions are the centres of eight equal columns of the middle row; for a width of
  // 640 they run from x = 40 (k = 0) to x = 600 (k = 7). The product is taken in 64 bits, so wide
  // images do not overflow.
  for (uint32_t k = 0; k < 8; ++k) s.samples[k] = depth[size_t(s.row) * width + uint64_t(width) * (2 * k + 1) / 16];
  s.rgb.resize(count * 3);
  const float range = s.max - s.min;
  for (size_t i = 0; i < count; ++i) {
    // A flat image (max <= min) is all black instead of dividing by a zero range; otherwise min
    // maps to 0 and max to 255.
    const uint8_t g = s.max <= s.min ? 0 : FloatToByte((depth[i] - s.min) / range);
    s.rgb[3 * i] = s.rgb[3 * i + 1] = s.rgb[3 * i + 2] = g;
  }
  return s;
}

bool DumpDue(bool on, uint32_t every, uint32_t max, uint32_t done, uint64_t from, uint64_t frame) {
  // `every > 0` is tested before `frame % every`, and the `&&` short-circuits, so there is never a
  // division by zero. For example, with every 120 and from 0, frames 120, 240 and so on are due
  // until `max` dumps are made.
  return on && every > 0 && done < max && frame != 0 && frame >= from && frame % every == 0;
}

std::vector<std::pair<std::string, ProfileEntry>> OrderProfile(const std::map<std::string, ProfileEntry>& profile,
                                                               size_t limit) {
  std::vector<std::pair<std::string, ProfileEntry>> lines(profile.begin(), profile.end());
  // Ties on total time are broken by label, so the order, and which lines survive the limit, does
  // not depend on the map.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    if (a.second.total_ns != b.second.total_ns) return a.second.total_ns > b.second.total_ns;
    return a.first > b.first;
  });
  if (lines.size() > limit) lines.resize(limit);
  return lines;
}

// The first line is always printed. Every later line starts with "\n    ", so the text has no
// trailing newline. Byte counts are shown in MB and nanosecond totals in ms.
std::string FormatStats(const StatsSnapshot& s) {
  std::string out;
  const auto& k = s.skips;
  // The ten skip counters are printed in the order the labels in the format name them, k[0] to
  // k[9].
  Appendf(&out,
          "render: %llu presented (%llu dropped); draws seen %llu, issued %llu, skipped %llu; resolves %llu; "
          "pipelines %llu; textures uploaded %llu; shader misses %llu; ring overflows %llu, ring peak %.1f MB; "
          "vulkan memory %.1f MB; record %.1f ms total; skips noop/vs/scan/prim/idx/mod/tgt/ring/pipe/noinput "
          "%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu",
          ull(s.presented), ull(s.dropped), ull(s.draws_seen), ull(s.draws_issued), ull(s.draws_skipped),
          ull(s.resolves), ull(s.pipelines_created), ull(s.textures_uploaded), ull(s.shader_misses),
          ull(s.ring_overflows), double(s.ring_peak) / kMiB, double(s.vulkan_memory) / kMiB,
          double(s.cpu_ns) / kNsPerMs, ull(k[0]), ull(k[1]), ull(k[2]), ull(k[3]), ull(k[4]), ull(k[5]), ull(k[6]),
          ull(k[7]), ull(k[8]), ull(k[9]));
  Appendf(&out, "\n    IM_LOAD_IMMEDIATE shaders %llu, of which not identified: %llu", ull(s.immediate_loads),
          ull(s.unidentified_immediate));
  Appendf(&out, "\n    vertex IM_LOADs %llu, of which the same address with other microcode than its previous load: %llu",
          ull(s.vertex_loads), ull(s.changed_microcode));
  Appendf(&out,
          "\n    microcode changed between IM_LOAD and the draw: %llu of %llu shader checks; draws of vertex shaders "
          "that export to memory: %llu",
          ull(s.microcode_changed), ull(s.shader_checks), ull(s.memexport_draws));
  Appendf(&out, "\n    uploads to the ring: vertices %.0f MB, indices %.0f MB, constants %.0f MB (%llu of %llu constant blocks unchanged)",
          double(s.vertex_upload_bytes) / kMiB, double(s.index_upload_bytes) / kMiB,
          double(s.constant_upload_bytes) / kMiB, ull(s.constant_blocks_unchanged), ull(s.constant_blocks));
  Appendf(&out, "\n    dependent vertex streams uploaded (shader-indexed fetches): %llu, %.0f MB", ull(s.dependent_streams),
          double(s.dependent_stream_bytes) / kMiB);
  Appendf(&out,
          "\n    clears replayed on the same EDRAM base at another sample count: %llu; clears skipped because the "
          "image already held that value: %llu; passes reopened for a pending clear: %llu; snapshot mip chains "
          "made: %llu; draws asking for alpha-to-mask: %llu; resolved images %.0f MB (%llu freed to make room), "
          "render targets %.0f MB (%llu freed to make room, %llu made again blank after being freed), resolves "
          "without their image by reason "
          "(size/memory/target): %llu/%llu/%llu",
          ull(s.clears_replayed), ull(s.clears_skipped), ull(s.passes_reopened), ull(s.snapshot_mips),
          ull(s.alpha_to_mask_draws), double(s.resolved_bytes) / kMiB, ull(s.freed_for_room),
          double(s.target_bytes) / kMiB, ull(s.targets_freed), ull(s.targets_made_again),
          ull(s.resolve_fallbacks[TargetCounters::kResolveFallbackSize]),
          ull(s.resolve_fallbacks[TargetCounters::kResolveFallbackMemory]),
          ull(s.resolve_fallbacks[TargetCounters::kResolveFallbackTarget]));
  Appendf(&out,
          "\n    pipelines: %llu listed at start; %llu built ahead of time (%.0f ms of work), %llu of them used "
          "(waited %.1f ms in all); %llu built on demand (%.0f ms in all, longest %.1f ms)",
          ull(s.listed_at_start), ull(s.ahead_built), double(s.ahead_build_ns) / kNsPerMs, ull(s.ahead_used),
          double(s.waited_ns) / kNsPerMs, ull(s.demand_built), double(s.demand_build_ns) / kNsPerMs,
          double(s.demand_build_max_ns) / kNsPerMs);
  // The compile pool figures continue the pipeline line and appear only when StatsLine found
  // asynchronous compilation with at least one pool thread.
  if (s.compile_pool) {
    Appendf(&out, "; compile pool: %llu used by draws, draws that went without their pipeline for a frame: %llu, longest queue %llu",
            ull(s.pool_used), ull(s.went_without), ull(s.longest_queue));
  }
  Appendf(&out, "\n    textures: %.0f ms re-hashing what the draws use (every frame), %.0f ms decoding %.0f MB of changed ones",
          double(s.hash_ns) / kNsPerMs, double(s.decode_ns) / kNsPerMs, double(s.decoded_bytes) / kMiB);
  Appendf(&out,
          "\n    write watch: %s; %llu checks answered without reading, %llu pages written (faults) and %llu released "
          "(file reads, protection changes), %llu pages armed, %llu refused, %llu textures back to hashing, %llu "
          "changes only the safety hash saw",
          s.watch_on ? "on" : "off", ull(s.checks_without_reading), ull(s.watch_faults), ull(s.watch_touches),
          ull(s.watch_armed), ull(s.watch_refused), ull(s.back_to_hashing), ull(s.safety_hash_changes));
  const auto& f = s.fallbacks;
  // The nine fallback counters follow the order of TextureCounters::Fallback, which matches the
  // labels in the format.
  Appendf(&out,
          "\n    texture heaps used 2D %u / cube %u / samplers %u of %u; fallback texel reads by reason "
          "(type/3d+format/range/image/staging/upload/heap/view/resolved): %llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu",
          s.heap_2d, s.heap_cube, s.heap_samplers, s.heap_size, ull(f[0]), ull(f[1]), ull(f[2]), ull(f[3]), ull(f[4]),
          ull(f[5]), ull(f[6]), ull(f[7]), ull(f[8]));
  if (s.profiling) {
    for (const auto& [address, count] : s.depth_snapshots) {
      Appendf(&out, "\n    depth snapshot %08X: resolved %llu times, sampled by draws %llu times", address,
              ull(count.resolved), ull(count.sampled));
    }
    // `profile_frames` is the number of frames ProfCollect read since the previous text.
    out += "\n    GPU profile (per frame, " + std::to_string(s.profile_frames) + " frames):";
    // Clamped to 1, so a window with no profiled frames prints totals instead of dividing by zero.
    const double frames = double(std::max<uint64_t>(s.profile_frames, 1));
    // `profile_lines` is 10, or 22 at profile level 2 or more (set by TakeProfile).
    for (const auto& [label, entry] : OrderProfile(s.profile, s.profile_lines)) {
      Appendf(&out, "\n      %6.2f ms  %5.1f segments  %s", double(entry.total_ns) / kNsPerMs / frames,
              double(entry.count) / frames, label.c_str());
    }
  }
  // The window and draw-cost lines need at least one interval, which SwapBookkeeping only counts
  // from the second swap on.
  if (s.intervals != 0) {
    const double n = double(s.intervals);
    // Frames per second are intervals over their total time; for example, 60 intervals that add up
    // to 1e9 ns give 60 fps. A zero sum gives 0 instead of a division by zero.
    const double fps = s.interval_sum_ns ? 1e9 * n / double(s.interval_sum_ns) : 0.0;
    const auto& b = s.interval_buckets;
    const auto& c = s.cpu_buckets;
    Appendf(&out,
            "\n    window: %.1f fps (swap interval avg %.2f ms, max %.1f ms); intervals <12/15/18/21/26/34/50/>=50 ms: "
            "%llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu; renderer CPU/frame avg %.2f ms max %.1f ms "
            "(<12/15/18/21/26/34/50/>=50: %llu/%llu/%llu/%llu/%llu/%llu/%llu/%llu); GPU/frame avg %.2f ms max %.1f ms",
            fps, double(s.interval_sum_ns) / n / kNsPerMs, double(s.interval_max_ns) / kNsPerMs, ull(b[0]), ull(b[1]),
            ull(b[2]), ull(b[3]), ull(b[4]), ull(b[5]), ull(b[6]), ull(b[7]), double(s.cpu_sum_ns) / n / kNsPerMs,
            double(s.cpu_max_ns) / kNsPerMs, ull(c[0]), ull(c[1]), ull(c[2]), ull(c[3]), ull(c[4]), ull(c[5]),
            ull(c[6]), ull(c[7]), s.gpu_frames ? double(s.gpu_sum_ns) / double(s.gpu_frames) / kNsPerMs : 0.0,
            double(s.gpu_max_ns) / kNsPerMs);
    // The draw-cost segments are averaged over the swap intervals of the window, like the CPU
    // average.
    const auto seg = [&](uint32_t i) { return double(s.segment_ns[i]) / n / kNsPerMs; };
    Appendf(&out,
            "\n    draw cost per frame (ms): shaders %.2f, indices %.2f, modules+targets+vertex input %.2f, textures "
            "%.2f, uploads %.2f, pipeline lookup %.2f, record %.2f , vertex streams %.2f (counted apart from uploads)",
            seg(0), seg(1), seg(2), seg(3), seg(4), seg(5), seg(6), seg(7));
  }
  return out;
}

// `textures` and `pipelines` are the counts for this one frame, and the caller passes them as
// differences of the running totals. The line ends with "\n", so it can be written to stderr as it
// is.
std::string HitchLine(uint64_t frame, uint64_t interval_ns, uint64_t cpu_ns, double hitch_ms,
                      const uint64_t shares_ns[kDrawSegments], uint64_t textures, uint64_t pipelines) {
  const double cpu_ms = double(cpu_ns) / kNsPerMs;
  // On the first swap the interval is 0, so only the CPU time can make it a hitch.
  if (!(interval_ns > kHitchIntervalNs || cpu_ms > hitch_ms)) return {};
  std::string out;
  // Only the first seven segments are printed; the eighth, vertex streams, is not part of the
  // hitch line.
  const auto ms = [&](uint32_t i) { return double(shares_ns[i]) / kNsPerMs; };
  Appendf(&out,
          "RENDER hitch: frame %llu interval %.1f ms, renderer CPU %.1f ms (shaders %.1f, indices %.1f, "
          "modules+targets %.1f, textures %.1f, uploads %.1f, pipeline lookup %.1f, record %.1f); %llu textures "
          "uploaded, %llu pipelines created\n",
          ull(frame), double(interval_ns) / kNsPerMs, cpu_ms, ms(0), ms(1), ms(2), ms(3), ms(4), ms(5), ms(6),
          ull(textures), ull(pipelines));
  return out;
}

std::string SlowFrameLine(double frame_ms, const std::map<std::string, ProfileEntry>& labels) {
  std::string out;
  Appendf(&out, "RENDER slow GPU frame: %.1f ms", frame_ms);
  // The map is iterated in label order, not by time.
  for (const auto& [label, entry] : labels) {
    Appendf(&out, " | %s %.2f ms x%u", label.c_str(), double(entry.total_ns) / kNsPerMs, unsigned(entry.count));
  }
  out += "\n";
  return out;
}

}  // namespace stats

// ---- the diagnostics ----

void RenderDiagnostics::ReadSettings(const Config& config) {
  // Tracing needs both a path and a frame count. The skip count is only read when the file opened.
  if (!config.trace_path.empty() && config.trace_frames != 0) {
    if (trace.Open(config.trace_path)) {
      trace_left = config.trace_frames;
      // The number of swaps to pass over before the traced frames start; it defaults to 0.
      trace_skip = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_GPU_TRACE_SKIP"), 0);
    }
  }

  profile = zq6os::SwitchSet("ZQ6_RENDER_PROFILE");
  // The profile level is the switch's leading integer and defaults to 1; levels of 2 and more
  // lengthen the profile list in the text.
  profile_level = profile ? uint32_t(zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_PROFILE"), 1)) : 0;
  render_log = zq6os::SwitchSet("ZQ6_RENDER_LOG");
  // Profiling turns the load statistics on as well.
  load_stats = zq6os::SwitchSet("ZQ6_RENDER_LOAD_STATS") || profile;
  render_debug = uint32_t(zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_DEBUG"), 0));
  // The dump interval (default every 120 frames) and the dump limit (default 20) are only read
  // when a dump prefix is given.
  if (const char* v = zq6os::SwitchNonEmpty("ZQ6_RENDER_DUMP")) {
    dump_prefix = v;
    dump_every = uint32_t(zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_DUMP_EVERY"), 120));
    dump_max = uint32_t(zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_DUMP_MAX"), 20));
  }
  dump_targets = zq6os::SwitchSet("ZQ6_RENDER_DUMP_TARGETS");
  dump_final = zq6os::SwitchSet("ZQ6_RENDER_DUMP_FINAL");
  dump_from = zq6os::LeadingInteger(zq6os::SwitchNonEmpty("ZQ6_RENDER_DUMP_FROM"), 0);
  // A frame whose renderer CPU time is above this many milliseconds is a hitch; the default is 20.
  hitch_ms = zq6os::SwitchDecimal("ZQ6_RENDER_HITCH_MS").value_or(20.0);
  // A profiled GPU frame above this many milliseconds gets a slow-frame line; the default is 14.
  slow_ms = zq6os::SwitchDecimal("ZQ6_RENDER_PROFILE_SLOW").value_or(14.0);
  dump_alpha_only = zq6os::SwitchSet("ZQ6_RENDER_DUMP_ALPHA");
  // Only the path is kept here; SwapBookkeeping opens the file at the first swap that has an
  // interval.
  if (const char* v = zq6os::SwitchNonEmpty("ZQ6_PRESENT_DUMP")) present_dump_path = v;
}

// Writes nothing while the trace file is closed, whether it was never opened or already finished.
void RenderDiagnostics::Tracef(const char* format, ...) {
  if (!trace.is_open()) return;
  va_list args;
  va_start(args, format);
  trace.VPrintf(format, args);
  va_end(args);
}

void RenderDiagnostics::TraceDraw(const uint32_t* r, const zq6gpu::DrawParams& p, uint64_t vs_hash,
                                  uint64_t ps_hash) {
  if (!TraceWriting()) return;
  // Reads a register's bits as a float, for the viewport values.
  const auto f = [r](uint32_t index) { return std::bit_cast<float>(r[index]); };
  // The low three bits of the EDRAM mode register are taken as the mode; mode 6 lines are tagged
  // "R" and every other mode "D".
  const uint32_t mode = r[reg::kEdramMode] & 7;
  Tracef("%s prim=%u n=%u src=%u i32=%d dma=%08X sz=%u | vs=%016llX ps=%016llX | surf=%08X col=%08X d=%08X c1=%08X "
         "mode=%u | scissor=%08X-%08X off=%08X | depth=%08X blend0=%08X cc=%08X mask=%08X sc=%08X vte=%08X | "
         "vp=%g,%g,%g,%g | copy=%08X dst=%08X pitch=%08X info=%08X clear=%08X/%08X\n",
         mode == 6 ? "R" : "D", p.primitive_type, p.index_count, p.source_select, p.indices32 ? 1 : 0,
         p.index_buffer_address, p.index_buffer_bytes, ull(vs_hash), ull(ps_hash), r[reg::kSurfaceInfo],
         r[reg::kColorInfo], r[reg::kDepthInfo], r[reg::kColorInfo1], mode, r[reg::kWindowScissorTl],
         r[reg::kWindowScissorBr], r[reg::kWindowOffset],
         r[reg::kDepthControl], r[reg::kBlendControl], r[reg::kColorControl], r[reg::kColorMask],
         r[reg::kPrimitiveSetup], r[reg::kViewportControl], double(f(reg::kViewportXScale)),
         double(f(reg::kViewportXScale + 1)), double(f(reg::kViewportXScale + 2)), double(f(reg::kViewportXScale + 3)),
         r[reg::kCopyControl], r[reg::kCopyDestBase], r[reg::kCopyDestPitch], r[reg::kCopyDestInfo],
         r[reg::kColorClear], r[reg::kDepthClear]);
  // Sixteen fetch constant groups of six registers each follow kFetchConstants. A group is printed
  // only when the low two bits of its first word are 2 and its second word is nonzero.
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t* t = r + reg::kFetchConstants + 6 * i;
    if ((t[0] & 3) == 2 && t[1] != 0) {
      Tracef("   t%u: %08X %08X %08X %08X %08X %08X\n", i, t[0], t[1], t[2], t[3], t[4], t[5]);
    }
  }
}

void RenderDiagnostics::TraceSwap(uint32_t front, uint32_t width, uint32_t height) {
  if (trace.is_open()) {
    // The swap line is written only once skipping is over and traced frames remain.
    if (trace_skip == 0 && trace_left > 0) {
      Tracef("S frame=%llu front=%08X %ux%u draws=%llu resolves=%llu\n", ull(links_.frame.load()), front, width,
             height, ull(frame_draws), ull(frame_resolves));
    }
    // Skipped swaps are counted down first, and only after that does each swap use up a traced
    // frame. For example, with skip 2 and frames 3, swaps 1-2 are passed over, swaps 3-5 write "S"
    // lines, and the file closes at swap 5.
    if (trace_skip > 0) {
      --trace_skip;
    } else if (trace_left > 0 && --trace_left == 0) {
      trace.Close();
      std::fprintf(stderr, "RENDER trace complete\n");
    }
  }
  // The per-frame draw and resolve counts restart at every swap, traced or not.
  frame_draws = frame_resolves = frame_draws_issued = frame_draws_skipped = 0;
}

void RenderDiagnostics::SwapBookkeeping(uint64_t swap_ns) {
  RenderStats& stats = links_.stats;
  WindowCounters& window = links_.window;
  // The swap's own CPU time counts towards both the running total and this frame's time.
  stats.cpu_ns.fetch_add(swap_ns, std::memory_order_relaxed);
  frame_cpu_ns += swap_ns;
  const uint64_t now = NowNs();

  uint64_t interval = 0;
  // A last swap time of 0 means this is the first swap, which has no interval: nothing goes to the
  // interval histogram and 0 goes to HitchLine.
  if (last_swap_ns != 0) {
    interval = now - last_swap_ns;
    window.interval_buckets[stats::BucketIndex(interval)].fetch_add(1, std::memory_order_relaxed);
    window.interval_sum_ns.fetch_add(interval, std::memory_order_relaxed);
    window.intervals.fetch_add(1, std::memory_order_relaxed);
    RaiseMax(window.interval_max_ns, interval);
    if (!present_dump.is_open() && !present_dump_path.empty() && !present_dump.failed()) {
      // Clearing the path after a failed open makes the condition above false, so the open is not
      // retried on every swap.
      if (!present_dump.Open(present_dump_path)) present_dump_path.clear();  // not tried again
    }
    if (present_dump.is_open()) {
      // Each line holds the steady-clock time in seconds and the interval in milliseconds. It is
      // flushed at once, so the file is complete up to the last swap even if the process ends.
      present_dump.Printf("%.6f %.4f\n", double(now) / 1e9, double(interval) / kNsPerMs);
      present_dump.Flush();
    }
  }

  uint64_t shares[kDrawSegments];
  for (uint32_t i = 0; i < kDrawSegments; ++i) {
    const uint64_t current = links_.draws.segment_ns[i].load(std::memory_order_relaxed);
    // The segment totals are exchanged with 0 by StatsLine, so a total smaller than the last one
    // means a reset happened. For example, a previous total of 900 followed by a reset and a
    // current total of 50 gives a share of 50, not a wrapped difference.
    shares[i] = stats::SegmentShare(current, last_segments[i]);
    last_segments[i] = current;
  }
  const uint64_t textures = stats.textures_uploaded.load(std::memory_order_relaxed);
  const uint64_t pipelines_now = stats.pipelines_created.load(std::memory_order_relaxed);
  if (hitches_logged < kMaxHitchLines) {
    const std::string line = stats::HitchLine(links_.frame, interval, frame_cpu_ns, hitch_ms, shares,
                                              textures - std::min(textures, last_textures),
                                              pipelines_now - std::min(pipelines_now, last_pipelines));
    if (!line.empty()) {
      ++hitches_logged;
      std::fputs(line.c_str(), stderr);
    }
  }
  // The saved totals are updated even once the hitch lines are capped, so the differences stay per
  // frame.
  last_textures = textures;
  last_pipelines = pipelines_now;
  last_swap_ns = now;

  // The CPU histogram counts every swap, including the first one, which has no interval.
  window.cpu_buckets[stats::BucketIndex(frame_cpu_ns)].fetch_add(1, std::memory_order_relaxed);
  window.cpu_sum_ns.fetch_add(frame_cpu_ns, std::memory_order_relaxed);
  RaiseMax(window.cpu_max_ns, frame_cpu_ns);
  // This frame's CPU time restarts at 0, so the next frame's total begins after this swap.
  frame_cpu_ns = 0;
}

void RenderDiagnostics::CreateProfilePool() {
  if (!profile) return;
  VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  query.queryType = VK_QUERY_TYPE_TIMESTAMP;
  // One timestamp query per possible mark in every profiled slot.
  query.queryCount = kMarksPerSlot * kProfiledSlots;
  // A failed creation leaves a null handle, which turns ProfMark and ProfCollect into no-ops.
  if (vkCreateQueryPool(links_.ctx.device, &query, nullptr, &profile_pool) != VK_SUCCESS) profile_pool = VK_NULL_HANDLE;
}

void RenderDiagnostics::DestroyProfilePool() {
  // The handle is reset to null, so destroying twice or destroying after a failed creation is
  // harmless.
  if (profile_pool) vkDestroyQueryPool(links_.ctx.device, profile_pool, nullptr);
  profile_pool = VK_NULL_HANDLE;
}

// A mark is written only while a frame slot is open for recording. Each label names the segment
// from its own mark to the next mark in the same slot.
void RenderDiagnostics::ProfMark(const char* format, ...) {
  if (!profile_pool || !links_.open_slot) return;
  // The slot number is the open slot's position in the `slots` array.
  const uint32_t slot = uint32_t(links_.open_slot - links_.slots);
  std::vector<std::string>& labels = marks[slot];
  if (labels.size() >= kMarksPerSlot) return;
  char label[kMaxLabel + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(label, sizeof label, format, args);
  va_end(args);
  // The mark's query index is the slot's base plus the number of labels so far. The label is
  // appended only after the timestamp, so label i always belongs to query i.
  vkCmdWriteTimestamp2(links_.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, profile_pool,
                       slot * kMarksPerSlot + uint32_t(labels.size()));
  labels.emplace_back(label);
}

// Called with the slot's finished frame; `slot_cmd` is the command buffer that the reset of the
// slot's queries goes into.
void RenderDiagnostics::ProfCollect(uint32_t slot, VkCommandBuffer slot_cmd) {
  if (!profile_pool || slot >= kProfiledSlots) return;
  const zq6vk::Context& ctx = links_.ctx;
  std::vector<std::string>& labels = marks[slot];
  const uint32_t n = uint32_t(labels.size());
  // At least two marks are needed, because every time is the difference of two consecutive
  // timestamps.
  if (n > 1) {
    std::vector<uint64_t> t(n);
    // Without a wait flag, Vulkan returns VK_NOT_READY when a result is not available. In that
    // case, or on any other failure, the frame is not counted, but its labels are still cleared
    // and the queries reset.
    if (vkGetQueryPoolResults(ctx.device, profile_pool, slot * kMarksPerSlot, n, n * sizeof(uint64_t), t.data(),
                              sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
      const double period = double(ctx.properties.limits.timestampPeriod);
      const auto span = [&](uint32_t from, uint32_t to) {
        // Ticks are scaled by timestampPeriod (nanoseconds per tick); a timestamp that is not
        // later than the previous one gives 0. For example, 1000 and 1500 ticks at a period of 1.0
        // give 500 ns.
        return t[to] > t[from] ? uint64_t(double(t[to] - t[from]) * period) : uint64_t{0};
      };
      std::map<std::string, ProfileEntry> frame_labels;
      for (uint32_t i = 1; i < n; ++i) {
        // The last mark only closes the segment before it, so its own label gets no time.
        ProfileEntry& e = frame_labels[labels[i - 1]];
        e.total_ns += span(i - 1, i);
        ++e.count;
      }
      // The frame's GPU time runs from the first mark to the last.
      const double frame_ms = double(span(0, n - 1)) / kNsPerMs;
      if (frame_ms > slow_ms && links_.frame >= kFirstSlowFrame && slow_logged < kMaxSlowLines) {
        ++slow_logged;
        std::fputs(stats::SlowFrameLine(frame_ms, frame_labels).c_str(), stderr);
      }
      // The lock covers only the merge into `profile_map`, which TakeProfile empties from the
      // report thread.
      std::lock_guard lock(profile_mutex);
      for (const auto& [label, e] : frame_labels) {
        ProfileEntry& total = profile_map[label];
        total.total_ns += e.total_ns;
        total.count += e.count;
      }
      ++profile_frames;
    }
  }
  // Clearing the labels restarts the slot's mark index at 0. The whole range of the slot is reset
  // in `slot_cmd`, because Vulkan requires a query to be reset before it is written again.
  labels.clear();
  vkCmdResetQueryPool(slot_cmd, profile_pool, slot * kMarksPerSlot, kMarksPerSlot);
}

// With profiling off, the snapshot keeps `profiling` false and FormatStats prints no profile.
void RenderDiagnostics::TakeProfile(stats::StatsSnapshot* s) {
  if (!profile) return;
  s->profiling = true;
  s->profile_lines = profile_level >= 2 ? 22 : 10;
  std::lock_guard lock(profile_mutex);
  // Exchanging with an empty map hands the totals to the text and starts a new collection, so each
  // text covers only the frames since the previous one.
  s->profile = std::exchange(profile_map, {});
  s->profile_frames = std::exchange(profile_frames, 0);
}

// ---- the renderer's statistics text ----

std::string Renderer::Impl::StatsLine() {
  stats::StatsSnapshot s;
  // `get` reads the running totals without changing them; `take` exchanges the window counters
  // with 0, so the next text starts a new window.
  const auto get = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  const auto take = [](Counter& c) { return c.exchange(0, std::memory_order_relaxed); };

  s.presented = get(stats.presented);
  s.dropped = get(stats.dropped);
  s.draws_seen = get(stats.draws_seen);
  s.draws_issued = get(stats.draws_issued);
  s.draws_skipped = get(stats.draws_skipped);
  s.resolves = get(stats.resolves);
  s.pipelines_created = get(stats.pipelines_created);
  s.textures_uploaded = get(stats.textures_uploaded);
  s.shader_misses = get(stats.shader_misses);
  s.ring_overflows = get(stats.ring_overflows);
  s.ring_peak = get(stats.ring_peak);
  s.vulkan_memory = get(stats.vulkan_memory);
  s.cpu_ns = get(stats.cpu_ns);
  for (uint32_t i = 0; i < kSkipReasons; ++i) s.skips[i] = get(draw.counters.skips[i]);

  s.immediate_loads = get(loads.immediate_loads);
  s.unidentified_immediate = get(loads.unidentified_immediate);
  s.vertex_loads = get(loads.vertex_loads);
  s.changed_microcode = get(loads.changed_microcode);

  const DrawCounters& d = draw.counters;
  s.microcode_changed = get(d.microcode_changed);
  s.shader_checks = get(d.shader_checks);
  s.memexport_draws = get(d.memory_export_draws);
  s.vertex_upload_bytes = get(d.vertex_bytes);
  s.index_upload_bytes = get(d.index_bytes);
  s.constant_upload_bytes = get(d.constant_bytes);
  s.constant_blocks_unchanged = get(d.constant_blocks_unchanged);
  s.constant_blocks = get(d.constant_blocks);
  s.dependent_streams = get(d.dependent_streams);
  s.dependent_stream_bytes = get(d.dependent_bytes);
  s.clears_replayed = get(d.clears_replayed);
  s.clears_skipped = get(targets.counters.clears_skipped);
  s.passes_reopened = get(targets.counters.passes_reopened);
  s.snapshot_mips = get(targets.counters.snapshot_mip_chains);
  s.alpha_to_mask_draws = get(d.alpha_to_mask_draws);
  s.resolved_bytes = get(targets.counters.resolved_bytes);
  s.freed_for_room = get(targets.counters.freed_for_room);
  s.target_bytes = get(targets.counters.target_bytes);
  s.targets_freed = get(targets.counters.targets_freed);
  s.targets_made_again = get(targets.counters.targets_made_again);
  for (uint32_t i = 0; i < TargetCounters::kResolveFallbackReasons; ++i) {
    s.resolve_fallbacks[i] = get(targets.counters.resolve_fallbacks[i]);
  }

  // The pipeline figures stay 0 until the report is marked ready (an acquire load) and the
  // pipeline table exists.
  if (report_ready.load(std::memory_order_acquire) && pipes.pipelines) {
    PipelineTable& table = *pipes.pipelines;
    PipelineCounters& p = table.counters();
    s.listed_at_start = get(p.listed_at_start);
    s.ahead_built = get(p.ahead_built);
    s.ahead_build_ns = get(p.ahead_build_ns);
    s.ahead_used = get(p.ahead_used);
    s.waited_ns = get(p.waited_ns);
    s.demand_built = get(p.demand_built);
    s.demand_build_ns = get(p.demand_build_ns);
    s.demand_build_max_ns = get(p.demand_build_max_ns);
    // This decides whether FormatStats prints the compile pool figures.
    s.compile_pool = table.settings().async && table.settings().pool_threads > 0;
    s.pool_used = get(p.pool_used);
    s.went_without = get(p.went_without);
    s.longest_queue = get(p.longest_queue);
  }

  const TextureCounters& t = texture_counters;
  s.hash_ns = get(t.hash_ns);
  s.decode_ns = get(t.decode_ns);
  s.decoded_bytes = get(t.decoded_bytes);
  // The write-watch figures come from WriteWatch's own statistics, apart from the three texture
  // counters read here.
  s.watch_on = WriteWatch::Active();
  const WriteWatch::Stats watch = WriteWatch::GetStats();
  s.checks_without_reading = get(t.checks_without_reading);
  s.watch_faults = watch.faults;
  s.watch_touches = watch.touches;
  s.watch_armed = watch.armed_pages;
  s.watch_refused = watch.arm_failures;
  s.back_to_hashing = get(t.back_to_hashing);
  s.safety_hash_changes = get(t.safety_hash_changes);
  // The next free index of each descriptor heap, printed as the number of entries used out of
  // `kHeapSize`.
  s.heap_2d = heap_next[kSet2d].load(std::memory_order_relaxed);
  s.heap_cube = heap_next[kSetCube].load(std::memory_order_relaxed);
  s.heap_samplers = heap_next[kSetSamplers].load(std::memory_order_relaxed);
  s.heap_size = kHeapSize;
  for (uint32_t i = 0; i < TextureCounters::kFallbackReasons; ++i) s.fallbacks[i] = get(t.fallbacks[i]);

  diag.TakeProfile(&s);
  // Depth snapshot counts are gathered only while profiling, the only case in which FormatStats
  // prints them.
  if (diag.profile) s.depth_snapshots = targets.DepthSnapshots();

  WindowCounters& w = window;
  for (uint32_t i = 0; i < kHistogramBuckets; ++i) {
    s.interval_buckets[i] = take(w.interval_buckets[i]);
    s.cpu_buckets[i] = take(w.cpu_buckets[i]);
  }
  s.interval_sum_ns = take(w.interval_sum_ns);
  s.interval_max_ns = take(w.interval_max_ns);
  s.intervals = take(w.intervals);
  s.cpu_sum_ns = take(w.cpu_sum_ns);
  s.cpu_max_ns = take(w.cpu_max_ns);
  s.gpu_sum_ns = take(w.gpu_sum_ns);
  s.gpu_max_ns = take(w.gpu_max_ns);
  s.gpu_frames = take(w.gpu_frames);
  // Taking the segment totals makes them smaller than SwapBookkeeping's saved values, which
  // SegmentShare treats as a reset.
  for (uint32_t i = 0; i < kDrawSegments; ++i) s.segment_ns[i] = take(draw.counters.segment_ns[i]);
  return stats::FormatStats(s);
}

}  // namespace zq6render
