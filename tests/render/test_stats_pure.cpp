// The pure rules of the renderer's statistics: histogram buckets, the pixel conversions of dumps, the
// dump schedule, hitch shares and lines, the profile's order and the statistics text itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

#include <vulkan/vulkan_core.h>

#include "render/stats.h"

namespace {

using namespace zq6render;
using namespace zq6render::stats;

// Nanoseconds in a millisecond: every time handed to the statistics functions here is in
// nanoseconds, so 1234 * kMs prints as "1234.0 ms".
constexpr uint64_t kMs = 1'000'000;

// The bucket edges are 12, 15, 18, 21, 26, 34 and 50 ms, and a time exactly on an edge belongs to
// the bucket above it. Anything from 50 ms up, even 1e6 ms, stays in the last bucket, 7.
TEST(StatsBuckets, EdgesFallIntoTheUpperBucket) {
  const struct {
    double ms;
    uint32_t bucket;
  } cases[] = {{0, 0},   {11.999, 0}, {12, 1},  {14.999, 1}, {15, 2},    {17.9, 2}, {18, 3},
               {21, 4},  {25.99, 4},  {26, 5},  {34, 6},     {49.99, 6}, {50, 7},   {1e6, 7}};
  // The double is truncated to whole nanoseconds, so 11.999 ms becomes 11999000 ns and stays below
  // the 12 ms edge.
  for (const auto& c : cases) EXPECT_EQ(BucketIndex(uint64_t(c.ms * kMs)), c.bucket) << c.ms << " ms";
}

// Exponent 31, which IEEE uses for infinity and NaN, clamps to the largest finite half, 65504, and
// keeps its sign. The smallest exponent gives denormals that scale the mantissa by 2^-24.
TEST(StatsPixels, HalfFloatsFollowIeeeWithoutInfinities) {
  EXPECT_EQ(HalfToFloat(0x0000), 0.0f);
  EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
  EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
  EXPECT_EQ(HalfToFloat(0x3800), 0.5f);
  EXPECT_EQ(HalfToFloat(0x7BFF), 65504.0f);
  EXPECT_EQ(HalfToFloat(0x7C00), 65504.0f);   // exponent 31: infinity in IEEE
  EXPECT_EQ(HalfToFloat(0x7E00), 65504.0f);   // and NaN
  EXPECT_EQ(HalfToFloat(0xFC00), -65504.0f);
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));  // smallest denormal
  EXPECT_EQ(HalfToFloat(0x03FF), std::ldexp(1023.0f, -24));
}

// FloatToByte scales by 255 and rounds to nearest. For example, 0.5 gives 127.5, which rounds to
// 128, and 0.499 / 255 gives 0.499, which rounds to 0. Values outside 0..1 clamp, and NaN becomes
// 0.
TEST(StatsPixels, FloatToByteRoundsClampsAndTruncates) {
  const struct {
    float f;
    uint8_t b;
  } cases[] = {{0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {-3.0f, 0}, {7.0f, 255}, {1.0f / 255, 1}, {0.499f / 255, 0},
               {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(FloatToByte(c.f), c.b) << c.f;
}

// Copies each word in host byte order, so the channel expectations below assume a little-endian
// host: 0x80402010 lays down bytes 0x10, 0x20, 0x40, 0x80.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) std::memcpy(&out[4 * i++], &w, 4);
  return out;
}

TEST(StatsPixels, EachFormatBecomesRgb) {
  // The bit patterns of 1.0f and 0.5f, so that the 32-bit float formats can be built from words.
  const float one = 1.0f, half = 0.5f;
  uint32_t f1, fh;
  std::memcpy(&f1, &one, 4);
  std::memcpy(&fh, &half, 4);
  const struct {
    const char* what;
    uint32_t format;
    std::vector<uint8_t> pixel;
    bool alpha_only;
    std::array<uint8_t, 3> rgb;
  } cases[] = {
      {"RGBA8 bytes 0, 1, 2", VK_FORMAT_R8G8B8A8_UNORM, Bytes({0x80402010}), false, {0x10, 0x20, 0x40}},
      {"RGBA8 alpha only", VK_FORMAT_R8G8B8A8_UNORM, Bytes({0x80402010}), true, {0x80, 0x80, 0x80}},
      {"BGRA8 bytes 2, 1, 0", VK_FORMAT_B8G8R8A8_UNORM, Bytes({0x80402010}), false, {0x40, 0x20, 0x10}},
      {"BGRA8 alpha only", VK_FORMAT_B8G8R8A8_UNORM, Bytes({0x80402010}), true, {0x80, 0x80, 0x80}},
      {"A2B10G10R10: top 8 bits of each field", VK_FORMAT_A2B10G10R10_UNORM_PACK32,
       Bytes({(3u << 30) | (0x3FFu << 20) | (0x200u << 10) | 0x007u}), false, {0x01, 0x80, 0xFF}},
      {"R16G16 halves, blue 0", VK_FORMAT_R16G16_SFLOAT, Bytes({0x38003C00}), false, {255, 128, 0}},
      {"R16G16B16A16 first three halves", VK_FORMAT_R16G16B16A16_SFLOAT, Bytes({0x3C000000, 0x3C003800}), false,
       {0, 255, 128}},
      {"R32 grey", VK_FORMAT_R32_SFLOAT, Bytes({fh}), false, {128, 128, 128}},
      {"R32G32, blue 0", VK_FORMAT_R32G32_SFLOAT, Bytes({f1, fh}), false, {255, 128, 0}},
      {"an unknown format as four bytes", 12345, Bytes({0x00030201}), false, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // One pixel of 1 x 1 always yields exactly three bytes. In the A2B10G10R10 case each 10-bit
    // field drops its low two bits: red 0x007 gives 1, green 0x200 gives 0x80, and blue 0x3FF
    // gives 0xFF. The 2-bit alpha plays no part.
    const std::vector<uint8_t> rgb = ColourToRgb(c.format, c.pixel.data(), 1, 1, c.alpha_only);
    ASSERT_EQ(rgb.size(), 3u) << c.what;
    EXPECT_EQ((std::array<uint8_t, 3>{rgb[0], rgb[1], rgb[2]}), c.rgb) << c.what;
  }
  // Four halves or two floats take 8 bytes per pixel; two halves and RGBA8 take 4.
  EXPECT_EQ(ReadbackBytesPerPixel(VK_FORMAT_R16G16B16A16_SFLOAT), 8u);
  EXPECT_EQ(ReadbackBytesPerPixel(VK_FORMAT_R32G32_SFLOAT), 8u);
  EXPECT_EQ(ReadbackBytesPerPixel(VK_FORMAT_R16G16_SFLOAT), 4u);
  EXPECT_EQ(ReadbackBytesPerPixel(VK_FORMAT_R8G8B8A8_UNORM), 4u);
}

TEST(StatsPixels, DepthIsSummarisedAndScaledToGrey) {
  // 16 x 2: the left half at 0.25, the right half at 1.0 (above 0.99).
  std::vector<float> depth(32);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 16; ++x) depth[y * 16 + x] = x < 8 ? 0.25f : 1.0f;
  }
  // The summary samples every other column of row 1, at x = 1, 3, ..., 15, so 16 columns give
  // eight samples. Grey is scaled between min and max: 0.25 maps to 0, and 1.0 at x = 15 of the
  // first row maps to 255.
  const DepthSummary d = SummarizeDepth(depth.data(), 16, 2);
  EXPECT_EQ(d.min, 0.25f);
  EXPECT_EQ(d.max, 1.0f);
  EXPECT_DOUBLE_EQ(d.left_far_percent, 0.0);
  EXPECT_DOUBLE_EQ(d.right_far_percent, 100.0);  // 16 of 32 pixels, x 200 / 32
  EXPECT_EQ(d.row, 1u);
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(d.samples[k], k < 4 ? 0.25f : 1.0f) << k;  // x = 1, 3, ..., 15
  EXPECT_EQ(d.rgb[0], 0);
  EXPECT_EQ(d.rgb[3 * 15], 255);

  // A flat image (max <= min) is black, whatever its depth.
  const std::vector<float> flat(4, 0.7f);
  // With min equal to max there is no range to scale over, so every one of the 2 x 2 x 3 bytes is
  // 0.
  const DepthSummary f = SummarizeDepth(flat.data(), 2, 2);
  EXPECT_EQ(f.min, 0.7f);
  EXPECT_EQ(f.max, 0.7f);
  EXPECT_EQ(f.rgb, std::vector<uint8_t>(12, 0));
}

TEST(StatsDumps, EveryHundredTwentyAtMostTwentyFromZero) {
  std::vector<uint64_t> dumped;
  uint32_t done = 0;
  for (uint64_t frame = 1; frame <= 5000; ++frame) {
    // Arguments are: dumps enabled, interval, limit, dumps done, first allowed frame, current
    // frame. The caller counts the dumps itself. With an interval of 120 and a limit of 20, the
    // frames dumped are 120, 240, ..., 2400, and none after the twentieth.
    if (DumpDue(true, 120, 20, done, 0, frame)) {
      dumped.push_back(frame);
      ++done;
    }
  }
  ASSERT_EQ(dumped.size(), 20u);
  EXPECT_EQ(dumped.front(), 120u);
  EXPECT_EQ(dumped.back(), 2400u);
  EXPECT_FALSE(DumpDue(false, 120, 20, 0, 0, 120)) << "without ZQ6_RENDER_DUMP nothing is dumped";
  EXPECT_FALSE(DumpDue(true, 0, 20, 0, 0, 120)) << "every 0 turns the dumps off";
  // Due frames are multiples of the interval counted from frame 0, not from the first allowed
  // frame. Frame 240 qualifies with a first allowed frame of 200 even though 240 - 200 is 40.
  EXPECT_FALSE(DumpDue(true, 60, 20, 0, 200, 180)) << "before the first frame that may be dumped";
  EXPECT_TRUE(DumpDue(true, 60, 20, 0, 200, 240));
}

TEST(StatsHitches, AShareIsTheGrowthOrTheWholeValueAfterAReset) {
  // A share is the current total less the previous one. When the current total is below the
  // previous one, it is taken whole: 3 against 10 gives 3, not a wrapped difference.
  EXPECT_EQ(SegmentShare(15, 10), 5u);
  EXPECT_EQ(SegmentShare(10, 10), 0u);
  EXPECT_EQ(SegmentShare(3, 10), 3u) << "the report reset the total since the previous swap";
}

TEST(StatsHitches, ALineOnlyForALongIntervalOrCpuTime) {
  const uint64_t shares[kDrawSegments] = {1 * kMs, 2 * kMs, 3 * kMs, 4 * kMs, 5 * kMs, 6 * kMs, 7 * kMs, 99 * kMs};
  // With a limit of 20 ms, an interval of 42 ms and CPU time of exactly 20 ms make no hitch. An
  // interval of 43 ms, or CPU time of 21 ms, does make one. Only the first seven shares are
  // printed; the eighth (99 ms) is left out of the line.
  EXPECT_EQ(HitchLine(7, 42 * kMs, 20 * kMs, 20, shares, 0, 0), "");
  EXPECT_EQ(HitchLine(7, 43 * kMs, 1 * kMs, 20, shares, 2, 1),
            "RENDER hitch: frame 7 interval 43.0 ms, renderer CPU 1.0 ms (shaders 1.0, indices 2.0, "
            "modules+targets 3.0, textures 4.0, uploads 5.0, pipeline lookup 6.0, record 7.0); 2 textures uploaded, "
            "1 pipelines created\n");
  EXPECT_NE(HitchLine(1, 0, 21 * kMs, 20, shares, 0, 0), "");
  EXPECT_NE(HitchLine(1, 0, 1, 0, shares, 0, 0), "") << "a limit of 0 makes every frame a hitch";
}

TEST(StatsProfile, LabelsByTotalThenByLabelDescending) {
  std::map<std::string, ProfileEntry> profile;
  // Label 100 + i totals (i % 5) ms, so the six labels 104, 109, ..., 129 tie at 4 ms below misc's
  // 50 ms. Label 128 is the largest at 3 ms and comes eighth.
  for (int i = 0; i < 30; ++i) profile["label" + std::to_string(100 + i)] = {uint64_t(i % 5) * kMs, 1};
  profile["misc"] = {50 * kMs, 1};
  const auto ten = OrderProfile(profile, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[0].first, "misc");
  // Totals of 4 ms: labels 104, 109, ..., 129, larger labels first.
  EXPECT_EQ(ten[1].first, "label129");
  EXPECT_EQ(ten[2].first, "label124");
  EXPECT_EQ(ten[6].first, "label104");
  EXPECT_EQ(ten[7].first, "label128");
  // The count caps the result; a count above the 31 entries returns all of them.
  EXPECT_EQ(OrderProfile(profile, 22).size(), 22u);
  EXPECT_EQ(OrderProfile(profile, 100).size(), 31u);
}

TEST(StatsProfile, TheSlowFrameLineJoinsTheLabelsInLabelOrder) {
  const std::map<std::string, ProfileEntry> labels = {{"misc", {1'500'000, 1}}, {"end", {250'000, 1}},
                                                      {"draw vs 1 ps 2 s1 n0", {12'000'000, 3}}};
  // The frame time prints with one decimal, 13.75 becoming 13.8. Labels follow the map's
  // alphabetical order, not their cost, and each shows two decimals and its count.
  EXPECT_EQ(SlowFrameLine(13.75, labels),
            "RENDER slow GPU frame: 13.8 ms | draw vs 1 ps 2 s1 n0 12.00 ms x3 | end 0.25 ms x1 | misc 1.50 ms x1\n");
}

// Every group of the text from one snapshot whose values are all different.
TEST(StatsText, OneSnapshotGivesTheWholeText) {
  StatsSnapshot s;
  s.presented = 600, s.dropped = 2, s.draws_seen = 1800, s.draws_issued = 1200, s.draws_skipped = 3, s.resolves = 7;
  s.pipelines_created = 4, s.textures_uploaded = 5, s.shader_misses = 6, s.ring_overflows = 8;
  // A MB here is 2^20 bytes: 3 << 20 prints as "3.0 MB" and 100 << 20 as "100.0 MB".
  s.ring_peak = 3 << 20, s.vulkan_memory = 100 << 20, s.cpu_ns = 1234 * kMs;
  // Ten skip reasons, filled 1 to 10 to match the ten names noop through noinput in the text.
  for (uint32_t i = 0; i < s.skips.size(); ++i) s.skips[i] = i + 1;
  s.immediate_loads = 11, s.unidentified_immediate = 12, s.vertex_loads = 13, s.changed_microcode = 14;
  s.microcode_changed = 15, s.shader_checks = 16, s.memexport_draws = 17;
  s.vertex_upload_bytes = 2 << 20, s.index_upload_bytes = 1 << 20, s.constant_upload_bytes = 5 << 20;
  s.constant_blocks_unchanged = 18, s.constant_blocks = 19, s.dependent_streams = 20, s.dependent_stream_bytes = 6 << 20;
  s.clears_replayed = 21, s.clears_skipped = 22, s.passes_reopened = 23, s.snapshot_mips = 24, s.alpha_to_mask_draws = 25;
  s.resolved_bytes = uint64_t{1536} << 20, s.freed_for_room = 60, s.resolve_fallbacks = {61, 62, 63};
  s.target_bytes = uint64_t{480} << 20, s.targets_freed = 64, s.targets_made_again = 65;
  // 3 * kMs / 2 is 1.5 ms and prints as "waited 1.5 ms in all".
  s.listed_at_start = 26, s.ahead_built = 27, s.ahead_build_ns = 280 * kMs, s.ahead_used = 29, s.waited_ns = 3 * kMs / 2;
  s.demand_built = 31, s.demand_build_ns = 320 * kMs, s.demand_build_max_ns = 33 * kMs;
  s.compile_pool = true, s.pool_used = 34, s.went_without = 35, s.longest_queue = 36;
  s.hash_ns = 37 * kMs, s.decode_ns = 38 * kMs, s.decoded_bytes = 39 << 20;
  s.watch_on = true, s.checks_without_reading = 40, s.watch_faults = 41, s.watch_touches = 42, s.watch_armed = 43;
  s.watch_refused = 44, s.back_to_hashing = 45, s.safety_hash_changes = 46;
  s.heap_2d = 47, s.heap_cube = 1, s.heap_samplers = 3, s.heap_size = 8192;
  // Nine fallback reasons, filled 50 to 58 to match the nine names from type to resolved.
  for (uint32_t i = 0; i < s.fallbacks.size(); ++i) s.fallbacks[i] = 50 + i;
  s.profiling = true;
  // Snapshots print in ascending key order, 1A000000 before 1F000000, as uppercase hex without a
  // prefix.
  s.depth_snapshots = {{0x1F000000, {4, 5}}, {0x1A000000, {1, 0}}};
  // Per-frame profile values divide by profile_frames: misc gives 20 ms / 10 = 2.00 ms and 10 / 10
  // = 1.0 segments. Rows go by total, largest first.
  s.profile = {{"misc", {20 * kMs, 10}}, {"end", {1 * kMs, 10}}};
  s.profile_frames = 10;
  // The interval sum is 64.4 ms over 4 intervals, an average of 16.10 ms, and 1000 / 16.1 gives
  // 62.1 fps.
  s.intervals = 4, s.interval_sum_ns = 4 * 16 * kMs + 4 * kMs / 10, s.interval_max_ns = 17 * kMs;
  s.interval_buckets = {0, 0, 4, 0, 0, 0, 0, 0};
  s.cpu_buckets = {4, 0, 0, 0, 0, 0, 0, 0};
  // CPU averages divide by the intervals, 8 ms / 4 = 2.00 ms, while GPU averages divide by
  // gpu_frames, 6 ms / 3 = 2.00 ms.
  s.cpu_sum_ns = 8 * kMs, s.cpu_max_ns = 3 * kMs;
  s.gpu_sum_ns = 6 * kMs, s.gpu_frames = 3, s.gpu_max_ns = 5 * kMs / 2;
  // Draw cost also divides by the 4 intervals: segment i, of (i + 1) ms, prints (i + 1) / 4, from
  // 0.25 up to 2.00 for the eighth segment, vertex streams.
  for (uint32_t i = 0; i < kDrawSegments; ++i) s.segment_ns[i] = (i + 1) * kMs;

  EXPECT_EQ(FormatStats(s),
            "render: 600 presented (2 dropped); draws seen 1800, issued 1200, skipped 3; resolves 7; pipelines 4; "
            "textures uploaded 5; shader misses 6; ring overflows 8, ring peak 3.0 MB; vulkan memory 100.0 MB; "
            "record 1234.0 ms total; skips noop/vs/scan/prim/idx/mod/tgt/ring/pipe/noinput 1/2/3/4/5/6/7/8/9/10"
            "\n    IM_LOAD_IMMEDIATE shaders 11, of which not identified: 12"
            "\n    vertex IM_LOADs 13, of which the same address with other microcode than its previous load: 14"
            "\n    microcode changed between IM_LOAD and the draw: 15 of 16 shader checks; draws of vertex shaders "
            "that export to memory: 17"
            "\n    uploads to the ring: vertices 2 MB, indices 1 MB, constants 5 MB (18 of 19 constant blocks unchanged)"
            "\n    dependent vertex streams uploaded (shader-indexed fetches): 20, 6 MB"
            "\n    clears replayed on the same EDRAM base at another sample count: 21; clears skipped because the "
            "image already held that value: 22; passes reopened for a pending clear: 23; snapshot mip chains made: "
            "24; draws asking for alpha-to-mask: 25; resolved images 1536 MB (60 freed to make room), render "
            "targets 480 MB (64 freed to make room, 65 made again blank after being freed), resolves without their "
            "image by reason (size/memory/target): "
            "61/62/63"
            "\n    pipelines: 26 listed at start; 27 built ahead of time (280 ms of work), 29 of them used (waited "
            "1.5 ms in all); 31 built on demand (320 ms in all, longest 33.0 ms); compile pool: 34 used by draws, "
            "draws that went without their pipeline for a frame: 35, longest queue 36"
            "\n    textures: 37 ms re-hashing what the draws use (every frame), 38 ms decoding 39 MB of changed ones"
            "\n    write watch: on; 40 checks answered without reading, 41 pages written (faults) and 42 released "
            "(file reads, protection changes), 43 pages armed, 44 refused, 45 textures back to hashing, 46 changes "
            "only the safety hash saw"
            "\n    texture heaps used 2D 47 / cube 1 / samplers 3 of 8192; fallback texel reads by reason "
            "(type/3d+format/range/image/staging/upload/heap/view/resolved): 50/51/52/53/54/55/56/57/58"
            "\n    depth snapshot 1A000000: resolved 1 times, sampled by draws 0 times"
            "\n    depth snapshot 1F000000: resolved 4 times, sampled by draws 5 times"
            "\n    GPU profile (per frame, 10 frames):"
            "\n        2.00 ms    1.0 segments  misc"
            "\n        0.10 ms    1.0 segments  end"
            "\n    window: 62.1 fps (swap interval avg 16.10 ms, max 17.0 ms); intervals <12/15/18/21/26/34/50/>=50 ms: "
            "0/0/4/0/0/0/0/0; renderer CPU/frame avg 2.00 ms max 3.0 ms (<12/15/18/21/26/34/50/>=50: "
            "4/0/0/0/0/0/0/0); GPU/frame avg 2.00 ms max 2.5 ms"
            "\n    draw cost per frame (ms): shaders 0.25, indices 0.50, modules+targets+vertex input 0.75, textures "
            "1.00, uploads 1.25, pipeline lookup 1.50, record 1.75 , vertex streams 2.00 (counted apart from uploads)");
}

TEST(StatsText, QuietPartsAreLeftOut) {
  StatsSnapshot s;  // no swaps, no profiling, no compile pool, the watch off
  const std::string text = FormatStats(s);
  EXPECT_EQ(text.find("window:"), std::string::npos);
  EXPECT_EQ(text.find("draw cost"), std::string::npos);
  EXPECT_EQ(text.find("GPU profile"), std::string::npos);
  EXPECT_EQ(text.find("compile pool"), std::string::npos);
  EXPECT_NE(text.find("write watch: off;"), std::string::npos);
  // With no swaps, no profiling, no compile pool and the watch off, the text keeps eleven groups
  // joined by ten line breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << "eleven groups";

  // Swaps whose intervals add up to 0 ns print 0 fps instead of dividing by 0; no GPU times print 0.
  s.intervals = 2;
  const std::string zero = FormatStats(s);
  EXPECT_NE(zero.find("window: 0.0 fps (swap interval avg 0.00 ms"), std::string::npos) << zero;
  EXPECT_NE(zero.find("GPU/frame avg 0.00 ms max 0.0 ms"), std::string::npos) << zero;

  // Profiling with no frame profiled yet: the heading, counted as one frame.
  s.profiling = true;
  // profile_frames is still 0. The heading says 0 frames, but the values divide by one frame: 3 ms
  // and 2 segments print as 3.00 ms and 2.0.
  s.profile = {{"misc", {3 * kMs, 2}}};
  EXPECT_NE(FormatStats(s).find("\n    GPU profile (per frame, 0 frames):\n        3.00 ms    2.0 segments  misc"),
            std::string::npos);
}

}  // namespace
